// The S3-compatible read gateway: one directory of containers offered as one
// read-only bucket (path style), authenticated by AWS Signature Version 4 in
// its header form, with a JSON select that runs predicates and a projection
// inside a queryable container, and two loopback-only statistics pages.
//
// Objects: every regular file below the root (links followed while they stay
// inside it) whose path has no part beginning with "." and does not end in
// ".schema.json"; the key is the path relative to the root with "/" between
// its parts, so a Hive-partitioned table lists as year=2024/part-0.parquet.
// A container "<key>.qz7" stands for the object <key>, whose bytes the
// cold-tier materialisation cache makes from it.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz7/bytes.hpp"
#include "qz7/errors.hpp"
#include "qz7/text.hpp"

namespace qz7 {
class QZ7Reader;
namespace http {
class Server;
}
namespace coldtier {
class ColdTierGateway;
}
}  // namespace qz7

namespace qz7::s3 {

// Largest accepted distance, in seconds, between the server clock and a
// request's x-amz-date.
inline constexpr int CLOCK_SKEW = 900;
// Largest body of a select request.
inline constexpr std::size_t MAX_SELECT_BODY = 1048576;
// Upper bound of a select's row limit.
inline constexpr int64_t MAX_SELECT_ROWS = 100000;
// Largest page of a listing.
inline constexpr int64_t MAX_LIST_KEYS = 1000;
// Read time-out and bound on open connections of the gateway's server.
inline constexpr int READ_TIMEOUT_MS = 30'000;
inline constexpr std::size_t MAX_CONNECTIONS = 256;
// Most select readers kept open (each holds one descriptor); fewer when the
// process may open few files (an eighth of its descriptor limit).
inline constexpr std::size_t MAX_CACHED_READERS = 128;
// The page served at /_qz7/ticker.
extern const std::string_view TICKER_HTML;

// ---- SigV4 -------------------------------------------------------------------

// Request headers by lower-case name, one value per name.
using HeaderMap = std::map<std::string, std::string>;
// The header map of a request: names in lower case; a header sent more than
// once has its values, each trimmed, joined by "," in arrival order (as
// SigV4 canonicalises them), so that what is verified is what is served.
HeaderMap header_map(const std::vector<std::pair<std::string, std::string>>& headers);

struct Verdict {
  bool ok = false;
  std::string reason;  // "ok", or why the request is refused
  // The reply of a refusal: AccessDenied (403) unless AWS answers the case
  // otherwise (a credential scope that does not fit the request, an empty
  // payload hash).
  int status = 403;
  std::string code = "AccessDenied";
};

// Verifies the header form of SigV4 against the gateway's one key pair.
// Canonical URI and query are built from the target exactly as sent; signed
// header names are used in the client's order and case; the payload hash is
// x-amz-content-sha256 as sent (else "UNSIGNED-PAYLOAD"); x-amz-date must lie
// within CLOCK_SKEW seconds of now. As AWS does, the credential scope must
// name the date of x-amz-date, the gateway's region and the service "s3",
// "host" must be signed, and a payload hash, when sent, must not be empty.
// Key id and signature compare in constant time. Thread-safe (immutable).
class SigV4Verifier {
 public:
  SigV4Verifier(std::string access_key, std::string secret_key, std::string region = "us-east-1");
  // Never throws for a bad request: every refusal is a verdict. now_epoch is
  // the server time in seconds (nothing: the system clock).
  Verdict verify(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                 const HeaderMap& headers, std::optional<double> now_epoch = std::nullopt) const;
  const std::string& access_key() const { return access_key_; }

 private:
  std::string access_key_;
  std::string secret_key_;
  std::string region_;
};

// HMAC-SHA256 of msg under key (32 raw bytes).
Bytes sigv4_hmac(BytesView key, std::string_view msg);
// The request signature: 64 lower-case hex digits.
std::string sigv4_signature(std::string_view secret, std::string_view scope_date, std::string_view region,
                            std::string_view service, std::string_view string_to_sign);
// Pieces of the raw query sorted by name then value, nothing decoded.
std::string canonical_query(std::string_view raw_query);

// ---- XML replies ---------------------------------------------------------------

// & then > then < replaced by their entity references.
std::string xml_escape(std::string_view text);
// <?xml ...?>\n<Error><Code>..</Code><Message>..</Message></Error>
Bytes xml_error(std::string_view code, std::string_view message);
// The S3 API's 2006-03-01 namespace.
extern const std::string_view S3_XMLNS;
// Location answer for a region.
Bytes location_xml(std::string_view region);

// ---- request texts ---------------------------------------------------------------

// %XX to bytes (other "%" kept, "+" kept), then UTF-8 with U+FFFD for
// invalid sequences.
std::string percent_decode(std::string_view s);
// Optionally signed decimal integer with white space around it.
std::optional<int64_t> parse_int(std::string_view s);
// A key that could leave the root: it holds "..", a backslash, ":" or NUL.
bool unsafe_key(std::string_view key);
// Hidden names and schema sidecars are never objects.
bool hidden_or_sidecar(std::string_view key);
// A Host header value whose host part is a loopback name (127.0.0.1,
// localhost, [::1], ::1), with or without a port.
bool loopback_host_header(std::string_view host);
// Continuation tokens of listings: the last key of a page, hex-encoded.
std::string continuation_token(std::string_view key);
std::optional<std::string> token_key(std::string_view token);

// ---- the gateway ---------------------------------------------------------------

struct ObjectRecord {
  uint64_t size = 0;
  int64_t mtime_ns = 0;  // source file's modification time, ns since the epoch
  std::string etag;      // MD5 of the object's bytes, lower-case hex
  std::string tag;       // identity of the bytes it describes (ObjectInfo::tag)
};

// The process has no descriptor left for a reader even after the cached
// ones were given back: the request is answered 503 SlowDown.
class Overloaded : public Failure {
 public:
  explicit Overloaded(const std::string& m) : Failure("Overloaded", m) {}
};

struct GatewayOptions {
  std::string bucket = "qz7";
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::optional<std::string> access_key;
  std::optional<std::string> secret_key;
  std::optional<std::string> cache_dir;
  int64_t max_cache_mb = 2048;
  std::string region = "us-east-1";
};

// Counters in the order the statistics page shows them.
struct Counters {
  std::atomic<uint64_t> objects_served{0};
  std::atomic<uint64_t> bytes_served{0};
  std::atomic<uint64_t> selects{0};
  std::atomic<uint64_t> select_bytes_read{0};
  std::atomic<uint64_t> select_block_bytes_total{0};
  std::atomic<uint64_t> select_rows{0};
};

// Listing page request: the decoded prefix, the delimiter (keys that hold it
// after the prefix roll up into one common prefix), the page size (0..1000)
// and where to continue (the key after which the page starts, if any).
struct ListRequest {
  std::string prefix;
  std::string delimiter;
  int64_t max_keys = MAX_LIST_KEYS;
  std::optional<std::string> continuation_token;  // as sent by the client
  std::optional<std::string> start_after;         // decoded
};

class S3Gateway {
 public:
  // ValueError "access_key and secret_key must be set together" when exactly
  // one half is set (non-empty); checked before anything is built.
  explicit S3Gateway(const std::string& root, GatewayOptions options = {});
  ~S3Gateway();
  S3Gateway(const S3Gateway&) = delete;
  S3Gateway& operator=(const S3Gateway&) = delete;

  // Keys that begin with prefix, in byte order; names an XML listing cannot
  // carry are left out. A missing root: none.
  std::vector<std::string> list_keys(const std::string& prefix = "") const;
  // Size, mtime and ETag of one object without converting anything: exact
  // once the object was served (or tiering recorded it in the sidecar);
  // before that a container's own size and an ETag of its identity (not an
  // MD5). Plain files are hashed. Nothing when there is no such object.
  std::optional<ObjectRecord> stat(const std::string& key);
  // Notes size and ETag of bytes just served for key (tag from the cache).
  void remember(const std::string& key, const std::string& tag, const std::shared_ptr<const std::string>& bytes);
  // MD5 of an object's bytes as handed out by the materialisation cache,
  // lower-case hex. The cache shares immutable bytes, so a digest is kept
  // for as long as the same bytes are alive and computed again otherwise.
  std::string etag(const std::string& key, const std::shared_ptr<const std::string>& bytes);
  // ListObjectsV2 document. A truncated page carries NextContinuationToken.
  Bytes list_objects_xml(const ListRequest& request);
  // ListBuckets document: the one bucket.
  Bytes list_buckets_xml() const;
  // Select pushdown: (status, answer). QZ7Error from reading the container
  // reaches the caller.
  std::pair<int, Json> select(const std::string& key, const Json& request);
  // The statistics object of /_qz7/stats.
  Json stats_object() const;

  // Binds and serves on a background thread; returns "http://host:port".
  // RuntimeError "refusing to bind non-loopback host without credentials"
  // for an anonymous gateway on another host.
  std::string start();
  // Ends the serving loop and closes the listening socket.
  void stop();

  const std::string& root() const;
  const std::string& bucket() const { return bucket_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  const std::string& region() const { return region_; }
  const SigV4Verifier* verifier() const { return verifier_.get(); }
  coldtier::ColdTierGateway& core() { return *core_; }
  Counters& counters() { return stats_; }
  std::size_t reader_capacity() const { return reader_capacity_; }
  std::size_t cached_readers() const;

 private:
  struct ReaderEntry {
    int64_t mtime_ns = 0;
    std::shared_ptr<const QZ7Reader> reader;
    std::vector<std::string> names;
  };
  std::pair<std::shared_ptr<const QZ7Reader>, std::vector<std::string>> reader_for(const std::string& key);

  std::unique_ptr<coldtier::ColdTierGateway> core_;
  std::string bucket_, host_;
  uint16_t port_ = 0;
  std::string region_;
  std::unique_ptr<SigV4Verifier> verifier_;
  std::map<std::string, ObjectRecord> sizes_;
  double t0_ = 0;
  Counters stats_;
  // Select readers, least recently used first, at most reader_capacity_.
  std::list<std::pair<std::string, ReaderEntry>> readers_;
  std::size_t reader_capacity_ = MAX_CACHED_READERS;
  mutable std::mutex lock_;
  std::map<std::string, std::pair<std::weak_ptr<const std::string>, std::string>> digests_;
  std::mutex digests_lock_;
  std::unique_ptr<http::Server> httpd_;
};

}  // namespace qz7::s3
