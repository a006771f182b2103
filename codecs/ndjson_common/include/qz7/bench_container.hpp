// The benchmark container of the codec benchmark programs, and the report
// lines those programs print.
//
// Layout: varint stream count, then per stream varint name length, name,
// varint payload length, payload (one complete .xz stream, CRC64). No magic,
// no codec id, no trailer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qz7/bytes.hpp"
#include "qz7/codec.hpp"

namespace qz7::bench {

// Per stream, in stream order: (name, (raw length, compressed length)).
using StreamSizes = std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>>;

// How stream names are checked when read back: Latin1 takes any bytes,
// Utf8 refuses names that are not valid UTF-8 (UnicodeDecodeError).
enum class NameText { Latin1, Utf8 };

// Default ceiling on the total decompressed size of a container.
constexpr uint64_t kDefaultMaxOutput = uint64_t{16} << 30;

// Every stream compressed on its own at preset; LZMAError for a preset
// outside 0-9.
std::pair<Bytes, StreamSizes> serialize(const StreamSet& streams, int preset = 9);

// Reads a container back in blob order. A repeated name keeps its first
// position and takes the last payload. A varint cut off by the end fails
// (IndexError); a name or payload running past the end takes what remains;
// a cut, empty or foreign payload fails with LZMAError; the streams together
// may not decompress to more than max_out bytes (OutputLimitExceeded).
StreamSet deserialize(BytesView blob, NameText names, uint64_t max_out = kDefaultMaxOutput);

// Text after the last "/" of a path (the whole path when there is none).
std::string last_component(const std::string& path);
// "first 2,500 lines", or "full file" when max_lines is absent or 0.
std::string scope_text(std::optional<int64_t> max_lines);

// The figures that the closing part of a benchmark report is built from.
struct Figures {
  std::string version;  // e.g. "QZ-7 v3"
  int preset = 9;
  StreamSizes sizes;
  uint64_t container_bytes = 0;
  uint64_t xz_bytes = 0;
  Bytes raw;      // the bytes encoded
  Bytes decoded;  // what the container decoded to
};

// From "Streams (raw -> lzma):" to the LOSSLESS verdict and its diagnostic
// lines, each line ending with "\n" (the empty line before the streams
// table included). An empty original prints "(original is empty)" in place
// of the percentages.
std::string report_tail(const Figures& f);

// Program exit statuses of the benchmark programs.
constexpr int kExitLossless = 0;
constexpr int kExitFailure = 1;
constexpr int kExitLossy = 2;

// Parses a command-line word as a decimal integer (optional sign); ValueError
// "invalid literal for int() with base 10: '<word>'" otherwise.
int64_t parse_int_word(const std::string& word);

}  // namespace qz7::bench
