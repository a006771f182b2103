// Internals of the server core: the state one Server shares with its
// threads, the worker pool, and one connection's life between the I/O thread
// (accept, request heads, lingering close) and a worker (the handler).
#pragma once
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qz7/http_server.hpp"

namespace qz7::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// Time and bytes a closing connection may still send us, so that a reply
// sent before its request was read whole reaches the client instead of
// being lost to a reset.
inline constexpr int kLingerMs = 2000;
inline constexpr std::size_t kLingerMaxBytes = 8u << 20;
// Pause of the accept loop when the process is out of descriptors.
inline constexpr int kAcceptBackoffMs = 100;

bool iequals(std::string_view a, std::string_view b);
std::string trim(std::string_view s);
// Comma-separated header tokens, case-insensitively.
bool has_token(const std::optional<std::string>& value, std::string_view token);
// Waits for fd to become ready; false on time-out or error.
bool wait_fd(int fd, short events, int timeout_ms);
// The standard error page and reply written by the core itself, on the
// HTTP/1.0 status line (the request may not have been understood).
std::string core_error_reply(int status, const std::string& server_name);

class Connection;

// Runs each queued connection's request on one of at most `max` threads,
// started as they are needed.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max) : max_(max == 0 ? 1 : max) {}
  ~WorkerPool() { join(); }
  void submit(std::shared_ptr<Connection> c);
  void join();

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Connection>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_;
  bool stop_ = false;
};

struct State {
  State(ServerOptions o, Routes r);
  ~State();

  ServerOptions opt;
  Routes routes;
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer backoff{ioc};
  tcp protocol = tcp::v4();
  std::thread io_thread;
  WorkerPool pool;
  bool started = false;
  bool stopped = false;

  // Every open connection; the destructor shuts their sockets down. Guarded
  // by mu.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> open;
  bool closing = false;

  // Connections waiting for a request head or lingering, oldest first: the
  // ones that give up their slot when a new client finds none. I/O thread
  // only.
  std::list<Connection*> waiting;

  void accept_next();
  void accept_ready();
  void admit(int fd, std::string addr, uint16_t port);
  void forget(Connection* c);
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(State& st, tcp::socket sock, std::string addr, uint16_t port);

  // I/O thread: wait for and parse the next request head, then hand the
  // request to a worker. `fresh`: the connection was just accepted.
  void begin_request(bool fresh);
  // I/O thread: close now (eviction, time-outs, errors).
  void close_now();
  int fd() { return sock_.native_handle(); }

  // Worker: answer the request whose head was parsed, then keep the
  // connection for the next one or close it.
  void serve();

  // Used by Exchange on the worker.
  const ServerOptions& opt() const { return st_.opt; }
  void send_all(std::string_view data);
  // Appends up to n decoded body bytes to out; false when the body ended
  // before (client closed, stalled or too slow) or a chunk would take this
  // read past `cap` bytes (then over_cap()).
  bool read_body_into(std::string& out, std::size_t n, std::uint64_t cap = UINT64_MAX);
  bool body_done() const;
  bool over_cap() const { return over_cap_; }

 private:
  enum class Phase { head, work, linger, closed };

  void parse_head();
  void read_more();
  void arm_timer();
  void on_deadline();
  void to_worker();
  void head_error(boost::system::error_code ec);
  void reply_and_close(int status);
  void linger();
  void drain();
  void wait_list_push();
  void wait_list_drop();

  bool serve_request();
  void answer_framing(Exchange& ex, const FramingError& f);
  std::optional<FramingError> framing_fault(const Request& req) const;
  void finish();
  bool receive_body_bytes();

  State& st_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::string addr_;
  uint16_t port_;
  Phase phase_ = Phase::head;
  std::string pending_;  // bytes received but not yet consumed
  std::array<char, 16384> rbuf_{};
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> body_;
  std::optional<FramingError> fault_;  // found while the head was parsed
  Clock::time_point deadline_;
  unsigned timer_gen_ = 0;
  bool got_bytes_ = false;  // some byte of the current request head arrived
  bool fresh_ = false;      // the current request is the connection's first
  std::list<Connection*>::iterator wait_pos_;
  bool in_wait_list_ = false;
  std::size_t drained_ = 0;
  // Body reading on the worker.
  Clock::time_point body_start_;
  std::size_t body_received_ = 0;
  bool body_failed_ = false;
  bool over_cap_ = false;
};

}  // namespace qz7::http::detail
