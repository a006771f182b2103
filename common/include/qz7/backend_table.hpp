// The general-purpose compressors behind stored payloads, coded once. Each
// format keeps its own id bytes on disk (the container, queryable blocks,
// the stream packer, DICOM's rest stream and the numeric codecs number them
// differently) and maps them to a Method through a table of BackendId rows;
// the encode and decode calls live here only. Inside, code speaks Methods;
// a row's name is the text that format prints.
#pragma once
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "qz7/bytes.hpp"
#include "qz7/compression.hpp"

namespace qz7 {

enum class Method : uint8_t {
  stored,     // the bytes as they are
  xz,         // one .xz stream
  lzma2_raw,  // a bare LZMA2 stream, no container
  zstd,       // one zstd frame
  bzip2,      // one bzip2 stream
  zlib,       // zlib format
  brotli,     // one brotli stream
};

// One format's id byte for a method, and the name it shows.
struct BackendId {
  uint8_t id;
  Method method;
  std::string_view name;
};

// A format's rows, looked up either way; nullptr when absent.
class BackendTable {
 public:
  constexpr explicit BackendTable(std::span<const BackendId> rows) : rows_(rows) {}
  constexpr const BackendId* by_id(uint8_t id) const {
    for (const BackendId& r : rows_)
      if (r.id == id) return &r;
    return nullptr;
  }
  constexpr const BackendId* by_method(Method m) const {
    for (const BackendId& r : rows_)
      if (r.method == m) return &r;
    return nullptr;
  }
  constexpr std::span<const BackendId> rows() const { return rows_; }

 private:
  std::span<const BackendId> rows_;
};

// The ids the numeric codecs (column optimizer, video) and DICOM's rest
// stream store: 0 is a bare LZMA2 stream shown as "xz".
inline constexpr BackendId kNumericBackendRows[] = {{0, Method::lzma2_raw, "xz"},
                                                    {1, Method::zstd, "zstd"},
                                                    {2, Method::bzip2, "bz2"},
                                                    {3, Method::zlib, "zlib"},
                                                    {4, Method::brotli, "brotli"}};
inline constexpr BackendTable kNumericBackends{kNumericBackendRows};

// How a method encodes; each format passes the settings its bytes were
// always written with. `level` is the xz/LZMA2 preset, the zstd level, the
// bzip2 or zlib level, or the brotli quality.
struct EncodeParams {
  int level = 9;
  bool extreme = false;    // xz, lzma2_raw
  bool fitted = false;     // lzma2_raw: dictionary fitted to the data
  bool long_mode = false;  // zstd: long-distance matching
  bool checksum = false;   // zstd: content checksum
  int window = 0;          // brotli: log2 of the window, 0 for the default
  uint64_t mem_cap = std::numeric_limits<uint64_t>::max();  // xz encoder memory
};

Bytes method_encode(Method m, BytesView data, const EncodeParams& p);
// At most max_out bytes (OutputLimitExceeded beyond); the library's failure
// kinds as in compression.hpp.
Bytes method_decode(Method m, BytesView payload, uint64_t max_out, uint64_t hint = 0);
// Streamed: stored, xz, zstd, bzip2 and brotli decode piece by piece; the
// others whole, then pushed.
uint64_t method_decode_to(Method m, const PullFn& pull, const PushFn& push, uint64_t max_out);

}  // namespace qz7
