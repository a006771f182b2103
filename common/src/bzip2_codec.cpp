// bzip2 both ways (see compression_extra.hpp).
#include <bzlib.h>

#include <cstring>

#include "compression_extra.hpp"
#include "qz7/errors.hpp"

namespace qz7::detail {
namespace {

Bytes bz2_compress(BytesView data, int level) {
  unsigned int cap = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  Bytes out(cap, '\0');
  int r = BZ2_bzBuffToBuffCompress(out.data(), &cap, const_cast<char*>(data.data()),
                                   static_cast<unsigned int>(data.size()), level, 0, 0);
  if (r != BZ_OK) throw Failure("OSError", "bzip2 compression failed");
  out.resize(cap);
  return out;
}

Bytes bz2_decompress(BytesView data, uint64_t max_out) {
  bz_stream s;
  std::memset(&s, 0, sizeof s);
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw Failure("MemoryError", "bzip2 init failed");
  s.next_in = const_cast<char*>(data.data());
  s.avail_in = static_cast<unsigned int>(data.size());
  bool ended = false;
  try {
    Bytes out = grow_decode(max_out, [&](uint8_t* dst, size_t room, size_t& produced) {
      s.next_out = reinterpret_cast<char*>(dst);
      s.avail_out = static_cast<unsigned int>(std::min<size_t>(room, 1u << 30));
      unsigned int before = s.avail_out;
      int r = BZ2_bzDecompress(&s);
      produced = before - s.avail_out;
      if (r == BZ_STREAM_END) {
        ended = true;
        return true;
      }
      if (r != BZ_OK) throw Failure("OSError", "Invalid data stream");
      if (s.avail_in == 0 && produced == 0) throw Failure("EOFError", "Compressed file ended before the end-of-stream marker was reached");
      return false;
    });
    BZ2_bzDecompressEnd(&s);
    if (!ended) throw Failure("EOFError", "Compressed file ended before the end-of-stream marker was reached");
    return out;
  } catch (...) {
    BZ2_bzDecompressEnd(&s);
    throw;
  }
}

const Bzip2Coding kTable = {bz2_compress, bz2_decompress};

}  // namespace

const Bzip2Coding& bzip2_coding() { return kTable; }

}  // namespace qz7::detail
