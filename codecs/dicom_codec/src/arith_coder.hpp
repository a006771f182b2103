// The binary arithmetic coder shared by the codec's context-modelling
// coders (with the logistic squash and stretch of qz7/logistic.hpp), in
// integers only: the decoder of any build must compute exactly what the
// encoder did.
#pragma once
#include <array>
#include <cstdint>

#include "qz7/bytes.hpp"
#include "qz7/logistic.hpp"

namespace qz7::dicom {

// An adaptive probability of a 1 (16 bits) that learns fast at first and
// settles after Limit updates: each step moves p by (65535 - p) / (n + 2)
// or p / (n + 2), truncated. Held so that zero bytes are its start (q is
// p ^ 32768), so tables of them may start as zeroed memory; the counter is
// not a char, whose stores would alias everything a coder holds.
template <int Limit>
struct AdaptiveBit {
  static_assert(Limit >= 0 && Limit <= 127);
  uint16_t q = 0;
  uint16_t n = 0;
  int p() const { return q ^ 32768; }
  void update(int bit) {
    // Division of 0 <= x < 2^16 by 2 <= d <= Limit + 2 as a multiply by
    // m = ceil(2^32 / d) and a shift: exact, as x times m's excess
    // (d * m - 2^32 < d) stays below 2^32.
    static constexpr std::array<uint32_t, Limit + 3> kReciprocal = [] {
      std::array<uint32_t, Limit + 3> r{};
      for (uint64_t d = 2; d < r.size(); ++d) r[d] = uint32_t(((uint64_t(1) << 32) + d - 1) / d);
      return r;
    }();
    const uint32_t p0 = uint32_t(p()), span = bit ? 65535 - p0 : p0;
    const uint32_t m = uint32_t((uint64_t(span) * kReciprocal[n + 2]) >> 32);
    q = uint16_t((bit ? p0 + m : p0 - m) ^ 32768);
    n = uint16_t(n + (n < Limit));
  }
};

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
