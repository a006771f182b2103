// The one HTTP server core of the system's services (cold-tier and S3
// gateways, desktop app, vault). A service is a table of method handlers;
// the core accepts, parses with limits and time-outs, and keeps connections
// alive or closes them according to the protocol the service speaks.
//
// Model: one background thread runs the accept loop; every accepted
// connection gets a thread of its own, which serves that connection's
// requests one after another. A handler sees one request through an
// Exchange: the request line and headers are parsed before the handler runs,
// the body is read only when the handler asks for it (so a 413 or 401 can be
// decided from the headers alone), and the reply is written in the order the
// handler writes it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz7::http {

// Named limits of the server core; each is an option below with this default.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;  // request line + header block
inline constexpr std::size_t kMaxHeaderCount = 100;
inline constexpr int kReadTimeoutMs = 30'000;               // idle or slow client
inline constexpr std::size_t kMaxConnections = 256;         // open connections at once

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
  std::size_t max_connections = kMaxConnections;  // beyond it: 503 and close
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

class Connection;  // internal

// One request being answered. Not thread-safe; lives only during the handler.
class Exchange {
 public:
  const Request& request() const { return request_; }

  // Reads up to n bytes of the body (fewer only when the client closes or the
  // read times out; the caller compares the size). Sends "100 Continue" first
  // when the client asked for it. n is the caller's bound: check it against
  // the service's limit before calling.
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

  // Close the connection after this reply, whatever the protocol says.
  void close_after() { close_after_ = true; }
  bool head_request() const { return request_.method == "HEAD"; }
  bool response_started() const { return started_; }

 private:
  friend class Connection;
  Exchange(Connection& c, Request r) : conn_(c), request_(std::move(r)) {}
  void flush();
  void fail();
  Connection& conn_;
  Request request_;
  std::string out_;  // headers buffered until the first body write or the end
  bool started_ = false;
  bool sent_ = false;  // some bytes already went out
  bool close_after_ = false;
  std::size_t body_read_ = 0;
  bool continue_sent_ = false;
};

using Handler = std::function<void(Exchange&)>;

// method name -> handler. A method not in the table gets 501 from the core.
// A handler that throws before sending anything gets 500 with the standard
// error reply; after a reply has started the connection is closed. The
// failure is written to standard error as one line (never request data).
using Routes = std::map<std::string, Handler>;

class Server {
 public:
  Server(ServerOptions options, Routes routes);
  ~Server();  // stops, closes open connections and waits for their threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds (address reuse on), listens and starts the accept thread. Throws
  // std::system_error when the address cannot be bound.
  void start();
  // The port actually bound (after start).
  uint16_t port() const { return port_; }
  // Ends the accept loop and closes the listening socket; waits for the loop,
  // not for requests in progress. Harmless when not started or called twice.
  void stop();
  // Open connections right now (for tests and statistics).
  std::size_t open_connections() const;

 private:
  friend class Connection;
  struct State;
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
};

// True for "127.0.0.1", "localhost" and "::1" exactly.
bool is_loopback_host(std::string_view host);
// True when a peer address (as in Request::client_addr) is a loopback
// address: 127.0.0.0/8, ::1 or ::ffff:127.x.
bool is_loopback_peer(std::string_view addr);

}  // namespace qz7::http
