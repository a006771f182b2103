#include "qz7/video/frames.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "qz7/errors.hpp"

namespace qz7::video {

namespace {

template <typename T>
void store(unsigned char* dst, std::span<const int64_t> src) {
  for (size_t k = 0; k < src.size(); ++k) {
    T t = static_cast<T>(src[k]);
    std::memcpy(dst + k * sizeof(T), &t, sizeof(T));
  }
}

template <typename T>
void load(const unsigned char* src, size_t count, int64_t* dst) {
  for (size_t k = 0; k < count; ++k) {
    T t;
    std::memcpy(&t, src + k * sizeof(T), sizeof(T));
    dst[k] = static_cast<int64_t>(t);
  }
}

void store_as(SampleType t, unsigned char* dst, std::span<const int64_t> src) {
  switch (t) {
    case SampleType::U8: return store<uint8_t>(dst, src);
    case SampleType::I8: return store<int8_t>(dst, src);
    case SampleType::U16: return store<uint16_t>(dst, src);
    case SampleType::I16: return store<int16_t>(dst, src);
    case SampleType::U32: return store<uint32_t>(dst, src);
    case SampleType::I32: return store<int32_t>(dst, src);
    case SampleType::I64: return store<int64_t>(dst, src);
  }
}

void load_as(SampleType t, const unsigned char* src, size_t count, int64_t* dst) {
  switch (t) {
    case SampleType::U8: return load<uint8_t>(src, count, dst);
    case SampleType::I8: return load<int8_t>(src, count, dst);
    case SampleType::U16: return load<uint16_t>(src, count, dst);
    case SampleType::I16: return load<int16_t>(src, count, dst);
    case SampleType::U32: return load<uint32_t>(src, count, dst);
    case SampleType::I32: return load<int32_t>(src, count, dst);
    case SampleType::I64: return load<int64_t>(src, count, dst);
  }
}

}  // namespace

Frame::Frame(size_t rows, size_t cols, std::vector<int64_t> values) : h(rows), w(cols), v(std::move(values)) {
  if (v.size() != rows * cols) throw ValueError("frame values do not match its shape");
}

SampleType narrowest_type(int64_t lo, int64_t hi) {
  if (lo >= 0) {
    if (hi <= 0xFF) return SampleType::U8;
    if (hi <= 0xFFFF) return SampleType::U16;
    if (hi <= 0xFFFFFFFFLL) return SampleType::U32;
    return SampleType::I64;
  }
  if (lo >= INT8_MIN && hi <= INT8_MAX) return SampleType::I8;
  if (lo >= INT16_MIN && hi <= INT16_MAX) return SampleType::I16;
  if (lo >= INT32_MIN && hi <= INT32_MAX) return SampleType::I32;
  return SampleType::I64;
}

size_t sample_size(SampleType t) {
  switch (t) {
    case SampleType::U8:
    case SampleType::I8: return 1;
    case SampleType::U16:
    case SampleType::I16: return 2;
    case SampleType::U32:
    case SampleType::I32: return 4;
    case SampleType::I64: return 8;
  }
  return 8;
}

std::string npy_descr(SampleType t) {
  switch (t) {
    case SampleType::U8: return "|u1";
    case SampleType::I8: return "|i1";
    case SampleType::U16: return "<u2";
    case SampleType::I16: return "<i2";
    case SampleType::U32: return "<u4";
    case SampleType::I32: return "<i4";
    case SampleType::I64: return "<i8";
  }
  return "<i8";
}

FrameSequence::FrameSequence(size_t height, size_t width) : h_(height), w_(width) {
  if (width != 0 && height > std::numeric_limits<size_t>::max() / 8 / width) throw ValueError("frame size too large");
}

void FrameSequence::reserve(size_t n) {
  size_t per = frame_size() * sample_size(type_);
  if (per != 0 && n > std::numeric_limits<size_t>::max() / per) throw ValueError("frame sequence too large");
  data_.reserve(n * per);
}

void FrameSequence::check_size(size_t count) const {
  if (count != frame_size()) throw ValueError("frame of " + std::to_string(count) + " samples in a sequence of " +
                                              std::to_string(h_) + " x " + std::to_string(w_) + " frames");
}

void FrameSequence::widen_for(int64_t lo, int64_t hi) {
  int64_t nlo = n_ == 0 ? lo : std::min(lo_, lo);
  int64_t nhi = n_ == 0 ? hi : std::max(hi_, hi);
  // The union range holds every stored value, so the new type never loses one.
  SampleType want = narrowest_type(nlo, nhi);
  if (n_ != 0 && want != type_) {
    size_t count = n_ * frame_size();
    std::vector<unsigned char> wider(count * sample_size(want));
    std::vector<int64_t> chunk;
    const size_t step = 1 << 16;
    for (size_t k = 0; k < count; k += step) {
      size_t m = std::min(step, count - k);
      chunk.resize(m);
      load_as(type_, data_.data() + k * sample_size(type_), m, chunk.data());
      store_as(want, wider.data() + k * sample_size(want), chunk);
    }
    data_.swap(wider);
  }
  type_ = want;
  lo_ = nlo;
  hi_ = nhi;
}

void FrameSequence::append(std::span<const int64_t> values) {
  check_size(values.size());
  if (!values.empty()) {
    auto [mn, mx] = std::minmax_element(values.begin(), values.end());
    widen_for(*mn, *mx);
  } else if (n_ == 0) {
    lo_ = hi_ = 0;
  }
  size_t off = data_.size();
  data_.resize(off + values.size() * sample_size(type_));
  store_as(type_, data_.data() + off, values);
  ++n_;
}

void FrameSequence::append(const Frame& f) {
  if (f.h != h_ || f.w != w_)
    throw ValueError("frame of shape (" + std::to_string(f.h) + ", " + std::to_string(f.w) +
                     ") in a sequence of (" + std::to_string(h_) + ", " + std::to_string(w_) + ") frames");
  append(std::span<const int64_t>(f.v));
}

void FrameSequence::append_u8(std::span<const uint8_t> samples) {
  check_size(samples.size());
  if (type_ == SampleType::U8 || n_ == 0) {
    if (!samples.empty()) {
      auto [mn, mx] = std::minmax_element(samples.begin(), samples.end());
      widen_for(*mn, *mx);
    }
    if (type_ == SampleType::U8) {
      data_.insert(data_.end(), samples.begin(), samples.end());
      ++n_;
      return;
    }
  }
  std::vector<int64_t> wide(samples.begin(), samples.end());
  append(wide);
}

void FrameSequence::append_u16le(std::span<const uint8_t> bytes) {
  if (bytes.size() % 2 != 0) throw ValueError("odd number of bytes for 16-bit samples");
  std::vector<int64_t> wide(bytes.size() / 2);
  for (size_t k = 0; k < wide.size(); ++k) wide[k] = bytes[2 * k] | (int64_t(bytes[2 * k + 1]) << 8);
  append(wide);
}

void FrameSequence::frame_into(size_t i, std::vector<int64_t>& out) const {
  if (i >= n_) throw IndexError("frame index out of range");
  out.resize(frame_size());
  load_as(type_, data_.data() + i * frame_size() * sample_size(type_), frame_size(), out.data());
}

Frame FrameSequence::frame(size_t i) const {
  Frame f;
  f.h = h_;
  f.w = w_;
  frame_into(i, f.v);
  return f;
}

int64_t FrameSequence::value(size_t i, size_t k) const {
  if (i >= n_ || k >= frame_size()) throw IndexError("sample index out of range");
  int64_t v;
  load_as(type_, data_.data() + (i * frame_size() + k) * sample_size(type_), 1, &v);
  return v;
}

bool FrameSequence::same_values(const FrameSequence& other) const {
  if (n_ != other.n_ || h_ != other.h_ || w_ != other.w_) return false;
  if (type_ == other.type_) return data_ == other.data_;
  std::vector<int64_t> a, b;
  for (size_t i = 0; i < n_; ++i) {
    frame_into(i, a);
    other.frame_into(i, b);
    if (a != b) return false;
  }
  return true;
}

}  // namespace qz7::video
