// The byte engine under the binary range coders of the model blocks, the
// sample streams and the numeric text model: a 32-bit range split at
// (range >> bits) * p for a probability p of `bits` bits (16 unless a coder
// says otherwise), and a 64-bit low whose carry ripples into the bytes held
// back (the last byte below 0xFF and the run of 0xFF after it). What the
// probabilities mean, how they learn and how a stream ends belong to each
// coder's own format; this engine writes exactly the bytes each wrote before.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qz7 {

class RangeEncoderCore {
 public:
  // Appends to `out`, which must outlive the engine. The first byte out is
  // always zero: a coder may cut it, and its decoder then primes one byte
  // fewer.
  explicit RangeEncoderCore(std::string& out) : out_(out) {}
  RangeEncoderCore(const RangeEncoderCore&) = delete;
  RangeEncoderCore& operator=(const RangeEncoderCore&) = delete;

  // Narrows to the part of the range below the split (p / 2^kBits of it)
  // when `lower`, else to the part above.
  template <int kBits = 16>
  [[gnu::always_inline]] void split(uint32_t p, bool lower) {
    const uint32_t bound = (range_ >> kBits) * p;
    if (lower) {
      range_ = bound;
    } else {
      low_ += bound;
      range_ -= bound;
    }
    normalize();
  }
  // Bits of equal odds, most significant first.
  void direct(uint64_t v, int nbits) {
    for (int k = nbits - 1; k >= 0; --k) {
      range_ >>= 1;
      if ((v >> k) & 1) low_ += range_;
      normalize();
    }
  }
  // nbits (at most 16) bits of equal odds at once.
  void uniform(uint32_t v, int nbits) {
    range_ >>= nbits;
    low_ += uint64_t(v) * range_;
    normalize();
  }
  // Writes all of low out: five bytes.
  void flush() {
    for (int i = 0; i < 5; ++i) shift_low();
  }
  // Ends on the first value of the final range whose last three bytes are
  // zero, and leaves those out: the decoder reads bytes past the end as
  // zeros.
  void flush_short() {
    low_ = (low_ + 0xFFFFFFu) & ~uint64_t(0xFFFFFFu);
    shift_low();
    shift_low();
  }

 private:
  [[gnu::always_inline]] void normalize() {
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
  }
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

  std::string& out_;
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t pending_ = 1;
};

// Reads what RangeEncoderCore wrote. Bytes past the end read as zeros and
// are counted, so that each coder can judge how its stream ended.
class RangeDecoderCore {
 public:
  // `lead`: 5 for a stream that kept its first byte, 4 for one without it.
  RangeDecoderCore(std::string_view in, int lead)
      : p_(reinterpret_cast<const uint8_t*>(in.data())), end_(p_ + in.size()) {
    for (int i = 0; i < lead; ++i) code_ = code_ << 8 | next();
  }

  // Whether the coded value lies below the split (p / 2^kBits of the range).
  template <int kBits = 16>
  [[gnu::always_inline]] bool split(uint32_t p) {
    const uint32_t bound = (range_ >> kBits) * p;
    bool lower;
    if (code_ < bound) {
      range_ = bound;
      lower = true;
    } else {
      code_ -= bound;
      range_ -= bound;
      lower = false;
    }
    normalize();
    return lower;
  }
  uint64_t direct(int nbits) {
    uint64_t v = 0;
    for (int k = 0; k < nbits; ++k) {
      range_ >>= 1;
      // Without a branch: these bits are as likely 0 as 1.
      const uint32_t one = code_ >= range_ ? 1 : 0;
      code_ -= range_ & (0u - one);
      v = v << 1 | one;
      normalize();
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
    normalize();
    return v;
  }

  // Every byte of the input has been read.
  bool at_end() const { return p_ == end_; }
  // How many zeros were read past the end.
  uint64_t over() const { return over_; }
  // A uniform field came out of its range.
  bool bad() const { return bad_; }

 private:
  [[gnu::always_inline]] void normalize() {
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      code_ = code_ << 8 | next();
    }
  }
  uint8_t next() {
    if (p_ < end_) return *p_++;
    ++over_;
    return 0;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint32_t code_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint64_t over_ = 0;
  bool bad_ = false;
};

}  // namespace qz7
