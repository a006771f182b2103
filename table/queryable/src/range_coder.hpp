// A binary range coder with adaptive bit probabilities, for column blocks
// whose cells are coded under a model of the data (see model_block.hpp).
// The encoder can also run dry, counting the bits a coding would take, so
// that candidate models are compared on their exact cost.
#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "qz7/range_coder_core.hpp"

namespace qz7::qtable::rc {

// Probability of a 1 bit in 1/65536, adapting fast while young (about
// 1/(n+1.5) after n bits) and then at a fixed rate.
struct Prob {
  uint16_t p = 32768;
  uint8_t n = 0;
};

inline constexpr int kLimit = 30;

constexpr std::array<uint32_t, kLimit + 1> make_rates() {
  std::array<uint32_t, kLimit + 1> r{};
  for (int n = 0; n <= kLimit; ++n) r[size_t(n)] = static_cast<uint32_t>(65536.0 / (n + 1.5));
  return r;
}
inline constexpr std::array<uint32_t, kLimit + 1> kRates = make_rates();

inline void update(Prob& pr, int bit) {
  const uint32_t rate = kRates[pr.n];
  if (pr.n < kLimit) ++pr.n;
  int32_t p = pr.p;
  if (bit) p += static_cast<int32_t>((uint32_t(65536 - p) * rate) >> 16);
  else p -= static_cast<int32_t>((uint32_t(p) * rate) >> 16);
  if (p < 48) p = 48;
  if (p > 65536 - 48) p = 65536 - 48;
  pr.p = static_cast<uint16_t>(p);
}

// Cost in 1/256 bit of coding a bit whose probability is p/65536.
struct CostTable {
  std::array<uint32_t, 4097> c{};
  CostTable() {
    for (int i = 1; i <= 4096; ++i) c[size_t(i)] = static_cast<uint32_t>(-std::log2(i / 4096.0) * 256 + 0.5);
    c[0] = c[1];
  }
};
inline const CostTable& costs() {
  static const CostTable t;
  return t;
}

class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out), start_(out.size()), core_(out) {}
  void bit(Prob& pr, int b) {
    core_.split(pr.p, b != 0);
    update(pr, b);
  }
  // Bits of equal odds, most significant first.
  void direct(uint64_t v, int nbits) { core_.direct(v, nbits); }
  // nbits (at most 16) bits of equal odds at once.
  void uniform(uint32_t v, int nbits) { core_.uniform(v, nbits); }
  // Leaves out the three zero bytes the stream ends on, and its very first
  // byte, which is always zero.
  void finish() {
    core_.flush_short();
    if (out_.size() > start_) out_.erase(start_, 1);
  }

 private:
  std::string& out_;
  size_t start_;
  RangeEncoderCore core_;
};

// Counts what an Encoder would write, in 1/256 bit, updating the models the
// same way.
class Coster {
 public:
  void bit(Prob& pr, int b) {
    const uint32_t p = pr.p >> 4;
    cost_ += costs().c[b ? p : 4096 - p];
    update(pr, b);
  }
  void direct(uint64_t, int nbits) { cost_ += uint64_t(nbits) * 256; }
  void uniform(uint32_t, int nbits) { cost_ += uint64_t(nbits) * 256; }
  void finish() {}
  uint64_t bytes() const { return (cost_ + 2047) / 2048 + 1; }

 private:
  uint64_t cost_ = 0;
};

// Reading past the end gives zero bytes and is counted; a stream the
// encoder wrote is read to its end and at most three bytes past it.
class Decoder {
 public:
  explicit Decoder(std::string_view in) : core_(in, 4) {}
  int bit(Prob& pr) {
    const int b = core_.split(pr.p) ? 1 : 0;
    update(pr, b);
    return b;
  }
  uint64_t direct(int nbits) { return core_.direct(nbits); }
  uint32_t uniform(int nbits) { return core_.uniform(nbits); }
  // Whether the stream was read to its end, and no further than the zeros
  // its encoder left out.
  bool exact_end() const { return core_.at_end() && core_.over() <= 3 && !core_.bad(); }

 private:
  RangeDecoderCore core_;
};

}  // namespace qz7::qtable::rc
