// RemoteQZ7: the queryable reading engine over HTTP range requests, so a
// container in a bucket or behind any range-capable server is queried by
// fetching only its index and the blocks a query needs.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qz7/byte_source.hpp"
#include "qz7/errors.hpp"
#include "qz7/predicate.hpp"

namespace qz7 {

class QZ7Reader;

// A failure of the remote server or of the transport ("HTTPError").
class HttpError : public Failure {
 public:
  explicit HttpError(const std::string& m) : Failure("HTTPError", m) {}
};

// Limits of one remote source; each is a named default.
inline constexpr long kRemoteConnectTimeoutS = 15;
inline constexpr long kRemoteStallTimeoutS = 30;  // no byte for this long ends a read
inline constexpr uint64_t kRemoteMaxRead = uint64_t(1) << 30;  // largest single range

struct RemoteOptions {
  long connect_timeout_s = kRemoteConnectTimeoutS;
  long stall_timeout_s = kRemoteStallTimeoutS;
  uint64_t max_read = kRemoteMaxRead;
  // Only for tests against a private certificate authority; verification
  // itself is never turned off.
  std::optional<std::string> ca_file;
};

// True when text is an absolute http:// or https:// URL with a host
// (scheme compared without regard to case).
bool is_http_url(const std::string& text);

// A byte source over HTTP/1.1 range requests. The size comes from the
// Content-Range of a first one-byte request; every read asks for exactly
// its range, insists on a 206 reply for that range and the same total, and
// takes no more bytes than it asked for. Reads from several threads are
// serialised on one connection. ValueError for a URL that is not http or
// https; HTTPError for any transport or server failure. Messages name the
// host, never the full URL (it may carry a signature).
class HttpRangeSource : public ByteSource {
 public:
  explicit HttpRangeSource(const std::string& url, const RemoteOptions& options = {});
  ~HttpRangeSource() override;
  uint64_t size() const override { return size_; }
  Bytes read(uint64_t offset, uint64_t n) const override;
  void close() override;
  // The last segment of the URL's path ("data.qz7"), for messages.
  const std::string& name() const { return name_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t size_ = 0;
  std::string name_;
};

class RemoteQZ7 {
 public:
  // Opens the container at url (unchanged) and reads its index over range
  // requests. NotQueryable for a file that is not a queryable container;
  // HTTPError, ValueError, QZ7Error as above.
  explicit RemoteQZ7(const std::string& url, const RemoteOptions& options = {});
  ~RemoteQZ7();
  RemoteQZ7(const RemoteQZ7&) = delete;
  RemoteQZ7& operator=(const RemoteQZ7&) = delete;

  // As QZ7Reader::schema.
  const Json& schema() const;
  std::vector<std::string> column_names() const;
  // Bytes and range requests fetched over HTTP so far (the index right
  // after opening).
  uint64_t http_bytes() const;
  uint64_t http_requests() const;
  // Every matching row, as QZ7Reader::scan. Stats: matched, groups_scanned,
  // groups_skipped, total_groups, http_bytes_fetched and http_requests
  // (everything this reader fetched, index included), file_bytes.
  QueryResult query(const PredicateMap& where = {}, const std::optional<Projection>& select = std::nullopt) const;

 private:
  std::shared_ptr<HttpRangeSource> source_;
  std::unique_ptr<QZ7Reader> reader_;
};

}  // namespace qz7
