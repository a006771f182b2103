/*
 * Packs a list of 64-bit integers into a byte stream and restores it. put_int_stream writes the
 * values in several layouts, keeps the one that estimate finds smallest, and starts the stream
 * with a method byte. get_int_stream reads that byte, handles the power-of-ten flag and leaves the
 * layout to get_int_body. The stream does not hold the number of values, so a reader must pass the
 * same n that was written. Differences and offsets are taken in uint64_t, where they wrap, and the
 * reader's wrapping additions undo them exactly.
 */
#include "typed.hpp"
#include "qz7/typed_columns.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <map>
#include <unordered_map>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/varint.hpp"
#include "model_block.hpp"
#include "split_block.hpp"
#include "table.hpp"
#include "typed_internal.hpp"

namespace qz7::qtable {

using namespace typed_detail;

namespace typed_detail {

// Candidates under 64 bytes count at their raw size, without a zstd run.
size_t estimate(const Bytes& b) {
  if (b.size() < 64) return b.size();
  return zstd_compress(b, 1).size();
}

// Writes a width byte, then the lowest byte of every value, then the next byte of every value, and
// so on. {1, 300} needs two bytes a value and becomes 02, 01 2C, 00 01. An empty list or one of
// zeros has width 0 and no planes.
void put_planes(const std::vector<uint64_t>& u, Bytes& out) {
  uint64_t all = 0;
  for (uint64_t x : u) all |= x;
  // The loop tests width < 8 first because shifting by 64 bits is undefined.
  int width = 0;
  while (width < 8 && (all >> (8 * width))) ++width;
  out.push_back(static_cast<char>(width));
  const size_t base = out.size();
  out.resize(base + u.size() * size_t(width));
  char* p = out.data() + base;
  for (int k = 0; k < width; ++k)
    for (size_t i = 0; i < u.size(); ++i) *p++ = static_cast<char>(u[i] >> (8 * k));
}

void get_planes(std::string_view b, size_t& pos, uint64_t n, std::vector<uint64_t>& u) {
  const uint8_t width = get_u8(b, pos);
  if (width > 8) corrupt("bad plane width");
  std::string_view pl = rd_bytes(b, pos, n * width);
  // Planes are OR-ed in, so the values must start at zero; planes the writer left out then read as
  // zero bytes.
  u.assign(n, 0);
  for (int k = 0; k < width; ++k) {
    const char* p = pl.data() + size_t(k) * n;
    for (uint64_t i = 0; i < n; ++i) u[i] |= uint64_t(static_cast<uint8_t>(p[i])) << (8 * k);
  }
}

}  // namespace typed_detail

void put_int_stream(const std::vector<int64_t>& v, Bytes& out) {
  const size_t n = v.size();
  // Returning here also keeps v[0] below from being read on an empty list.
  if (n == 0) {
    out.push_back(INT_DELTA_VARINT);
    return;
  }
  // Values that all end in k decimal zeros (rounded counts, amounts in
  // whole hundreds) are stored divided by 10^k.
  int k = 18;
  // Zeros divide by any power, so they do not lower k, and a list of only zeros is not scaled.
  // {1200, 0, 500} ends with k = 2 and is stored as 12, 0, 5.
  bool any = false;
  for (int64_t x : v) {
    if (x == 0) continue;
    any = true;
    while (k > 0 && x % kPow10[k] != 0) --k;
    if (k == 0) break;
  }
  if (any && k > 0) {
    std::vector<int64_t> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = v[i] / kPow10[k];
    Bytes inner;
    put_int_stream(w, inner);
    if (static_cast<uint8_t>(inner[0]) & INT_POW10) {  // cannot happen: k was the largest
      out += inner;
      return;
    }
    // The flagged method byte comes first, then k, then the inner stream without its own method
    // byte.
    out.push_back(static_cast<char>(static_cast<uint8_t>(inner[0]) | INT_POW10));
    out.push_back(static_cast<char>(k));
    out.append(inner, 1);
    return;
  }
  std::vector<uint64_t> delta(n), off(n);
  int64_t mn = v[0];
  for (int64_t x : v) mn = std::min(mn, x);
  uint64_t prev = 0;
  size_t runs = 0;
  for (size_t i = 0; i < n; ++i) {
    delta[i] = zigzag(static_cast<int64_t>(uint64_t(v[i]) - prev));
    prev = uint64_t(v[i]);
    // Unsigned offsets hold even the full range: INT64_MAX above a minimum of INT64_MIN gives 2^64
    // - 1.
    off[i] = uint64_t(v[i]) - uint64_t(mn);
    if (i == 0 || v[i] != v[i - 1]) ++runs;
  }
  std::vector<Bytes> cands;
  {
    Bytes c(1, char(INT_DELTA_VARINT));
    for (uint64_t d : delta) encode_varint(d, c);
    cands.push_back(std::move(c));
  }
  {
    Bytes c(1, char(INT_FOR_VARINT));
    encode_signed_varint(mn, c);
    for (uint64_t d : off) encode_varint(d, c);
    cands.push_back(std::move(c));
  }
  {
    Bytes c(1, char(INT_FOR_PLANES));
    encode_signed_varint(mn, c);
    put_planes(off, c);
    cands.push_back(std::move(c));
  }
  {
    Bytes c(1, char(INT_DELTA_PLANES));
    put_planes(delta, c);
    cands.push_back(std::move(c));
  }
  {
    uint64_t all = 0;
    for (uint64_t x : off) all |= x;
    int bits = 0;
    while (bits < 64 && (all >> bits)) ++bits;
    Bytes c(1, char(INT_FOR_BITS));
    encode_signed_varint(mn, c);
    c.push_back(static_cast<char>(bits));
    const size_t base = c.size();
    // Bits are packed lowest first and the last byte is padded with zeros. Offsets 0, 5, 2 take 3
    // bits each, so 9 bits fill 2 bytes: A8 00.
    c.resize(base + (n * size_t(bits) + 7) / 8, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(c.data()) + base;
    size_t bit = 0;
    for (uint64_t x : off)
      for (int k = 0; k < bits; ++k, ++bit)
        if ((x >> k) & 1) p[bit / 8] |= uint8_t(1u << (bit % 8));
    cands.push_back(std::move(c));
  }
  // Runs are tried only when they average at least four values.
  if (runs * 4 <= n) {
    Bytes c(1, char(INT_RLE));
    encode_varint(runs, c);
    uint64_t last = 0;
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && v[j] == v[i]) ++j;
      encode_varint(zigzag(static_cast<int64_t>(uint64_t(v[i]) - last)), c);
      // A run is never empty, so its length is stored less one: four 7s then four 9s give the
      // pairs (7, 3) and (2, 3), the first of each being the zigzagged difference.
      encode_varint(j - i - 1, c);
      last = uint64_t(v[i]);
      i = j;
    }
    cands.push_back(std::move(c));
  }
  // The strict comparison below lets the earliest candidate win a tie, so equal input gives equal
  // output.
  size_t best = 0, best_size = SIZE_MAX;
  for (size_t i = 0; i < cands.size(); ++i) {
    size_t s = estimate(cands[i]);
    if (s < best_size) best = i, best_size = s;
  }
  out += cands[best];
}

static void get_int_body(uint8_t method, std::string_view b, size_t& pos, uint64_t n, std::vector<int64_t>& out);

void get_int_stream(std::string_view b, size_t& pos, uint64_t n, std::vector<int64_t>& out) {
  uint8_t method = get_u8(b, pos);
  uint8_t k = 0;
  if (method & INT_POW10) {
    k = get_u8(b, pos);
    // k indexes kPow10, which ends at 10^18, and the writer does not flag k = 0.
    if (k == 0 || k > 18) corrupt("bad power of ten");
    method &= static_cast<uint8_t>(~INT_POW10);
  }
  get_int_body(method, b, pos, n, out);
  if (k)
    for (auto& x : out) x = static_cast<int64_t>(uint64_t(x) * uint64_t(kPow10[k]));
}

static void get_int_body(uint8_t method, std::string_view b, size_t& pos, uint64_t n, std::vector<int64_t>& out) {
  out.resize(n);
  switch (method) {
    case INT_DELTA_VARINT: {
      uint64_t prev = 0;
      for (uint64_t i = 0; i < n; ++i) {
        prev += uint64_t(unzigzag(get_varint(b, pos)));
        out[i] = static_cast<int64_t>(prev);
      }
      break;
    }
    case INT_FOR_VARINT: {
      const uint64_t base = uint64_t(unzigzag(get_varint(b, pos)));
      for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(base + get_varint(b, pos));
      break;
    }
    case INT_FOR_PLANES: {
      const uint64_t base = uint64_t(unzigzag(get_varint(b, pos)));
      std::vector<uint64_t> u;
      get_planes(b, pos, n, u);
      for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(base + u[i]);
      break;
    }
    case INT_DELTA_PLANES: {
      std::vector<uint64_t> u;
      get_planes(b, pos, n, u);
      uint64_t prev = 0;
      for (uint64_t i = 0; i < n; ++i) {
        prev += uint64_t(unzigzag(u[i]));
        out[i] = static_cast<int64_t>(prev);
      }
      break;
    }
    case INT_RLE: {
      const uint64_t runs = get_varint(b, pos);
      if (runs > n) corrupt("bad run count");
      uint64_t i = 0, last = 0;
      for (uint64_t r = 0; r < runs; ++r) {
        last += uint64_t(unzigzag(get_varint(b, pos)));
        const uint64_t len = get_varint(b, pos) + 1;
        // i never exceeds n, so comparing with n - i cannot wrap, as i + len could.
        if (len > n - i) corrupt("runs past the block");
        std::fill(out.begin() + i, out.begin() + i + len, static_cast<int64_t>(last));
        i += len;
      }
      // Without this check the values after the last run would be passed off as decoded.
      if (i != n) corrupt("runs short of the block");
      break;
    }
    case INT_FOR_BITS: {
      const uint64_t base = uint64_t(unzigzag(get_varint(b, pos)));
      const uint8_t bits = get_u8(b, pos);
      if (bits > 64) corrupt("bad bit width");
      std::string_view pk = rd_bytes(b, pos, (n * bits + 7) / 8);
      const uint8_t* p = reinterpret_cast<const uint8_t*>(pk.data());
      size_t bit = 0;
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t x = 0;
        for (int k = 0; k < bits; ++k, ++bit) x |= uint64_t((p[bit / 8] >> (bit % 8)) & 1) << k;
        out[i] = static_cast<int64_t>(base + x);
      }
      break;
    }
    default: corrupt("unknown integer stream method");
  }
}

}  // namespace qz7::qtable
