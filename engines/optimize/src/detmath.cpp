/*
 * Rounds doubles to 64-bit integers and computes the cosine and sine of a fraction of a turn
 * without the maths library's own functions, whose last bits can differ between systems.
 * turn_cos_sin finds the octant in integers, then uses symmetry so that both polynomials see only
 * angles from 0 to pi/4. The order of the floating-point steps is part of the result: regrouping a
 * term can change the last bit.
 */
#include "detmath.hpp"

#include <cmath>

namespace qz7::optimize::detail {

namespace {
// 2^63 is exact as a double while INT64_MAX is not, so range tests use this as an excluded upper
// end.
constexpr double kTwo63 = 9223372036854775808.0;

double round_even(double v) {
  double f = std::floor(v);
  double diff = v - f;  // exact: v and f lie within one of each other
  if (diff > 0.5) return f + 1.0;
  if (diff < 0.5) return f;
  // Exactly halfway: 2.5 gives 2 and 3.5 gives 4. Infinities also arrive here and stay infinite.
  return std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
}

// Taylor polynomials on [0, pi/4]; the first omitted terms lie below 1e-16.
double sin_poly(double x) {
  double z = x * x;
  double p = -1.0 / 1307674368000.0;
  p = 1.0 / 6227020800.0 + z * p;
  p = -1.0 / 39916800.0 + z * p;
  p = 1.0 / 362880.0 + z * p;
  p = -1.0 / 5040.0 + z * p;
  p = 1.0 / 120.0 + z * p;
  p = -1.0 / 6.0 + z * p;
  // Adding the small correction to x last preserves the precision of x.
  return x + x * (z * p);
}

double cos_poly(double x) {
  double z = x * x;
  double p = 1.0 / 20922789888000.0;
  p = -1.0 / 87178291200.0 + z * p;
  p = 1.0 / 479001600.0 + z * p;
  p = -1.0 / 3628800.0 + z * p;
  p = 1.0 / 40320.0 + z * p;
  p = -1.0 / 720.0 + z * p;
  p = 1.0 / 24.0 + z * p;
  p = -0.5 + z * p;
  return 1.0 + z * p;
}
}  // namespace

bool round_even_checked(double v, int64_t& out) {
  if (std::isnan(v)) return false;
  double r = round_even(v);
  if (!(r >= -kTwo63 && r < kTwo63)) return false;
  out = static_cast<int64_t>(r);
  return true;
}

int64_t round_even_saturating(double v) {
  if (std::isnan(v)) return 0;
  double r = round_even(v);
  if (r >= kTwo63) return INT64_MAX;
  if (r < -kTwo63) return INT64_MIN;
  return static_cast<int64_t>(r);
}

void turn_cos_sin(uint64_t k, uint64_t n, double& c, double& s) {
  constexpr double kQuarterPi = 0.78539816339744830962;
  // 8 * k can exceed 64 bits. For k = 3 and n = 16 it is 24, giving octant 1 and remainder 8, so a
  // and b are both half of pi/4. n must not be 0.
  unsigned __int128 eight_k = static_cast<unsigned __int128>(k) * 8;
  unsigned octant = static_cast<unsigned>(eight_k / n);
  uint64_t rem = static_cast<uint64_t>(eight_k - static_cast<unsigned __int128>(octant) * n);
  // Angle within the octant, and its complement to pi/4.
  double a = static_cast<double>(rem) / static_cast<double>(n) * kQuarterPi;
  double b = static_cast<double>(n - rem) / static_cast<double>(n) * kQuarterPi;
  switch (octant & 7) {
    case 0: c = cos_poly(a); s = sin_poly(a); break;
    case 1: c = sin_poly(b); s = cos_poly(b); break;
    case 2: c = -sin_poly(a); s = cos_poly(a); break;
    case 3: c = -cos_poly(b); s = sin_poly(b); break;
    case 4: c = -cos_poly(a); s = -sin_poly(a); break;
    case 5: c = -sin_poly(b); s = -cos_poly(b); break;
    case 6: c = sin_poly(a); s = -cos_poly(a); break;
    default: c = cos_poly(b); s = -sin_poly(b); break;
  }
}

}  // namespace qz7::optimize::detail
