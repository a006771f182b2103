/*
 * Packs signed 64-bit integers as zigzag varints, back to back and without a count, so the reader
 * must be told how many to expect and where they start.
 */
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
  Unpacked res{std::vector<int64_t>(), pos};
  // A value takes at least one byte, so a larger n must fail and may not size the allocation.
  if (pos <= buf.size() && n <= buf.size() - pos) res.values.reserve(n);
  res.pos = varint_each(buf, n, pos, [&](uint64_t, int64_t v) { res.values.push_back(v); });
  return res;
}

}  // namespace qz7::numeric
