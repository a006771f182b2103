/*
 * Maps a Method value to the compressor or decompressor that carries it out. method_encode and
 * method_decode work on whole buffers, while method_decode_to pulls compressed pieces and pushes
 * decoded ones. The switches have no default, so a value without a case reaches the ValueError at
 * the end of the function.
 */
#include "qz7/backend_table.hpp"

#include <vector>

namespace qz7 {

Bytes method_encode(Method m, BytesView data, const EncodeParams& p) {
  switch (m) {
    case Method::stored: return Bytes(data);
    case Method::xz: return xz_compress(data, p.level, p.extreme, p.mem_cap);
    case Method::lzma2_raw: return lzma2_raw_compress(data, p.level, p.extreme, p.fitted);
    // The checksum choice comes first: when it is set, long_mode is not consulted.
    case Method::zstd: return p.checksum ? zstd_compress_checked(data, p.level) : zstd_compress(data, p.level, p.long_mode);
    case Method::bzip2: return bz2_compress(data, p.level);
    case Method::zlib: return zlib_compress(data, p.level);
    // A window of 0 selects the overload that supplies its own default.
    case Method::brotli: return p.window ? brotli_compress(data, p.level, p.window) : brotli_compress(data, p.level);
  }
  throw ValueError("unknown back-end method");
}

// Only lzma2_raw is given the hint; the other decoders work without it.
Bytes method_decode(Method m, BytesView payload, uint64_t max_out, uint64_t hint) {
  switch (m) {
    case Method::stored: return Bytes(payload);  // already in memory: callers check its size
    case Method::xz: return xz_decompress(payload, max_out);
    case Method::lzma2_raw: return lzma2_raw_decompress(payload, max_out, hint);
    case Method::zstd: return zstd_decompress(payload, max_out);
    case Method::bzip2: return bz2_decompress(payload, max_out);
    case Method::zlib: return zlib_decompress(payload, max_out);
    case Method::brotli: return brotli_decompress(payload, max_out);
  }
  throw ValueError("unknown back-end method");
}

uint64_t method_decode_to(Method m, const PullFn& pull, const PushFn& push, uint64_t max_out) {
  switch (m) {
    case Method::xz: return xz_decompress_to(pull, push, max_out);
    case Method::zstd: return zstd_decompress_to(pull, push, max_out);
    case Method::bzip2: return bz2_decompress_to(pull, push, max_out);
    case Method::brotli: return brotli_decompress_to(pull, push, max_out);
    case Method::stored: {
      std::vector<char> buf(size_t(1) << 20);
      uint64_t total = 0;
      while (size_t got = pull(buf.data(), buf.size())) {
        // Written as a subtraction so that total + got cannot overflow. With max_out 10 and total
        // 8, a piece of 3 exceeds the 2 left and throws before it is pushed.
        if (got > max_out - std::min(total, max_out)) throw OutputLimitExceeded("stored output exceeds decode ceiling");
        total += got;
        push(BytesView(buf.data(), got));
      }
      return total;
    }
    // These two gather the whole compressed input, decode it through method_decode and push one
    // piece, so a failed decode pushes nothing.
    case Method::lzma2_raw:
    case Method::zlib: {
      Bytes data;
      std::vector<char> buf(size_t(1) << 20);
      while (size_t got = pull(buf.data(), buf.size())) data.append(buf.data(), got);
      Bytes out = method_decode(m, data, max_out);
      push(out);
      return out.size();
    }
  }
  throw ValueError("unknown back-end method");
}

}  // namespace qz7
