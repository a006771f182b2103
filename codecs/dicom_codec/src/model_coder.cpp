#include "model_coder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>

#include "arith_coder.hpp"
#include "qz7/errors.hpp"

namespace qz7::dicom {

namespace {

// ---- probabilities and their mixing, in integers only: the decoder of
// any build must compute exactly what the encoder did.

using Bit = AdaptiveBit<127>;

constexpr int kInputs = 5;
constexpr int kRate = 3;

// Logistic mixing of the inputs' stretched probabilities, one weight set
// per decision.
struct Mixer {
  std::vector<std::array<int32_t, kInputs>> weights;
  explicit Mixer(size_t sets) : weights(sets) {
    for (auto& w : weights) w.fill(1 << 12);
  }
};

// ---- the model

constexpr int kPredictors = 11;
// Decisions per sample: zero, sign, 33 unary steps of the magnitude's
// length, the bits after its leading one (by length and place; those
// after the first kModelled ones cost a bit each).
constexpr int kModelled = 4;
constexpr int kZero = 0, kSign = 1, kUnary = 2, kMantissa = kUnary + 33, kSlots = kMantissa + 33 * kModelled;

int bucket(uint64_t v) { return std::min(15, int(std::bit_width(v))); }

template <typename Coder>
class Model {
 public:
  Model(const ModelShape& s, const std::vector<uint32_t>& ref)
      : s_(s),
        ref_(ref),
        stretch_(stretch_table()),
        row_(size_t(s.width) * s.channels),
        err_(2 * row_ * kPredictors, 0),
        res_(2 * row_, 0),
        a_(16 * 4 * kSlots),
        b_(16 * 16 * kSlots),
        c_(64 * 4 * kSlots),
        d_(16 * 16 * kSlots),
        f_(16 * 16 * kSlots),
        mix_(kSlots * 64),
        apm_(size_t(kSlots) * 16 * 33) {
    for (size_t i = 0; i < apm_.size(); ++i) apm_[i] = squash((int(i % 33) - 16) * 128) * 16;
  }

  // Codes (or decodes, into x) every sample.
  void run(Coder& coder, std::vector<uint32_t>& x) {
    const size_t w = s_.width, ch = s_.channels;
    const bool inter = !ref_.empty();
    for (size_t y = 0; y < s_.height; ++y) {
      int64_t* e_cur = &err_[(y & 1) * row_ * kPredictors];
      const int64_t* e_up = &err_[((y + 1) & 1) * row_ * kPredictors];
      int64_t* r_cur = &res_[(y & 1) * row_];
      const int64_t* r_up = &res_[((y + 1) & 1) * row_];
      for (size_t px = 0; px < w; ++px) {
        for (size_t c = 0; c < ch; ++c) {
          const size_t i = (y * w + px) * ch + c, col = px * ch + c;
          auto at = [&](size_t dy, size_t dx) -> int64_t { return x[i - dy * w * ch - dx * ch]; };
          // Neighbours, with those outside the frame taken from inside.
          const bool has_w = px > 0, has_n = y > 0;
          const int64_t W = has_w ? at(0, 1) : has_n ? at(1, 0) : 0;
          const int64_t N = has_n ? at(1, 0) : W;
          const int64_t NW = has_w && has_n ? at(1, 1) : N;
          const int64_t NE = has_n && px + 1 < w ? x[i - w * ch + ch] : N;
          const int64_t WW = px > 1 ? at(0, 2) : W;
          const int64_t NN = y > 1 ? at(2, 0) : N;
          std::array<int64_t, kPredictors> p{};
          int n = 0;
          p[n++] = W;
          p[n++] = N;
          p[n++] = W + N - NW;
          p[n++] = NE;
          p[n++] = W + NE - N;
          p[n++] = (3 * (W + N) - 2 * NW + NE - NN - WW + 2) / 4;
          const int spatial = n;
          if (inter) {
            const int64_t R = ref_[i];
            const int64_t RW = has_w ? ref_[i - ch] : has_n ? ref_[i - w * ch] : R;
            const int64_t RN = has_n ? ref_[i - w * ch] : RW;
            p[n++] = R;
            p[n++] = R + W - RW;
            p[n++] = R + N - RN;
          }
          if (c > 0) {
            const int64_t X1 = x[i - 1];
            p[n++] = X1 + (has_w ? W - int64_t(x[i - ch - 1]) : 0);
            p[n++] = X1 + (has_n ? N - int64_t(x[i - w * ch - 1]) : 0);
          }
          // Each predictor weighted by its errors at N, W, NW and NE.
          unsigned __int128 num = 0, den = 0;
          int exact = -1;
          const int64_t* eu = e_up + col * kPredictors;
          const int64_t* ew = e_cur + (col >= ch ? col - ch : col) * kPredictors;
          const int64_t* enw = e_up + (col >= ch ? col - ch : col) * kPredictors;
          const int64_t* ene = e_up + (col + ch < row_ ? col + ch : col) * kPredictors;
          for (int j = 0; j < n; ++j) {
            const uint64_t e = std::min<uint64_t>(uint64_t(eu[j] + ew[j] + (enw[j] + ene[j]) / 2) + 1, uint64_t(1) << 18);
            const uint64_t wgt = (uint64_t(1) << 40) / (e * e);
            if (e == 1) exact = j;
            num += (unsigned __int128)(wgt + 1) * uint64_t(p[j] + (int64_t(1) << 33));
            den += wgt + 1;
          }
          int64_t pred = int64_t((num + den / 2) / den) - (int64_t(1) << 33);
          // A predictor exact all around is taken as it is.
          if (exact >= 0) pred = p[exact];
          // Contexts: how busy the neighbourhood is, how large the
          // residuals were, which neighbours lie above the prediction.
          const uint64_t busy = uint64_t(std::abs(W - NW) + std::abs(N - NW) + std::abs(NE - N));
          const int64_t rw = has_w ? r_cur[col - ch] : 0, rn = has_n ? r_up[col] : 0;
          const int ca = bucket(busy);
          const int cb = bucket(uint64_t(std::abs(rw) + std::abs(rn)));
          const int tex = (W > pred) | (N > pred) << 1 | (NW > pred) << 2 | (NE > pred) << 3 |
                          (WW > pred) << 4 | (NN > pred) << 5;
          const int cd = inter ? bucket(uint64_t(std::abs(p[spatial] - pred))) : bucket(uint64_t(std::abs(rw - rn)));
          const int chan = int(std::min<size_t>(c, 3));
          pred = std::clamp<int64_t>(pred, 0, s_.top);
          ctx_[0] = &a_[(size_t(ca) * 4 + size_t(chan)) * kSlots];
          ctx_[1] = &b_[(size_t(bucket(uint64_t(std::abs(rw)))) * 16 + size_t(bucket(uint64_t(std::abs(rn))))) * kSlots];
          ctx_[2] = &c_[(size_t(tex) * 4 + size_t(chan)) * kSlots];
          ctx_[3] = &d_[(size_t(cd) * 16 + size_t(cb)) * kSlots];
          const auto [plo, phi] = std::minmax_element(p.begin(), p.begin() + n);
          ctx_[4] = &f_[(size_t(bucket(uint64_t(*phi - *plo))) * 16 + size_t(ca)) * kSlots];
          mix_set_ = ca * 4 + chan;
          apm_ctx_ = cb;
          int64_t value;
          if constexpr (std::is_same_v<Coder, ArithEncoder>) {
            value = x[i];
            put_residual(coder, value - pred);
          } else {
            value = pred + get_residual(coder);
            if (value < 0 || value > int64_t(s_.top)) throw ValueError("modelled frame sample out of range");
            x[i] = uint32_t(value);
          }
          const int64_t e = value - pred;
          r_cur[col] = e;
          int64_t* ec = e_cur + col * kPredictors;
          for (int j = 0; j < n; ++j) ec[j] = std::min<int64_t>(std::abs(value - p[j]), int64_t(1) << 40);
        }
      }
    }
  }

 private:
  // The probability of a 1 for decision slot, from the contexts mixed.
  int p(int slot) {
    int32_t dot = 0;
    auto& w = mix_.weights[size_t(slot) * 64 + size_t(mix_set_)];
    for (int k = 0; k < kInputs; ++k) {
      st_[k] = stretch_[ctx_[k][slot].p >> 4];
      dot += (w[k] * st_[k]) >> 14;
    }
    pr_ = squash(std::clamp(dot, -2047, 2047));
    // Refined by how such probabilities turned out in this slot and
    // neighbourhood (interpolated between 33 steps of the stretched one).
    const int st = std::clamp(dot, -2047, 2047) + 2048;
    apm_at_ = (size_t(slot) * 16 + size_t(apm_ctx_)) * 33 + size_t(st >> 7);
    apm_w_ = st & 127;
    const int refined = (apm_[apm_at_] * (128 - apm_w_) + apm_[apm_at_ + 1] * apm_w_) >> 7;
    return std::clamp((pr_ * 16 + refined * 3) / 4, 32, 65535 - 32);
  }
  void update(int slot, int bit) {
    const int g = bit ? 65535 : 0;
    apm_[apm_at_] += (g - apm_[apm_at_]) * (128 - apm_w_) / 128 / 64;
    apm_[apm_at_ + 1] += (g - apm_[apm_at_ + 1]) * apm_w_ / 128 / 64;
    const int err = ((bit << 12) - pr_) * kRate;
    auto& w = mix_.weights[size_t(slot) * 64 + size_t(mix_set_)];
    for (int k = 0; k < kInputs; ++k) {
      w[k] += (st_[k] * err) >> 14;
      ctx_[k][slot].update(bit);
    }
  }
  int bit(Coder& coder, int slot, int b = 0) {
    const int q = p(slot);
    if constexpr (std::is_same_v<Coder, ArithEncoder>) {
      coder.code(b, q);
    } else {
      b = coder.code(q);
    }
    update(slot, b);
    return b;
  }

  void put_residual(ArithEncoder& coder, int64_t e) {
    if (bit(coder, kZero, e == 0)) return;
    bit(coder, kSign, e < 0);
    const uint64_t m = uint64_t(e < 0 ? -e : e);
    const int k = int(std::bit_width(m)) - 1;
    for (int j = 0; j < 33; ++j)
      if (!bit(coder, kUnary + j, j < k)) break;
    for (int j = k - 1; j >= 0; --j) {
      const int b = int((m >> j) & 1);
      if (k - 1 - j < kModelled) {
        bit(coder, kMantissa + k * kModelled + (k - 1 - j), b);
      } else {
        coder.code(b, 32768);
      }
    }
  }

  int64_t get_residual(ArithDecoder& coder) {
    if (bit(coder, kZero)) return 0;
    const bool negative = bit(coder, kSign);
    int k = 0;
    while (k < 33 && bit(coder, kUnary + k)) ++k;
    if (k > 32 || coder.overrun()) throw ValueError("damaged modelled frame");
    uint64_t m = 1;
    for (int j = k - 1; j >= 0; --j) {
      const int b = k - 1 - j < kModelled ? bit(coder, kMantissa + k * kModelled + (k - 1 - j)) : coder.code(32768);
      m = m << 1 | uint64_t(b);
    }
    return negative ? -int64_t(m) : int64_t(m);
  }

  ModelShape s_;
  const std::vector<uint32_t>& ref_;
  const std::array<int16_t, 4096>& stretch_;
  size_t row_;
  std::vector<int64_t> err_, res_;
  std::vector<Bit> a_, b_, c_, d_, f_;
  Mixer mix_;
  std::array<Bit*, kInputs> ctx_{};
  std::array<int, kInputs> st_{};
  int pr_ = 2048;
  std::vector<int32_t> apm_;
  size_t apm_at_ = 0;
  int apm_w_ = 0, apm_ctx_ = 0;
  int mix_set_ = 0;
};

}  // namespace

Bytes model_encode(const std::vector<uint32_t>& samples, const std::vector<uint32_t>& reference, const ModelShape& s) {
  ArithEncoder coder;
  Model<ArithEncoder> model(s, reference);
  std::vector<uint32_t> x = samples;
  model.run(coder, x);
  return coder.finish();
}

std::vector<uint32_t> model_decode(BytesView coded, const std::vector<uint32_t>& reference, const ModelShape& s) {
  const size_t n = size_t(s.width) * s.height * s.channels;
  if (!reference.empty() && reference.size() != n) throw ValueError("reference frame of another size");
  ArithDecoder coder(coded);
  Model<ArithDecoder> model(s, reference);
  std::vector<uint32_t> x(n);
  model.run(coder, x);
  if (coder.overrun()) throw ValueError("modelled frame is cut short");
  return x;
}

}  // namespace qz7::dicom
