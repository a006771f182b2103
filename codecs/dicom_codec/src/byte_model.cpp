#include "byte_model.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>
#include <vector>

#include "arith_coder.hpp"
#include "qz7/errors.hpp"
#include "qz7/varint.hpp"

namespace qz7::dicom {

namespace {

// An adaptive probability of a 1 (16 bits): the mean of what it saw while
// young, then a moving one.
struct Counter {
  uint16_t p = 32768;
  uint8_t n = 0;
  uint8_t state = 0;  // the bits seen here, see next_state
  uint16_t check = 0;  // which context the counter holds
};

// A bit history in a byte: how many zeros and ones were seen (each at most
// 7; the other count is cut when a run of one kind goes on) and the last
// bit. Its meaning is learnt per context kind (how often a 1 followed such
// a history), which a context seen only once or twice cannot learn alone.
constexpr int kStates = 128;
inline uint8_t next_state(uint8_t st, int bit) {
  int n0 = st >> 4, n1 = (st >> 1) & 7;
  if (bit) {
    n1 = std::min(n1 + 1, 7);
    if (n0 > 2) n0 = (n0 + 1) / 2;
  } else {
    n0 = std::min(n0 + 1, 7);
    if (n1 > 2) n1 = (n1 + 1) / 2;
  }
  return uint8_t(n0 << 4 | n1 << 1 | bit);
}

constexpr int kCounterLimit = 30;

struct RateTable {
  std::array<int32_t, kCounterLimit + 1> r{};
  RateTable() {
    for (int n = 0; n <= kCounterLimit; ++n) r[size_t(n)] = int32_t(131072 / (2 * n + 3));
  }
};

inline void learn(Counter& c, int bit, const RateTable& rt) {
  const int target = bit ? 65535 : 0;
  c.p = uint16_t(int(c.p) + (((target - int(c.p)) * rt.r[c.n]) >> 16));
  if (c.n < kCounterLimit) ++c.n;
  c.state = next_state(c.state, bit);
}

// The probability that follows each bit history, learnt.
constexpr int kMapLimit = 1023;

struct StateMap {
  std::array<uint16_t, kStates> p{};
  std::array<uint16_t, kStates> n{};
  StateMap() { p.fill(32768); }
  void learn(uint8_t st, int bit) {
    const int target = bit ? 65535 : 0;
    p[st] = uint16_t(int(p[st]) + (target - int(p[st])) / (int(n[st]) + 2));
    if (n[st] < kMapLimit) ++n[st];
  }
};

inline uint32_t mix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

// Contexts hashed per byte: orders 1, 2, 3, 4 and 6, the word, bytes two
// and three back, bytes four and eight back (the same field of 4-byte
// records), bytes two and four back, order 5, order 8, the byte before and
// the two bytes that followed it the last times, the two bytes before and
// the two that followed them.
constexpr int kHashed = 13;
// Inputs of each mixer: order 0, two per hashed context (its adaptive
// probability, and that learnt for its bit history), the match, a bias.
constexpr int kInputs = 1 + 2 * kHashed + 2;
constexpr int kMinMatch = 6;
constexpr int kMixers = 5;
constexpr int kSets = 64 + 256 + 256 + 256 + 128 * 8;

template <typename Coder>
class Model {
 public:
  explicit Model(uint64_t size)
      : stretch_(stretch_table()),
        bits_(std::clamp(int(std::bit_width(size)) + 2, 12, 18)),
        tables_(size_t(kHashed) << bits_),
        order0_(256),
        match_counters_(64),
        match_table_(size_t(1) << std::clamp(int(std::bit_width(size)), 10, 20), 0),
        weights_(size_t(kSets) * kInputs, (1 << 16) / 8),
        final_(size_t(32) * kMixers, (1 << 16) / kMixers),
        apm1_(256 * 33),
        apm2_((size_t(1) << 16) * 33) {
    std::array<int32_t, 33> ramp;
    for (size_t i = 0; i < 33; ++i) ramp[i] = squash((int(i) - 16) * 128) * 16;
    for (auto* apm : {&apm1_, &apm2_})
      for (size_t i = 0; i < apm->size(); i += 33) std::copy(ramp.begin(), ramp.end(), apm->begin() + ptrdiff_t(i));
    history_.reserve(size_t(size));
    byte_contexts();
  }

  // Reads a byte without coding it.
  void see(uint8_t c) {
    for (int j = 7; j >= 0; --j) {
      predict();
      update((c >> j) & 1);
    }
  }

  void put(Coder& coder, uint8_t c) {
    for (int j = 7; j >= 0; --j) {
      const int bit = (c >> j) & 1;
      coder.code(bit, predict());
      update(bit);
    }
  }

  uint8_t get(Coder& coder) {
    for (int j = 0; j < 8; ++j) update(coder.code(predict()));
    return uint8_t(history_.back());
  }

 private:
  // Probability of a 1 (16 bits) for the next bit.
  int predict() {
    const uint32_t c0 = c0_;
    const uint32_t salt = c0 * 0x9E3779B1u;
    int k = 0;
    in_[k++] = stretch_[order0_[c0].p >> 4];
    slot_[0] = &order0_[c0];
    for (int i = 0; i < kHashed; ++i) {
      const uint32_t h = mix32(base_[i] ^ salt);
      // Two places a context may take; when both hold others, the one
      // seen less starts afresh.
      Counter* c = &tables_[(size_t(i) << bits_) + (h >> (32 - bits_))];
      if (c->check != uint16_t(h)) {
        Counter* other = &tables_[(size_t(i) << bits_) + ((h >> (32 - bits_)) ^ 1)];
        if (other->check == uint16_t(h)) {
          c = other;
        } else {
          if (other->n < c->n) c = other;
          *c = Counter{32768, 0, 0, uint16_t(h)};
        }
      }
      slot_[i + 1] = c;
      in_[k++] = stretch_[c->p >> 4];
      in_[k++] = stretch_[maps_[size_t(i)].p[c->state] >> 4];
    }
    // The match: the bit the earlier bytes went on with, while they agree.
    match_slot_ = nullptr;
    int expect = 0;
    if (match_len_ > 0) {
      const uint32_t e = uint32_t(history_[match_ptr_]) | 256;
      const int have = std::bit_width(c0) - 1;  // bits of this byte known
      if ((e >> (8 - have)) == c0) {
        expect = (e >> (7 - have)) & 1;
        match_slot_ = &match_counters_[size_t(std::min(match_len_, 31)) * 2 + size_t(expect)];
      }
    }
    in_[k++] = match_slot_ ? stretch_[match_slot_->p >> 4] : 0;
    in_[k++] = 256;
    const int len_bucket = match_slot_ ? (match_len_ < 16 ? 1 : match_len_ < 32 ? 2 : 3) : 0;
    // Several mixers, each with its weights chosen by another context,
    // then one that mixes them.
    // By the match and the bit's place; the byte so far; the byte before;
    // the byte two back; the order-3 bit history and the bit's place.
    const size_t place = size_t(std::bit_width(c0) - 1);
    const size_t sets[kMixers] = {size_t(len_bucket) * 16 + size_t(expect) * 8 + place, 64 + size_t(c0),
                                  64 + 256 + size_t(c1()), 64 + 512 + size_t((c4_ >> 8) & 0xFF),
                                  64 + 768 + size_t(slot_[3]->state) * 8 + place};
    int64_t top = 0;
    fw_ = &final_[(size_t(len_bucket) * 8 + place) * kMixers];
    for (int m = 0; m < kMixers; ++m) {
      w_[m] = &weights_[sets[m] * kInputs];
      int64_t dot = 0;
      for (int i = 0; i < kInputs; ++i) dot += int64_t(in_[i]) * w_[m][i];
      mst_[m] = int(std::clamp<int64_t>(dot >> 16, -2047, 2047));
      mpr_[m] = squash(mst_[m]);
      top += int64_t(mst_[m]) * fw_[m];
    }
    const int st = int(std::clamp<int64_t>(top >> 16, -2047, 2047));
    pr_ = squash(st);
    // Refined by how such probabilities turned out after this partial
    // byte, and after it and the byte before.
    const int at = st + 2048;
    apm_w_ = at & 127;
    apm1_at_ = size_t(c0) * 33 + size_t(at >> 7);
    apm2_at_ = size_t((c0 | (uint32_t(c1()) << 8)) & 0xFFFF) * 33 + size_t(at >> 7);
    const int a1 = (apm1_[apm1_at_] * (128 - apm_w_) + apm1_[apm1_at_ + 1] * apm_w_) >> 7;
    const int a2 = (apm2_[apm2_at_] * (128 - apm_w_) + apm2_[apm2_at_ + 1] * apm_w_) >> 7;
    const int p = (pr_ * 16 * 2 + a1 + a2) / 4;
    return std::clamp(p, 32, 65535 - 32);
  }

  void update(int bit) {
    for (int m = 0; m < kMixers; ++m) {
      const int err = (bit << 12) - mpr_[m];
      // Weights learn only from errors worth the time.
      if (err > 40 || err < -40)
        for (int i = 0; i < kInputs; ++i) w_[m][i] += (in_[i] * err) >> 10;
      fw_[m] += (mst_[m] * ((bit << 12) - pr_)) >> 13;
    }
    for (int i = 0; i < kHashed; ++i) maps_[size_t(i)].learn(slot_[i + 1]->state, bit);
    for (int i = 0; i <= kHashed; ++i) learn(*slot_[i], bit, rates_);
    if (match_slot_) learn(*match_slot_, bit, rates_);
    const int g = bit ? 65535 : 0;
    apm1_[apm1_at_] = uint16_t(apm1_[apm1_at_] + (g - apm1_[apm1_at_]) * (128 - apm_w_) / 128 / 32);
    apm1_[apm1_at_ + 1] = uint16_t(apm1_[apm1_at_ + 1] + (g - apm1_[apm1_at_ + 1]) * apm_w_ / 128 / 32);
    apm2_[apm2_at_] = uint16_t(apm2_[apm2_at_] + (g - apm2_[apm2_at_]) * (128 - apm_w_) / 128 / 32);
    apm2_[apm2_at_ + 1] = uint16_t(apm2_[apm2_at_ + 1] + (g - apm2_[apm2_at_ + 1]) * apm_w_ / 128 / 32);
    c0_ = c0_ << 1 | uint32_t(bit);
    if (c0_ >= 256) {
      const uint8_t c = uint8_t(c0_);
      history_.push_back(char(c));
      c0_ = 1;
      byte_done(c);
    }
  }

  uint8_t c1() const { return uint8_t(c4_); }

  void byte_done(uint8_t c) {
    // What followed the last byte, and the last two, the times before.
    ind1_[c4_ & 0xFF] = uint16_t(ind1_[c4_ & 0xFF] << 8 | c);
    ind2_[c4_ & 0xFFFF] = uint16_t(ind2_[c4_ & 0xFFFF] << 8 | c);
    c8_ = c8_ << 8 | c4_ >> 24;
    c4_ = c4_ << 8 | c;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    word_ = letter ? (word_ ^ (c | 32)) * 0x01000193u : 0;
    // The match goes on, or a new one is looked up by the last bytes.
    const size_t pos = history_.size();
    if (match_len_ > 0 && uint8_t(history_[match_ptr_]) == c) {
      ++match_len_;
      ++match_ptr_;
    } else {
      match_len_ = 0;
    }
    if (pos >= kMinMatch) {
      uint32_t h = 0;
      for (size_t i = pos - kMinMatch; i < pos; ++i) h = (h + uint8_t(history_[i]) + 1) * 0x2F0B3A49u;
      const size_t slot = mix32(h) & (match_table_.size() - 1);
      if (match_len_ == 0) {
        const uint32_t cand = match_table_[slot];
        if (cand > 0) {
          int len = 0;
          while (len < 32 && size_t(len) < cand && history_[cand - 1 - size_t(len)] == history_[pos - 1 - size_t(len)])
            ++len;
          if (len >= kMinMatch) {
            match_len_ = len;
            match_ptr_ = cand;
          }
        }
      }
      match_table_[slot] = uint32_t(pos);
    }
    if (match_len_ > 0 && match_ptr_ >= pos) match_len_ = 0;
    byte_contexts();
  }

  void byte_contexts() {
    base_[0] = 0x100000u | (c4_ & 0xFF);
    base_[1] = 0x2000000u ^ (c4_ & 0xFFFF);
    base_[2] = mix32(0x3000000u ^ (c4_ & 0xFFFFFF));
    base_[3] = mix32(c4_ ^ 0x4D2C6B1Fu);
    base_[4] = mix32(mix32(c4_) ^ (c8_ & 0xFFFF) ^ 0x5A5A0000u);
    base_[5] = mix32(word_ ^ 0x6C8E9CF5u) ^ (c4_ & 0xFF);
    base_[6] = mix32(0x7000000u ^ ((c4_ >> 8) & 0xFFFF));
    base_[7] = mix32(0x8000000u ^ (c4_ >> 24) ^ ((c8_ >> 24) << 8));
    base_[8] = mix32(0x9000000u ^ ((c4_ >> 8) & 0xFF) ^ ((c4_ >> 24) << 8));
    base_[9] = mix32(mix32(c4_) ^ (c8_ & 0xFF) ^ 0xA5A50000u);
    base_[10] = mix32(mix32(c4_ ^ 0x1B873593u) + c8_);
    base_[11] = mix32(0xB000000u ^ (c4_ & 0xFF) ^ uint32_t(ind1_[c4_ & 0xFF]) << 8);
    base_[12] = mix32(0xC000000u ^ (c4_ & 0xFFFF) ^ uint32_t(ind2_[c4_ & 0xFFFF]) << 16);
  }

  const std::array<int16_t, 4096>& stretch_;
  RateTable rates_;
  int bits_;
  std::vector<Counter> tables_, order0_, match_counters_;
  std::array<StateMap, kHashed> maps_;
  std::vector<uint32_t> match_table_;
  std::vector<uint16_t> ind1_ = std::vector<uint16_t>(256), ind2_ = std::vector<uint16_t>(65536);
  std::vector<int32_t> weights_, final_;
  std::vector<uint16_t> apm1_, apm2_;
  Bytes history_;
  std::array<uint32_t, kHashed> base_{};
  std::array<Counter*, kHashed + 1> slot_{};
  Counter* match_slot_ = nullptr;
  std::array<int, kInputs> in_{};
  std::array<int32_t*, kMixers> w_{};
  int32_t* fw_ = nullptr;
  std::array<int, kMixers> mst_{}, mpr_{};
  uint32_t c0_ = 1, c4_ = 0, c8_ = 0, word_ = 0;
  int match_len_ = 0;
  size_t match_ptr_ = 0;
  int pr_ = 2048, apm_w_ = 0;
  size_t apm1_at_ = 0, apm2_at_ = 0;
};

}  // namespace

Bytes byte_model_encode(BytesView data, BytesView prime) {
  Bytes out = encode_varint(data.size());
  ArithEncoder coder;
  Model<ArithEncoder> model(prime.size() + data.size());
  for (char c : prime) model.see(uint8_t(c));
  for (char c : data) model.put(coder, uint8_t(c));
  return out + coder.finish();
}

Bytes byte_model_decode(BytesView coded, uint64_t limit, BytesView prime) {
  Reader r(coded);
  const uint64_t size = r.varint();
  if (size > limit) throw ValueError("modelled header exceeds the declared size");
  // Every byte takes at least a little of the stream: a size far beyond it
  // is damage, not a header.
  if (size > (r.remaining() + 16) * 4096) throw ValueError("modelled header is cut short");
  const BytesView body = r.take(r.remaining());
  ArithDecoder coder(body);
  Model<ArithDecoder> model(prime.size() + size);
  for (char c : prime) model.see(uint8_t(c));
  Bytes out;
  out.reserve(size_t(size));
  for (uint64_t i = 0; i < size; ++i) {
    out.push_back(char(model.get(coder)));
    if (coder.overrun()) throw ValueError("modelled header is cut short");
  }
  return out;
}

}  // namespace qz7::dicom
