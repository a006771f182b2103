#include "text_model.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <vector>

#include "qz7/errors.hpp"
#include "qz7/executor.hpp"
#include "qz7/logistic.hpp"
#include "qz7/range_coder_core.hpp"

namespace qz7::textmodel {

namespace {

// ---- probabilities and their mixing, in integers only: the decoder of any
// build must compute exactly what the encoder did (squash and stretch:
// qz7/logistic.hpp).

// 65536 * 2 / (2n + 3): a slot seen n times moves by 1 / (n + 1.5) of its
// error, so that it learns fast at first and settles later.
const std::array<int32_t, 64>& rates() {
  static const std::array<int32_t, 64> r = [] {
    std::array<int32_t, 64> t{};
    for (int n = 0; n < 64; ++n) t[size_t(n)] = 131072 / (2 * n + 3);
    return t;
  }();
  return r;
}

// An adaptive probability of a 1 (16 bits).
struct Slot {
  uint16_t p = 32768;
  uint8_t n = 0;
  void update(int bit, int limit) {
    const int target = bit ? 65535 : 0;
    p = uint16_t(int(p) + (((target - int(p)) * rates()[n]) >> 16));
    if (n < limit) ++n;
  }
};

// A secondary estimate: the mixed probability refined by a small context,
// interpolated between 24 buckets of its stretched value.
class Refiner {
 public:
  explicit Refiner(size_t contexts) : t_(contexts * 24 + 1) {
    uint16_t row[24];
    for (int j = 0; j < 24; ++j) row[j] = uint16_t(squash((j * 2 + 1) * 4096 / 48 - 2048) * 16);
    for (size_t i = 0; i < t_.size(); ++i) t_[i] = row[i % 24];
  }
  int refine(int pr, size_t cx) {
    const int s = (stretch_table()[size_t(pr)] + 2048) * 23;
    w_ = s & 0xFFF;
    at_ = cx * 24 + size_t(s >> 12);
    return (t_[at_] * (4096 - w_) + t_[at_ + 1] * w_) >> 16;
  }
  void update(int bit) {
    constexpr int kRate = 7;
    const int g = (bit << 16) + (bit << kRate) - bit - bit;
    t_[at_] = uint16_t(t_[at_] + ((g - t_[at_]) >> kRate));
    t_[at_ + 1] = uint16_t(t_[at_ + 1] + ((g - t_[at_ + 1]) >> kRate));
  }

 private:
  std::vector<uint16_t> t_;
  size_t at_ = 0;
  int w_ = 0;
};

constexpr int kOrders[] = {1, 2, 3, 4, 6};
constexpr int kOrderCount = int(std::size(kOrders));
constexpr int kHashed = kOrderCount + 1;  // the orders above and the word
constexpr int kInputs = kHashed + 2;     // and order 0 and the match
constexpr int kMinMatch = 5;             // bytes a match is looked up by
constexpr int kMatchLevels = 16;         // match lengths told apart
constexpr int kContextLimit = 30, kMatchLimit = 60;
constexpr size_t kRefined = 1 << 16;    // contexts of the refiner
constexpr int kLearn = 10;               // the mixer learns by 2^-kLearn

bool is_word(uint8_t c) { return (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z'); }

// Tables sized to the data (about two slots per bit coded), within 2^20
// slots each; the match table holds about a position per byte.
int table_bits(uint64_t size) { return std::clamp(int(std::bit_width(size * 16)), 12, 20); }
int match_bits(uint64_t size) { return std::clamp(int(std::bit_width(size)), 10, 20); }

class Model {
 public:
  explicit Model(uint64_t size) {
    const int bits = table_bits(size);
    shift_ = 32 - bits;
    for (auto& t : tables_) t.assign(size_t(1) << bits, Slot{});
    const int mbits = match_bits(size);
    mshift_ = 32 - mbits;
    last_.assign(size_t(1) << mbits, 0);
    for (auto& m : match_) m.p = 49152;
    weights_.assign(size_t(256) * (kMatchLevels + 1) * kInputs, 19661);
  }

  // The probability (12 bits, 1 to 4095) that the next bit is a 1.
  int predict() {
    const auto& st = stretch_table();
    // Each context's slots for the bits of a half byte lie together (16
    // slots, one cache line), found by one lookup at its first bit.
    if (done_ == 0 || done_ == 4) {
      const uint32_t mixc = uint32_t(ctx_) * 0x2545F491u;
      for (int k = 0; k < kHashed; ++k)
        bucket_[k] = &tables_[size_t(k)][(((hash_[k] ^ mixc) * 0x9E3779B1u) >> shift_) & ~size_t(15)];
      half_ = 1;
    }
    for (int k = 0; k < kHashed; ++k) {
      slot_[k] = bucket_[k] + half_;
      x_[k] = st[slot_[k]->p >> 4];
    }
    slot_[kHashed] = &order0_[ctx_];
    x_[kHashed] = st[order0_[ctx_].p >> 4];
    // The match's next byte, while the bits so far agree with it.
    expect_ = -1;
    if (mlen_ > 0 && ((expected_ | 256) >> (8 - done_)) == ctx_) {
      expect_ = (expected_ >> (7 - done_)) & 1;
      const int x = st[match_[std::min(mlen_, kMatchLevels - 1)].p >> 4];
      x_[kInputs - 1] = expect_ ? x : -x;
    } else {
      x_[kInputs - 1] = 0;
    }
    w_ = &weights_[(size_t(ctx_) * (kMatchLevels + 1) + (mlen_ > 0 ? std::min(mlen_, kMatchLevels) : 0)) * kInputs];
    // A second weight set, chosen by the byte before and the bit's place;
    // the two mixes are averaged, then refined by the byte before.
    w2_ = &weights2_[((hist_ & 0xFF) * 8 + size_t(done_)) * kInputs];
    int64_t dot = 0, dot2 = 0;
    for (int k = 0; k < kInputs; ++k) dot += int64_t(x_[k]) * w_[k];
    for (int k = 0; k < kInputs; ++k) dot2 += int64_t(x_[k]) * w2_[k];
    const int d1 = int(std::clamp<int64_t>(dot >> 16, -2047, 2047));
    const int d2 = int(std::clamp<int64_t>(dot2 >> 16, -2047, 2047));
    pr1_ = std::clamp(squash(d1), 1, 4095);
    pr2_ = std::clamp(squash(d2), 1, 4095);
    pr_ = std::clamp(squash((d1 + d2) >> 1), 1, 4095);
    const int refined = refiner_.refine(pr_, size_t(hist_ & 0xFF) << 8 | size_t(ctx_));
    return std::clamp((pr_ + 3 * refined) >> 2, 1, 4095);
  }

  void update(int bit, const uint8_t* data, size_t at) {
    refiner_.update(bit);
    const int err = (bit << 12) - pr1_, err2 = (bit << 12) - pr2_;
    for (int k = 0; k < kInputs; ++k) w_[k] += (x_[k] * err) >> kLearn;
    for (int k = 0; k < kInputs; ++k) w2_[k] += (x_[k] * err2) >> kLearn;
    for (int k = 0; k <= kHashed; ++k) slot_[k]->update(bit, kContextLimit);
    if (expect_ >= 0) match_[std::min(mlen_, kMatchLevels - 1)].update(bit == expect_, kMatchLimit);
    ctx_ = ctx_ << 1 | bit;
    half_ = half_ << 1 | bit;
    if (++done_ == 8) byte_done(data, at);
  }

 private:
  // data[at] has been coded: the contexts of data[at + 1].
  void byte_done(const uint8_t* data, size_t at) {
    const uint8_t c = uint8_t(ctx_);
    ctx_ = 1;
    done_ = 0;
    hist_ = hist_ << 8 | c;
    for (int k = 0; k < kOrderCount; ++k) {
      const uint64_t v = hist_ & ((uint64_t(1) << (8 * kOrders[k])) - 1);
      hash_[k] = uint32_t(((v + 1) * 0x9E3779B97F4A7C15ull + uint64_t(k) * 0xD6E8FEB86659FD93ull) >> 32);
    }
    word_ = is_word(c) ? (word_ + c + 1) * 0x01000193u : 0;
    hash_[kOrderCount] = word_;
    if (mlen_ > 0) {
      if (expected_ == c) {
        mlen_ = std::min(mlen_ + 1, 65535);
        ++mptr_;
      } else {
        mlen_ = 0;
      }
    }
    const size_t n = at + 1;  // bytes known
    if (n >= size_t(kMinMatch)) {
      uint32_t h = 0;
      for (int k = 0; k < kMinMatch; ++k) h = (h + data[n - kMinMatch + size_t(k)] + 1) * 0x2F0B3C5u;
      uint32_t& slot = last_[(h * 0x9E3779B1u) >> mshift_];
      if (mlen_ == 0 && slot != 0 &&
          std::equal(data + slot - kMinMatch, data + slot, data + n - kMinMatch)) {
        mptr_ = slot;
        mlen_ = 1;
      }
      slot = uint32_t(n);
    }
    if (mlen_ > 0) expected_ = data[mptr_];
  }

  std::array<std::vector<Slot>, kHashed> tables_;
  std::array<Slot, 256> order0_{};
  std::array<Slot, kMatchLevels> match_{};
  std::vector<uint32_t> last_;
  std::vector<int32_t> weights_, weights2_ = std::vector<int32_t>(256 * 8 * kInputs, 19661);
  int32_t* w2_ = nullptr;
  int pr1_ = 2048, pr2_ = 2048;
  Refiner refiner_{kRefined};
  std::array<uint32_t, kHashed> hash_{};
  std::array<Slot*, kHashed + 1> slot_{};
  std::array<Slot*, kHashed> bucket_{};
  int half_ = 1;  // the bits so far of the half byte, after a leading 1
  std::array<int, kInputs> x_{};
  int32_t* w_ = nullptr;
  int shift_ = 0, mshift_ = 0;
  int ctx_ = 1, done_ = 0, pr_ = 2048, expect_ = -1;
  uint64_t hist_ = 0;
  uint32_t word_ = 0;
  int mlen_ = 0;
  size_t mptr_ = 0;
  int expected_ = 0;
};

// The encoder leaves out the engine's first byte (always zero) and the
// three zeros that end it: its decoder starts one byte early and reads
// exactly three past the end.
constexpr uint64_t kOver = 3;

}  // namespace

uint64_t memory(uint64_t size) {
  return kHashed * sizeof(Slot) * (uint64_t(1) << table_bits(size)) + 4 * (uint64_t(1) << match_bits(size)) +
         sizeof(int32_t) * 256 * (kMatchLevels + 1 + 8) * kInputs + 2 * 24 * kRefined;
}

Bytes encode(BytesView data) {
  const Executor::Hold hold(memory(data.size()));
  Bytes out;
  {
    RangeEncoderCore core(out);
    auto model = std::make_unique<Model>(data.size());
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t i = 0; i < data.size(); ++i) {
      for (int b = 7; b >= 0; --b) {
        const int bit = (p[i] >> b) & 1;
        core.split<12>(uint32_t(model->predict()), bit != 0);
        model->update(bit, p, i);
      }
    }
    core.flush_short();
  }
  out.erase(0, 1);
  return out;
}

Bytes decode(BytesView payload, uint64_t size) {
  // The output grows as bytes come out, never from the declared size alone.
  Bytes out;
  out.reserve(std::min<uint64_t>(size, 1u << 16));
  RangeDecoderCore core(payload, 4);
  auto model = std::make_unique<Model>(size);
  for (size_t i = 0; i < size; ++i) {
    int c = 0;
    for (int b = 0; b < 7; ++b) {
      const int bit = core.split<12>(uint32_t(model->predict())) ? 1 : 0;
      c = c << 1 | bit;
      model->update(bit, nullptr, i);
    }
    const int bit = core.split<12>(uint32_t(model->predict())) ? 1 : 0;
    out.push_back(static_cast<char>(c << 1 | bit));
    model->update(bit, reinterpret_cast<const uint8_t*>(out.data()), i);
    // A damaged payload reads on past its end: stop there, not at size.
    if (core.over() > kOver) throw ValueError("corrupt modelled entry");
  }
  if (!core.at_end() || core.over() != kOver) throw ValueError("corrupt modelled entry");
  return out;
}

}  // namespace qz7::textmodel
