/*
 * Pins the integer column transforms to exact bytes, values and error types, then checks that
 * decoding undoes encoding on difficult columns. An encoder splits a column into parameter bytes
 * and a residual of equal length; the decoder takes both back together with a value count. Literal
 * parameter strings fix the serialized form, so a changed coefficient scale or field order fails
 * here even when round trips still pass. The last test checks the trigonometric and rounding
 * helpers that work on plain doubles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>

#include "qz7/errors.hpp"
#include "qz7/numeric/intcode.hpp"
#include "qz7/optimize/optimize.hpp"
#include "qz7/text.hpp"

using namespace qz7;
using namespace qz7::optimize;

namespace {
constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t MIN = std::numeric_limits<int64_t>::min();

Bytes hex(const std::string& h) {
  Bytes out;
  for (const auto& w : split(h, ' '))
    if (!w.empty()) out.push_back(static_cast<char>(std::stoi(w, nullptr, 16)));
  return out;
}

Column round_trip(int id, const Column& x) {
  Encoded e = transform(id).encode(x);
  EXPECT_EQ(e.residual.size(), x.size());
  return transform(id).decode(e.params, e.residual, x.size());
}
}  // namespace

TEST(OptTransforms, TableNamesAndIds) {
  const char* names[] = {"identity", "delta", "double_delta", "ar_lpc", "fft_sparse"};
  for (int id = 0; id < kTransformCount; ++id) EXPECT_STREQ(transform(id).name, names[id]);
  EXPECT_THROW(transform(5), KeyError);
  EXPECT_THROW(transform(-1), KeyError);
}

TEST(OptTransforms, DifferenceExamples) {
  // Double delta is delta applied to the delta output, first value included: {5, 7, 4} gives {5,
  // 2, -3}, then {5, 2 - 5, -3 - 2}. The MIN and MAX rows need wrapping subtraction, as MIN - MAX
  // comes out as 1.
  struct Case {
    Column x, delta, ddelta;
  } cases[] = {
      {{5, 7, 4}, {5, 2, -3}, {5, -3, -5}},
      {{1000}, {1000}, {1000}},
      {{10, 10}, {10, 0}, {10, -10}},
      {{9, 9, 9, 9}, {9, 0, 0, 0}, {9, -9, 0, 0}},
      {{3, 7, 11, 15}, {3, 4, 4, 4}, {3, 1, 0, 0}},
      {{MAX, MIN}, {MAX, 1}, {MAX, 1 - MAX}},
      {{MIN, MAX}, {MIN, -1}, {MIN, MAX}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delta_encode(c.x).residual, c.delta);
    EXPECT_EQ(double_delta_encode(c.x).residual, c.ddelta);
    EXPECT_TRUE(delta_encode(c.x).params.empty());
    // The counts 0 and 99 disagree with the column lengths on purpose: these decoders go by the
    // size of the residual.
    EXPECT_EQ(delta_decode("", c.delta, 0), c.x);
    EXPECT_EQ(double_delta_decode("", c.ddelta, 99), c.x);
  }
  EXPECT_EQ(delta_decode("", {1, 1, 1}, 7), (Column{1, 2, 3}));
  EXPECT_THROW(delta_encode(Column{}), ValueError);
  EXPECT_THROW(double_delta_encode(Column{}), ValueError);
  EXPECT_TRUE(identity_encode(Column{}).residual.empty());
}

TEST(OptTransforms, LinearPredictionExamples) {
  // Short form up to p + 2 values.
  for (size_t n = 0; n <= 6; ++n) {
    Column x(n, 77);
    Encoded e = arlpc_encode(x);
    EXPECT_TRUE(e.params.empty());
    EXPECT_EQ(e.residual, x);
  }
  EXPECT_EQ(arlpc_decode("", {4, 5}, 9), (Column{4, 5}));

  Encoded zero = arlpc_encode(Column(10, 0));
  EXPECT_EQ(zero.params, hex("04 00 00 00 00"));
  EXPECT_EQ(zero.residual, Column(10, 0));

  // Each coefficient 80 10 is a zigzag varint for 1024, a quarter on a scale where 4096 is one.
  // Four quarters of a constant give the constant back, so after four values stored verbatim the
  // residual is zero.
  for (int64_t v : {int64_t{5}, int64_t{-123456789}, (int64_t{1} << 50) - 3}) {
    Encoded c = arlpc_encode(Column(12, v));
    EXPECT_EQ(c.params, hex("04 80 10 80 10 80 10 80 10")) << v;
    Column want(12, 0);
    for (int i = 0; i < 4; ++i) want[i] = v;
    EXPECT_EQ(c.residual, want) << v;
  }

  // Ties in the prediction round to even.
  EXPECT_EQ(arlpc_decode(hex("04 80 20 00 00 00"), {1, 1, 1, 5, 0}, 5), (Column{1, 1, 1, 5, 2}));
  // 80 20 decodes to 2048, or one half, applied to the latest value: 5 gives 2.5 and rounds to 2,
  // while 7 gives 3.5 and rounds to 4.
  EXPECT_EQ(arlpc_decode(hex("04 80 20 00 00 00"), {1, 1, 1, 7, 0}, 5), (Column{1, 1, 1, 7, 4}));
  // Order 0 has no coefficients and predicts 0, so the residual is the column.
  EXPECT_EQ(arlpc_decode(hex("00"), {8, -3, 2}, 3), (Column{8, -3, 2}));
  // Coefficients cut short, or a residual shorter than n.
  EXPECT_THROW(arlpc_decode(hex("04 80 20 00"), {1, 1, 1, 1, 1}, 5), IndexError);
  EXPECT_THROW(arlpc_decode(hex("04 00 00 00 00"), {1, 1}, 5), ValueError);

  // Seven values: three equations for four coefficients.
  Column seven = {3, 1, 4, 1, 5, 9, 2};
  EXPECT_EQ(round_trip(kArLpc, seven), seven);
  EXPECT_EQ(arlpc_encode(seven).params[0], 4);

  // Wrapping residual: -2^63 predicted as 1 (c_0 = 1 on a column of ones).
  Column wrapped = arlpc_decode(hex("04 80 40 00 00 00"), {1, 1, 1, 1, MAX}, 5);
  EXPECT_EQ(wrapped[4], MIN);
}

TEST(OptTransforms, SparseSpectrumExamples) {
  Encoded e = fft_encode(Column{5, 7, 5, 7});
  // Bin count 3 and kept count 3 as 32-bit little-endian, then zigzag varints: bin indices 0, 1,
  // 2, real parts 24, 0, -4 and imaginary parts 0, 0, 0. Here 24 is the sum of 5, 7, 5, 7 and -4
  // is their alternating sum.
  EXPECT_EQ(e.params, hex("03 00 00 00 03 00 00 00 00 02 04 30 00 07 00 00 00"));
  EXPECT_EQ(e.residual, (Column{0, 0, 0, 0}));
  EXPECT_EQ(fft_decode(e.params, {0, 0, 0, 0}, 4), (Column{5, 7, 5, 7}));
  EXPECT_EQ(fft_decode(e.params, {1, 0, 0, 0}, 4), (Column{6, 7, 5, 7}));
  EXPECT_EQ(fft_decode(e.params + "\x05\x06junk", {0, 0, 0, 0}, 4), (Column{5, 7, 5, 7}));

  Encoded one = fft_encode(Column{-424242});
  // The explicit length 9 keeps the embedded zero bytes, which would end a plain C string.
  EXPECT_EQ(one.params, Bytes("\x01\x00\x00\x00\x01\x00\x00\x00\x00", 9) + numeric::varint_pack(Column{-424242}) + Bytes(1, '\0'));
  EXPECT_EQ(one.residual, Column{0});

  auto kept = [](const Bytes& params) { return static_cast<uint8_t>(params[4]); };
  auto bins = [](const Bytes& params) { return static_cast<uint8_t>(params[0]); };
  // A column of n values has n / 2 + 1 bins: 23 gives 12 and 24 gives 13, so the second column is
  // the one where the limit of 12 kept bins drops one.
  Column c23(23), c24(24);
  for (int i = 0; i < 23; ++i) c23[i] = i * i % 17;
  for (int i = 0; i < 24; ++i) c24[i] = i * 3 % 11;
  EXPECT_EQ(kept(fft_encode(c23).params), 12);
  EXPECT_EQ(bins(fft_encode(c23).params), 12);
  EXPECT_EQ(kept(fft_encode(c24).params), 12);
  EXPECT_EQ(bins(fft_encode(c24).params), 13);

  Encoded flat = fft_encode(Column(100, 123456789));
  EXPECT_EQ(flat.residual, Column(100, 0));

  EXPECT_THROW(fft_encode(Column{}), ValueError);
  EXPECT_THROW(fft_decode(hex("03 00 00"), {0}, 1), ValueError);
  // Index outside the bin count; runs cut short; a kept count that the
  // parameters cannot hold.
  EXPECT_THROW(fft_decode(hex("02 00 00 00 01 00 00 00 04 02 00"), {0, 0}, 2), ValueError);
  // Two kept bins need six varints (two indices, two real and two imaginary parts), but five
  // follow the counts.
  EXPECT_THROW(fft_decode(hex("03 00 00 00 02 00 00 00 00 02 30 00 00"), {0, 0}, 2), IndexError);
  EXPECT_THROW(fft_decode(hex("03 00 00 00 FF FF FF FF 00 02 04"), {0, 0}, 2), IndexError);

  // Kept counts beyond the encoder's 12 are refused even when well formed:
  // each kept bin costs one operation per value when decoding.
  auto zero_bins = [](uint32_t m) {
    // Zero coefficients predict 0 everywhere, so a valid decode returns the residual as it is. The
    // 14 bins match a column of 26 values, 26 / 2 + 1, and leave room for 13 distinct indices.
    Column idx(m);
    std::iota(idx.begin(), idx.end(), 0);
    Bytes p;
    for (uint32_t v : {uint32_t{14}, m})
      for (int k = 0; k < 4; ++k) p.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    return p + numeric::varint_pack(idx) + Bytes(2 * m, '\0');
  };
  EXPECT_EQ(fft_decode(zero_bins(12), Column(26, 3), 26), Column(26, 3));
  EXPECT_THROW(fft_decode(zero_bins(13), Column(26, 3), 26), ValueError);
  EXPECT_THROW(fft_encode(Column(26, 3), 13), ValueError);
}

TEST(OptTransforms, EveryTransformInvertsOnHardColumns) {
  std::mt19937_64 rng(5);
  Column walk(3000), noise(777), sine(1024), extremes;
  int64_t v = 0;
  for (auto& w : walk) w = v += static_cast<int64_t>(rng() % 201) - 100;
  for (auto& w : noise) w = static_cast<int64_t>(rng());
  for (size_t i = 0; i < sine.size(); ++i)
    sine[i] = static_cast<int64_t>(1000.0 * std::sin(static_cast<double>(i) * 0.05)) + static_cast<int64_t>(i % 3);
  for (int i = 0; i < 50; ++i) extremes.push_back(i % 3 == 0 ? MIN : i % 3 == 1 ? MAX : (i % 2 ? -1 : 0));
  Column big_sine(sine);
  // Scaling by 2^52 keeps the samples themselves within 2^62, while their spectral sums over 1024
  // values can exceed 64 bits.
  for (auto& w : big_sine) w = w * (int64_t{1} << 52) + 7;
  const Column columns[] = {{}, {42}, {MIN}, Column(9, MAX), walk, noise, sine, extremes, big_sine};
  for (int id = 0; id < kTransformCount; ++id) {
    int c = 0;
    for (const Column& x : columns) {
      if (x.empty() && id != kIdentity && id != kArLpc) {
        EXPECT_ANY_THROW(transform(id).encode(x));
        continue;
      }
      Encoded e;
      try {
        e = transform(id).encode(x);
      } catch (const ValueError&) {
        // The spectral model refuses coefficients beyond 64 bits.
        EXPECT_EQ(id, kFftSparse) << c;
        ++c;
        continue;
      }
      EXPECT_EQ(transform(id).decode(e.params, e.residual, x.size()), x) << transform(id).name << " column " << c;
      ++c;
    }
  }
}

#include "../src/detmath.hpp"

TEST(OptTransforms, ScalarTrigAndRoundingAreAccurate) {
  double worst = 0;
  for (uint64_t n : {1ull, 2ull, 3ull, 4ull, 7ull, 8ull, 12ull, 100ull, 1023ull, 4096ull, 99991ull}) {
    for (uint64_t k = 0; k < n; k += (n > 5000 ? 7 : 1)) {
      double c, s;
      detail::turn_cos_sin(k, n, c, s);
      long double a = 2.0L * 3.14159265358979323846264338327950288L * static_cast<long double>(k) / static_cast<long double>(n);
      worst = std::max({worst, static_cast<double>(std::fabs(c - std::cos(a))), static_cast<double>(std::fabs(s - std::sin(a)))});
    }
  }
  EXPECT_LT(worst, 1e-15);
  double c, s;
  detail::turn_cos_sin(0, 8, c, s);
  // Quarter turns are compared for equality, not within a tolerance: k = 2 of 8 must give a sine
  // of exactly 1.
  EXPECT_EQ(c, 1.0);
  EXPECT_EQ(s, 0.0);
  detail::turn_cos_sin(2, 8, c, s);
  EXPECT_EQ(s, 1.0);

  int64_t out;
  // 0.49999999999999994 is the largest double below one half; adding 0.5 and truncating would turn
  // it into 1. The lowest accepted input is -2^63, whereas +2^63 is one past the int64_t maximum
  // and is refused below.
  struct Case {
    double in;
    int64_t want;
  } cases[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {-3.5, -4}, {0.49999999999999994, 0}, {-0.5, 0}, {1e15 + 0.5, 1000000000000000},
               {-9223372036854775808.0, INT64_MIN}};
  for (const auto& cs : cases) {
    ASSERT_TRUE(detail::round_even_checked(cs.in, out)) << cs.in;
    EXPECT_EQ(out, cs.want) << cs.in;
  }
  EXPECT_FALSE(detail::round_even_checked(9223372036854775808.0, out));
  EXPECT_FALSE(detail::round_even_checked(std::nan(""), out));
  EXPECT_EQ(detail::round_even_saturating(1e300), INT64_MAX);
  EXPECT_EQ(detail::round_even_saturating(-1e300), INT64_MIN);
  EXPECT_EQ(detail::round_even_saturating(std::nan("")), 0);
}
