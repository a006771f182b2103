// Request bodies and their framing: chunked bodies read within the same
// limits as stated lengths, and framing faults answered by the service's own
// hook (or the standard page) before any handler runs.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qz7/http_server.hpp"
#include "qz7/testkit_http.hpp"

using namespace qz7::http;
using namespace qz7::testkit;

namespace {

constexpr std::size_t kLimit = 16;

void reply(Exchange& ex, int status, const std::string& body) {
  ex.send_response(status);
  ex.send_header("Content-Length", std::to_string(body.size()));
  ex.end_headers();
  ex.write(body);
}

struct Seen {
  std::mutex mu;
  std::vector<FramingError> faults;
  int handled = 0;
};

// POST echoes a body of at most kLimit bytes; faults go to a hook that
// answers in JSON, as a service would, when `hook` is set.
Routes echo_routes(Seen& seen, bool chunked, bool hook) {
  Routes r;
  r.chunked_bodies = chunked;
  r["POST"] = [&seen](Exchange& ex) {
    {
      std::lock_guard<std::mutex> lock(seen.mu);
      ++seen.handled;
    }
    Body b = ex.read_whole_body(kLimit);
    switch (b.status) {
      case Body::Status::complete: return reply(ex, 200, "[" + b.bytes + "]");
      case Body::Status::too_large: return reply(ex, 413, "too large");
      case Body::Status::incomplete: return reply(ex, 400, "incomplete");
    }
  };
  r["GET"] = [](Exchange& ex) { reply(ex, 200, "got " + ex.request().target); };
  if (hook) {
    r.framing_error = [&seen](Exchange& ex, const FramingError& f) {
      {
        std::lock_guard<std::mutex> lock(seen.mu);
        seen.faults.push_back(f);
      }
      std::string body = std::string("{\"error\": \"") + f.what() + "\"}";
      ex.send_response(f.status);
      ex.send_header("Content-Type", "application/json");
      ex.send_header("Content-Length", std::to_string(body.size()));
      ex.end_headers();
      ex.write(body);
    };
  }
  return r;
}

std::string body_of(const std::string& reply) {
  std::size_t h = reply.find("\r\n\r\n");
  return h == std::string::npos ? "" : reply.substr(h + 4);
}

const std::string kPost = "POST /x HTTP/1.1\r\nHost: x\r\n";

}  // namespace

TEST(HttpFraming, ChunkedBodiesAreReadWithinTheLimit) {
  Seen seen;
  Server s({.protocol = "HTTP/1.1"}, echo_routes(seen, true, true));
  s.start();
  const std::string te = "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {kPost + te + "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", 200, "[Wikipedia]"},
      {kPost + "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "[abc]"},
      {kPost + te + "4;name=value\r\nWiki\r\n0\r\nX-Trailer: 1\r\n\r\n", 200, "[Wiki]"},
      {kPost + te + "0\r\n\r\n", 200, "[]"},
      {kPost + te + "10\r\n0123456789abcdef\r\n0\r\n\r\n", 200, "[0123456789abcdef]"},  // the limit
      {kPost + te + "10\r\n0123456789abcdef\r\n1\r\nX\r\n0\r\n\r\n", 413, "too large"},
      {kPost + te + "ffffffff\r\nabc", 413, "too large"},  // announced, never sent
      {kPost + "Content-Length: 5\r\n\r\nhello", 200, "[hello]"},
      {kPost + "Content-Length: 17\r\n\r\n", 413, "too large"},  // refused unread
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request.substr(kPost.size(), 60));
    HttpClient c(s.port());
    c.send(k.request);
    std::string r = c.read_replies(1);
    EXPECT_EQ(status_line(r).substr(9, 3), std::to_string(k.status));
    EXPECT_EQ(body_of(r), k.body);
    EXPECT_EQ(head_of(r).find("Connection: close") != std::string::npos, k.status != 200);
  }
  EXPECT_TRUE(seen.faults.empty());

  // A chunked body that arrives a few bytes at a time, then a second request
  // on the same connection: the body's end is found exactly.
  HttpClient c(s.port());
  std::string body = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
  c.send(kPost + te);
  for (std::size_t i = 0; i < body.size(); i += 3) {
    c.send(body.substr(i, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  c.send(kPost + te + "2\r\nok\r\n0\r\n\r\nGET /after HTTP/1.1\r\n\r\n");
  std::string r = c.read_replies(3);
  EXPECT_NE(r.find("[Wikipedia]"), std::string::npos);
  EXPECT_NE(r.find("[ok]"), std::string::npos);
  EXPECT_NE(r.find("got /after"), std::string::npos);
  EXPECT_EQ(r.find("Connection: close"), std::string::npos);
}

TEST(HttpFraming, FramingFaultsReachTheServiceHookBeforeAnyHandler) {
  Seen seen;
  Server s({.protocol = "HTTP/1.1"}, echo_routes(seen, true, true));
  s.start();
  struct Case {
    std::string headers;  // after the request line
    int status;
    std::string field, value;
  };
  const std::vector<Case> cases = {
      {"Content-Length: abc\r\n", 400, "Content-Length", "abc"},
      {"Content-Length: -1\r\n", 400, "Content-Length", "-1"},
      {"Content-Length: +2\r\n", 400, "Content-Length", "+2"},
      {"Content-Length: \r\n", 400, "Content-Length", ""},
      {"Content-Length: 2, 2\r\n", 400, "Content-Length", "2, 2"},
      {"Content-Length: 1\r\nContent-Length: 2\r\n", 400, "Content-Length", "1, 2"},
      {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", 400, "Transfer-Encoding", "chunked"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400, "Content-Length", "3"},
      {"Transfer-Encoding: gzip\r\n", 400, "Transfer-Encoding", "gzip"},
      {"Transfer-Encoding: chunked, gzip\r\n", 400, "Transfer-Encoding", "chunked, gzip"},
      {"Transfer-Encoding: gzip, chunked\r\n", 501, "Transfer-Encoding", "gzip, chunked"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.headers);
    HttpClient c(s.port());
    c.send(kPost + k.headers + "\r\n3\r\nabc\r\n0\r\n\r\n");
    std::string r = c.read_replies(1);
    EXPECT_EQ(status_line(r).substr(9, 3), std::to_string(k.status));
    EXPECT_EQ(body_of(r).rfind("{\"error\": ", 0), 0u) << r;
    EXPECT_NE(head_of(r).find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.closed());
    std::lock_guard<std::mutex> lock(seen.mu);
    ASSERT_FALSE(seen.faults.empty());
    EXPECT_EQ(seen.faults.back().status, k.status);
    EXPECT_EQ(seen.faults.back().field, k.field);
    EXPECT_EQ(seen.faults.back().value, k.value);
  }
  EXPECT_EQ(seen.handled, 0);

  // Faults inside a chunked body are found while the handler reads it; the
  // hook answers them too, and so it does for chunked HTTP/1.0.
  const std::vector<std::string> late = {
      kPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
      kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n",
      kPost + "Transfer-Encoding: chunked\r\n\r\n3;" + std::string(200000, 'e') + "\r\nabc\r\n0\r\n\r\n",
      "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
  };
  for (const auto& request : late) {
    SCOPED_TRACE(request.substr(0, 70));
    HttpClient c(s.port());
    c.send(request);
    std::string r = c.read_replies(1);
    EXPECT_EQ(status_line(r).substr(9, 3), "400");
    EXPECT_EQ(body_of(r).rfind("{\"error\": ", 0), 0u) << r;
    EXPECT_TRUE(c.closed());
  }
}

TEST(HttpFraming, WithoutAHookOrChunkedRoutesTheCoreRefuses) {
  Seen seen;
  Server s({.protocol = "HTTP/1.1"}, echo_routes(seen, false, false));
  s.start();
  struct Case {
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {kPost + "Content-Length: abc\r\n\r\n", "HTTP/1.1 400 malformed Content-Length"},
      {kPost + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 411 chunked body not accepted"},
      {"GET /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 411 chunked body not accepted"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request.substr(0, 60));
    HttpClient c(s.port());
    c.send(k.request);
    std::string r = c.read_all();
    EXPECT_EQ(status_line(r), k.status);
    EXPECT_NE(r.find("<html>"), std::string::npos);
    EXPECT_NE(head_of(r).find("Connection: close"), std::string::npos);
  }
  EXPECT_EQ(seen.handled, 0);
}
