// The logistic squash and its inverse, stretch, in integers only, for the
// context-modelling coders: the decoder of any build must compute exactly
// what the encoder did.
#pragma once
#include <array>
#include <cstdint>

namespace qz7 {

namespace logistic_detail {
inline constexpr int kSquash[33] = {1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
                                    310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
                                    3901, 3975, 4024, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};
}  // namespace logistic_detail

// squash(d) = 4096 / (1 + e^(-d / 256)), by interpolation in a table.
constexpr int squash(int d) {
  constexpr const int* kT = logistic_detail::kSquash;
  if (d > 2047) return 4095;
  if (d < -2047) return 1;
  const int w = d & 127;
  d = (d >> 7) + 16;
  return (kT[d] * (128 - w) + kT[d + 1] * w + 64) >> 7;
}

namespace logistic_detail {
// Made when the program is built: no start-up work in any coder.
inline constexpr std::array<int16_t, 4096> kStretch = [] {
  std::array<int16_t, 4096> s{};
  int pi = 0;
  for (int x = -2047; x <= 2047; ++x) {
    const int v = squash(x);
    for (int j = pi; j <= v; ++j) s[size_t(j)] = int16_t(x);
    pi = v + 1;
  }
  for (int j = pi; j < 4096; ++j) s[size_t(j)] = 2047;
  return s;
}();
}  // namespace logistic_detail

// stretch(p) = the inverse of squash, for 12-bit p.
inline const std::array<int16_t, 4096>& stretch_table() { return logistic_detail::kStretch; }

}  // namespace qz7
