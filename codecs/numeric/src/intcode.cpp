#include "qz7/numeric/intcode.hpp"

#include "qz7/errors.hpp"
#include "qz7/varint.hpp"

namespace qz7::numeric {

void varint_pack(std::span<const int64_t> vals, Bytes& out) {
  out.reserve(out.size() + vals.size());
  for (int64_t v : vals) encode_varint(zigzag(v), out);
}

Bytes varint_pack(std::span<const int64_t> vals) {
  Bytes out;
  varint_pack(vals, out);
  return out;
}

Unpacked varint_unpack(BytesView buf, uint64_t n, size_t pos) {
  if (pos > buf.size() || n > buf.size() - pos)
    throw IndexError("varint run cut short: " + std::to_string(n) + " values need more bytes than remain");
  Unpacked res{std::vector<int64_t>(n), pos};
  const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
  size_t at = pos;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t val = 0;
    unsigned shift = 0;
    for (;;) {
      if (at >= buf.size()) throw IndexError("varint run cut short");
      uint8_t b = p[at++];
      uint64_t part = b & 0x7F;
      if (part) {
        // A payload bit at position 64 or above does not fit.
        if (shift >= 64 || (shift > 0 && (part >> (64 - shift)) != 0))
          throw Failure("OverflowError", "varint value exceeds 64 bits");
        val |= part << shift;
      }
      if (!(b & 0x80)) break;
      if (shift < 64) shift += 7;
    }
    res.values[i] = unzigzag(val);
  }
  res.pos = at;
  return res;
}

}  // namespace qz7::numeric
