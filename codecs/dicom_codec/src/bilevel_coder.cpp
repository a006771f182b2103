/*
 * Codes a frame of 0/1 samples pixel by pixel with an arithmetic coder. One template, run, serves
 * both directions, so encoder and decoder go through the same contexts, probabilities and weight
 * updates; a change that reaches only one side breaks decoding. Each pixel passes through context
 * lookup, mixing, coding and learning, in that order. The two entry points set up the coder and
 * the sample buffer around it.
 */
#include "bilevel_coder.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

#include "arith_coder.hpp"
#include "qz7/errors.hpp"

namespace qz7::dicom {

namespace {

using Counter = AdaptiveBit<60>;

// A small neighbourhood (learns at once) and a large one (tells more once
// learnt), mixed by weights chosen by the small one.
constexpr int kSmallBits = 10, kLargeBits = 18;

template <typename Coder>
void run(Coder& coder, std::vector<uint32_t>& x, const std::vector<uint32_t>& ref, uint32_t w, uint32_t h) {
  const auto& stretch = stretch_table();
  std::vector<Counter> small(size_t(1) << kSmallBits), large(size_t(1) << kLargeBits);
  std::vector<std::array<int32_t, 3>> weights(size_t(1) << kSmallBits, {1 << 15, 1 << 15, 0});
  const bool inter = !ref.empty();
  auto at = [&](const std::vector<uint32_t>& v, int64_t yy, int64_t xx) -> uint32_t {
    // Places above, left or right of the frame read as 0. Nothing stops a row below the last one,
    // so callers must keep yy under the height.
    return yy >= 0 && xx >= 0 && xx < int64_t(w) ? v[size_t(yy) * w + size_t(xx)] : 0;
  };
  // In the decoder x holds only the pixels already passed, so a context may read x only before px
  // in raster order; ref is complete and may be read ahead.
  for (int64_t y = 0; y < int64_t(h); ++y) {
    for (int64_t px = 0; px < int64_t(w); ++px) {
      // Row above: x-1..x+1; the row: x-1, x-2; two rows up: x.
      uint32_t s = at(x, y, px - 1) | at(x, y, px - 2) << 1 | at(x, y - 1, px - 1) << 2 | at(x, y - 1, px) << 3 |
                   at(x, y - 1, px + 1) << 4 | at(x, y - 2, px) << 5;
      uint32_t l = s | at(x, y, px - 3) << 6 | at(x, y, px - 4) << 7 | at(x, y - 1, px - 2) << 8 |
                   at(x, y - 1, px + 2) << 9 | at(x, y - 2, px - 1) << 10 | at(x, y - 2, px + 1) << 11;
      if (inter) {
        const uint32_t r = at(ref, y, px);
        // Six shared bits, three of the reference and the flag at bit 9 keep s below 1024, the
        // size of small.
        s |= r << 6 | at(ref, y, px + 1) << 7 | at(ref, y + 1 < int64_t(h) ? y + 1 : y, px) << 8 | 1u << 9;
        l |= r << 12 | at(ref, y, px - 1) << 13 | at(ref, y, px + 1) << 14 | at(ref, y - 1, px) << 15 |
             (y + 1 < int64_t(h) ? at(ref, y + 1, px) : 0) << 16 | 1u << 17;
      } else {
        s |= at(x, y - 1, px - 2) << 6 | at(x, y - 1, px + 2) << 7 | at(x, y, px - 3) << 8;
        l |= at(x, y - 3, px) << 12 | at(x, y - 2, px - 2) << 13 | at(x, y - 2, px + 2) << 14;
      }
      Counter& a = small[s];
      Counter& b = large[l];
      auto& wt = weights[s];
      const int sa = stretch[a.p() >> 4], sb = stretch[b.p() >> 4];
      // Weights are 16-bit fixed point and the first two start at one half: with sa = sb = 200 the
      // first dot is 400 * 32768 >> 16 = 200.
      const int64_t dot = (int64_t(sa) * wt[0] + int64_t(sb) * wt[1] + int64_t(256) * wt[2]) >> 16;
      const int pr = squash(int(std::clamp<int64_t>(dot, -2047, 2047)));
      const int p16 = std::clamp(pr * 16, 32, 65535 - 32);
      int bit;
      const size_t i = size_t(y) * w + size_t(px);
      if constexpr (std::is_same_v<Coder, ArithEncoder>) {
        bit = int(x[i]);
        coder.code(bit, p16);
      } else {
        bit = coder.code(p16);
        // The next pixels' contexts read this sample, so it must be stored before the loop moves
        // on.
        x[i] = uint32_t(bit);
      }
      // With bit 1 and pr 3072, err is 1024, and an input of 512 raises its weight by 512 * 1024
      // >> 10 = 512.
      const int err = (bit << 12) - pr;
      wt[0] += (sa * err) >> 10;
      wt[1] += (sb * err) >> 10;
      wt[2] += (256 * err) >> 10;
      a.update(bit);
      b.update(bit);
    }
  }
}

}  // namespace

Bytes bilevel_encode(const std::vector<uint32_t>& samples, const std::vector<uint32_t>& reference, uint32_t width,
                     uint32_t height) {
  ArithEncoder coder;
  std::vector<uint32_t> x = samples;
  run(coder, x, reference, width, height);
  return coder.finish();
}

std::vector<uint32_t> bilevel_decode(BytesView coded, const std::vector<uint32_t>& reference, uint32_t width,
                                     uint32_t height) {
  const size_t n = size_t(width) * height;
  // run indexes the reference by this frame's coordinates, so its size must match; an empty one
  // selects the contexts without it.
  if (!reference.empty() && reference.size() != n) throw ValueError("reference frame of another size");
  ArithDecoder coder(coded);
  std::vector<uint32_t> x(n);
  run(coder, x, reference, width, height);
  if (coder.overrun()) throw ValueError("two-level frame is cut short");
  return x;
}

}  // namespace qz7::dicom
