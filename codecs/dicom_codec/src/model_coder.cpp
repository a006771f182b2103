#include "model_coder.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <type_traits>

#include "arith_coder.hpp"
#include "qz7/errors.hpp"

namespace qz7::dicom {

namespace {

// ---- probabilities and their mixing, in integers only: the decoder of
// any build must compute exactly what the encoder did.

constexpr int kLimit = 127;

// The model's tables in one block whose every byte starts as zero (each
// table is held so that zero bytes are its start): fresh pages, mapped in
// one call rather than faulted in one by one (a few percent of a small
// frame's restore), never cleared by us.
class ZeroBlock {
 public:
  explicit ZeroBlock(size_t bytes) : size_(std::max<size_t>(bytes, 1)) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<char*>(p);
  }
  ZeroBlock(const ZeroBlock&) = delete;
  ZeroBlock& operator=(const ZeroBlock&) = delete;
  ~ZeroBlock() { munmap(p_, size_); }

  // n entries of T at byte offset at (kept aligned for T by the caller).
  template <typename T>
  T* take(size_t& at, size_t n) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    T* t = reinterpret_cast<T*>(p_ + at);
    at += n * sizeof(T);
    return t;
  }

 private:
  size_t size_;
  char* p_ = nullptr;
};

using Bit = AdaptiveBit<kLimit>;

// Inputs: five contexts, and with the neighbourhood model a sixth (below).
constexpr int kInputs = 6;
constexpr int kRate = 3;
// Mixer weights start here; they are held less this, so that zero bytes
// are the start. The neighbourhood input's start at 0: until its weights
// have learnt, it changes nothing (a noisy frame's few samples would pay
// for its early guesses).
constexpr int32_t kWeightStart = 1 << 12;
constexpr std::array<int32_t, kInputs> kWeightStarts = {kWeightStart, kWeightStart, kWeightStart,
                                                         kWeightStart, kWeightStart, 0};

// The neighbourhood input: the offsets of W, N, NW and NE from the
// prediction, each clamped to +-kNear, with the channel, hashed to one row
// of a table whose rows hold the first kNearSlots decisions (zero, sign and
// the short lengths, where a flat or drawn area is told from noise); later
// decisions take a per-channel row. Rows: 2^(bit width of the frame's
// samples - 2), 2^10 to 2^16.
constexpr int kNear = 8;
constexpr int kNearSlots = 8;

int near_bits(const ModelShape& s) {
  return std::clamp(int(std::bit_width(uint64_t(s.width) * s.height * s.channels)) - 2, 10, 16);
}

// ---- the model

constexpr int kPredictors = 11;
// Decisions per sample: zero, sign, unary steps of the magnitude's length
// (up to the longest the frame can hold), the bits after its leading one
// (by length and place; those after the first kModelled ones cost a bit
// each). Each decision has its own slot in every table; a frame of small
// samples has fewer slots, so its tables are smaller.
constexpr int kModelled = 4;
constexpr int kZero = 0, kSign = 1, kUnary = 2;

// The length of the longest residual (its bit width less one) of samples
// up to top: residuals lie within the samples' range.
int longest_residual(uint64_t top) { return std::max(0, int(std::bit_width(top)) - 1); }

int bucket(uint64_t v) { return std::min(15, int(std::bit_width(v))); }

// Codes nothing: the model only learns from samples it is shown.
struct Learner {
  void code(int, int) {}
};

// Near: with the neighbourhood input (streams from tag DCM6); without it
// the model of the earlier tags, bit for bit.
template <bool Near>
class Model {
  static constexpr int kIn = Near ? kInputs : kInputs - 1;

 public:
  // longest: of any residual to be coded (a longer one in a decode is damage).
  Model(const ModelShape& s, int longest)
      : s_(s),
        row_(size_t(s.width) * s.channels),
        longest_(longest),
        mantissa_(kUnary + longest + 1),
        slots_(size_t(mantissa_ + longest * kModelled)),
        near_bits_(Near ? near_bits(s) : 0),
        err_(2 * row_ * kPredictors, 0),
        res_(2 * row_, 0),
        block_(slots_ * ((16 * 4 + 4 * 16 * 16) * sizeof(Bit) + 64 * sizeof(Weights) + 16 * 33 * 4) +
               (Near ? ((size_t(kNearSlots) << near_bits_) + 4 * slots_) * sizeof(Bit) : 0)) {
    size_t at = 0;
    apm_ = block_.take<int32_t>(at, slots_ * 16 * 33);
    mix_ = block_.take<Weights>(at, slots_ * 64);
    a_ = block_.take<Bit>(at, 16 * 4 * slots_);
    b_ = block_.take<Bit>(at, 16 * 16 * slots_);
    c_ = block_.take<Bit>(at, 64 * 4 * slots_);
    d_ = block_.take<Bit>(at, 16 * 16 * slots_);
    f_ = block_.take<Bit>(at, 16 * 16 * slots_);
    if constexpr (Near) {
      near_ = block_.take<Bit>(at, size_t(kNearSlots) << near_bits_);
      far_ = block_.take<Bit>(at, 4 * slots_);
    }
  }

  // Codes (or decodes, into x) every sample, seeing ref (the frame before,
  // or empty).
  template <typename Coder>
  void run(Coder& coder, std::vector<uint32_t>& x, const std::vector<uint32_t>& ref) {
    const size_t w = s_.width, ch = s_.channels;
    const bool inter = !ref.empty();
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
            const int64_t R = ref[i];
            const int64_t RW = has_w ? ref[i - ch] : has_n ? ref[i - w * ch] : R;
            const int64_t RN = has_n ? ref[i - w * ch] : RW;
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
          int exact = -1;
          const int64_t* eu = e_up + col * kPredictors;
          const int64_t* ew = e_cur + (col >= ch ? col - ch : col) * kPredictors;
          const int64_t* enw = e_up + (col >= ch ? col - ch : col) * kPredictors;
          const int64_t* ene = e_up + (col + ch < row_ ? col + ch : col) * kPredictors;
          std::array<uint64_t, kPredictors> wgt;
          uint64_t den = 0;
          for (int j = 0; j < n; ++j) {
            const uint64_t e = std::min<uint64_t>(uint64_t(eu[j] + ew[j] + (enw[j] + ene[j]) / 2) + 1, uint64_t(1) << 18);
            wgt[j] = weight(e) + 1;
            if (e == 1) exact = j;
            den += wgt[j];
          }
          int64_t pred = blend(p, wgt, n, den);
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
          Where where;
          where.bits[0] = &a_[(size_t(chan) * 16 + size_t(ca)) * slots_];
          where.bits[1] = &b_[(size_t(bucket(uint64_t(std::abs(rw)))) * 16 + size_t(bucket(uint64_t(std::abs(rn))))) * slots_];
          where.bits[2] = &c_[(size_t(chan) * 64 + size_t(tex)) * slots_];
          where.bits[3] = &d_[(size_t(cd) * 16 + size_t(cb)) * slots_];
          const auto [plo, phi] = std::minmax_element(p.begin(), p.begin() + n);
          where.bits[4] = &f_[(size_t(bucket(uint64_t(*phi - *plo))) * 16 + size_t(ca)) * slots_];
          if constexpr (Near) {
            auto off = [&](int64_t v) { return uint64_t(std::clamp<int64_t>(v - pred, -kNear, kNear) + kNear); };
            constexpr uint64_t kSpan = 2 * kNear + 1;
            const uint64_t key = (((off(W) * kSpan + off(N)) * kSpan + off(NW)) * kSpan + off(NE)) * 4 + uint64_t(chan);
            const size_t row = size_t(((key + 1) * 0x9E3779B97F4A7C15ull) >> (64 - near_bits_));
            where.bits[5] = &near_[row * kNearSlots];
            where.far = &far_[size_t(chan) * slots_];
          }
          where.mix = &mix_[size_t(chan * 16 + ca) * slots_];
          where.apm = &apm_[size_t(cb) * slots_ * 33];
          int64_t value;
          if constexpr (!std::is_same_v<Coder, ArithDecoder>) {
            value = x[i];
            put_residual(coder, where, value - pred);
          } else {
            value = pred + get_residual(coder, where);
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
  // One sample's contexts: the start of its row of slots in each input's
  // table, its mixer's weight sets and its APM's rows.
  using Weights = std::array<int32_t, kIn>;
  struct Where {
    std::array<Bit*, kIn> bits;
    Bit* far = nullptr;  // the neighbourhood input's row for the later decisions
    Weights* mix;
    int32_t* apm;
  };

  // Codes (or decodes) decision slot: its probability of a 1 from the
  // contexts mixed, refined by how such probabilities turned out in this
  // slot and neighbourhood (interpolated between 33 steps of the stretched
  // one), then every part of it learns from the bit. All state of the one
  // decision stays local: nothing the tables' stores could alias.
  template <typename Coder>
  [[gnu::always_inline]] int bit(Coder& coder, const Where& at, int slot, int b = 0) {
    const auto& stretch = stretch_table();
    std::array<Bit*, kIn> bits;
    std::array<int, kIn> st;
    int32_t* w = at.mix[slot].data();
    int32_t dot = 0;
    for (int k = 0; k < kIn; ++k) {
      bits[size_t(k)] = at.bits[size_t(k)] + slot;
      if (Near && k == 5 && slot >= kNearSlots) bits[size_t(k)] = at.far + slot;
      st[size_t(k)] = stretch[size_t(bits[size_t(k)]->p() >> 4)];
      dot += ((w[k] + kWeightStarts[size_t(k)]) * st[size_t(k)]) >> 14;
    }
    dot = std::clamp(dot, -2047, 2047);
    const int pr = squash(dot);
    const int step = (dot + 2048) >> 7, aw = (dot + 2048) & 127;
    int32_t* apm = at.apm + size_t(slot) * 33 + size_t(step);
    const int lo = kApmStart[size_t(step)] + apm[0], hi = kApmStart[size_t(step) + 1] + apm[1];
    const int refined = (lo * (128 - aw) + hi * aw) >> 7;
    const int q = std::clamp((pr * 16 + refined * 3) / 4, 32, 65535 - 32);
    if constexpr (!std::is_same_v<Coder, ArithDecoder>) {
      coder.code(b, q);
    } else {
      b = coder.code(q);
    }
    const int g = b ? 65535 : 0;
    // (x / 128 / 64 truncates as x / 8192 does.)
    apm[0] += (g - lo) * (128 - aw) / 8192;
    apm[1] += (g - hi) * aw / 8192;
    const int err = ((b << 12) - pr) * kRate;
    for (int k = 0; k < kIn; ++k) w[k] += (st[size_t(k)] * err) >> 14;
    if (b) {
      for (Bit* x : bits) x->update(1);
    } else {
      for (Bit* x : bits) x->update(0);
    }
    return b;
  }

  template <typename Coder>
  void put_residual(Coder& coder, const Where& at, int64_t e) {
    if (bit(coder, at, kZero, e == 0)) return;
    bit(coder, at, kSign, e < 0);
    const uint64_t m = uint64_t(e < 0 ? -e : e);
    const int k = int(std::bit_width(m)) - 1;
    for (int j = 0; j < 33; ++j)
      if (!bit(coder, at, kUnary + j, j < k)) break;
    for (int j = k - 1; j >= 0; --j) {
      const int b = int((m >> j) & 1);
      if (k - 1 - j < kModelled) {
        bit(coder, at, mantissa_ + (k - 1) * kModelled + (k - 1 - j), b);
      } else {
        coder.code(b, 32768);
      }
    }
  }

  int64_t get_residual(ArithDecoder& coder, const Where& at) {
    if (bit(coder, at, kZero)) return 0;
    const bool negative = bit(coder, at, kSign);
    int k = 0;
    while (k <= longest_ && bit(coder, at, kUnary + k)) ++k;
    if (k > longest_ || coder.overrun()) throw ValueError("damaged modelled frame");
    uint64_t m = 1;
    for (int j = k - 1; j >= 0; --j) {
      const int b =
          k - 1 - j < kModelled ? bit(coder, at, mantissa_ + (k - 1) * kModelled + (k - 1 - j)) : coder.code(32768);
      m = m << 1 | uint64_t(b);
    }
    return negative ? -int64_t(m) : int64_t(m);
  }

  // 2^40 / e^2, for 1 <= e <= 2^18: by the double quotient (within one of
  // the true one) put right, a few times quicker than a 64-bit divide.
  static uint64_t weight(uint64_t e) {
    const uint64_t sq = e * e, top = uint64_t(1) << 40;
    uint64_t q = uint64_t(double(top) / double(sq));
    if (q * sq > top) {
      --q;
    } else if ((q + 1) * sq <= top) {
      ++q;
    }
    return q;
  }

  // The weighted mean of the predictions, rounded: sum(w p) / sum(w). The
  // predictions are taken from their least so that the sums fit 64 bits for
  // any frame of up to about 20-bit samples; wider ones take 128 bits. Both
  // give the one value the 128-bit sum of p + 2^33 always gave.
  static int64_t blend(const std::array<int64_t, kPredictors>& p, const std::array<uint64_t, kPredictors>& wgt, int n,
                       uint64_t den) {
    int64_t lo = p[0], hi = p[0];
    for (int j = 1; j < n; ++j) {
      lo = std::min(lo, p[j]);
      hi = std::max(hi, p[j]);
    }
    uint64_t bound;
    if (!__builtin_mul_overflow(den, uint64_t(hi - lo) + 1, &bound)) {
      uint64_t num = 0;
      for (int j = 0; j < n; ++j) num += wgt[j] * uint64_t(p[j] - lo);
      return int64_t((num + den / 2) / den) + lo;
    }
    unsigned __int128 num = 0;
    for (int j = 0; j < n; ++j) num += (unsigned __int128)wgt[j] * uint64_t(p[j] + (int64_t(1) << 33));
    return int64_t((num + den / 2) / den) - (int64_t(1) << 33);
  }

  // The APM's start, by its 33 steps; the table holds the difference.
  static constexpr std::array<int32_t, 33> kApmStart = [] {
    std::array<int32_t, 33> a{};
    for (int i = 0; i < 33; ++i) a[size_t(i)] = squash((i - 16) * 128) * 16;
    return a;
  }();

  ModelShape s_;
  size_t row_;
  int longest_, mantissa_;  // the first slot of the bits after the leading one
  size_t slots_;
  int near_bits_;  // the neighbourhood table's rows, as bits
  std::vector<int64_t> err_, res_;
  ZeroBlock block_;
  Bit *a_, *b_, *c_, *d_, *f_;
  Bit *near_ = nullptr, *far_ = nullptr;
  // Logistic mixing of the inputs' stretched probabilities, one weight set
  // (less its start) per decision.
  Weights* mix_;
  int32_t* apm_;
};

// The model with its neighbourhood input first learns from the frame
// before, coded as a frame of its own (which the decoder holds already):
// its contexts start out knowing the modality's noise and textures, worth
// most on the small frames of a multi-frame series.
template <bool Near>
void learn_reference(Model<Near>& model, const std::vector<uint32_t>& reference) {
  if (!Near || reference.empty()) return;
  Learner learner;
  std::vector<uint32_t> r = reference;
  model.run(learner, r, {});
}

template <bool Near>
Bytes encode_with(const std::vector<uint32_t>& samples, const std::vector<uint32_t>& reference, const ModelShape& s) {
  ArithEncoder coder;
  // Samples above the top are coded all the same (the decoder refuses them).
  const uint32_t most = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
  Model<Near> model(s, longest_residual(std::max(s.top, most)));
  learn_reference(model, reference);
  std::vector<uint32_t> x = samples;
  model.run(coder, x, reference);
  return coder.finish();
}

template <bool Near>
std::vector<uint32_t> decode_with(BytesView coded, const std::vector<uint32_t>& reference, const ModelShape& s) {
  const size_t n = size_t(s.width) * s.height * s.channels;
  if (!reference.empty() && reference.size() != n) throw ValueError("reference frame of another size");
  ArithDecoder coder(coded);
  Model<Near> model(s, longest_residual(s.top));
  learn_reference(model, reference);
  std::vector<uint32_t> x(n);
  model.run(coder, x, reference);
  if (coder.overrun()) throw ValueError("modelled frame is cut short");
  return x;
}

}  // namespace

Bytes model_encode(const std::vector<uint32_t>& samples, const std::vector<uint32_t>& reference, const ModelShape& s) {
  return s.near ? encode_with<true>(samples, reference, s) : encode_with<false>(samples, reference, s);
}

std::vector<uint32_t> model_decode(BytesView coded, const std::vector<uint32_t>& reference, const ModelShape& s) {
  return s.near ? decode_with<true>(coded, reference, s) : decode_with<false>(coded, reference, s);
}

}  // namespace qz7::dicom
