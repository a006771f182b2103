#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qz7/http_server.hpp"
#include "qz7/testkit_http.hpp"

using namespace qz7::http;
using namespace qz7::testkit;

namespace {

void hello(Exchange& ex) {
  std::string body = "hello " + ex.request().target;
  ex.send_response(200);
  ex.send_header("Content-Length", std::to_string(body.size()));
  ex.end_headers();
  if (!ex.head_request()) ex.write(body);
}

Routes basic_routes() {
  Routes r;
  r["GET"] = hello;
  r["HEAD"] = hello;
  r["PUT"] = [](Exchange& ex) {
    // Decided from the headers alone; the body is never read.
    auto n = ex.request().content_length();
    if (!n || *n > 10) return ex.send_error(413);
    std::string body = ex.read_body(*n);
    ex.send_response(200);
    ex.send_header("Content-Length", std::to_string(body.size()));
    ex.end_headers();
    ex.write(body);
  };
  r["DELETE"] = [](Exchange&) { throw std::runtime_error("boom"); };
  return r;
}

// Connection threads end just after the peer sees the close.
bool drained(const Server& s) {
  for (int i = 0; i < 300 && s.open_connections() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return s.open_connections() == 0;
}

}  // namespace

TEST(HttpServer, Http10ReplyStartsWithServerAndDateAndCloses) {
  Server s({.protocol = "HTTP/1.0"}, basic_routes());
  s.start();
  ASSERT_NE(s.port(), 0);
  HttpClient c(s.port());
  c.send("GET /a%20b?x=1 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  std::string r = c.read_all();
  EXPECT_EQ(status_line(r), "HTTP/1.0 200 OK");
  EXPECT_EQ(r.find("\r\nServer: QZ7/"), r.find("\r\n"));
  EXPECT_NE(r.find("\r\nDate: "), std::string::npos);
  EXPECT_LT(r.find("\r\nServer: "), r.find("\r\nDate: "));
  EXPECT_NE(r.find("hello /a%20b?x=1"), std::string::npos);  // raw target, nothing decoded
  EXPECT_EQ(r.find("Connection:"), std::string::npos);      // closing is implied on HTTP/1.0
}

TEST(HttpServer, CoreRepliesTable) {
  Server s({.protocol = "HTTP/1.1", .max_header_bytes = 2048}, basic_routes());
  s.start();
  struct Case {
    std::string request, status;
    bool page;
  };
  const std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 501 Not Implemented", true},
      {"GARBAGE\r\n\r\n", "HTTP/1.0 400 Bad Request", true},
      {"GET / HTTP/1.1\r\nX: " + std::string(4000, 'a') + "\r\n\r\n", "HTTP/1.0 431 Request Header Fields Too Large",
       true},
      {"DELETE /x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500 Internal Server Error", true},
      {"PUT /x HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 413 Request Entity Too Large", true},
      {"HEAD /x HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request.substr(0, 40));
    HttpClient c(s.port());
    c.send(k.request);
    std::string r = c.read_all();
    EXPECT_EQ(status_line(r), k.status);
    EXPECT_EQ(r.find("<html>") != std::string::npos, k.page);
    if (k.page) {
      EXPECT_NE(r.find("Connection: close"), std::string::npos);
    }
  }
}

TEST(HttpServer, Http11KeepsTheConnectionForSeveralRequests) {
  Server s({.protocol = "HTTP/1.1"}, basic_routes());
  s.start();
  HttpClient c(s.port());
  c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r = c.read_replies(2);
  EXPECT_NE(r.find("hello /one"), std::string::npos);
  EXPECT_NE(r.find("hello /two"), std::string::npos);
  c.send("PUT /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde");
  EXPECT_NE(c.read_replies(1).find("\r\n\r\nabcde"), std::string::npos);
  c.send("GET /last HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(c.read_all().find("hello /last"), std::string::npos);
  EXPECT_TRUE(drained(s));
}

// Whenever the server will close after a reply, an HTTP/1.1 reply says
// "Connection: close", so a persistent client does not send its next request
// into a closed socket; and a reply sent before the body was read still
// reaches the client whole.
TEST(HttpServer, RepliesSayConnectionCloseWhenTheServerWillClose) {
  Routes r = basic_routes();
  r["GET"] = [](Exchange& ex) {
    if (ex.request().target != "/nolength") return hello(ex);
    ex.send_response(200);  // framed by the close alone
    ex.end_headers();
    ex.write("until the end");
  };
  r["POST"] = [](Exchange& ex) {  // refused from the headers, body unread
    ex.send_response(401);
    ex.send_header("Content-Length", "6");
    ex.end_headers();
    ex.write("denied");
  };
  Server s({.protocol = "HTTP/1.1"}, r);
  s.start();
  const std::string big(300000, 'x');
  struct Case {
    std::string request;
    int status;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false},
      {"POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 401, false},
      {"GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", 200, true},
      {"GET /a HTTP/1.0\r\n\r\n", 200, true},
      {"GET /nolength HTTP/1.1\r\n\r\n", 200, true},
      {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", 401, true},
      {"POST /p HTTP/1.1\r\nContent-Length: 9\r\n\r\n", 401, true},  // body never sent
      {"POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, 401, true},
      {"PUT /p HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", 413, true},  // the standard error reply
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request.substr(0, 50));
    HttpClient c(s.port());
    c.send(k.request);
    std::string reply = c.read_replies(1);
    std::string head = head_of(reply);
    EXPECT_EQ(status_line(reply).substr(9, 3), std::to_string(k.status));
    if (k.status == 401) {
      EXPECT_EQ(reply.substr(reply.size() - 6), "denied");
    }
    EXPECT_EQ(head.find("\r\nConnection: close\r\n") != std::string::npos, k.closes) << head;
    if (k.closes) {
      EXPECT_TRUE(c.closed());
    } else {
      c.send("GET /next HTTP/1.1\r\n\r\n");
      EXPECT_NE(c.read_replies(1).find("hello /next"), std::string::npos);
    }
  }
}

TEST(HttpServer, UnreadBodyIsNeverTakenForTheNextRequest) {
  Server s({.protocol = "HTTP/1.1"}, basic_routes());
  s.start();
  HttpClient c(s.port());
  // The 413 is decided without reading; the body bytes look like a request.
  std::string smuggled = "GET /smuggled HTTP/1.1\r\n\r\n";
  c.send("PUT /p HTTP/1.1\r\nContent-Length: " + std::to_string(smuggled.size() + 20) + "\r\n\r\n" + smuggled);
  std::string r = c.read_all();
  EXPECT_EQ(status_line(r), "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_EQ(r.find("smuggled"), std::string::npos);
}

TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBodyIsRead) {
  Server s({.protocol = "HTTP/1.1"}, basic_routes());
  s.start();
  HttpClient c(s.port());
  c.send("PUT /p HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  std::string first = c.read_all(500);  // the server now waits for the body
  EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("xyz");
  std::string r = c.read_all();
  EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
  EXPECT_NE(r.find("\r\n\r\nxyz"), std::string::npos);
}

TEST(HttpServer, StopRefusesNewConnectionsAndIsHarmlessTwice) {
  Server never({}, basic_routes());
  never.stop();
  Server s({}, basic_routes());
  s.start();
  uint16_t port = s.port();
  s.stop();
  s.stop();
  HttpClient c(port);
  EXPECT_FALSE(c.connected());
  Server busy({.port = 0}, basic_routes());
  busy.start();
  Server clash({.port = busy.port()}, basic_routes());
  EXPECT_THROW(clash.start(), std::system_error);
}

TEST(HttpServer, HeaderHelpers) {
  Request r;
  r.headers = {{"content-LENGTH", " 12 "}, {"X-A", "1"}, {"x-a", "2"}};
  EXPECT_EQ(r.header("X-a").value(), "1");
  EXPECT_EQ(r.content_length().value(), 12u);
  r.headers = {{"Content-Length", "-1"}};
  EXPECT_THROW(r.content_length(), std::invalid_argument);
  r.headers = {{"Content-Length", ""}};
  EXPECT_FALSE(r.content_length().has_value());
  for (auto h : {"127.0.0.1", "localhost", "::1"}) EXPECT_TRUE(is_loopback_host(h)) << h;
  for (auto h : {"127.0.0.2", "LOCALHOST", "0.0.0.0", ""}) EXPECT_FALSE(is_loopback_host(h)) << h;
  for (auto a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(is_loopback_peer(a)) << a;
  for (auto a : {"10.0.0.1", "::2", "128.0.0.1", "127.attacker.example", "127.0.0.1.nip.io", "::ffff:128.0.0.1"})
    EXPECT_FALSE(is_loopback_peer(a)) << a;
  EXPECT_EQ(http_date().size(), 29u);
}

// Every status a service here answers with has its standard phrase on the
// status line, never "Unknown".
TEST(HttpServer, ReasonPhrasesOfServedStatuses) {
  const std::vector<std::pair<int, std::string_view>> table = {
      {200, "OK"},          {206, "Partial Content"},   {400, "Bad Request"},
      {403, "Forbidden"},   {404, "Not Found"},         {405, "Method Not Allowed"},
      {409, "Conflict"},    {411, "Length Required"},   {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},                {416, "Requested Range Not Satisfiable"},
      {500, "Internal Server Error"},                   {503, "Service Unavailable"},
  };
  for (const auto& [status, phrase] : table) EXPECT_EQ(reason_phrase(status), phrase) << status;
}
