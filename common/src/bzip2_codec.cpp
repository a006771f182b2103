// bzip2 both ways (see compression_extra.hpp).
#include <bzlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "compression_extra.hpp"
#include "qz7/errors.hpp"

namespace qz7::detail {
namespace {

// bzip2 counts its buffers in unsigned int: input and output go to it in
// pieces no larger than this, so data of 4 GiB and more is coded whole (the
// stream does not depend on how the input is handed over).
constexpr size_t kBz2Piece = size_t(1) << 30;

// Ends a decoder on every way out of its scope, failures included.
struct DecompressEnd {
  // Held by reference, so the stream must be declared before the guard and outlive it.
  bz_stream& s;
  ~DecompressEnd() { BZ2_bzDecompressEnd(&s); }
};

}  // namespace

// Compresses data in input and output steps of at most piece bytes. The piece must be at least 1
// and fit in unsigned int, because the counts are cast to that type.
Bytes bz2_compress_in_pieces(BytesView data, int level, size_t piece) {
  bz_stream s;
  // Zeroed allocator fields make bzip2 use malloc and free, and the zero avail_in makes the loop
  // below load the first piece.
  std::memset(&s, 0, sizeof s);
  if (BZ2_bzCompressInit(&s, level, 0, 0) != BZ_OK) throw Failure("OSError", "bzip2 compression failed");
  struct End {
    bz_stream& s;
    ~End() { BZ2_bzCompressEnd(&s); }
  } end{s};
  // This is bzip2's worst-case size, one percent and 600 bytes over the input: 1,000,000 bytes get
  // room for 1,010,600.
  return written_within(data.size() + data.size() / 100 + 600, [&](char* out, size_t cap) {
    size_t in_at = 0, out_at = 0;
    for (;;) {
      if (s.avail_in == 0 && in_at < data.size()) {
        const size_t n = std::min(data.size() - in_at, piece);
        s.next_in = const_cast<char*>(data.data() + in_at);
        s.avail_in = static_cast<unsigned int>(n);
        in_at += n;
      }
      const size_t room = std::min(cap - out_at, piece);
      s.next_out = out + out_at;
      s.avail_out = static_cast<unsigned int>(room);
      // BZ_FINISH starts once the last piece has been handed over: 10 bytes in pieces of 4 go as
      // run, run, finish. From then on no input may be added, which holds because in_at has
      // reached the end. Empty input finishes at once.
      const int r = BZ2_bzCompress(&s, in_at == data.size() ? BZ_FINISH : BZ_RUN);
      out_at += room - s.avail_out;
      if (r == BZ_STREAM_END) return out_at;
      // A full buffer without the end of the stream is a failure; going on would call bzip2 with
      // no room for output.
      if ((r != BZ_RUN_OK && r != BZ_FINISH_OK) || out_at == cap) throw Failure("OSError", "bzip2 compression failed");
    }
  });
}

// The decoding counterpart, with the same limits on piece. Input position and stream state live
// outside the lambda, so they carry over from one stretch of output to the next.
Bytes bz2_decompress_in_pieces(BytesView data, uint64_t max_out, size_t piece) {
  bz_stream s;
  std::memset(&s, 0, sizeof s);
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw Failure("MemoryError", "bzip2 init failed");
  const DecompressEnd end{s};
  size_t in_at = 0;
  bool ended = false;
  Bytes out = grow_decode(max_out, [&](uint8_t* dst, size_t room, size_t& produced) {
    if (s.avail_in == 0 && in_at < data.size()) {
      const size_t n = std::min(data.size() - in_at, piece);
      s.next_in = const_cast<char*>(data.data() + in_at);
      s.avail_in = static_cast<unsigned int>(n);
      in_at += n;
    }
    s.next_out = reinterpret_cast<char*>(dst);
    s.avail_out = static_cast<unsigned int>(std::min(room, piece));
    // The room offered may have been cut to piece, so the bytes produced are counted from this
    // value and not from room.
    const unsigned int before = s.avail_out;
    const int r = BZ2_bzDecompress(&s);
    produced = before - s.avail_out;
    if (r == BZ_STREAM_END) {
      ended = true;
      return true;
    }
    if (r != BZ_OK) throw Failure("OSError", "Invalid data stream");
    // bzip2 returns BZ_OK even when it has run out of input, so a cut stream shows only as a call
    // with nothing left to read and nothing written. While output still appears the decoder is
    // flushing what it holds, and the loop must go on. Empty data ends here too.
    if (s.avail_in == 0 && in_at == data.size() && produced == 0)
      throw Failure("EOFError", "Compressed file ended before the end-of-stream marker was reached");
    return false;
  });
  if (!ended) throw Failure("EOFError", "Compressed file ended before the end-of-stream marker was reached");
  return out;
}

namespace {

// The table's signatures have no piece argument, so these two wrappers fix it at kBz2Piece.
Bytes bz2_compress(BytesView data, int level) { return bz2_compress_in_pieces(data, level, kBz2Piece); }

Bytes bz2_decompress(BytesView data, uint64_t max_out) { return bz2_decompress_in_pieces(data, max_out, kBz2Piece); }

uint64_t bz2_decompress_to(const PullFn& pull, const PushFn& push, uint64_t max_out) {
  bz_stream s;
  std::memset(&s, 0, sizeof s);
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) throw Failure("MemoryError", "bzip2 init failed");
  const DecompressEnd end{s};
  const auto in = std::make_unique_for_overwrite<char[]>(kPullPiece);
  const auto out = std::make_unique_for_overwrite<char[]>(kPushPiece);
  uint64_t total = 0;
  bool eof = false;
  for (;;) {
    if (s.avail_in == 0 && !eof) {
      const size_t got = pull(in.get(), kPullPiece);
      // An empty pull marks the end of the input, after which pull is not called again.
      eof = got == 0;
      s.next_in = in.get();
      s.avail_in = static_cast<unsigned int>(got);
    }
    s.next_out = out.get();
    s.avail_out = static_cast<unsigned int>(kPushPiece);
    const int r = BZ2_bzDecompress(&s);
    const size_t produced = kPushPiece - s.avail_out;
    // Pushed before the status is checked, since the call that reports the stream's end can also
    // deliver its last bytes.
    if (produced) {
      count_pushed(total, produced, max_out);
      push(BytesView(out.get(), produced));
    }
    if (r == BZ_STREAM_END) return total;
    if (r != BZ_OK) throw Failure("OSError", "Invalid data stream");
    if (eof && s.avail_in == 0 && produced == 0)
      throw Failure("EOFError", "Compressed file ended before the end-of-stream marker was reached");
  }
}

const Bzip2Coding kTable = {bz2_compress, bz2_decompress, bz2_decompress_to};

}  // namespace

const Bzip2Coding& bzip2_coding() { return kTable; }

}  // namespace qz7::detail
