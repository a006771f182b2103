// NumPy .npy files: reader for format versions 1 to 3 (either byte order,
// C or Fortran order, bool / signed / unsigned / floating-point elements) and
// a writer of 64-bit little-endian integer arrays. Object, structured,
// complex, string and datetime arrays are refused.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7::numeric {

// Header text longer than this is refused (NumPy itself writes far less).
constexpr size_t kMaxNpyHeaderBytes = 1 << 20;

enum class NpyKind { Bool, Int, UInt, Float };

struct NpyArray {
  NpyKind kind = NpyKind::Int;
  int itemsize = 8;            // 1, 2, 4 or 8 (floats: 2, 4 or 8)
  bool big_endian = false;
  bool fortran_order = false;
  std::vector<uint64_t> shape;  // empty for a 0-d array (one element)
  Bytes data;                   // exactly count() * itemsize bytes, as stored

  uint64_t count() const;
  // Byte offset in data of the element at C-order (row-major) position i.
  uint64_t offset_of(uint64_t i) const;
  // Raw element at C-order position i, as a double / as integers.
  double as_double(uint64_t i) const;
  bool is_integral_kind() const { return kind != NpyKind::Float; }
  // Integer elements: signed value, unsigned ones and bools widened;
  // uint64 above 2^63 - 1 wraps modulo 2^64.
  int64_t as_int64_wrapping(uint64_t i) const;
};

// Parses a whole .npy file. Fails with ValueError for a bad magic, an
// unsupported version or dtype, a malformed or oversized header, or data
// whose size does not match the shape.
NpyArray parse_npy(BytesView file);
NpyArray read_npy(const std::string& path);

// How floating-point elements become 64-bit integers.
enum class FloatToInt {
  Truncate,       // toward zero; NaN, infinities and out-of-range values fail
  RequireExact,   // the value must be an integer in range, else ValueError
};

// All elements in row-major order as 64-bit signed integers: integers keep
// their value (unsigned 64-bit wraps modulo 2^64), bools are 0 and 1,
// floats follow the rule given.
std::vector<int64_t> npy_to_int64(const NpyArray& a, FloatToInt rule);

// The leading part of a version 1.0 .npy file (magic, version, header
// length and the padded header text) for C-order data of dtype descr (such
// as "|u1", "<u2", "<i8") and the given shape; the raw little-endian data
// follows it. Lets callers write large arrays without one more copy.
Bytes npy_header(const std::string& descr, const std::vector<uint64_t>& shape);

// A .npy (version 1.0) file of little-endian int64 values of the given shape
// (one-dimensional of vals.size() when shape is empty).
Bytes make_npy_int64(std::span<const int64_t> vals, std::vector<uint64_t> shape = {});

}  // namespace qz7::numeric
