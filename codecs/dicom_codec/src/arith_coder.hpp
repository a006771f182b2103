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
// settles after Limit updates.
template <int Limit>
struct AdaptiveBit {
  uint16_t p = 32768;
  uint8_t n = 0;
  void update(int bit) {
    const int target = bit ? 65535 : 0;
    p = uint16_t(p + (target - int(p)) / (n + 2));
    if (n < Limit) ++n;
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
