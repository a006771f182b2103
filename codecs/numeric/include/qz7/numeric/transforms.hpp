// The numeric optimizer's value transforms as a shape, and the difference
// transforms (ids 0 to 2), which need no outside library: the embed codec
// decodes with them without the optimizer, its FFTW or its LAPACK. The
// optimizer's header adds the other transforms and the search.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7::optimize {

using Column = std::vector<int64_t>;
using ColumnView = std::span<const int64_t>;

// ---- Transforms -----------------------------------------------------------
// An encoder turns a column into parameter bytes and a residual of the same
// length; it may throw, and the search then skips it. A decoder gets the
// parameter bytes, the residual and the value count and returns the column.
// All arithmetic on values wraps modulo 2^64.

struct Encoded {
  Bytes params;
  Column residual;
};

struct Transform {
  const char* name;
  Encoded (*encode)(ColumnView x);
  Column (*decode)(BytesView params, Column residual, uint64_t n);
};

constexpr int kIdentity = 0, kDelta = 1, kDoubleDelta = 2, kArLpc = 3, kFftSparse = 4;
constexpr int kTransformCount = 5;

// The difference transforms alone (ids 0 to 2); KeyError for any other id.
const Transform& basic_transform(int id);

// The residuals of difference transform `method` (0 to 2) one value at a
// time, for a caller that holds no 64-bit column: the same values as its
// encode.
template <int method>
class Differencer {
 public:
  int64_t next(int64_t v) {
    if constexpr (method == kIdentity) return v;
    const int64_t d = first_ ? v : int64_t(uint64_t(v) - uint64_t(prev_));
    int64_t r = d;
    if constexpr (method == kDoubleDelta) r = first_ ? d : int64_t(uint64_t(d) - uint64_t(prev_delta_));
    prev_ = v;
    prev_delta_ = d;
    first_ = false;
    return r;
  }

 private:
  int64_t prev_ = 0, prev_delta_ = 0;
  bool first_ = true;
};

Encoded identity_encode(ColumnView x);
Column identity_decode(BytesView params, Column r, uint64_t n);
// Fails (ValueError) on an empty column.
Encoded delta_encode(ColumnView x);
Column delta_decode(BytesView params, Column r, uint64_t n);
Encoded double_delta_encode(ColumnView x);
Column double_delta_decode(BytesView params, Column r, uint64_t n);

}  // namespace qz7::optimize
