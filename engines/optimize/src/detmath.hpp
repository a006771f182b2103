// Floating-point helpers whose results must be bit-identical in the encoder
// and the decoder on every IEEE-754 machine: only +, -, *, / on doubles in a
// fixed order (the build disables contraction into fused multiply-adds).
#pragma once
#include <cstdint>

namespace qz7::optimize::detail {

// Rounds to the nearest integer, ties to even; NaN gives nothing.
// Returns false when the result lies outside the signed 64-bit range.
bool round_even_checked(double v, int64_t& out);
// The same, saturating to the 64-bit limits (NaN gives 0), so that both
// sides of a codec agree on out-of-range predictions.
int64_t round_even_saturating(double v);

// cos and sin of 2*pi*k/n for 0 <= k < n, from an exact integer reduction to
// one octant and fixed polynomials.
void turn_cos_sin(uint64_t k, uint64_t n, double& c, double& s);

}  // namespace qz7::optimize::detail
