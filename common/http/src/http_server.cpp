// Requests, the Exchange a handler answers through, and the Server's
// start and stop. The connection machinery is in server_core.cpp.
#include <arpa/inet.h>
#include "qz7/http_server.hpp"

#include <netdb.h>
#include <pthread.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <future>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "qz7/text.hpp"
#include "server_core.hpp"

namespace qz7::http {

namespace detail {

// Folds only the ASCII letters A to Z, so the result does not depend on the locale; any other byte
// must match exactly.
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

// Strips only spaces and tabs. For an all-blank input b runs up to e, and the result is empty.
std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// Looks for one whole item in a comma-separated header value. With "keep-alive, Close" and the
// token "close", the first piece fails, then " Close" is trimmed and matches without regard to
// case.
bool has_token(const std::optional<std::string>& value, std::string_view token) {
  if (!value) return false;
  std::string_view v = *value;
  while (!v.empty()) {
    std::size_t c = v.find(',');
    if (iequals(trim(v.substr(0, c)), token)) return true;
    // The last item has no comma after it. Without this exit c + 1 would wrap to 0, nothing would
    // be removed and the loop would not end.
    if (c == std::string_view::npos) break;
    v.remove_prefix(c + 1);
  }
  return false;
}

// True means that poll reported something, which may also be an error or a hang-up; the caller
// learns which from its next send or recv. False covers both a timeout and a failed poll.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Builds a complete reply as one string, for refusals made without an Exchange. The page comes
// first because Content-Length needs its size.
std::string core_error_reply(int status, const std::string& server_name) {
  std::string page = "<!DOCTYPE html>\n<html><head><title>Error</title></head><body><h1>" + std::to_string(status) +
                     " " + std::string(reason_phrase(status)) + "</h1></body></html>\n";
  return "HTTP/1.0 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\nServer: " +
         server_name + "\r\nDate: " + http_date() +
         "\r\nConnection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page;
}

}  // namespace detail

using detail::iequals;
using detail::trim;

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// An absent or blank header gives nullopt, while anything but digits throws, so a caller can tell
// "not stated" from "malformed".
std::optional<std::size_t> Request::content_length() const {
  auto v = header("Content-Length");
  if (!v) return std::nullopt;
  std::string t = trim(*v);
  if (t.empty()) return std::nullopt;
  // Eighteen digits stay below 10^18, which fits a 64-bit size_t, so the loop needs no overflow
  // check. Leading zeros count towards the 18.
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
    case 412: return "Precondition Failed";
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

// The day and month names are spelled out here because HTTP wants them in English, whereas
// strftime would follow the locale.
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
  // Parsed as an address: a name such as "127.example.com" would go to a
  // resolver and may lead anywhere.
  const std::string text(addr);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// ---------------------------------------------------------------------------

Body Exchange::read_whole_body(std::size_t limit) {
  Body b;
  // A stated length over the limit is refused before expect_continue(), so a client waiting for
  // the 100 is not invited to send the body.
  if (body_length_ && *body_length_ > limit) {
    b.status = Body::Status::too_large;
    return b;
  }
  if (conn_.body_done()) return b;
  expect_continue();
  // A chunked body states no length: one byte past the limit tells.
  const std::size_t want =
      body_length_ ? static_cast<std::size_t>(*body_length_) : (limit == SIZE_MAX ? limit : limit + 1);
  conn_.read_body_into(b.bytes, want, limit);
  // The size test must come first: going over the cap also leaves body_done() false, and would
  // otherwise be reported as incomplete.
  if (b.bytes.size() > limit || conn_.over_cap())
    b.status = Body::Status::too_large;
  else if (!conn_.body_done())
    b.status = Body::Status::incomplete;
  return b;
}

// Returns at most n bytes. A shorter result means that the body ended or that reading stopped
// early. A malformed chunked body throws FramingError, which serve_request() catches around the
// handler.
std::string Exchange::read_body(std::size_t n) {
  std::string body;
  if (n == 0 || conn_.body_done()) return body;
  expect_continue();
  conn_.read_body_into(body, n);
  return body;
}

void Exchange::expect_continue() {
  if (!continue_sent_ && !started_ && request_.version == "HTTP/1.1") {
    auto expect = request_.header("Expect");
    if (expect && iequals(trim(*expect), "100-continue")) conn_.send_all("HTTP/1.1 100 Continue\r\n\r\n");
  }
  // Set even when nothing was sent, so the Expect header is considered just once, at the first
  // read.
  continue_sent_ = true;
}

// Only fills out_; nothing reaches the socket until write() or flush(). started_ records that a
// reply was begun, sent_ that bytes may have left, and fail() relies on that difference.
void Exchange::send_response(int status, std::string_view reason) {
  started_ = true;
  status_ = status;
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
  // These two flags are how end_headers() learns what the handler declared, so headers have to
  // pass through here to be taken into account.
  if (iequals(name, "Connection") && detail::has_token(std::string(value), "close")) says_close_ = true;
  if (iequals(name, "Content-Length")) has_length_ = true;
  out_.append(name);
  out_ += ": ";
  out_.append(value);
  out_ += "\r\n";
}

void Exchange::end_headers() {
  // A persistent connection is kept only when the client can tell where this
  // reply ends and where its own next request begins; otherwise the server
  // closes, and says so, so the client does not send into a closed socket.
  if (conn_.opt().protocol == "HTTP/1.1") {
    // Replies to HEAD and the statuses 1xx, 204 and 304 have no body, so they end at the blank
    // line without a length. A 200 to a GET without Content-Length is not framed and closes the
    // connection.
    const bool framed = has_length_ || head_request() || status_ < 200 || status_ == 204 || status_ == 304;
    if (!keep_ || close_after_ || !conn_.body_done() || !framed) {
      close_after_ = true;
      if (!says_close_) send_header("Connection", "close");
    }
  }
  out_ += "\r\n";
}

void Exchange::write(std::string_view bytes) {
  // Joins a small body to its buffered headers so both go out in one send. With 200 bytes
  // buffered, 65,000 more make 65,200 and fit under 65,536; 65,400 more do not, so the buffer is
  // flushed first and the bytes follow directly.
  if (!out_.empty() && out_.size() + bytes.size() <= 64 * 1024) {
    out_.append(bytes);
    return;
  }
  flush();
  // Set before sending: if send_all() throws halfway, fail() must not put a second status line
  // after the first bytes.
  sent_ = true;
  conn_.send_all(bytes);
}

// A failed handler: a 500 with its page when nothing went out yet, else the
// connection just closes.
void Exchange::fail() {
  if (!sent_) {
    out_.clear();
    // These flags described the headers just discarded; kept, they would misinform end_headers()
    // about the new reply.
    has_length_ = says_close_ = false;
    send_error(500);
  }
  close_after_ = true;
}

void Exchange::flush() {
  if (out_.empty()) return;
  sent_ = true;
  std::string data;
  // Emptied before the send, so a flush after a failed one does not repeat bytes that may already
  // have gone out.
  data.swap(out_);
  conn_.send_all(data);
}

void Exchange::send_error(int status, std::string_view reason) {
  std::string r(reason.empty() ? reason_phrase(status) : reason);
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Error " + std::to_string(status) +
                     "</title></head><body><h1>Error " + std::to_string(status) + "</h1><p>" + html_escape(r) +
                     "</p></body></html>\n";
  close_after_ = true;
  send_response(status, r);
  send_header("Connection", "close");
  send_header("Content-Type", "text/html;charset=utf-8");
  send_header("Content-Length", std::to_string(page.size()));
  end_headers();
  // A HEAD request gets the same headers, including the page's length, but not the page.
  if (!head_request()) write(page);
}

// ---------------------------------------------------------------------------

Server::Server(ServerOptions options, Routes routes)
    : state_(std::make_unique<detail::State>(std::move(options), std::move(routes))) {
  port_ = state_->opt.port;
}

Server::~Server() {
  auto& st = *state_;
  if (!st.started) return;
  // The order matters: first no new connections, then the open ones end, and only then do the loop
  // and the workers stop, since both are needed to close connections.
  stop();
  {
    // Shut every socket down: reads and writes in progress fail, and each
    // connection closes on its own thread.
    std::unique_lock<std::mutex> lock(st.mu);
    st.closing = true;
    for (auto& [ptr, conn] : st.open) ::shutdown(conn->fd(), SHUT_RDWR);
    // Waiting releases the mutex, which forget() needs to remove each connection; it notifies when
    // the last one is gone.
    st.cv.wait(lock, [&] { return st.open.empty(); });
  }
  st.work.reset();
  st.ioc.stop();
  if (st.io_thread.joinable()) st.io_thread.join();
  st.pool.join();
}

void Server::start() {
  auto& st = *state_;
  if (st.started) throw std::logic_error("server already started");
  // Pinned to IPv4, so the resolver does not decide which address family "localhost" gets.
  std::string host = st.opt.host == "localhost" ? "127.0.0.1" : st.opt.host;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(st.opt.port);
  int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) {
    // The first try accepts only numeric addresses and so needs no name lookup; names are resolved
    // here.
    hints.ai_flags = AI_PASSIVE;
    rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  }
  if (rc != 0) throw std::system_error(EINVAL, std::generic_category(), "cannot resolve " + st.opt.host);
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);

  // Non-blocking, because accept_ready() calls accept4 repeatedly until it reports that nothing is
  // queued.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved at once, as close() may overwrite errno.
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "cannot bind " + st.opt.host + ":" + port_text);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  // Reads back the port really bound: when port 0 was asked for, the system has picked one.
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  st.protocol = bound.ss_family == AF_INET6 ? detail::tcp::v6() : detail::tcp::v4();
  try {
    st.acceptor.emplace(st.ioc);
    st.acceptor->assign(st.protocol, fd);
  } catch (...) {
    st.acceptor.reset();
    ::close(fd);
    throw;
  }
  // Keeps run() from returning while no handler is pending.
  st.work.emplace(boost::asio::make_work_guard(st.ioc));
  st.started = true;
  // Armed before the I/O thread exists, so the acceptor is not used from two threads at once.
  st.accept_next();
  st.io_thread = std::thread([&st] {
    ::pthread_setname_np(::pthread_self(), "http-io");
    // An exception from a handler leaves run() without stopping the context, so it can simply be
    // called again. A normal return means the loop was stopped.
    for (;;) {
      try {
        st.ioc.run();
        return;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: I/O loop failed: %s\n", e.what());
      }
    }
  });
}

void Server::stop() {
  auto& st = *state_;
  if (!st.started || st.stopped) return;
  st.stopped = true;
  std::promise<void> done;
  // The acceptor and the back-off timer are used on the I/O thread, so they are closed there.
  // Capturing locals by reference works because this call waits for the handler, which also means
  // that stop() must not run on the I/O thread itself. Connections already open carry on.
  boost::asio::post(st.ioc, [&] {
    boost::system::error_code ec;
    st.acceptor->close(ec);
    st.backoff.cancel();
    done.set_value();
  });
  done.get_future().wait();
}

std::size_t Server::open_connections() const {
  // The I/O thread adds entries and workers may remove them, hence the lock. Connections that are
  // lingering before they close still count.
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->open.size();
}

}  // namespace qz7::http
