// The difference transforms of the numeric optimizer. They need no outside
// library, so they live in libqz7_numeric: a decoder that uses only them
// (the embed codec) maps neither FFTW nor LAPACK.
#include "qz7/errors.hpp"
#include "qz7/numeric/transforms.hpp"

namespace qz7::optimize {

namespace {
inline int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

template <int method>
Column residuals_of(ColumnView x) {
  Column r(x.size());
  Differencer<method> diff;
  for (size_t i = 0; i < x.size(); ++i) r[i] = diff.next(x[i]);
  return r;
}

void running_sum(Column& r) {
  for (size_t i = 1; i < r.size(); ++i) r[i] = wrap_add(r[i - 1], r[i]);
}

}  // namespace

// ---- Difference transforms ------------------------------------------------

Encoded identity_encode(ColumnView x) { return {Bytes(), Column(x.begin(), x.end())}; }

Column identity_decode(BytesView, Column r, uint64_t) { return r; }

Encoded delta_encode(ColumnView x) {
  if (x.empty()) throw ValueError("delta needs at least one value");
  return {Bytes(), residuals_of<kDelta>(x)};
}

Column delta_decode(BytesView, Column r, uint64_t) {
  running_sum(r);
  return r;
}

Encoded double_delta_encode(ColumnView x) {
  if (x.empty()) throw ValueError("double delta needs at least one value");
  return {Bytes(), residuals_of<kDoubleDelta>(x)};
}

Column double_delta_decode(BytesView, Column r, uint64_t) {
  running_sum(r);
  running_sum(r);
  return r;
}

namespace {
const Transform kBasic[3] = {
    {"identity", identity_encode, identity_decode},
    {"delta", delta_encode, delta_decode},
    {"double_delta", double_delta_encode, double_delta_decode},
};
}  // namespace

const Transform& basic_transform(int id) {
  if (id < kIdentity || id > kDoubleDelta) throw KeyError("unknown transform id " + std::to_string(id));
  return kBasic[id];
}

}  // namespace qz7::optimize
