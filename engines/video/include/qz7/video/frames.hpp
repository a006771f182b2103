// Frames of the video codec and the sequence that holds them.
//
// A frame is H rows by W columns of 64-bit signed integers, row-major. The
// coder works on one or two frames at a time as `Frame`; whole sequences are
// kept in `FrameSequence`, which stores every sample in the narrowest integer
// type that holds all values seen so far (8-bit video costs one byte per
// sample, 16-bit stays 16-bit) and widens itself when a wider value arrives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qz7::video {

// One frame as the predictors see it.
struct Frame {
  size_t h = 0;
  size_t w = 0;
  std::vector<int64_t> v;  // h * w values, row-major

  Frame() = default;
  Frame(size_t rows, size_t cols) : h(rows), w(cols), v(rows * cols, 0) {}
  Frame(size_t rows, size_t cols, std::vector<int64_t> values);
  int64_t& at(size_t i, size_t j) { return v[i * w + j]; }
  int64_t at(size_t i, size_t j) const { return v[i * w + j]; }
  bool operator==(const Frame&) const = default;
};

// Storage types, narrowest first within each sign class.
enum class SampleType : uint8_t { U8, I8, U16, I16, U32, I32, I64 };

// The narrowest type holding every value in [lo, hi] (unsigned preferred
// when lo >= 0).
SampleType narrowest_type(int64_t lo, int64_t hi);
size_t sample_size(SampleType t);
// NumPy dtype text of a type ("|u1", "<i2", ...).
std::string npy_descr(SampleType t);

class FrameSequence {
 public:
  FrameSequence() = default;
  // ValueError when height x width overflows.
  FrameSequence(size_t height, size_t width);

  size_t height() const { return h_; }
  size_t width() const { return w_; }
  size_t frame_size() const { return h_ * w_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  SampleType sample_type() const { return type_; }
  // Smallest and largest value held (0, 0 when empty).
  int64_t min_value() const { return lo_; }
  int64_t max_value() const { return hi_; }

  // Room for n frames at the current sample width.
  void reserve(size_t n);
  // Appends one frame of H * W values (ValueError on another size).
  void append(std::span<const int64_t> values);
  void append(const Frame& f);
  // Appends one frame of 8-bit samples, or of 16-bit little-endian samples.
  void append_u8(std::span<const uint8_t> samples);
  void append_u16le(std::span<const uint8_t> bytes);

  // Frame i widened to 64 bits.
  Frame frame(size_t i) const;
  void frame_into(size_t i, std::vector<int64_t>& out) const;
  int64_t value(size_t i, size_t k) const;

  // All samples in the current type, native byte order, frame after frame.
  const std::vector<unsigned char>& raw() const { return data_; }

  // Same shape and the same values (the storage type may differ).
  bool same_values(const FrameSequence& other) const;

 private:
  void widen_for(int64_t lo, int64_t hi);
  void check_size(size_t count) const;

  size_t h_ = 0, w_ = 0, n_ = 0;
  SampleType type_ = SampleType::U8;
  int64_t lo_ = 0, hi_ = 0;
  std::vector<unsigned char> data_;
};

}  // namespace qz7::video
