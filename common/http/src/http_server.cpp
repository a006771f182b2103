#include "qz7/http_server.hpp"

#include "qz7/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace qz7::http {
namespace beast_http = boost::beast::http;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// Comma-separated header tokens, case-insensitively.
bool has_token(const std::optional<std::string>& value, std::string_view token) {
  if (!value) return false;
  std::string_view v = *value;
  while (!v.empty()) {
    std::size_t c = v.find(',');
    if (iequals(trim(v.substr(0, c)), token)) return true;
    if (c == std::string_view::npos) break;
    v.remove_prefix(c + 1);
  }
  return false;
}

// Waits for fd to become ready; false on time-out or error.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}


}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::size_t> Request::content_length() const {
  auto v = header("Content-Length");
  if (!v) return std::nullopt;
  std::string t = trim(*v);
  if (t.empty()) return std::nullopt;
  if (t.size() > 18) throw std::invalid_argument("content-length");
  std::size_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') throw std::invalid_argument("content-length");
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string http_date() {
  std::time_t t = std::time(nullptr);
  std::tm g{};
  gmtime_r(&t, &g);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[g.tm_wday], g.tm_mday,
                months[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

bool is_loopback_peer(std::string_view addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

// ---------------------------------------------------------------------------

struct Server::State {
  ServerOptions opt;
  Routes routes;
  int listen_fd = -1;
  int wake_fd = -1;  // eventfd: tells the accept loop to end
  std::thread accept_thread;
  bool started = false;
  bool stopped = false;
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> open;  // connection sockets being served
  bool closing = false;

  ~State() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

// One accepted connection, served on its own thread.
class Connection {
 public:
  Connection(std::shared_ptr<Server::State> st, int fd, std::string addr, uint16_t port)
      : st_(std::move(st)), fd_(fd), addr_(std::move(addr)), port_(port) {}

  void serve() {
    try {
      while (serve_one()) {
      }
    } catch (...) {
      // A broken connection ends only this connection.
    }
  }

  const ServerOptions& opt() const { return st_->opt; }

  // Raw socket output with the read time-out as a write time-out.
  void send_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          if (!wait_fd(fd_, POLLOUT, opt().read_timeout_ms)) throw std::runtime_error("write timed out");
          continue;
        }
        throw std::system_error(errno, std::generic_category(), "send");
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Up to max bytes of fresh input into buf; 0 at end of stream or time-out.
  std::size_t receive(std::string& buf, std::size_t max) {
    for (;;) {
      if (!wait_fd(fd_, POLLIN, opt().read_timeout_ms)) return 0;
      char tmp[16384];
      ssize_t n = ::recv(fd_, tmp, std::min(max, sizeof tmp), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return 0;
      buf.append(tmp, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
  }

  std::string read_body(std::size_t n) {
    std::string body;
    std::size_t take = std::min(n, pending_.size());
    body.assign(pending_, 0, take);
    pending_.erase(0, take);
    while (body.size() < n)
      if (receive(body, n - body.size()) == 0) break;
    return body;
  }

 private:
  // Error reply written by the core itself (before or instead of a handler).
  void core_error(int status, const std::string& protocol) {
    std::string page = "<!DOCTYPE html>\n<html><head><title>Error</title></head><body><h1>" +
                       std::to_string(status) + " " + std::string(reason_phrase(status)) +
                       "</h1></body></html>\n";
    std::string out = protocol + " " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                      "\r\nServer: " + opt().server_name + "\r\nDate: " + http_date() +
                      "\r\nConnection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: " +
                      std::to_string(page.size()) + "\r\n\r\n" + page;
    try {
      send_all(out);
    } catch (...) {
    }
  }

  // Serves one request; false when the connection is to be closed.
  bool serve_one() {
    beast_http::request_parser<beast_http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt().max_header_bytes, UINT32_MAX)));
    parser.eager(false);
    // Only headers go through this parser; body sizes are the service's to judge.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    std::size_t used = 0;
    for (;;) {
      boost::system::error_code ec;
      if (!pending_.empty()) used = parser.put(boost::asio::buffer(pending_), ec);
      if (!pending_.empty() && !ec && parser.is_header_done()) break;
      if (ec && ec != beast_http::error::need_more) {
        core_error(ec == beast_http::error::header_limit ? 431 : 400, "HTTP/1.0");
        return false;
      }
      if (pending_.size() > opt().max_header_bytes) {
        core_error(431, "HTTP/1.0");
        return false;
      }
      if (receive(pending_, 16384) == 0) return false;  // closed, idle or slow: drop quietly
    }
    pending_.erase(0, used);
    const auto& msg = parser.get();

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.client_addr = addr_;
    req.client_port = port_;
    std::size_t count = 0;
    for (const auto& f : msg) {
      if (++count > opt().max_header_count) {
        core_error(431, "HTTP/1.0");
        return false;
      }
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }

    const bool http11 = opt().protocol == "HTTP/1.1";
    bool keep = http11;
    if (keep) {
      auto conn = req.header("Connection");
      if (has_token(conn, "close")) keep = false;
      if (req.version == "HTTP/1.0" && !has_token(conn, "keep-alive")) keep = false;
    }
    // A body we cannot frame (chunked) is never taken for the next request.
    std::optional<std::size_t> length;
    try {
      length = req.content_length();
    } catch (const std::invalid_argument&) {
      keep = false;
    }
    if (req.header("Transfer-Encoding")) keep = false;

    Exchange ex(*this, std::move(req));
    auto route = st_->routes.find(ex.request().method);
    if (route == st_->routes.end()) {
      ex.send_error(501);
    } else {
      try {
        route->second(ex);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: request failed: %s\n", e.what());
        ex.fail();
      } catch (...) {
        std::fprintf(stderr, "http: request failed\n");
        ex.fail();
      }
    }
    if (!ex.response_started()) ex.send_error(500);
    ex.flush();
    if (length && ex.body_read_ < *length) keep = false;
    return keep && !ex.close_after_;
  }

  std::shared_ptr<Server::State> st_;
  int fd_;
  std::string addr_;
  uint16_t port_;
  std::string pending_;  // bytes received but not yet consumed
};

// ---------------------------------------------------------------------------

std::string Exchange::read_body(std::size_t n) {
  if (!continue_sent_ && n > 0 && !started_ && request_.version == "HTTP/1.1") {
    auto expect = request_.header("Expect");
    if (expect && iequals(trim(*expect), "100-continue")) {
      conn_.send_all("HTTP/1.1 100 Continue\r\n\r\n");
    }
  }
  continue_sent_ = true;
  std::string body = conn_.read_body(n);
  body_read_ += body.size();
  return body;
}

void Exchange::send_response(int status, std::string_view reason) {
  started_ = true;
  out_ += conn_.opt().protocol;
  out_ += ' ';
  out_ += std::to_string(status);
  out_ += ' ';
  out_ += reason.empty() ? reason_phrase(status) : reason;
  out_ += "\r\n";
  send_header("Server", conn_.opt().server_name);
  send_header("Date", http_date());
}

void Exchange::send_header(std::string_view name, std::string_view value) {
  // A line break in a header would split the reply: refuse it outright.
  if (name.find_first_of("\r\n:") != std::string_view::npos || value.find_first_of("\r\n") != std::string_view::npos)
    throw std::invalid_argument("header with a line break");
  out_.append(name);
  out_ += ": ";
  out_.append(value);
  out_ += "\r\n";
}

void Exchange::end_headers() { out_ += "\r\n"; }

void Exchange::write(std::string_view bytes) {
  if (!out_.empty() && out_.size() + bytes.size() <= 64 * 1024) {
    out_.append(bytes);
    return;
  }
  flush();
  sent_ = true;
  conn_.send_all(bytes);
}

// A failed handler: a 500 with its page when nothing went out yet, else the
// connection just closes.
void Exchange::fail() {
  if (!sent_) {
    out_.clear();
    send_error(500);
  }
  close_after_ = true;
}

void Exchange::flush() {
  if (out_.empty()) return;
  sent_ = true;
  std::string data;
  data.swap(out_);
  conn_.send_all(data);
}

void Exchange::send_error(int status, std::string_view reason) {
  std::string r(reason.empty() ? reason_phrase(status) : reason);
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Error " + std::to_string(status) +
                     "</title></head><body><h1>Error " + std::to_string(status) + "</h1><p>" + html_escape(r) +
                     "</p></body></html>\n";
  send_response(status, r);
  send_header("Connection", "close");
  send_header("Content-Type", "text/html;charset=utf-8");
  send_header("Content-Length", std::to_string(page.size()));
  end_headers();
  if (!head_request()) write(page);
  close_after_ = true;
}

// ---------------------------------------------------------------------------

Server::Server(ServerOptions options, Routes routes) : state_(std::make_shared<State>()) {
  state_->opt = std::move(options);
  state_->routes = std::move(routes);
  port_ = state_->opt.port;
}

Server::~Server() {
  stop();
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->closing = true;
  for (int fd : state_->open) ::shutdown(fd, SHUT_RDWR);
  state_->cv.wait(lock, [&] { return state_->open.empty(); });
}

void Server::start() {
  auto& st = *state_;
  std::string host = st.opt.host == "localhost" ? "127.0.0.1" : st.opt.host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(st.opt.port);
  int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) {
    hints.ai_flags = AI_PASSIVE;
    rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  }
  if (rc != 0) throw std::system_error(EINVAL, std::generic_category(), "cannot resolve " + st.opt.host);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);

  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "cannot bind " + st.opt.host + ":" + port_text);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  if (st.listen_fd >= 0) ::close(st.listen_fd);
  if (st.wake_fd >= 0) ::close(st.wake_fd);
  st.listen_fd = fd;
  st.wake_fd = wake;
  st.stopped = false;
  st.started = true;

  std::shared_ptr<State> sp = state_;
  st.accept_thread = std::thread([sp] {
    for (;;) {
      pollfd p[2] = {{sp->listen_fd, POLLIN, 0}, {sp->wake_fd, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (p[1].revents & POLLIN)) return;
      if (!(p[0].revents & POLLIN)) continue;
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      int c = ::accept4(sp->listen_fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char text[INET6_ADDRSTRLEN] = "";
      uint16_t pport = 0;
      if (peer.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        pport = ntohs(a->sin6_port);
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&peer);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        pport = ntohs(a->sin_port);
      }
      {
        std::lock_guard<std::mutex> lock(sp->mu);
        if (sp->closing || sp->open.size() >= sp->opt.max_connections) {
          static const char busy[] =
              "HTTP/1.0 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
          (void)!::send(c, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          ::close(c);
          continue;
        }
        sp->open.insert(c);
      }
      try {
        std::thread([sp, c, addr = std::string(text), pport] {
          {
            Connection conn(sp, c, addr, pport);
            conn.serve();
          }
          ::shutdown(c, SHUT_RDWR);
          std::lock_guard<std::mutex> lock(sp->mu);
          sp->open.erase(c);
          ::close(c);
          sp->cv.notify_all();
        }).detach();
      } catch (...) {
        std::lock_guard<std::mutex> lock(sp->mu);
        sp->open.erase(c);
        ::close(c);
      }
    }
  });
}

void Server::stop() {
  auto& st = *state_;
  if (!st.started || st.stopped) return;
  st.stopped = true;
  uint64_t one = 1;
  (void)!::write(st.wake_fd, &one, sizeof one);
  if (st.accept_thread.joinable()) st.accept_thread.join();
  ::close(st.listen_fd);
  st.listen_fd = -1;
}

std::size_t Server::open_connections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->open.size();
}

}  // namespace qz7::http
