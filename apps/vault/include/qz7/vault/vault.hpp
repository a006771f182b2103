// qz7_vault: serves scoped SQL-subset queries on one queryable container.
// A grantee POSTs {token, sql} to /query; the hosted control plane decides
// whether the token is allowed and under which policy; only then is the
// query run locally, and the reply carries counts or rows, never the file.
// Loaded by `qz7 vault` (qz7_plugin_main), entry cli().
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qz7/json.hpp"
#include "qz7/text.hpp"

namespace qz7::vault {

inline constexpr int kDefaultPort = 8799;
// Every interface: grantees connect from other machines, and every query
// passes the control plane's grant check before anything is read.
inline constexpr const char* kDefaultHost = "0.0.0.0";
inline constexpr const char* kDefaultVaultUrl = "https://vault.qz7.io";
// Connecting to the control plane, and each wait on its reply.
inline constexpr int kControlPlaneTimeoutMs = 10'000;
// Largest control-plane reply read; a longer one counts as unreachable.
inline constexpr std::size_t kMaxControlPlaneReply = 1u << 20;
// Largest /query body (a token and a query text); a longer declared length
// is refused unread. (The server core itself refuses bodies over 1 MiB.)
inline constexpr std::size_t kMaxRequestBody = 256u << 10;
inline constexpr int64_t kDefaultMaxRows = 1000;

// The truth test of request and reply members: absent (nullptr), null,
// false, 0, "", [] and {} are not true; everything else is.
bool truthy(const Json* v);

// What the control plane said: its HTTP status (0 when no HTTP answer was
// obtained) and its reply value.
struct Validation {
  int status = 0;
  Json reply;
};

struct ValidateOptions {
  int timeout_ms = kControlPlaneTimeoutMs;
  std::size_t max_reply = kMaxControlPlaneReply;
};

// POSTs {"token": token} to <vault_url without trailing "/">/api/vault/validate.
// Never throws for network or reply problems: a success status gives its
// parsed body; an error status gives its body when it is JSON, else
// {"error": "http_<status>"}; anything else (no connection, time-out, TLS,
// a success body that is not JSON, a reply too long) gives status 0 and
// {"error": "control_plane_unreachable: <reason>"}. No redirect is followed.
// A body nesting deeper than kMaxInputJsonDepth (qz7/json_input.hpp) counts
// as no JSON.
Validation validate(const std::string& vault_url, const Json& token, const ValidateOptions& options = {});

// Nothing when the control plane may be reached at url, else why not: the
// URL must be http or https with a host, and plain http only to a loopback
// host (the token travels in the request).
std::optional<std::string> check_vault_url(const std::string& url);

// url as messages show it: any password in it removed.
std::string shown_url(const std::string& url);

// The grant as applied. A grant needs a success status and a JSON object
// whose "allowed" is JSON true (no other value grants); the policy's "mode"
// "rows" selects rows, every other mode the aggregates reply; "max_rows" as
// an integer, the default when absent or null. A "max_rows" that is
// negative or does not read as an integer refuses the grant.
struct Grant {
  bool allowed = false;
  Json error;  // the 403 reply's "error" when not allowed
  bool rows = false;
  int64_t max_rows = kDefaultMaxRows;
};
Grant decide(const Validation& v);

// file_size / max(file_bytes_read, 1) rounded to one decimal place (ties to
// even on the exact value), as a JSON real.
Json io_ratio(const Json& stats);

struct Reply {
  int status;
  Json body;
};

// The /query steps after the body was read: token and query checks, the
// grant check (one call of check_grant), the query on container and the
// reply. body is the request's parsed JSON.
using GrantCheck = std::function<Validation(const Json& token)>;
Reply answer_query(const Json& body, const std::string& container, const GrantCheck& check_grant);

struct ServeOptions {
  std::string container;
  std::string vault_url = kDefaultVaultUrl;
  int port = kDefaultPort;
  std::string host = kDefaultHost;
};

// The two lines printed once the server listens on port: what is served,
// and where grantees send queries (the address itself when the server
// listens on one address, "<this-host>" when on every interface).
std::string startup_lines(const ServeOptions& options, int port);

// Checks the container and the URL (1 and a message when unusable), serves
// until SIGINT, then returns 0. A bind failure propagates.
int serve(const ServeOptions& options);

// `qz7 vault` with the words after "vault".
int cli(const std::vector<std::string>& args);

}  // namespace qz7::vault
