// Test helpers for servers on 127.0.0.1: a free port, and raw HTTP clients,
// so requests can carry any Host, key or Content-Length and replies are
// seen as sent (one by one on a kept connection, as the exact bytes on the
// wire, or read until the server closes).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "qz7/json.hpp"
#include "qz7/text.hpp"

namespace qz7::testkit {

// A loopback port that was free a moment ago (for a server that is told
// its port rather than choosing one).
inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct HttpReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  Json json() const { return Json::parse(body); }
  std::string error() const { return json().value("error", std::string()); }
};

class HttpClient {
 public:
  explicit HttpClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~HttpClient() { ::close(fd_); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  bool connected() const { return ok_; }

  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += size_t(n);
    }
  }

  // One reply (framed by Content-Length); status 0 when the connection
  // closed or nothing came within timeout_ms.
  HttpReply read_reply(int timeout_ms = 20000) {
    HttpReply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(timeout_ms)) return r;
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    r.status = std::stoi(r.head.substr(9, 3));
    const size_t len = content_length(r.head);
    while (buf_.size() < len)
      if (!fill(timeout_ms)) return r;
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  // The exact bytes of the next `count` replies (framed by Content-Length);
  // whatever came when the connection closed or nothing came within
  // timeout_ms.
  std::string read_replies(int count, int timeout_ms = 3000) {
    size_t end = 0;
    for (int i = 0; i < count; ++i) {
      size_t h;
      while ((h = buf_.find("\r\n\r\n", end)) == std::string::npos)
        if (!fill(timeout_ms)) return take(buf_.size());
      end = h + 4 + content_length(buf_.substr(end, h + 2 - end));
      while (buf_.size() < end)
        if (!fill(timeout_ms)) return take(buf_.size());
    }
    return take(end);
  }

  // Everything until the server closes, or until nothing comes within
  // timeout_ms.
  std::string read_all(int timeout_ms = 3000) {
    while (fill(timeout_ms)) {
    }
    return take(buf_.size());
  }

  // True when the server closed the connection (EOF within timeout_ms) and
  // sent nothing more first.
  bool closed_by_peer(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  // True when the server closed the connection, whatever it sent first
  // (read and dropped) and however long each piece took within timeout_ms.
  bool closed(int timeout_ms = 3000) {
    buf_.clear();
    int k;
    while ((k = fill_once(timeout_ms)) > 0) buf_.clear();
    return k == 0;
  }

 private:
  // The length a reply's header block states; 0 without one.
  static size_t content_length(const std::string& head) {
    const size_t p = lower(head).find("\r\ncontent-length:");
    return p == std::string::npos ? 0 : std::stoul(head.substr(p + 17));
  }
  std::string take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  // 1 when bytes came, 0 at EOF, -1 on a time-out or error.
  int fill_once(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return -1;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return n == 0 ? 0 : -1;
    buf_.append(tmp, size_t(n));
    return 1;
  }
  bool fill(int timeout_ms) { return fill_once(timeout_ms) > 0; }
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

// Sends raw bytes to 127.0.0.1:port on a new connection and reads until
// the server closes (30 s at most between reads); status 0 when nothing
// that looks like a reply came.
inline HttpReply send_raw(uint16_t port, const std::string& request) {
  HttpReply r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t k = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (k <= 0) break;
    sent += static_cast<size_t>(k);
  }
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    in.append(buf, static_cast<size_t>(k));
  }
  ::close(fd);
  size_t end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/", 0) != 0 || end == std::string::npos) return r;
  r.status = std::stoi(in.substr(in.find(' ') + 1, 3));
  r.head = in.substr(0, end + 2);
  r.body = in.substr(end + 4);
  return r;
}

inline std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The header block of the first reply in `reply`.
inline std::string head_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 2); }

// GET or POST text with the usual Host and the given extra header lines.
inline std::string request_text(const std::string& method, const std::string& target, const std::string& extra,
                                 const std::string& body = "", bool with_length = true) {
  std::string r = method + " " + target + " HTTP/1.1\r\n" + extra;
  if (with_length && (method == "POST" || !body.empty())) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

}  // namespace qz7::testkit
