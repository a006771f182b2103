// Integer arrays as one byte string: each 64-bit signed value zigzag-coded,
// then unsigned LEB128, all values concatenated with no count or terminator.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7::numeric {

// Appends the varint run of vals to out.
void varint_pack(std::span<const int64_t> vals, Bytes& out);
Bytes varint_pack(std::span<const int64_t> vals);

struct Unpacked {
  std::vector<int64_t> values;
  size_t pos;  // offset of the first byte after the last value read
};

// Reads exactly n values starting at byte offset pos. Redundant high groups
// with zero payload are accepted (80 00 reads as 0), so a value may take more
// than 10 bytes. Fails with IndexError when buf ends before the n-th value is
// complete (checked before anything is allocated: every value takes at least
// one byte), and with OverflowError when a payload bit lands at bit 64 or
// above. n = 0 returns no values and pos unchanged.
Unpacked varint_unpack(BytesView buf, uint64_t n, size_t pos = 0);

}  // namespace qz7::numeric
