// zlib and gzip both ways (see compression_extra.hpp).
#include <zlib.h>

#include <cstring>

#include "compression_extra.hpp"
#include "qz7/errors.hpp"

namespace qz7::detail {
namespace {

namespace {

// zlib's default memory level (8), as zlib.compress and gzip.compress use;
// input is fed in pieces so sizes beyond 4 GiB work.
Bytes deflate_any(BytesView data, int level, int window_bits) {
  z_stream s;
  // Zeroed zalloc, zfree and opaque make zlib use its default allocator.
  std::memset(&s, 0, sizeof s);
  if (deflateInit2(&s, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw Failure("zlib.error", "deflateInit failed");
  Bytes out;
  size_t pos = 0;
  int r = Z_OK;
  // The body runs at least once, so empty input still gets a Z_FINISH call and yields a complete
  // stream.
  do {
    const size_t take = std::min<size_t>(data.size() - pos, 1u << 30);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    s.avail_in = static_cast<uInt>(take);
    pos += take;
    // Only the piece that reaches the end finishes the stream: 2.5 GiB goes in as 1, 1 and 0.5
    // GiB, and just the last carries Z_FINISH.
    const int flush = pos == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      size_t used = out.size();
      // Room for 64 KiB plus half the piece, 589824 bytes for 1 MiB of input. The resize after
      // deflate cuts off what it left unused, and a completely filled buffer means output may
      // still be pending, so the loop goes round again.
      out.resize(used + (1 << 16) + take / 2);
      s.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      s.avail_out = static_cast<uInt>(out.size() - used);
      r = deflate(&s, flush);
      out.resize(out.size() - s.avail_out);
      if (r == Z_STREAM_ERROR) break;
    } while (s.avail_out == 0);
  } while (r != Z_STREAM_ERROR && pos < data.size());
  deflateEnd(&s);
  // Z_STREAM_END is the only result that proves the trailer was written.
  if (r != Z_STREAM_END) throw Failure("zlib.error", "deflate failed");
  return out;
}

// Decodes through grow_decode, whose callback fills the room it is handed, reports the bytes
// written in produced and returns true once zlib sees the end of the stream.
Bytes inflate_any(BytesView data, uint64_t max_out, int window_bits) {
  z_stream s;
  std::memset(&s, 0, sizeof s);
  if (inflateInit2(&s, window_bits) != Z_OK) throw Failure("zlib.error", "inflateInit failed");
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  bool ended = false;
  try {
    Bytes out = grow_decode(max_out, [&](uint8_t* dst, size_t room, size_t& produced) {
      s.next_out = dst;
      // zlib counts room in 32 bits, so one call is offered 1 GiB at most.
      s.avail_out = static_cast<uInt>(std::min<size_t>(room, 1u << 30));
      uInt before = s.avail_out;
      int r = inflate(&s, Z_NO_FLUSH);
      produced = before - s.avail_out;
      if (r == Z_STREAM_END) {
        ended = true;
        return true;
      }
      if (r != Z_OK && !(r == Z_BUF_ERROR && produced > 0))
        throw Failure("zlib.error", "Error " + std::to_string(r) + " while decompressing data");
      // With the input used up and nothing new written, further calls could not reach the end of
      // the stream.
      if (s.avail_in == 0 && produced == 0) throw Failure("zlib.error", "incomplete or truncated stream");
      return false;
    });
    inflateEnd(&s);
    if (!ended) throw Failure("zlib.error", "incomplete or truncated stream");
    return out;
  } catch (...) {
    inflateEnd(&s);
    throw;
  }
}

}  // namespace

Bytes zlib_compress(BytesView data, int level) { return deflate_any(data, level, 15); }
Bytes zlib_decompress(BytesView data, uint64_t max_out) { return inflate_any(data, max_out, 15); }
// In zlib, 15 window bits mean a 32 KiB window, and adding 16 selects the gzip header and trailer
// in place of zlib's.
Bytes gzip_compress(BytesView data, int level) { return deflate_any(data, level, 15 + 16); }
Bytes gzip_decompress(BytesView data, uint64_t max_out) { return inflate_any(data, max_out, 15 + 16); }


// The order matters: the zlib and gzip functions share their signatures, so swapping a pair would
// still compile.
const ZlibCoding kTable = {zlib_compress, zlib_decompress, gzip_compress, gzip_decompress};

}  // namespace

const ZlibCoding& zlib_coding() { return kTable; }

}  // namespace qz7::detail
