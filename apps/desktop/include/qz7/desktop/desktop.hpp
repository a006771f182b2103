// qz7_desktop: a loopback-only web app that compresses uploads behind the
// verification gate, builds verdant-database pages, and shows and queries
// local or remote queryable containers. The back ends are plain functions
// that return (status, JSON object) and raise what they do not answer; the
// route layer turns failures into replies.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz7/http_server.hpp"
#include "qz7/json.hpp"
#include "qz7/text.hpp"

namespace qz7::desktop {

// Largest upload body in bytes; a body of exactly this length is accepted.
inline constexpr uint64_t MAX_UPLOAD = uint64_t(1) << 31;
inline constexpr int64_t kDefaultQueryLimit = 1000;
inline constexpr int64_t kMaxQueryLimit = 100000;
// Environment variable that may carry the access key instead of --key.
inline constexpr const char* kKeyEnv = "QZ7_DESKTOP_KEY";

struct Config {
  std::optional<std::string> key;     // single-key mode when non-empty
  std::optional<std::string> outdir;  // none or empty: ~/QZ7
  bool dev = true;                    // exactly when no non-empty key
};

using Headers = std::vector<std::pair<std::string, std::string>>;
// First header of that name, without regard to case.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);
using Params = std::map<std::string, std::string>;

struct Reply {
  int status = 200;
  Json body = Json::object();
};

// The single-page interface served at "/".
extern const std::string_view PAGE;

// ---- access ---------------------------------------------------------------

// Whether the Host header names the loopback host (127.0.0.1, localhost,
// ::1, with or without a port).
bool host_ok(const Headers& headers);
// Nothing when a browser can send key in the X-QZ7-Key header, else why
// not: a header value from the page must be printable ASCII, and browsers
// drop blanks at its ends.
std::optional<std::string> key_problem(std::string_view key);
// Whether a request may use the guarded routes. X-QZ7-Key must be present
// on every such request, even in dev mode (a cross-site page cannot send it
// without a preflight the server never grants); with a key configured its
// value must equal the key (constant-time comparison).
bool key_ok(const Config& cfg, const Headers& headers);

// ---- upload back ends ---------------------------------------------------------

// The upload name: X-Filename percent-decoded, the text after its last "/"
// or "\\", "input.bin" when absent or that text is empty. nullopt for a
// name that is not safe as a file name ("." or "..", a control character,
// invalid UTF-8).
std::optional<std::string> upload_name(const Headers& headers);
bool upload_too_large(uint64_t n);
// in / out rounded to 2 decimals (0 for an empty output).
double compress_ratio(uint64_t in_bytes, uint64_t out_bytes);
// The output directory: cfg.outdir, or ~/QZ7.
std::string output_dir(const Config& cfg);

// 200 {"output", "codec", "in_bytes", "out_bytes", "ratio", "verified",
// "queryable"}; 413 too large; 422 gate refusal; 400 unsafe name.
Reply api_compress(const Config& cfg, const std::string& body, const Headers& headers);
// 200 {"output", "html_bytes", "archive_bytes", "name"}; 413; 400 unsafe name.
Reply api_page(const Config& cfg, const std::string& body, const Headers& headers);

// ---- read back ends ---------------------------------------------------------------

// Local schema {"schema", "columns", "remote": false}, or for a "url"
// {"schema", "remote": true, "header_bytes_fetched"}.
Reply api_schema(const Params& params);
// {"rows", "row_count", "truncated", "stats"} for a JSON query body.
Reply api_query(const std::string& body);

// ---- routes ---------------------------------------------------------------------

// Form-query decoding: "+" is a blank, percent escapes are UTF-8, pairs
// without "=" or with an empty value are dropped, a repeated name keeps its
// first value.
Params parse_form_query(std::string_view query);
// Path and query of a request target (origin form or absolute URL).
std::pair<std::string, std::string> split_target(std::string_view target);
// The GET and POST handlers for the server core; cfg must outlive them.
http::Routes make_routes(const Config& cfg);

}  // namespace qz7::desktop
