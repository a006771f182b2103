#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qz7/http_server.hpp"

using namespace qz7::http;

namespace {

// A raw client: the tests look at the exact bytes on the wire.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return ok_; }
  void send(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything until the peer closes (or the time-out passes).
  std::string read_all(int timeout_ms = 3000) {
    std::string out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Reads until `count` complete replies whose length is stated are in.
  std::string read_replies(int count) {
    std::string out;
    auto complete = [&] {
      std::size_t pos = 0;
      for (int i = 0; i < count; ++i) {
        std::size_t h = out.find("\r\n\r\n", pos);
        if (h == std::string::npos) return false;
        std::size_t cl = out.find("Content-Length: ", pos);
        std::size_t len = cl < h ? std::stoul(out.substr(cl + 16)) : 0;
        if (out.size() < h + 4 + len) return false;
        pos = h + 4 + len;
      }
      return true;
    };
    while (!complete()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True when the server closed the connection.
  bool closed(int timeout_ms = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_;
  bool ok_ = false;
};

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

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

}  // namespace

TEST(HttpServer, Http10ReplyStartsWithServerAndDateAndCloses) {
  Server s({.protocol = "HTTP/1.0"}, basic_routes());
  s.start();
  ASSERT_NE(s.port(), 0);
  Client c(s.port());
  c.send("GET /a%20b?x=1 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  std::string r = c.read_all();
  EXPECT_EQ(status_line(r), "HTTP/1.0 200 OK");
  EXPECT_EQ(r.find("\r\nServer: QZ7/"), r.find("\r\n"));
  EXPECT_NE(r.find("\r\nDate: "), std::string::npos);
  EXPECT_LT(r.find("\r\nServer: "), r.find("\r\nDate: "));
  EXPECT_NE(r.find("hello /a%20b?x=1"), std::string::npos);  // raw target, nothing decoded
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
    Client c(s.port());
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
  Client c(s.port());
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

TEST(HttpServer, UnreadBodyIsNeverTakenForTheNextRequest) {
  Server s({.protocol = "HTTP/1.1"}, basic_routes());
  s.start();
  Client c(s.port());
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
  Client c(s.port());
  c.send("PUT /p HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  std::string first = c.read_all(500);  // the server now waits for the body
  EXPECT_EQ(first, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("xyz");
  std::string r = c.read_all();
  EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
  EXPECT_NE(r.find("\r\n\r\nxyz"), std::string::npos);
}

TEST(HttpServer, IdleClientsTimeOutAndConnectionsAreBounded) {
  Server s({.protocol = "HTTP/1.1", .read_timeout_ms = 300, .max_connections = 1}, basic_routes());
  s.start();
  Client idle(s.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Client second(s.port());
  EXPECT_EQ(status_line(second.read_all()), "HTTP/1.0 503 Service Unavailable");
  EXPECT_TRUE(idle.closed(3000));  // dropped after the read time-out
  EXPECT_TRUE(drained(s));
  Client third(s.port());
  third.send("GET /ok HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(third.read_all()), "HTTP/1.1 200 OK");
}

TEST(HttpServer, StopRefusesNewConnectionsAndIsHarmlessTwice) {
  Server never({}, basic_routes());
  never.stop();
  Server s({}, basic_routes());
  s.start();
  uint16_t port = s.port();
  s.stop();
  s.stop();
  Client c(port);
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
  for (auto a : {"10.0.0.1", "::2", "128.0.0.1"}) EXPECT_FALSE(is_loopback_peer(a)) << a;
  EXPECT_EQ(http_date().size(), 29u);
}
