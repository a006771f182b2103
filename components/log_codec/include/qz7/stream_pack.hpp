// Back-end of the log and vcf codecs: the codec's own sub-streams packed into
// one stored stream, each compressed by whichever method is smallest on it.
// Layout of one entry: varint raw length, method byte, varint payload
// length, payload. Methods: 0 stored, 1 LZMA2 (raw, one parameter byte
// lc | lp << 3 | pb << 5 and one dictionary-size byte before the data),
// 2 zstd, 3 bzip2, 4 brotli. A priming text (fixed per codec and stream
// kind, never stored) is the LZMA2 preset dictionary.
#pragma once
#include <cstdint>
#include <string_view>

#include "qz7/bytes.hpp"
#include "qz7/varint.hpp"

namespace qz7::spack {

struct Options {
  std::string_view prime;  // LZMA2 preset dictionary; empty for none
};

// Appends the entry of data to out.
void put(Bytes& out, BytesView data, const Options& opt = {});
// One zstd frame with its parameters sized to the data.
Bytes zstd_small(BytesView data, int level);
// Reads one entry; the raw length must not exceed cap.
Bytes get(Reader& r, uint64_t cap, std::string_view prime = {});

}  // namespace qz7::spack
