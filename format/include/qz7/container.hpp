// The container family: constants, compression back-ends with the decode
// ceiling, the stream-set body, the integrity trailer and container
// recognition. Readers of untrusted containers fail only with QZ7Error here
// (or the documented IndexError/ValueError of a cut-off varint).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qz7/bytes.hpp"
#include "qz7/backend_table.hpp"
#include "qz7/compression.hpp"
#include "qz7/codec.hpp"
#include "qz7/domains.hpp"

namespace qz7 {

inline const Bytes MAGIC("QZ7\x02", 4);
inline const Bytes MAGIC_STREAM("QZ7\x03", 4);
inline const Bytes INTEG_MAGIC("\xA1\x53\x36\x01", 4);
inline constexpr size_t INTEG_LEN = 4 + 32;
inline constexpr int RAW_ID = 255;
inline constexpr int BUNDLE_ID = 12;
// Short names of the payload back-ends (qz7/compression.hpp).
inline constexpr Backend B_XZ = Backend::Xz, B_ZSTD = Backend::Zstd, B_STORED = Backend::Stored,
                         B_BZIP2 = Backend::Bzip2, B_BROTLI = Backend::Brotli;
inline constexpr uint64_t kAutoSlice = 4194304;
inline constexpr uint64_t kMaxBackendOut = uint64_t(1) << 34;  // 16 GiB
inline const std::string QZ7_VERSION = "0.2.3";

// Domain -> codec id, in the registry's order (from domain_table(), qz7/domains.hpp).
const std::vector<std::pair<std::string, int>>& codec_ids();
// Codec id of a domain; KeyError when the domain is unknown.
int codec_id_of(const std::string& domain);
// Domain of a codec id, or nothing (12 bundle, 255 raw, unassigned ids).
std::optional<std::string> domain_of_id(int id);
// The domains whose codecs encode line chunks.
const std::set<std::string>& streamable_domains();
bool is_streamable(const std::string& domain);

// Compresses data with a back-end (B_STORED copies, B_ZSTD uses level
// preset if preset >= 10 else 3, B_BZIP2 is bzip2 -9, B_BROTLI quality 11 in
// the smallest window that holds the data, B_XZ and unknown ids xz at
// preset).
// xz_mem_cap bounds the xz encoder's memory (a smaller dictionary where the
// preset's would need more; see xz_compress).
Bytes backend_compress(BytesView data, Backend backend, int preset, uint64_t xz_mem_cap = UINT64_MAX);
// The same from input pulled in pieces (0 at its end), size_hint bytes long.
Bytes backend_compress_from(const PullFn& pull, uint64_t size_hint, Backend backend, int preset,
                            uint64_t xz_mem_cap = UINT64_MAX);
// The back-end's name as messages and reports give it.
const char* backend_name(Backend b);
// The container's back-end ids (the values of Backend) with the names it
// prints, and the method an id names: ids this reader does not know are
// read as xz, as they always were.
const BackendTable& container_backends();
Method method_of(Backend b);
// The raw candidate's encoder runs beside the structured one's: it keeps to
// about what preset 6 needs (an 8 MiB dictionary).
inline constexpr uint64_t kRawXzMemCap = uint64_t(100) << 20;
// Decodes a payload; at most ceiling bytes. QZ7Error on bad payloads:
// "corrupt backend stream (<Kind>)", "<xz|zstd|bzip2|brotli> output exceeds
// decode ceiling", "corrupt zstd stream", "corrupt bzip2 stream", "corrupt
// brotli stream", and "unknown back-end id <n>" for an id above 4 whose
// payload is not xz either.
Bytes backend_decompress(BytesView data, Backend backend, uint64_t ceiling = kMaxBackendOut);
// The same in bounded memory: compressed bytes pulled in pieces, decoded
// pieces pushed as they come (see compression.hpp); same failures.
uint64_t backend_decompress_to(const PullFn& pull, const PushFn& push, Backend backend,
                               uint64_t ceiling = kMaxBackendOut);

// (raw length, payload length) per stream, in stream order.
using SizeMap = std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>>;

struct PackResult {
  Bytes body;
  SizeMap sizes;
};

// Writes the stream-set body: varint count, then per stream varint name
// length, name, back-end byte, varint payload length, payload. With
// smallest, a stream that backend xz would code is also coded with bzip2
// and brotli and the smallest payload is kept (see smallest_streams_for).
PackResult pack(const StreamSet& streams, int preset = 9, Backend backend = B_XZ,
                const std::vector<std::string>& stored = {}, bool smallest = false);
// Brotli's strongest setting (quality 11) costs several times quality 10's
// time past a short input (seconds a megabyte on repetitive text) and comes
// out at most about this much smaller.
inline constexpr uint64_t kBrotliOutright = uint64_t(64) << 10;
inline constexpr double kBrotliStrongerGain = 0.92;
// Whether the streams of an input of input_size bytes are packed with
// smallest: up to 1 MB, where neither bzip2's slower restore nor brotli's
// slower coding shows.
inline bool smallest_streams_for(uint64_t input_size) { return input_size <= 1000000; }
// The same body from streams handed over whole: streams are packed side by
// side, largest first, while the xz encoders running at once need at most
// mem_budget bytes, and each stream's bytes are released once packed. An xz
// stream whose encoder alone would need more gets the largest dictionary
// that fits the budget (the only way its body can differ from pack's).
PackResult pack_within(StreamSet streams, int preset, Backend backend, const std::vector<std::string>& stored,
                       uint64_t mem_budget, bool smallest = false);
// Reads a body starting at pos; every bound is checked against blob's end.
StreamSet unpack(BytesView blob, size_t pos = 0);

// Location of one stream inside a body, for readers that fetch payloads by
// range instead of unpacking everything.
struct StreamEntry {
  std::string name;
  Backend backend;
  uint64_t offset;  // of the payload, from the start of the buffer
  uint64_t length;
};
// Walks the headers of a body at pos without decoding payloads; same checks
// and messages as unpack.
std::vector<StreamEntry> list_streams(BytesView blob, size_t pos = 0);

// Integrity trailer: 32-byte SHA-256 of the original bytes, then INTEG_MAGIC.
Bytes append_integrity(BytesView blob, BytesView original);
Bytes integrity_trailer(BytesView digest32);
// (bytes without trailer, digest or nothing).
std::pair<BytesView, std::optional<Bytes>> split_integrity(BytesView blob);
// True when the digest matched, false when there is none to check; removes
// output_path and raises QZ7Error "INTEGRITY CHECK FAILED -- ..." when the
// digest differs.
bool verify_integrity(BytesView data, const std::optional<Bytes>& expected, const std::string& output_path);
// The same check against a digest computed elsewhere (streamed outputs).
bool verify_integrity_digest(BytesView actual_digest, const std::optional<Bytes>& expected,
                             const std::string& output_path);

// Codec id byte of a container file (whole-file or streaming magic), or
// nothing for other, short or unreadable files.
std::optional<int> qz7_codec_id(const std::string& path);
// True for containers the queryable readers read in place (qcolumnar 7,
// qjson 8: DomainInfo::read_in_place).
bool is_queryable_qz7(const std::string& path);

}  // namespace qz7
