// A raw HTTP client for the server core's tests: they look at the exact
// bytes on the wire.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace qz7::http::testing {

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
  // True when the server closed the connection (whatever it sent first).
  bool closed(int timeout_ms = 3000) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool ok_ = false;
};

inline std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The header block of the first reply in `reply`.
inline std::string head_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 2); }

}  // namespace qz7::http::testing
