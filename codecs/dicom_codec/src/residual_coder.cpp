/*
 * Turns a frame into prediction residuals and back, with both directions calling the same
 * predict() so that they stay in step. The encoder folds each signed difference into an unsigned
 * integer, spreads these over as many byte planes as the largest needs, and compresses the planes
 * behind one byte that gives their count. The decoder checks that count and the unpacked size,
 * then rebuilds the samples in the same raster order, since a prediction may read only samples
 * already restored.
 */
#include "residual_coder.hpp"

#include <algorithm>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"

namespace qz7::dicom {

namespace {

// Median edge predictor of sample i (row y, column x) from the samples
// before it.
template <typename Get>
int64_t predict(const Get& at, uint32_t x, uint32_t y, size_t i, size_t stride, size_t channels) {
  if (y == 0) return x == 0 ? 0 : at(i - channels);
  if (x == 0) return at(i - stride);
  const int64_t a = at(i - channels), b = at(i - stride), c = at(i - stride - channels);
  // With a = 10 and b = 20, c = 25 gives 10, c = 5 gives 20 and c = 12 gives 18: the result stays
  // between a and b, so within the sample range.
  if (c >= std::max(a, b)) return std::min(a, b);
  if (c <= std::min(a, b)) return std::max(a, b);
  return a + b - c;
}

}  // namespace

Bytes residual_encode(const std::vector<uint32_t>& s, uint32_t width, uint32_t height, uint32_t channels) {
  const size_t n = s.size(), stride = size_t(width) * channels;
  std::vector<uint64_t> r(n);
  uint64_t top = 0;
  auto at = [&](size_t i) { return int64_t(s[i]); };
  size_t i = 0;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
        for (uint32_t c = 0; c < channels; ++c, ++i) {
        const int64_t d = int64_t(s[i]) - predict(at, x, y, i, stride, channels);
        // The sign moves to the lowest bit: 3 becomes 6, -3 becomes 5.
        r[i] = d >= 0 ? uint64_t(d) << 1 : (uint64_t(-d) << 1) - 1;
        top = std::max(top, r[i]);
      }
  // Differences of 32-bit samples need up to 33 bits once folded, hence five planes at most; an
  // all-zero frame still takes one.
  uint8_t planes = 1;
  while (planes < 5 && (top >> (8 * planes)) != 0) ++planes;
  // Low bytes first, each plane whole: the high planes are mostly zeros.
  Bytes split(n * planes, '\0');
  for (uint8_t p = 0; p < planes; ++p)
    for (size_t i = 0; i < n; ++i) split[p * n + i] = static_cast<char>(r[i] >> (8 * p));
  Bytes out(1, static_cast<char>(planes));
  out += lzma_sized_compress(split, 9, true);
  return out;
}

std::vector<uint32_t> residual_decode(BytesView coded, uint32_t width, uint32_t height, uint32_t channels,
                                      bool sized) {
  if (coded.empty()) throw ValueError("empty residual frame");
  const uint8_t planes = uint8_t(coded[0]);
  if (planes < 1 || planes > 5) throw ValueError("bad residual frame planes");
  const size_t n = size_t(width) * height * channels, stride = size_t(width) * channels;
  const Bytes split = sized ? lzma_sized_decompress(coded.substr(1), uint64_t(n) * planes)
                            : lzma2_raw_decompress(coded.substr(1), uint64_t(n) * planes);
  // The loops below index split unchecked, up to n * planes.
  if (split.size() != n * planes) throw ValueError("residual frame is cut short");
  std::vector<uint32_t> s(n);
  auto at = [&](size_t i) { return int64_t(s[i]); };
  size_t i = 0;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
        for (uint32_t c = 0; c < channels; ++c, ++i) {
        uint64_t z = 0;
        for (uint8_t p = 0; p < planes; ++p) z |= uint64_t(uint8_t(split[p * n + i])) << (8 * p);
        const int64_t d = (z & 1) ? -int64_t((z + 1) >> 1) : int64_t(z >> 1);
        const int64_t v = predict(at, x, y, i, stride, channels) + d;
        // Without this test the cast would silently wrap a sum that a damaged residual pushed out
        // of range.
        if (v < 0 || v > int64_t(UINT32_MAX)) throw ValueError("residual frame sample out of range");
        s[i] = uint32_t(v);
      }
  return s;
}

}  // namespace qz7::dicom
