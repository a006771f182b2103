// The connection machinery of the server core: accepting, reading request
// heads on the I/O thread, answering on a worker, and closing.
#include "server_core.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace qz7::http::detail {

namespace {

using std::chrono::milliseconds;

// Values of every header line of `field` in a raw request head, joined by
// ", ". Only for describing a framing fault; the head was parsed already.
std::string raw_values(std::string_view head, std::string_view field) {
  // The request line may be gone already; it never reads as a field name.
  std::string out;
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), field)) {
      if (!out.empty()) out += ", ";
      out += trim(line.substr(colon + 1));
    }
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return out;
}

std::vector<std::string> tokens_of(const std::string& list) {
  std::vector<std::string> out;
  std::size_t b = 0;
  while (b <= list.size()) {
    std::size_t c = list.find(',', b);
    std::string t = trim(std::string_view(list).substr(b, c == std::string::npos ? std::string::npos : c - b));
    if (!t.empty()) out.push_back(t);
    if (c == std::string::npos) break;
    b = c + 1;
  }
  return out;
}

Request request_of(const bhttp::request<bhttp::empty_body>& msg, const std::string& addr, uint16_t port) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.client_addr = addr;
  req.client_port = port;
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return req;
}

}  // namespace

// ---------------------------------------------------------------------------

void WorkerPool::submit(std::shared_ptr<Connection> c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(c));
    if (idle_ < queue_.size() && threads_.size() < max_) {
      try {
        threads_.emplace_back([this] { run(); });
        return;
      } catch (const std::system_error&) {
        // No thread now: the request waits for a running worker.
      }
    }
  }
  // Woken outside the lock, the worker does not block on it at once.
  cv_.notify_one();
}

void WorkerPool::run() {
  ::pthread_setname_np(::pthread_self(), "http-worker");
  for (;;) {
    std::shared_ptr<Connection> c;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      c = std::move(queue_.front());
      queue_.pop_front();
    }
    c->serve();
  }
}

void WorkerPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

// ---------------------------------------------------------------------------

State::State(ServerOptions o, Routes r) : opt(std::move(o)), routes(std::move(r)), pool(opt.max_workers) {}

State::~State() { pool.join(); }

void State::accept_next() {
  acceptor->async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
    if (!ec) accept_ready();
  });
}

void State::accept_ready() {
  if (!acceptor->is_open()) return;
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int c = ::accept4(acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer), &plen,
                      SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the pending connection stays queued; retrying
        // at once would only spin.
        backoff.expires_after(milliseconds(kAcceptBackoffMs));
        backoff.async_wait([this](boost::system::error_code ec) {
          if (!ec) accept_ready();
        });
        return;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        std::fprintf(stderr, "http: accept failed: %s\n", std::strerror(errno));
      return accept_next();
    }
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
    admit(c, text, pport);
  }
  // More may be queued: go on after what else the I/O thread has to do.
  asio::post(ioc, [this] { accept_ready(); });
}

void State::admit(int fd, std::string addr, uint16_t port) {
  std::size_t count;
  {
    std::lock_guard<std::mutex> lock(mu);
    count = closing ? SIZE_MAX : open.size();
  }
  if (count >= opt.max_connections) {
    if (count != SIZE_MAX && !waiting.empty()) {
      // The slot of the connection that has waited longest for a request
      // head: slow or idle clients cannot keep new ones out.
      waiting.front()->close_now();
    } else {
      static const char busy[] = "HTTP/1.0 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      (void)!::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      return;
    }
  }
  std::shared_ptr<Connection> c;
  try {
    c = std::make_shared<Connection>(*this, tcp::socket(ioc, protocol, fd), std::move(addr), port);
  } catch (const std::exception&) {
    ::close(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    open.emplace(c.get(), c);
  }
  c->begin_request(true);
}

void State::forget(Connection* c) {
  std::lock_guard<std::mutex> lock(mu);
  open.erase(c);
  if (open.empty()) cv.notify_all();
}

// ---------------------------------------------------------------------------

Connection::Connection(State& st, tcp::socket sock, std::string addr, uint16_t port)
    : st_(st), sock_(std::move(sock)), timer_(st.ioc), addr_(std::move(addr)), port_(port) {}

void Connection::wait_list_push() {
  // A head the core refuses goes on to linger while still listed; a second
  // entry would outlive the connection.
  wait_list_drop();
  st_.waiting.push_back(this);
  wait_pos_ = std::prev(st_.waiting.end());
  in_wait_list_ = true;
}

void Connection::wait_list_drop() {
  if (!in_wait_list_) return;
  st_.waiting.erase(wait_pos_);
  in_wait_list_ = false;
}

void Connection::begin_request(bool fresh) {
  bool closing;
  {
    std::lock_guard<std::mutex> lock(st_.mu);
    closing = st_.closing;
  }
  phase_ = Phase::head;
  if (closing) return close_now();
  head_.emplace();
  head_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt().max_header_bytes, UINT32_MAX)));
  head_->eager(false);
  // Only the head goes through this parser; body sizes are the service's to judge.
  head_->body_limit(std::numeric_limits<std::uint64_t>::max());
  body_.reset();
  fault_.reset();
  body_failed_ = over_cap_ = false;
  got_bytes_ = !pending_.empty();
  fresh_ = fresh;
  // A new connection has the head deadline from its first moment; an idle
  // persistent one may wait for its next request as long as a read may.
  deadline_ = Clock::now() + milliseconds(fresh || got_bytes_ ? opt().header_timeout_ms : opt().read_timeout_ms);
  wait_list_push();
  arm_timer();
  parse_head();
}

void Connection::arm_timer() {
  timer_.expires_at(deadline_);
  timer_.async_wait([self = shared_from_this(), gen = ++timer_gen_](boost::system::error_code ec) {
    if (ec || gen != self->timer_gen_) return;
    self->on_deadline();
  });
}

void Connection::on_deadline() {
  if (phase_ == Phase::head && got_bytes_)
    reply_and_close(408);
  else if (phase_ == Phase::head || phase_ == Phase::linger)
    close_now();
}

void Connection::parse_head() {
  if (!pending_.empty()) {
    boost::system::error_code ec;
    // The parser consumes the request line as soon as it is whole, even
    // while it waits for the rest of the head.
    std::size_t used = head_->put(asio::buffer(pending_), ec);
    if (ec && ec != bhttp::error::need_more) return head_error(ec);
    pending_.erase(0, used);
    if (!ec && head_->is_header_done()) return to_worker();
  }
  if (pending_.size() > opt().max_header_bytes) return reply_and_close(431);
  read_more();
}

void Connection::read_more() {
  sock_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
    if (self->phase_ != Phase::head) return;
    if (ec) return self->close_now();
    if (!self->got_bytes_) {
      self->got_bytes_ = true;
      if (!self->fresh_) {
        self->deadline_ = Clock::now() + milliseconds(self->opt().header_timeout_ms);
        self->arm_timer();
      }
    }
    self->pending_.append(self->rbuf_.data(), n);
    self->parse_head();
  });
}

void Connection::head_error(boost::system::error_code ec) {
  const bool framing = ec == bhttp::error::bad_content_length || ec == bhttp::error::bad_transfer_encoding;
  if (framing && !head_->get().target().empty()) {
    // The request line was read: the service answers in its own form.
    const std::string head = pending_.substr(0, pending_.find("\r\n\r\n"));
    pending_.clear();
    std::string field = ec == bhttp::error::bad_content_length ? "Content-Length" : "Transfer-Encoding";
    std::string values = raw_values(head, field);
    fault_.emplace(400, field, values, "malformed " + field);
    return to_worker();
  }
  reply_and_close(ec == bhttp::error::header_limit ? 431 : 400);
}

void Connection::reply_and_close(int status) {
  const std::string out = core_error_reply(status, opt().server_name);
  (void)!::send(fd(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (status == 408) return close_now();  // a slow client gets no more of our time
  linger();
}

void Connection::to_worker() {
  wait_list_drop();
  ++timer_gen_;
  timer_.cancel();
  phase_ = Phase::work;
  st_.pool.submit(shared_from_this());
}

void Connection::close_now() {
  if (phase_ == Phase::closed) return;
  auto self = shared_from_this();
  wait_list_drop();
  if (phase_ != Phase::work) {
    // Only the I/O thread touches the timer; a worker has none pending.
    ++timer_gen_;
    timer_.cancel();
  }
  phase_ = Phase::closed;
  // Out of the registry before the descriptor closes, so a shutdown from the
  // destructor never reaches a reused descriptor.
  st_.forget(this);
  boost::system::error_code ignored;
  sock_.close(ignored);
}

// Half-closes and reads what the client still sends for a short while: a
// reply sent before its request was read whole would otherwise be lost to the
// reset that closing with unread input causes.
void Connection::linger() {
  phase_ = Phase::linger;
  boost::system::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  drained_ = 0;
  wait_list_push();
  deadline_ = Clock::now() + milliseconds(kLingerMs);
  arm_timer();
  drain();
}

void Connection::drain() {
  sock_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
    if (self->phase_ != Phase::linger) return;
    self->drained_ += n;
    if (ec || self->drained_ > kLingerMaxBytes) return self->close_now();
    self->drain();
  });
}

// ---------------------------------------------------------------------------
// Worker side.

void Connection::serve() {
  bool keep = false;
  try {
    keep = serve_request();
  } catch (...) {
    keep = false;
  }
  if (keep) {
    asio::post(st_.ioc, [self = shared_from_this()] { self->begin_request(false); });
    return;
  }
  finish();
}

void Connection::finish() {
  if (!pending_.empty() || !body_done()) {
    asio::post(st_.ioc, [self = shared_from_this()] { self->linger(); });
    return;
  }
  close_now();
}

std::optional<FramingError> Connection::framing_fault(const Request& req) const {
  // Content-Length is digits only: a sign, a list or anything else is read
  // differently by different parsers, so it is refused rather than guessed.
  for (const auto& [name, value] : req.headers) {
    if (!iequals(name, "Content-Length")) continue;
    std::string v = trim(value);
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
      return FramingError(400, "Content-Length", v, "malformed Content-Length");
  }
  std::string te;
  for (const auto& [name, value] : req.headers) {
    if (!iequals(name, "Transfer-Encoding")) continue;
    if (!te.empty()) te += ", ";
    te += trim(value);
  }
  if (te.empty() && !req.header("Transfer-Encoding")) return std::nullopt;
  if (req.version == "HTTP/1.0")
    return FramingError(400, "Transfer-Encoding", te, "Transfer-Encoding in an HTTP/1.0 request");
  std::vector<std::string> codings = tokens_of(te);
  if (codings.empty() || !iequals(codings.back(), "chunked"))
    return FramingError(400, "Transfer-Encoding", te, "malformed Transfer-Encoding");
  if (codings.size() > 1) return FramingError(501, "Transfer-Encoding", te, "unsupported Transfer-Encoding");
  return std::nullopt;
}

void Connection::answer_framing(Exchange& ex, const FramingError& f) {
  ex.close_after_ = true;
  ex.keep_ = false;
  if (!st_.routes.framing_error) return ex.send_error(f.status, f.what());
  try {
    st_.routes.framing_error(ex, f);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: framing reply failed: %s\n", e.what());
    ex.fail();
  }
}

bool Connection::serve_request() {
  const auto& msg = head_->get();
  std::size_t count = 0;
  for (auto it = msg.begin(); it != msg.end(); ++it) ++count;
  if (count > opt().max_header_count) {
    send_all(core_error_reply(431, opt().server_name));
    return false;
  }
  Request req = request_of(msg, addr_, port_);

  const bool http11 = opt().protocol == "HTTP/1.1";
  bool keep = http11;
  if (keep) {
    auto conn = req.header("Connection");
    if (has_token(conn, "close")) keep = false;
    if (req.version == "HTTP/1.0" && !has_token(conn, "keep-alive")) keep = false;
  }

  std::optional<FramingError> fault = fault_;
  if (!fault) fault = framing_fault(req);
  const bool chunked = !fault && head_->chunked();
  if (!fault && chunked && !st_.routes.chunked_bodies)
    fault.emplace(411, "Transfer-Encoding", "chunked", "chunked body not accepted");
  std::optional<std::uint64_t> length;
  if (!fault && !chunked) length = head_->content_length().value_or(0);

  Exchange ex(*this, std::move(req));
  ex.keep_ = keep;
  ex.body_length_ = length;
  if (fault) {
    answer_framing(ex, *fault);
  } else if (auto route = st_.routes.find(ex.request().method); route == st_.routes.end()) {
    ex.send_error(501);
  } else {
    try {
      route->second(ex);
    } catch (const FramingError& f) {
      // A broken chunked body, found while the handler read it.
      if (!ex.sent_) {
        ex.out_.clear();
        ex.has_length_ = ex.says_close_ = false;
        answer_framing(ex, f);
      } else {
        ex.close_after_ = true;
      }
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
  return ex.keep_ && !ex.close_after_ && body_done();
}

void Connection::send_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_fd(fd(), POLLOUT, opt().read_timeout_ms)) throw std::runtime_error("write timed out");
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "send");
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool Connection::body_done() const {
  if (fault_ || body_failed_) return false;
  if (body_) return body_->is_done();
  return head_ && head_->is_done();
}

// More body bytes into pending_, within the body's time allowance: the read
// time-out for each wait, and overall the read time-out plus one second per
// body_min_rate bytes received.
bool Connection::receive_body_bytes() {
  for (;;) {
    int wait = opt().read_timeout_ms;
    if (opt().body_min_rate > 0) {
      auto allowed = body_start_ + milliseconds(opt().read_timeout_ms) +
                     milliseconds(static_cast<int64_t>(body_received_ * 1000 / opt().body_min_rate));
      auto left = std::chrono::duration_cast<milliseconds>(allowed - Clock::now()).count();
      if (left <= 0) return false;
      if (left < wait) wait = static_cast<int>(left);
    }
    if (!wait_fd(fd(), POLLIN, wait)) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd(), tmp, sizeof tmp, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    pending_.append(tmp, static_cast<std::size_t>(n));
    body_received_ += static_cast<std::size_t>(n);
    return true;
  }
}

bool Connection::read_body_into(std::string& out, std::size_t n, std::uint64_t cap) {
  if (fault_ || body_failed_) return false;
  if (!body_) {
    if (head_->is_done()) return true;
    body_.emplace(std::move(*head_));
    body_->body_limit(std::numeric_limits<std::uint64_t>::max());
    body_->eager(true);
    body_start_ = Clock::now();
    body_received_ = 0;
  }
  auto& p = *body_;
  // Beast counts this down per chunk and refuses a chunk size beyond it, so
  // a huge announced chunk is too large at once instead of waited for.
  p.body_limit(cap);
  auto fail = [&](const char* why) {
    body_failed_ = true;
    throw FramingError(400, "Transfer-Encoding", "chunked", why);
  };
  while (n > 0 && !p.is_done()) {
    if (pending_.empty()) {
      if (!receive_body_bytes()) break;
      continue;
    }
    const std::size_t want = std::min<std::size_t>(n, 64 * 1024);
    const std::size_t old = out.size();
    out.resize(old + want);
    auto& b = p.get().body();
    b.data = out.data() + old;
    b.size = want;
    b.more = true;
    boost::system::error_code ec;
    const std::size_t used = p.put(asio::buffer(pending_), ec);
    pending_.erase(0, used);
    const std::size_t got = want - b.size;
    out.resize(old + got);
    b.data = nullptr;
    b.size = 0;
    n -= got;
    if (ec == bhttp::error::need_buffer) continue;
    if (ec == bhttp::error::body_limit) {
      over_cap_ = body_failed_ = true;
      return false;
    }
    if (ec && ec != bhttp::error::need_more) fail("malformed chunked body");
    if (p.is_done() || got > 0 || used > 0) continue;
    // Nothing could be taken: a chunk header is still arriving.
    if (pending_.size() > opt().max_header_bytes) fail("malformed chunked body");
    if (!receive_body_bytes()) break;
  }
  if (n > 0 && !p.is_done()) {
    body_failed_ = true;
    return false;
  }
  return true;
}

}  // namespace qz7::http::detail
