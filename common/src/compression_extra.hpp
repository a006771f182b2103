// Pieces shared by the compressor wrappers of the common layer (private to
// common/src).
#pragma once
#include <lzma.h>

#include <algorithm>
#include <cstdint>

#include "qz7/compression.hpp"

namespace qz7::detail {

inline constexpr size_t kDecodeChunk = 1 << 16;

// Ends a stream on every way out of its scope, failures included.
struct LzmaEnd {
  lzma_stream& s;
  ~LzmaEnd() { lzma_end(&s); }
};

// The whole of data through the encoder s (set up by the caller) as one
// finished stream; LZMAError when liblzma fails.
Bytes lzma_encode_all(lzma_stream& s, BytesView data);

// Grows out while the decoder produces, never past max_out bytes.
// A size the stream declares is only a hint for one allocation up front (no
// copies while growing); it is trusted no further than kHintRatio times the
// compressed size.
inline constexpr uint64_t kHintRatio = 256;

inline uint64_t bounded_hint(uint64_t declared, size_t compressed, uint64_t max_out) {
  return std::min({declared, max_out, kHintRatio * compressed + kDecodeChunk});
}

template <typename Step>
Bytes grow_decode(uint64_t max_out, Step step, uint64_t hint = 0) {
  // One byte past the limit tells "exactly max_out" from "more".
  uint64_t limit = max_out == kUnlimited ? max_out : max_out + 1;
  Bytes out;
  if (hint) out.reserve(static_cast<size_t>(std::min(hint + 1, limit)));
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (out.size() >= limit) break;
      uint64_t want = std::max<uint64_t>(kDecodeChunk, out.size());
      // Within what was reserved, grow into it without moving.
      if (out.capacity() > out.size()) want = std::min<uint64_t>(want, out.capacity() - out.size());
      want = std::min<uint64_t>(want, limit - out.size());
      out.resize(out.size() + want);
    }
    size_t produced = 0;
    bool finished = step(reinterpret_cast<uint8_t*>(out.data()) + used, out.size() - used, produced);
    used += produced;
    if (finished) break;
  }
  out.resize(used);
  if (out.size() > max_out) throw OutputLimitExceeded("decoded output exceeds limit");
  return out;
}

// The general-purpose back-ends beside zstd and xz, one table each
// (compression_extra.cpp, zlib_codec.cpp, bzip2_codec.cpp, brotli_decoder.cpp).
struct ExtraCompression {
  Bytes (*brotli_compress)(BytesView data, int quality, int lgwin);
};
// brotli's default window (BROTLI_DEFAULT_WINDOW), for callers that do not
// include its headers.
inline constexpr int kBrotliDefaultWindow = 22;
const ExtraCompression& brotli_encoding();

struct ZlibCoding {
  Bytes (*zlib_compress)(BytesView data, int level);
  Bytes (*zlib_decompress)(BytesView data, uint64_t max_out);
  Bytes (*gzip_compress)(BytesView data, int level);
  Bytes (*gzip_decompress)(BytesView data, uint64_t max_out);
};
const ZlibCoding& zlib_coding();

struct Bzip2Coding {
  Bytes (*bz2_compress)(BytesView data, int level);
  Bytes (*bz2_decompress)(BytesView data, uint64_t max_out);
  uint64_t (*bz2_decompress_to)(const PullFn& pull, const PushFn& push, uint64_t max_out);
};
const Bzip2Coding& bzip2_coding();

// bzip2 both ways, handing the library input and output in pieces of at
// most piece bytes (its counts are 32 bits wide).
Bytes bz2_compress_in_pieces(BytesView data, int level, size_t piece);
Bytes bz2_decompress_in_pieces(BytesView data, uint64_t max_out, size_t piece);

struct BrotliDecoding {
  Bytes (*brotli_decompress)(BytesView data, uint64_t max_out);
  uint64_t (*brotli_decompress_to)(const PullFn& pull, const PushFn& push, uint64_t max_out);
};

// Pieces the pushing decoders hand over, and the input pieces they pull.
inline constexpr size_t kPushPiece = size_t(1) << 16;
inline constexpr size_t kPullPiece = size_t(1) << 20;

// Adds n decoded bytes to total, failing once total would pass max_out.
inline void count_pushed(uint64_t& total, size_t n, uint64_t max_out) {
  if (n > max_out - std::min(total, max_out)) throw OutputLimitExceeded("output exceeds limit");
  total += n;
}
const BrotliDecoding& brotli_decoding();

}  // namespace qz7::detail
