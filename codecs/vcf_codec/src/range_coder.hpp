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
#include "qz7/range_coder_core.hpp"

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
  RangeEncoder() : core_(out_) {}
  int bit(Bit& p, int b) {
    core_.split(p.p, b == 0);
    rc_detail::learn(p, b);
    return b;
  }
  Bytes finish() {
    core_.flush();
    return std::move(out_);
  }
  size_t size() const { return out_.size(); }

 private:
  Bytes out_;
  RangeEncoderCore core_;  // writes to out_, so comes after it
};

class RangeDecoder {
 public:
  static constexpr bool kDecoding = true;
  explicit RangeDecoder(BytesView in) : core_(in, 5) {
    // The encoder's first byte is always 0: anything else is damage.
    if (in.empty() || in[0] != 0) throw ValueError("bad range coder start");
  }
  int bit(Bit& p, int = 0) {
    const int b = core_.split(p.p) ? 0 : 1;
    rc_detail::learn(p, b);
    return b;
  }
  // True when the coded bits ended exactly where the payload does.
  bool exhausted() const { return core_.over() == 0 && core_.at_end(); }

 private:
  RangeDecoderCore core_;
};

// n bits of v, high first, through a binary tree of 2^n - 1 contexts.
template <class Coder>
uint32_t code_tree(Coder& c, Bit* tree, int n, uint32_t v) {
  uint32_t node = 1;
  for (int i = n - 1; i >= 0; --i) node = node << 1 | static_cast<uint32_t>(c.bit(tree[node - 1], (v >> i) & 1));
  return node - (1u << n);
}

}  // namespace qz7::vcf
