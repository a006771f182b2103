// coldtier_http: serves a directory in which Parquet files were replaced by
// containers (<name>.parquet.qz7). A client asks for <name>.parquet, whole or
// as one byte range, and gets Parquet bytes converted from the container on
// first use and kept in a memory LRU cache and a bounded disk cache. Also
// tiers a directory tree of Parquet files into containers.
//
// The S3 gateway links this library for QZ7_SUFFIX, RangeNotSatisfiable,
// parse_byte_range and ColdTierGateway::materialize.
#pragma once
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <arrow/type_fwd.h>

#include "qz7/errors.hpp"
#include "qz7/text.hpp"

namespace qz7::http {
class Server;
class Exchange;
}  // namespace qz7::http

namespace qz7::coldtier {

// Appended to a data file's full name to name its container:
// sales.parquet is stored as sales.parquet.qz7.
inline constexpr const char* QZ7_SUFFIX = ".qz7";

// A well-formed Range header that selects no byte of the object (HTTP 416).
class RangeNotSatisfiable : public Failure {
 public:
  explicit RangeNotSatisfiable(const std::string& m) : Failure("RangeNotSatisfiable", m) {}
};

// Inclusive byte span 0 <= start <= end < total.
struct ByteSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t length() const { return end - start + 1; }
  bool operator==(const ByteSpan&) const = default;
};

// The span a Range header value selects from an object of total bytes, or
// nothing for the whole object (no header, an empty one, or one that does not
// begin with exactly "bytes="). One range only: "bytes=S-E", "bytes=S-",
// "bytes=S" (open) or "bytes=-N" (suffix); numbers may carry blanks around
// them and one sign. Throws ValueError when malformed (a list of ranges
// included; "suffix length must be positive" for -0 and negative suffixes)
// and RangeNotSatisfiable when well formed but outside the object.
std::optional<ByteSpan> parse_byte_range(const std::optional<std::string>& rng, uint64_t total);

// The complete bytes of one object, shared with the caches and never changed.
using ObjectBytes = std::shared_ptr<const std::string>;

// Object keys are paths relative to the served root with "/" between their
// parts: "sales.parquet", "year=2024/part-0.parquet". A key is refused when
// it is empty, has an empty part, a part that begins with "." (hidden
// names, "." and ".."), "..", a backslash, ":" or NUL anywhere, or names a
// schema sidecar.
bool valid_key(std::string_view key);

// The Parquet bytes served for a container: its table written with zstd,
// column statistics and row groups of the container's own row-group length.
// Also used by tiering to record the served size and MD5 beforehand.
std::string served_parquet(const arrow::Table& table, std::optional<int64_t> row_group);
// The container's rows per row group, or nothing when it is not queryable.
std::optional<int64_t> container_row_group(const std::string& container);
// Names the writer of served Parquet: the same table gives the same bytes
// only under the same writer. A change of the served layout changes it.
std::string served_writer();
// Member of the schema sidecar under which tiering records the served
// object: {"writer", "size", "md5"}; used only while "writer" matches.
inline constexpr const char* SERVED_RECORD = "served_parquet";

// What is known of an object without converting it.
struct ObjectInfo {
  bool container = false;
  std::string source;    // the container or the plain file
  std::string tag;       // identity of the bytes: source, sidecar, writer
  int64_t mtime_ns = 0;  // the source file's modification time
  uint64_t source_size = 0;
  std::optional<uint64_t> size;    // exact size of the bytes, when known cheaply
  std::optional<std::string> md5;  // their MD5 in lower-case hex, when known cheaply
};

struct GatewayOptions {
  std::string host = "127.0.0.1";  // bind address of the server
  uint16_t port = 0;               // 0: the system chooses (start() reads it back)
  // Disk cache directory; empty selects <temp>/qz7_coldtier_cache, which is
  // kept private (0700, ours, not a link).
  std::string cache_dir;
  double max_cache_mb = 2048;  // whole part x 1 MiB, for memory and for disk
  // start() refuses a non-loopback host unless this is set: the server has
  // no authentication.
  bool allow_remote = false;
  // Conversions that run at once; later ones wait. Each holds its whole
  // table in memory, so this bounds the memory that conversions take.
  int max_conversions = 2;
  // Receives the restore's report of each conversion (called on the
  // converting thread); empty drops it.
  std::function<void(const std::string&)> report = {};
};

// The materialisation cache and its HTTP server.
//
// materialize(key) returns the object's Parquet bytes: from memory, else
// from the disk cache, else converted from root/<key>.qz7 (or read from
// root/<key> when only a plain file exists). Keys are paths below root (see
// valid_key); paths that resolve outside root are no objects. Cache entries
// are bound to the root, the key, the source file's identity (kind, inode,
// size, modification time), its schema sidecar's identity and the served
// writer, so a changed container or sidecar is never served stale and
// gateways over different roots sharing one cache directory never serve
// each other's objects. Concurrent first reads of one object convert it
// once, and at most max_conversions conversions run at a time. Failures of
// the conversion reach the caller and cache nothing. Bytes that differ from
// what the sidecar records for its container (tiering replacing both) are
// never served: the read waits about a second for the pair, then fails.
class ColdTierGateway {
 public:
  // Creates the cache directory (with missing parents); throws when it
  // cannot be created or, for the default one, when it is not private to us.
  // Does not look at root.
  explicit ColdTierGateway(const std::string& root, GatewayOptions options = {});
  ~ColdTierGateway();  // stops the server and waits for its connections
  ColdTierGateway(const ColdTierGateway&) = delete;
  ColdTierGateway& operator=(const ColdTierGateway&) = delete;

  const std::string& root() const { return root_; }  // absolute, normalised
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  const std::string& cache_dir() const { return cache_dir_; }
  uint64_t max_cache() const { return max_cache_; }
  uint64_t max_mem() const { return max_mem_; }
  uint64_t hits() const;    // reads answered from memory or disk
  uint64_t misses() const;  // reads that produced new bytes
  uint64_t mem_bytes() const;
  // Most conversions that ran at once so far (never above max_conversions).
  int peak_conversions() const;
  std::vector<std::string> mem_keys() const;  // least recently used first

  // The object's complete bytes, or null when root holds no such object.
  // tag, when given, receives the identity of the bytes (as describe gives).
  ObjectBytes materialize(const std::string& key, std::string* tag = nullptr);
  // Size and MD5 when they are known without converting (the memory or
  // disk cache, a plain file's size, the record tiering left in the
  // sidecar); nothing when root holds no such object. Never converts.
  std::optional<ObjectInfo> describe(const std::string& key) const;
  // Path of the disk cache file for the key's current source, or nothing
  // when root holds no object of that name.
  std::optional<std::string> cache_path(const std::string& key) const;
  // Trims the disk cache to max_cache, oldest modification time first. Only
  // cache files of our own name form, owned by us, are counted or removed.
  void evict_if_needed();

  // Binds and starts serving GET and HEAD over HTTP/1.0 on background
  // threads; returns "http://<host>:<port>". Throws std::system_error when
  // the address cannot be bound and ValueError for a non-loopback host
  // without allow_remote.
  std::string start();
  // Ends the serving loop and closes the listening socket; requests in
  // progress finish on their own. Harmless when not started.
  void stop();

 private:
  struct Source;
  struct MemEntry {
    std::string tag;  // identity of the source the bytes came from
    ObjectBytes bytes;
  };
  std::optional<Source> find_source(const std::string& key, ObjectInfo* info = nullptr) const;
  std::string cache_file(const Source& s) const;
  ObjectBytes materialize_once(const std::string& key, std::string* tag);
  ObjectBytes produce(const std::string& key, const Source& s);
  std::optional<std::string> read_cache_file(const std::string& path) const;
  void mem_put(const std::string& key, const std::string& tag, ObjectBytes buf);  // caller holds _lock
  void serve(http::Exchange& ex, bool body);

  std::string root_;
  std::string host_;
  uint16_t port_ = 0;
  std::string cache_dir_;
  uint64_t max_cache_ = 0;
  bool allow_remote_ = false;
  std::function<void(const std::string&)> report_;

  mutable std::mutex _lock;  // guards the memory cache and the counters
  std::list<std::string> _order;  // LRU first
  std::unordered_map<std::string, std::pair<MemEntry, std::list<std::string>::iterator>> _mem;
  uint64_t _mem_bytes = 0;
  uint64_t max_mem_ = 0;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;

  // One conversion per source identity at a time; later callers wait for it.
  std::mutex _flight_lock;
  std::map<std::string, std::shared_future<ObjectBytes>> _flights;

  // Conversions running now, at most max_conversions_.
  mutable std::mutex _slots_lock;
  std::condition_variable _slots_free;
  int _converting = 0;
  int _peak_converting = 0;
  int max_conversions_ = 2;

  std::unique_ptr<http::Server> _httpd;
};

// Result of tier_dir_to_qz7. Only files whose container was read back and
// found to hold the same table are counted (and deleted).
struct TierResult {
  int64_t files = 0;
  int64_t parquet_bytes = 0;
  int64_t qz7_bytes = 0;
  // parquet_bytes / qz7_bytes rounded to two decimals; nothing when
  // qz7_bytes is 0 (the integer 0 of the report).
  std::optional<double> ratio;
  // Candidates left in place: the round trip differed, or the file changed
  // while it was being tiered.
  std::vector<std::string> kept;
  // Candidates that could not be tiered (unreadable, a codec or file
  // error); each stays as it was.
  std::vector<std::string> failed;
  // {"files", "parquet_bytes", "qz7_bytes", "ratio"}
  Json to_json() const;
};

// Exit status of `coldtier_http tier` when some file was kept or failed.
inline constexpr int TIER_INCOMPLETE_STATUS = 3;

// Converts every *.parquet file under root (any depth, following directory
// links once, skipping names that begin with ".") into <file>.qz7 (with
// row_group rows per row group, else as many as the file's own row groups
// hold when they are all alike) with its
// schema sidecar (which also records the size and MD5 of the Parquet the
// gateways will serve for it), then deletes the Parquet file once the
// container has been read back and its table equals the file's, container
// and sidecar are durable in place with the file's mode, and the file is
// still the one converted (device, inode, size, modification time). A file
// whose table differs or that changed meanwhile is kept; a file that cannot
// be converted is counted as failed and the run goes on. GateRefusal from
// the verification gate ends the run; files handled before it stay tiered.
// Temporary files live in private directories that a later run removes
// when a killed run left them behind.
TierResult tier_dir_to_qz7(const std::string& root, std::optional<int64_t> row_group = std::nullopt);

// "tiered N file(s): P -> Q B = Rx smaller"
std::string tier_summary(const TierResult& r);

}  // namespace qz7::coldtier
