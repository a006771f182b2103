// Adaptive binary range coder of the sample matrix: a 32-bit range with a
// carry-propagating low and 5 flush bytes, probabilities of 16 bits that
// learn fast while a context is young and settle as it sees more bits.
// Encoder and Decoder share one interface, bit(p, b), so that a model is
// written once: the encoder codes b and returns it, the decoder ignores b
// and returns the bit it reads.
#pragma once
#include <array>
#include <cstdint>

#include "qz7/bytes.hpp"
#include "qz7/errors.hpp"

namespace qz7::vcf {

// Probability that the next bit is 0, in 1/65536, and how many bits the
// context has seen (capped): the step towards each bit is 1 / (n + 1.5),
// then 1 / kSettled once settled.
struct Bit {
  uint16_t p = 32768;
  uint16_t n = 0;
};

namespace rc_detail {
constexpr int kSettled = 30;
// Steps of 1 / (n + 1.5) in 1/32768: (target - p) * step stays within 31
// bits, and p never passes its target.
constexpr std::array<int32_t, kSettled + 1> make_steps() {
  std::array<int32_t, kSettled + 1> t{};
  for (int n = 0; n <= kSettled; ++n) t[n] = static_cast<int32_t>(32768.0 * 2 / (2 * n + 3));
  return t;
}
inline constexpr std::array<int32_t, kSettled + 1> kSteps = make_steps();
constexpr int32_t kPMin = 48, kPMax = 65536 - 48;

inline void learn(Bit& b, int bit) {
  const int32_t p = b.p;
  const int32_t target = bit ? kPMin : kPMax;
  b.p = static_cast<uint16_t>(p + (((target - p) * kSteps[b.n]) >> 15));
  if (b.n < kSettled) ++b.n;
}
}  // namespace rc_detail

class RangeEncoder {
 public:
  static constexpr bool kDecoding = false;
  int bit(Bit& p, int b) {
    const uint32_t bound = (range_ >> 16) * p.p;
    if (!b) {
      range_ = bound;
    } else {
      low_ += bound;
      range_ -= bound;
    }
    rc_detail::learn(p, b);
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
    return b;
  }
  Bytes finish() {
    for (int i = 0; i < 5; ++i) shift_low();
    return std::move(out_);
  }
  size_t size() const { return out_.size(); }

 private:
  void shift_low() {
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
      uint8_t c = cache_;
      do {
        out_.push_back(static_cast<char>(static_cast<uint8_t>(c + carry)));
        c = 0xFF;
      } while (--pending_ != 0);
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++pending_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t pending_ = 1;
  Bytes out_;
};

class RangeDecoder {
 public:
  static constexpr bool kDecoding = true;
  explicit RangeDecoder(BytesView in) : p_(reinterpret_cast<const uint8_t*>(in.data())), end_(p_ + in.size()) {
    for (int i = 0; i < 5; ++i) code_ = code_ << 8 | next();
    // The encoder's first byte is always 0: anything else is damage.
    if (in.empty() || in[0] != 0) throw ValueError("bad range coder start");
  }
  int bit(Bit& p, int = 0) {
    const uint32_t bound = (range_ >> 16) * p.p;
    int b;
    if (code_ < bound) {
      range_ = bound;
      b = 0;
    } else {
      code_ -= bound;
      range_ -= bound;
      b = 1;
    }
    rc_detail::learn(p, b);
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      code_ = code_ << 8 | next();
    }
    return b;
  }
  // True when the coded bits ended exactly where the payload does.
  bool exhausted() const { return over_ == 0 && p_ == end_; }

 private:
  uint8_t next() {
    if (p_ < end_) return *p_++;
    ++over_;  // past the end: damage, reported by exhausted()
    return 0;
  }
  const uint8_t* p_;
  const uint8_t* end_;
  uint32_t code_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint64_t over_ = 0;
};

// n bits of v, high first, through a binary tree of 2^n - 1 contexts.
template <class Coder>
uint32_t code_tree(Coder& c, Bit* tree, int n, uint32_t v) {
  uint32_t node = 1;
  for (int i = n - 1; i >= 0; --i) node = node << 1 | static_cast<uint32_t>(c.bit(tree[node - 1], (v >> i) & 1));
  return node - (1u << n);
}

}  // namespace qz7::vcf
