/*
 * Turns integer columns into residuals that pack smaller and restores them exactly, by linear
 * prediction or by a sparse spectrum. Both models share one scheme: the encoder rounds its model
 * to integers, predicts from the rounded model only and stores value minus prediction; the decoder
 * reads the same integers from the parameter bytes, repeats the prediction and adds the residual
 * back. Exactness therefore rests on lpc_predict and sparse_inverse giving identical results on
 * both sides, not on a good fit. A table at the end maps method ids to encode and decode pairs.
 */
#include <fftw3.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numeric>

#include "detmath.hpp"
#include "qz7/errors.hpp"
#include "qz7/numeric/intcode.hpp"
#include "qz7/optimize/optimize.hpp"

namespace qz7::optimize {

using numeric::varint_pack;
using numeric::varint_unpack;

namespace {
// Addition and subtraction go through uint64_t because signed overflow is undefined, while
// unsigned arithmetic wraps modulo 2^64. The pair cancels exactly even at the limits: INT64_MIN -
// 1 wraps to INT64_MAX, and INT64_MAX + 1 wraps back to INT64_MIN.
inline int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// The one prediction rule of the linear predictor: products rounded
// separately, summed for k = 0 .. p-1 from 0, rounded to an integer.
inline int64_t lpc_predict(const double* c, int p, const int64_t* x, size_t i) {
  double s = 0.0;
  for (int k = 0; k < p; ++k) {
    // c[0] weighs the newest value, x[i - 1], and the reach is back to x[i - p], so callers must
    // keep i >= p. With c = {2, -1}, x[i - 1] = 13 and x[i - 2] = 10 the sum is 16.
    double t = c[k] * static_cast<double>(x[i - 1 - static_cast<size_t>(k)]);
    // Another summing order or a fused multiply-add could move the rounded prediction by one. In
    // the decoder such a slip would feed into later predictions.
    s = s + t;
  }
  // A poor or saturated prediction costs space but not correctness, since wrap_sub and wrap_add
  // undo each other for whatever integer comes out here.
  return detail::round_even_saturating(s);
}

// Coefficients are fixed point with 12 fraction bits: 6144 stands for 1.5. Dividing by a power of
// two adds no rounding error of its own, and both sides call this on the same stored integers.
std::vector<double> lpc_coefficients(const Column& q) {
  std::vector<double> c(q.size());
  for (size_t k = 0; k < q.size(); ++k) c[k] = static_cast<double>(q[k]) / 4096.0;
  return c;
}

// Little-endian: the loop starts at the highest byte and shifts it up. The cast to uint8_t keeps a
// negative char from spreading its sign bits. There is no length check here, so the caller must
// ensure that at + 4 bytes exist.
uint32_t load_u32(BytesView b, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(k)]);
  return v;
}

void put_u32(Bytes& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// Inverse real FFT to n points from a sparse set of bins (index ->
// (re, im)), each output rounded to an integer. Encoder and decoder both
// run exactly this code.
Column sparse_inverse(const std::map<uint64_t, std::pair<double, double>>& bins, uint64_t n) {
  Column out(n);
  const double dn = static_cast<double>(n);
  double re0 = 0.0, re_half = 0.0;
  std::vector<std::pair<uint64_t, std::pair<double, double>>> mid;
  // The map yields bins in rising index order, which fixes the order of the floating-point sum
  // below for both sides.
  for (const auto& [b, v] : bins) {
    if (b == 0) re0 = v.first;
    else if (2 * b == n) re_half = v.first;
    else if (2 * b < n) mid.emplace_back(b, v);
    // Bins above n / 2 do not take part.
  }
  for (uint64_t j = 0; j < n; ++j) {
    double acc = 0.0;
    for (const auto& [b, v] : mid) {
      // Reducing j * b modulo n keeps the angle within one turn, and the 128-bit product cannot
      // overflow before the reduction.
      uint64_t k = static_cast<uint64_t>((static_cast<unsigned __int128>(j) * b) % n);
      double c, s;
      detail::turn_cos_sin(k, n, c, s);
      double t1 = v.first * c;
      double t2 = v.second * s;
      acc = acc + (t1 - t2);
    }
    // A real signal's spectrum is mirrored, so each middle bin counts twice, while bin 0 and, for
    // even n, bin n / 2 count once. With n = 4, bin 0 = 12 and bin 2 = 4 the outputs are (12 + 4)
    // / 4 = 4 and (12 - 4) / 4 = 2 in turn.
    double total = re0 + 2.0 * acc;
    if (n % 2 == 0) total = total + ((j & 1) ? -re_half : re_half);
    out[j] = detail::round_even_saturating(total / dn);
  }
  return out;
}
}  // namespace

// The difference transforms (identity, delta, double delta) are in
// libqz7_numeric: see basic_transform in the header.

// ---- Linear prediction ----------------------------------------------------

Encoded arlpc_encode(ColumnView x, int p) {
  const size_t n = x.size();
  // Too few values for a useful fit: the column passes through unchanged, and empty parameters
  // tell arlpc_decode so. Testing p >= 0 keeps a negative order from wrapping in the cast; it
  // falls to the range check below.
  if (n <= static_cast<size_t>(p) + 2 && p >= 0) return {Bytes(), Column(x.begin(), x.end())};
  if (p < 1 || p > 255) throw ValueError("predictor order must be 1 to 255");
  const size_t up = static_cast<size_t>(p);
  const size_t rows = n - up;
  // dgelsd returns the p coefficients in the right-hand side array, so b must hold the larger of
  // the row count and p.
  const size_t ldb = std::max(rows, up);
  std::vector<double> a(rows * up), b(ldb, 0.0), sv(up);
  // Column k holds the values k + 1 places before each target. For p = 2, row 0 predicts x[2] from
  // x[1] and x[0].
  for (size_t k = 0; k < up; ++k)
    for (size_t i = 0; i < rows; ++i) a[k * rows + i] = static_cast<double>(x[up - 1 - k + i]);
  for (size_t i = 0; i < rows; ++i) b[i] = static_cast<double>(x[up + i]);
  // Singular values below this fraction of the largest count as zero, so a rank-deficient system,
  // such as one from a constant column, still gets a solution.
  const double rcond = std::ldexp(1.0, -52) * static_cast<double>(std::max(rows, up));
  lapack_int rank = 0;
  lapack_int info = LAPACKE_dgelsd(LAPACK_COL_MAJOR, static_cast<lapack_int>(rows), p, 1, a.data(),
                                   static_cast<lapack_int>(rows), b.data(), static_cast<lapack_int>(ldb),
                                   sv.data(), rcond, &rank);
  if (info != 0) throw ValueError("least-squares fit did not converge");
  Column q(up);
  for (size_t k = 0; k < up; ++k) {
    if (!detail::round_even_checked(b[k] * 4096.0, q[k])) throw ValueError("predictor coefficient out of range");
  }
  // Predict from the rounded coefficients, not from the fit in b, because the decoder sees only q.
  std::vector<double> c = lpc_coefficients(q);
  Column r(n);
  // The first p values have no full history and are stored as they are; the decoder starts from
  // them.
  for (size_t i = 0; i < n; ++i)
    r[i] = i < up ? x[i] : wrap_sub(x[i], lpc_predict(c.data(), p, x.data(), i));
  // The order takes one byte, hence the limit of 255 above.
  Bytes params(1, static_cast<char>(p));
  varint_pack(q, params);
  return {std::move(params), std::move(r)};
}

Column arlpc_decode(BytesView params, Column r, uint64_t n) {
  if (params.empty()) return r;
  if (r.size() < n) throw ValueError("linear-prediction residual shorter than the value count");
  const int p = static_cast<uint8_t>(params[0]);
  Column q = varint_unpack(params.substr(1), static_cast<uint64_t>(p)).values;
  std::vector<double> c = lpc_coefficients(q);
  Column x(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
  // Must run in rising order: each prediction reads values already restored in x. The first p
  // entries, copied from r, are the starting values.
  for (size_t i = static_cast<size_t>(p); i < n; ++i) x[i] = wrap_add(lpc_predict(c.data(), p, x.data(), i), r[i]);
  return x;
}

// ---- Sparse spectrum ------------------------------------------------------

Encoded fft_encode(ColumnView x, int keep) {
  const uint64_t n = x.size();
  if (n == 0) throw ValueError("spectral model needs at least one value");
  if (keep < 0 || keep > kSpectralKeep) throw ValueError("kept bin count must be 0 to 12");
  const uint64_t nf = n / 2 + 1;
  if (nf > UINT32_MAX) throw ValueError("column too long for the spectral model");
  // FFTW takes the length as an int.
  if (n > static_cast<uint64_t>(INT32_MAX)) throw ValueError("column too long for the spectral model");

  std::unique_ptr<double, decltype(&fftw_free)> in(fftw_alloc_real(n), fftw_free);
  std::unique_ptr<fftw_complex, decltype(&fftw_free)> spec(fftw_alloc_complex(nf), fftw_free);
  if (!in || !spec) throw std::bad_alloc();
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in.get(), spec.get(), FFTW_ESTIMATE);
  if (!plan) throw ValueError("could not plan the forward transform");
  for (uint64_t j = 0; j < n; ++j) in.get()[j] = static_cast<double>(x[j]);
  fftw_execute(plan);
  fftw_destroy_plan(plan);
  const fftw_complex* F = spec.get();

  std::vector<uint64_t> order(nf);
  std::iota(order.begin(), order.end(), 0);
  std::vector<double> mag(nf);
  for (uint64_t b = 0; b < nf; ++b) mag[b] = std::sqrt(F[b][0] * F[b][0] + F[b][1] * F[b][1]);
  const uint64_t m = std::min<uint64_t>(static_cast<uint64_t>(keep), nf);
  // Largest magnitude first; among equal magnitudes the lower index.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(m), order.end(),
                    [&](uint64_t a, uint64_t b) { return mag[a] > mag[b] || (mag[a] == mag[b] && a < b); });
  // Once the strongest bins are chosen, they are put back in index order for storage.
  std::vector<uint64_t> idx(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(m));
  std::sort(idx.begin(), idx.end());

  Column ids(m), re(m), im(m);
  std::map<uint64_t, std::pair<double, double>> bins;
  for (uint64_t t = 0; t < m; ++t) {
    uint64_t b = idx[t];
    ids[t] = static_cast<int64_t>(b);
    // The residual is taken against these rounded parts, since they are what the decoder will read
    // back.
    if (!detail::round_even_checked(F[b][0], re[t]) || !detail::round_even_checked(F[b][1], im[t]))
      throw ValueError("spectral coefficient out of range");
    bins[b] = {static_cast<double>(re[t]), static_cast<double>(im[t])};
  }
  Column recon = sparse_inverse(bins, n);
  Column r(n);
  for (uint64_t j = 0; j < n; ++j) r[j] = wrap_sub(x[j], recon[j]);
  Bytes params;
  // Layout: nf and the kept count as 32-bit little-endian numbers, then the runs of indices, real
  // parts and imaginary parts.
  put_u32(params, static_cast<uint32_t>(nf));
  put_u32(params, static_cast<uint32_t>(m));
  varint_pack(ids, params);
  varint_pack(re, params);
  varint_pack(im, params);
  return {std::move(params), std::move(r)};
}

Column fft_decode(BytesView params, Column r, uint64_t n) {
  if (params.size() < 8) throw ValueError("spectral parameters shorter than 8 bytes");
  // Checked before sparse_inverse, which allocates n outputs.
  if (r.size() < n) throw ValueError("spectral residual shorter than the value count");
  const uint64_t nf = load_u32(params, 0);
  const uint64_t m = load_u32(params, 4);
  // Each of the three runs holds m values of at least one byte.
  if (m > (params.size() - 8) / 3) throw IndexError("spectral parameters cut short");
  // Every prediction sums all kept bins: an unbounded count would let a small
  // container cost n x m operations.
  if (m > static_cast<uint64_t>(kSpectralKeep))
    throw ValueError("spectral kept count " + std::to_string(m) + " above " + std::to_string(kSpectralKeep));
  // Each run starts where the one before it ended, so the three must be unpacked in this order.
  auto ids = varint_unpack(params, m, 8);
  auto re = varint_unpack(params, m, ids.pos);
  auto im = varint_unpack(params, m, re.pos);
  std::map<uint64_t, std::pair<double, double>> bins;
  for (uint64_t t = 0; t < m; ++t) {
    int64_t b = ids.values[t];
    if (b < 0 || static_cast<uint64_t>(b) >= nf)
      throw ValueError("spectral bin index " + std::to_string(b) + " outside 0 to " + std::to_string(nf) + " - 1");
    // A repeated index overwrites the earlier entry.
    bins[static_cast<uint64_t>(b)] = {static_cast<double>(re.values[t]), static_cast<double>(im.values[t])};
  }
  Column recon = sparse_inverse(bins, n);
  for (uint64_t j = 0; j < n; ++j) recon[j] = wrap_add(recon[j], r[j]);
  return recon;
}

// ---- Table ----------------------------------------------------------------

namespace {
// The table needs functions of one argument, and default arguments are not part of a function
// pointer's type, so these wrappers supply them.
Encoded arlpc_default(ColumnView x) { return arlpc_encode(x); }
Encoded fft_default(ColumnView x) { return fft_encode(x); }

// The row number is the method id kept in containers: reordering rows would make existing
// containers decode with the wrong transform.
const Transform kTransforms[kTransformCount] = {
    {"identity", identity_encode, identity_decode},
    {"delta", delta_encode, delta_decode},
    {"double_delta", double_delta_encode, double_delta_decode},
    {"ar_lpc", arlpc_default, arlpc_decode},
    {"fft_sparse", fft_default, fft_decode},
};
}  // namespace

const Transform& transform(int id) {
  if (id < 0 || id >= kTransformCount) throw KeyError("unknown transform id " + std::to_string(id));
  return kTransforms[id];
}

}  // namespace qz7::optimize
