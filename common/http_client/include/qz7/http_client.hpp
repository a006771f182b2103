// The one HTTP client (libcurl) behind fetch, the remote range reader and
// the vault's control-plane call. What they share is fixed here: http and
// https only (redirects too), TLS verification always on, no signals, a
// connect time-out, a stall time-out and a cap on the body kept. What
// differs (time-outs, redirects, caps, headers) is each caller's policy.
#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz7::net {

struct HttpPolicy {
  std::string user_agent;            // empty: no User-Agent header
  std::vector<std::string> headers;  // "Name: value", or "Name:" to send none
  long connect_timeout_ms = 60000;
  // A transfer that moves no byte either way for this long ends, however
  // long it has run before: one that keeps delivering is never cut off.
  long stall_timeout_ms = 60000;
  bool follow_redirects = false;
  long max_redirects = 10;
  // Body bytes one transfer may deliver; one more ends it.
  uint64_t max_body = std::numeric_limits<uint64_t>::max();
  // Only for tests against a private authority; verification stays on.
  std::optional<std::string> ca_file;
};

enum class HttpEnd {
  done,       // the transfer completed (any status)
  too_large,  // the body passed max_body
  stalled,    // nothing moved for stall_timeout_ms
  stopped,    // a sink asked to stop
  failed,     // the transport failed (name, connection, TLS, protocol)
};

struct HttpResult {
  HttpEnd end = HttpEnd::failed;
  long status = 0;    // the last response's status, 0 before any
  std::string error;  // why it ended, unless done
  bool ok() const { return end == HttpEnd::done; }
};

class HttpClient {
 public:
  // Return false to end the transfer (HttpEnd::stopped).
  using BodySink = std::function<bool(std::string_view piece)>;
  using HeaderSink = std::function<bool(std::string_view line)>;

  // RuntimeError when libcurl cannot start.
  HttpClient(const std::string& url, HttpPolicy policy);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Raw header lines of every response (interim ones and redirects too).
  void on_header(HeaderSink sink);
  void on_body(BodySink sink);
  // For the transfers that follow: bytes first..last only; a POST of body;
  // another body cap.
  void set_range(uint64_t first, uint64_t last);
  void set_post(std::string body);
  void set_max_body(uint64_t n);

  // One transfer, run to its end on this thread.
  HttpResult perform();

  // Pulled: start(), then advance(done) runs the transfer until done()
  // holds or it has ended (finished()). OSError when the transfer cannot
  // be driven at all. stop() ends it early.
  void start();
  void advance(const std::function<bool()>& done);
  bool finished() const;
  HttpResult result() const;
  void stop() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A URL as the client reads it, so that what is checked is what is
// fetched: nullopt unless it parses as an absolute URL with a scheme.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // may be empty
  std::string path;
  bool has_password = false;
};
std::optional<UrlParts> parse_url(const std::string& url);
// The URL with any password removed (unchanged when it has none or does
// not parse).
std::string url_without_password(const std::string& url);

}  // namespace qz7::net
