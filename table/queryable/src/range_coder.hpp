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
  explicit Encoder(std::string& out) : out_(out) {}
  void bit(Prob& pr, int b) {
    const uint32_t bound = (range_ >> 16) * pr.p;
    if (b) {
      range_ = bound;
    } else {
      low_ += bound;
      range_ -= bound;
    }
    update(pr, b);
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
  }
  // Bits of equal odds, most significant first.
  void direct(uint64_t v, int nbits) {
    for (int k = nbits - 1; k >= 0; --k) {
      range_ >>= 1;
      if ((v >> k) & 1) low_ += range_;
      while (range_ < (1u << 24)) {
        range_ <<= 8;
        shift_low();
      }
    }
  }
  // nbits (at most 16) bits of equal odds at once.
  void uniform(uint32_t v, int nbits) {
    range_ >>= nbits;
    low_ += uint64_t(v) * range_;
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
  }
  // Ends the stream on the first value of the final range whose last
  // three bytes are zero, and leaves those out: a decoder reads bytes past
  // the end as zeros.
  void finish() {
    low_ = (low_ + 0xFFFFFFu) & ~uint64_t(0xFFFFFFu);
    shift_low();
    shift_low();
  }

 private:
  void shift_low() {
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
      uint8_t c = cache_;
      do {
        // The very first byte is always zero and is left out.
        if (started_) out_.push_back(static_cast<char>(static_cast<uint8_t>(c + carry)));
        started_ = true;
        c = 0xFF;
      } while (--pending_ != 0);
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++pending_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }
  bool started_ = false;
  std::string& out_;
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t pending_ = 1;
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
  explicit Decoder(std::string_view in) : in_(in) {
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next();
  }
  int bit(Prob& pr) {
    const uint32_t bound = (range_ >> 16) * pr.p;
    int b;
    if (code_ < bound) {
      range_ = bound;
      b = 1;
    } else {
      code_ -= bound;
      range_ -= bound;
      b = 0;
    }
    update(pr, b);
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      code_ = (code_ << 8) | next();
    }
    return b;
  }
  uint64_t direct(int nbits) {
    uint64_t v = 0;
    for (int k = 0; k < nbits; ++k) {
      range_ >>= 1;
      int b = 0;
      if (code_ >= range_) {
        code_ -= range_;
        b = 1;
      }
      v = (v << 1) | uint64_t(b);
      while (range_ < (1u << 24)) {
        range_ <<= 8;
        code_ = (code_ << 8) | next();
      }
    }
    return v;
  }
  uint32_t uniform(int nbits) {
    range_ >>= nbits;
    uint32_t v = code_ / range_;
    if (v >> nbits) {  // never in a stream the encoder wrote
      bad_ = true;
      v = (1u << nbits) - 1;
    }
    code_ -= v * range_;
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      code_ = (code_ << 8) | next();
    }
    return v;
  }
  // Whether the stream was read to its end, and no further than the zeros
  // its encoder left out.
  bool exact_end() const { return pos_ == in_.size() && over_ <= 3 && !bad_; }

 private:
  uint32_t next() {
    if (pos_ < in_.size()) return static_cast<uint8_t>(in_[pos_++]);
    ++over_;
    return 0;
  }
  std::string_view in_;
  size_t pos_ = 0;
  uint64_t over_ = 0;
  bool bad_ = false;
  uint32_t code_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
};

}  // namespace qz7::qtable::rc
