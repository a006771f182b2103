/*
 * Splits test data into lines, joins lines again, and sends data through a ShredDeriveJSON encoder
 * and back, either as a whole file or in chunks of lines. Both round trips decode with an object
 * that has encoded nothing, so the streams alone must carry all that decoding needs.
 */
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "../../ndjson_common/tests/codec_test_util.hpp"
#include "qz7/files.hpp"
#include "qz7/ndjson_derive_codec.hpp"

namespace qz7::testing {

inline std::vector<std::string> lines_of(const Bytes& data, bool* trailing) {
  std::vector<std::string> lines = split_lines(data, trailing);
  // Empty data counts as one empty line, so the chunk loop of streamed_round_trip still runs once
  // for it.
  if (data.empty()) lines.assign(1, std::string());
  return lines;
}

inline Bytes join_lines(const std::vector<std::string>& lines, bool trailing) {
  Bytes out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  if (trailing) out.push_back('\n');
  return out;
}

// Whole-file encode, decode on a fresh object.
inline Bytes file_round_trip(const Bytes& data, EncodeResult* result = nullptr) {
  TempFile f(".ndjson");
  write_file(f.path(), data);
  ShredDeriveJSON enc;
  EncodeResult r = enc.encode(f.path());
  ShredDeriveJSON dec;
  Bytes out = dec.decode(r.streams);
  if (result) *result = std::move(r);
  return out;
}

// Chunks of `chunk` lines on one encoding object, each decoded on its own.
inline Bytes streamed_round_trip(const Bytes& data, size_t chunk) {
  bool trailing = false;
  auto lines = lines_of(data, &trailing);
  ShredDeriveJSON enc;
  Bytes out;
  for (size_t i = 0; i < lines.size(); i += chunk) {
    size_t end = std::min(i + chunk, lines.size());
    std::vector<std::string> part(lines.begin() + static_cast<std::ptrdiff_t>(i),
                                  lines.begin() + static_cast<std::ptrdiff_t>(end));
    // Only the last chunk takes the data's own ending; an earlier one is followed by a newline.
    // With chunk 2, "a\nb\nc" goes in as "a\nb\n" and "c".
    ChunkResult r = enc.encode_lines(part, end == lines.size() ? trailing : true);
    ShredDeriveJSON dec;
    out += dec.decode(r.streams);
  }
  return out;
}

}  // namespace qz7::testing
