// The one HTTP server core of the system's services (cold-tier and S3
// gateways, desktop app, vault). A service is a table of method handlers;
// the core accepts, parses with limits and time-outs, and keeps connections
// alive or closes them according to the protocol the service speaks.
//
// Model: one I/O thread accepts connections and reads request heads
// asynchronously, so a connection that is idle or sends its head slowly costs
// a socket and a small buffer, never a thread. A complete head goes to a
// bounded pool of worker threads, where the handler runs; it sees the request
// through an Exchange: the request line and headers are parsed before the
// handler runs, the body is read only when the handler asks for it (so a 413
// or 401 can be decided from the headers alone), and the reply is written in
// the order the handler writes it. After the reply a persistent connection
// returns to the I/O thread to wait for its next request.
//
// Slow clients: a request head must be complete within a total deadline, and
// a body must keep arriving at a minimum rate. When every connection slot is
// taken, a new client takes the slot of the connection that has waited
// longest for a request head; only when every slot is busy in a handler does
// a new client get 503.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz7::http {

// Named limits of the server core; each is an option below with this default.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;  // request line + header block
inline constexpr std::size_t kMaxHeaderCount = 100;
inline constexpr int kReadTimeoutMs = 30'000;    // one read or write without progress; idle keep-alive
inline constexpr int kHeaderTimeoutMs = 10'000;  // whole request head, from connect or its first byte
inline constexpr std::size_t kBodyMinRate = 1024;  // body bytes per second once kReadTimeoutMs has passed
inline constexpr std::size_t kMaxConnections = 256;  // open connections at once
inline constexpr std::size_t kMaxWorkers = 64;       // handlers running at once

struct ServerOptions {
  std::string host = "127.0.0.1";  // IPv4 or IPv6 literal, or "localhost"
  uint16_t port = 0;               // 0: the system chooses; read back with port()
  // "HTTP/1.0": every reply says HTTP/1.0 and the connection closes after it.
  // "HTTP/1.1": persistent connections unless the client asks to close or
  // speaks HTTP/1.0 without keep-alive.
  std::string protocol = "HTTP/1.0";
  std::string server_name = "QZ7/0.2.3";  // value of the Server header
  std::size_t max_header_bytes = kMaxHeaderBytes;
  std::size_t max_header_count = kMaxHeaderCount;
  int read_timeout_ms = kReadTimeoutMs;
  // Full: the connection waiting longest for a request head is closed to
  // make room; when none waits, 503 and close.
  std::size_t max_connections = kMaxConnections;
  int header_timeout_ms = kHeaderTimeoutMs;  // beyond it: 408 and close
  // A body may take read_timeout_ms plus one second per body_min_rate bytes
  // received; past that the read ends as incomplete.
  std::size_t body_min_rate = kBodyMinRate;
  std::size_t max_workers = kMaxWorkers;  // further requests wait for a worker
};

struct Request {
  std::string method;   // as sent ("GET")
  std::string target;   // request-target exactly as received, nothing decoded
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers;  // arrival order
  std::string client_addr;  // text form of the peer address ("127.0.0.1", "::1")
  uint16_t client_port = 0;

  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The Content-Length header parsed strictly (digits only after trimming);
  // nullopt when absent or empty; throws std::invalid_argument when malformed.
  std::optional<std::size_t> content_length() const;
};

// Text of the standard reason phrase for a status ("Not Found").
std::string_view reason_phrase(int status);
// "Sun, 06 Nov 1994 08:49:37 GMT" for now.
std::string http_date();

// A request whose message framing cannot be trusted: a malformed,
// negative, signed or conflicting Content-Length, a Transfer-Encoding other
// than chunked, a broken chunked body, or a chunked body on routes that do
// not read them. The connection always closes after the reply.
class FramingError : public std::runtime_error {
 public:
  FramingError(int status, std::string field, std::string value, const std::string& what)
      : std::runtime_error(what), status(status), field(std::move(field)), value(std::move(value)) {}
  int status;          // 400, 411 or 501
  std::string field;   // "Content-Length" or "Transfer-Encoding"
  std::string value;   // the value(s) received, joined by ", "
};

// Outcome of reading a whole body.
struct Body {
  enum class Status {
    complete,    // bytes holds the whole body
    too_large,   // more than the limit; a Content-Length over it is refused unread
    incomplete,  // the client closed, stalled or fell below the minimum rate
  };
  Status status = Status::complete;
  std::string bytes;
};

namespace detail {
class Connection;
struct State;
}

// One request being answered. Not thread-safe; lives only during the handler.
class Exchange {
 public:
  const Request& request() const { return request_; }

  // The body's length as framed: its Content-Length, 0 without a body,
  // nullopt for a chunked body (known only once read).
  std::optional<std::uint64_t> body_length() const { return body_length_; }

  // The whole body, Content-Length or chunked, when it holds at most `limit`
  // bytes; a stated length over the limit is refused without reading. Sends
  // "100 Continue" first when the client asked for it. A broken chunked body
  // throws FramingError: left uncaught, the service's framing reply answers.
  Body read_whole_body(std::size_t limit);

  // Reads up to n bytes of the body (fewer at its end, or when the client
  // closes or stalls; the caller compares the size), decoding a chunked body.
  // Sends "100 Continue" first when the client asked for it. n is the
  // caller's bound: check it against the service's limit before calling.
  std::string read_body(std::size_t n);

  // Status line (protocol of the server, the status, reason or the standard
  // phrase) followed by the Server and Date headers.
  void send_response(int status, std::string_view reason = {});
  void send_header(std::string_view name, std::string_view value);
  void end_headers();
  // Body bytes; may be called several times after end_headers.
  void write(std::string_view bytes);

  // The standard error reply: status line, Server, Date, "Connection: close",
  // "Content-Type: text/html;charset=utf-8", Content-Length, then a short
  // HTML page naming the status and reason (no page for HEAD). The
  // connection closes afterwards.
  void send_error(int status, std::string_view reason = {});

  // Close the connection after this reply, whatever the protocol says. On
  // HTTP/1.1 the reply then says "Connection: close", as it does whenever the
  // server will close: the client asked to, the body was left unread, or the
  // reply states no length.
  void close_after() { close_after_ = true; }
  bool head_request() const { return request_.method == "HEAD"; }
  bool response_started() const { return started_; }

 private:
  friend class detail::Connection;
  Exchange(detail::Connection& c, Request r) : conn_(c), request_(std::move(r)) {}
  void flush();
  void fail();
  void expect_continue();
  detail::Connection& conn_;
  Request request_;
  std::optional<std::uint64_t> body_length_;
  std::string out_;  // headers buffered until the first body write or the end
  int status_ = 0;
  bool started_ = false;
  bool sent_ = false;  // some bytes already went out
  bool keep_ = false;  // the protocol and the client allow another request
  bool close_after_ = false;
  bool says_close_ = false;   // a "Connection: close" header went into the reply
  bool has_length_ = false;   // a Content-Length header went into the reply
  bool continue_sent_ = false;
};

using Handler = std::function<void(Exchange&)>;
// Answers a request with broken framing; the connection closes afterwards.
using FramingHandler = std::function<void(Exchange&, const FramingError&)>;

// method name -> handler. A method not in the table gets 501 from the core.
// A handler that throws before sending anything gets 500 with the standard
// error reply; after a reply has started the connection is closed. The
// failure is written to standard error as one line (never request data).
struct Routes : std::map<std::string, Handler> {
  using std::map<std::string, Handler>::map;
  // The reply to a framing error, in the service's own form; unset: the
  // standard error reply with the error's status. Its Exchange holds the
  // request line and the headers read before the fault.
  FramingHandler framing_error;
  // Set when the handlers read bodies through read_whole_body or read_body,
  // which decode chunked bodies; unset, a chunked request is a framing error
  // with status 411 and reaches no handler, so no body is taken for empty.
  bool chunked_bodies = false;
};

class Server {
 public:
  Server(ServerOptions options, Routes routes);
  ~Server();  // stops, closes open connections and waits for their threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds (address reuse on), listens and starts the I/O thread. Throws
  // std::system_error when the address cannot be bound, std::logic_error
  // when the server was started before.
  void start();
  // The port actually bound (after start).
  uint16_t port() const { return port_; }
  // Ends the accept loop and closes the listening socket; waits for the loop,
  // not for requests in progress. Harmless when not started or called twice.
  void stop();
  // Open connections right now (for tests and statistics).
  std::size_t open_connections() const;

 private:
  std::unique_ptr<detail::State> state_;
  uint16_t port_ = 0;
};

// True for "127.0.0.1", "localhost" and "::1" exactly.
bool is_loopback_host(std::string_view host);
// True when a peer address (as in Request::client_addr) is a loopback
// address written as an address: 127.0.0.0/8, ::1 or ::ffff:127.x.
bool is_loopback_peer(std::string_view addr);

}  // namespace qz7::http
