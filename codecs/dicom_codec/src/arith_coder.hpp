// The binary arithmetic coder and the logistic squash and stretch shared
// by the codec's context-modelling coders, in integers only: the decoder of
// any build must compute exactly what the encoder did.
#pragma once
#include <array>
#include <cstdint>

#include "qz7/bytes.hpp"

namespace qz7::dicom {

// squash(d) = 4096 / (1 + e^(-d / 256)), by interpolation in a table.
inline int squash(int d) {
  static constexpr int kT[33] = {1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
                                 310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
                                 3901, 3975, 4024, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};
  if (d > 2047) return 4095;
  if (d < -2047) return 1;
  const int w = d & 127;
  d = (d >> 7) + 16;
  return (kT[d] * (128 - w) + kT[d + 1] * w + 64) >> 7;
}

// stretch(p) = the inverse of squash, for 12-bit p.
inline const std::array<int16_t, 4096>& stretch_table() {
  static const std::array<int16_t, 4096> t = [] {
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
  return t;
}

// The binary arithmetic coder (32-bit, carry-less).
class ArithEncoder {
 public:
  void code(int bit, int p16) {
    const uint32_t mid = lo_ + uint32_t((uint64_t(hi_ - lo_) * uint32_t(p16)) >> 16);
    bit ? hi_ = mid : lo_ = mid + 1;
    while (((lo_ ^ hi_) & 0xFF000000u) == 0) {
      out_.push_back(static_cast<char>(hi_ >> 24));
      lo_ <<= 8;
      hi_ = hi_ << 8 | 255;
    }
  }
  Bytes finish() {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(lo_ >> (24 - 8 * i)));
    return std::move(out_);
  }

 private:
  uint32_t lo_ = 0, hi_ = 0xFFFFFFFFu;
  Bytes out_;
};

class ArithDecoder {
 public:
  explicit ArithDecoder(BytesView in) : in_(in) {
    for (int i = 0; i < 4; ++i) x_ = x_ << 8 | next();
  }
  int code(int p16) {
    const uint32_t mid = lo_ + uint32_t((uint64_t(hi_ - lo_) * uint32_t(p16)) >> 16);
    const int bit = x_ <= mid;
    bit ? hi_ = mid : lo_ = mid + 1;
    while (((lo_ ^ hi_) & 0xFF000000u) == 0) {
      lo_ <<= 8;
      hi_ = hi_ << 8 | 255;
      x_ = x_ << 8 | next();
    }
    return bit;
  }
  bool overrun() const { return pos_ > in_.size() + 4; }

 private:
  uint32_t next() { return pos_ < in_.size() ? uint8_t(in_[pos_++]) : (++pos_, 0u); }
  BytesView in_;
  size_t pos_ = 0;
  uint32_t lo_ = 0, hi_ = 0xFFFFFFFFu, x_ = 0;
};

}  // namespace qz7::dicom
