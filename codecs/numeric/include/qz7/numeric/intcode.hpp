// Integer arrays as one byte string: each 64-bit signed value zigzag-coded,
// then unsigned LEB128, all values concatenated with no count or terminator.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qz7/bytes.hpp"
#include "qz7/errors.hpp"
#include "qz7/varint.hpp"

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

// As varint_unpack, handing each value to fn(i, value) instead of keeping
// them; returns the offset after the last value read.
template <typename Fn>
size_t varint_each(BytesView buf, uint64_t n, size_t pos, Fn&& fn) {
  if (pos > buf.size() || n > buf.size() - pos)
    throw IndexError("varint run cut short: " + std::to_string(n) + " values need more bytes than remain");
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  size_t at = pos;
  for (uint64_t i = 0; i < n; ++i) {
    // Most values of a residual run take one byte.
    if (at < buf.size() && p[at] < 0x80) {
      fn(i, unzigzag(p[at++]));
      continue;
    }
    uint64_t val = 0;
    unsigned shift = 0;
    for (;;) {
      if (at >= buf.size()) throw IndexError("varint run cut short");
      const uint8_t b = p[at++];
      const uint64_t part = b & 0x7F;
      if (part) {
        // A payload bit at position 64 or above does not fit.
        if (shift >= 64 || (shift > 0 && (part >> (64 - shift)) != 0))
          throw Failure("OverflowError", "varint value exceeds 64 bits");
        val |= part << shift;
      }
      if (!(b & 0x80)) break;
      if (shift < 64) shift += 7;
    }
    fn(i, unzigzag(val));
  }
  return at;
}

}  // namespace qz7::numeric
