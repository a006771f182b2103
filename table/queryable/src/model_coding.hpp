// The coding both sides of a model block share (see model_block.hpp): the
// models, the contexts a row derives from its partner, and the coders of
// literals. The encoder and the decoder must follow it step for step.
#pragma once
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model_block.hpp"
#include "qz7/errors.hpp"
#include "qz7/varint.hpp"
#include "range_coder.hpp"
#include "table.hpp"

namespace qz7::qtable::coding {

[[noreturn]] inline void corrupt(const std::string& what) { throw QZ7Error("corrupt queryable container: " + what); }

enum Mode : uint8_t { MODE_SYMBOLS = 0, MODE_NUMBERS = 1, MODE_RECALL = 2 };
// PRED_TREND: the partner's value carried on by its step from a second
// column's (the next year's figure from the two before it).
enum Pred : uint8_t { PRED_NONE = 0, PRED_PREVIOUS = 1, PRED_PARTNER = 2, PRED_TREND = 3 };
constexpr uint8_t kEachScale = 255;
// How a block writes its doubles that lie near something shorter.
enum NearWay : uint8_t { NEAR_NONE = 0, NEAR_DECIMAL = 1, NEAR_FRACTION = 2 };
// The top index bits are coded through a tree of their own contexts, the
// lower ones at even odds.
constexpr int kTreeBits = 8;
// Symbols mode is not tried on columns whose cells are nearly all distinct.
constexpr double kMostlyDistinct = 0.9;
// Rows on which the ways of coding a block are sized before one is chosen.
constexpr size_t kSampleRows = 4096;
// Largest dictionary of the LZMA2 encoder that sizes candidates.
constexpr uint32_t kSizingDictionary = 256u << 10;

constexpr int64_t kP10[19] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
                              10000000000LL, 100000000000LL, 1000000000000LL, 10000000000000LL,
                              100000000000000LL, 1000000000000000LL, 10000000000000000LL,
                              100000000000000000LL, 1000000000000000000LL};

inline uint64_t get_varint(std::string_view b, size_t& pos) { return rd_varint(b, pos); }
inline size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}
inline uint8_t get_u8(std::string_view b, size_t& pos) {
  if (pos >= b.size()) corrupt("cut off");
  return static_cast<uint8_t>(b[pos++]);
}

struct Models {
  rc::Prob same[18];
  rc::Prob fd[12];
  rc::Prob fresh[9];
  std::vector<rc::Prob> tree;
  rc::Prob low[64];
  rc::Prob isval[12], israw[12];
  rc::Prob scale[19][32];
  rc::Prob beq[65], bup[65], bstep[2][16];
  rc::Prob mant_top[65][8];
  rc::Prob lsb[65];
  rc::Prob inlist[24];
  rc::Prob pos[8];
  rc::Prob isdouble[2];
  rc::Prob isnear[2];
};

// Recall mode: per value of the partner (or for the whole column without
// one), the last few distinct cells seen with it, most recent first.
class Recall {
 public:
  static constexpr int kCap = 8;
  explicit Recall(size_t keys) : list_(keys), size_(keys, 0) {}
  int size(size_t key) const { return size_[key]; }
  int find(size_t key, uint32_t x) const {
    for (int p = 0; p < size_[key]; ++p)
      if (list_[key][size_t(p)] == x) return p;
    return -1;
  }
  uint32_t at(size_t key, int p) const { return list_[key][size_t(p)]; }
  void touch(size_t key, uint32_t x) {
    auto& l = list_[key];
    int p = find(key, x);
    if (p < 0) p = size_[key] < kCap ? size_[key]++ : kCap - 1;
    for (; p > 0; --p) l[size_t(p)] = l[size_t(p) - 1];
    l[0] = x;
  }

 private:
  std::vector<std::array<uint32_t, kCap>> list_;
  std::vector<uint8_t> size_;
};

// The partner column's part in the contexts: whether it changed from the
// row above, whether its cell is empty, and the last row at which it held
// its current value.
class PartnerTrack {
 public:
  // values: whether the coding reads the partner's values. A view asked
  // for without them may be having them filled in by another thread
  // decoding another column against the same partner: never read then.
  PartnerTrack(const PartnerView* p, size_t rows, bool values) : p_(p), values_(values) {
    if (p) {
      if (p->ids.id.size() < rows || p->empty.size() < rows) corrupt("partner column shorter than the block");
      last_.assign(p->ids.distinct, -1);
    }
  }
  int changed(size_t i) const { return !p_ || i == 0 ? 2 : p_->ids.id[i] != p_->ids.id[i - 1]; }
  // 0 a value, 1 empty, 2 other text, 3 no partner (without values, 0
  // for every non-empty cell).
  int cls(size_t i) const {
    if (!p_) return 3;
    if (p_->empty[i]) return 1;
    return !values_ || p_->has[i] ? 0 : 2;
  }
  int64_t pred_row(size_t i) const { return p_ ? last_[p_->ids.id[i]] : -1; }
  void seen(size_t i) {
    if (p_) last_[p_->ids.id[i]] = static_cast<int64_t>(i);
  }

 private:
  const PartnerView* p_;
  bool values_;
  std::vector<int64_t> last_;
};

struct RowState {
  int prevsame = 0, prevhit = 0;
};

template <class C>
void put_tree(C& c, rc::Prob* probs, uint32_t v, int nbits) {
  uint32_t node = 1;
  for (int k = nbits - 1; k >= 0; --k) {
    const int b = (v >> k) & 1;
    c.bit(probs[node], b);
    node = node * 2 + uint32_t(b);
  }
}
inline uint32_t get_tree(rc::Decoder& d, rc::Prob* probs, int nbits) {
  uint32_t node = 1;
  for (int k = 0; k < nbits; ++k) node = node * 2 + uint32_t(d.bit(probs[node]));
  return node - (1u << nbits);
}

inline int index_bits(uint32_t nd) { return nd <= 1 ? 0 : std::bit_width(nd - 1); }

template <class C>
void put_index(C& c, Models& m, uint32_t x, int nbits) {
  const int top = std::min(nbits, kTreeBits);
  put_tree(c, m.tree.data(), x >> (nbits - top), top);
  const int rest = nbits - top;
  if (rest > 0) c.uniform(x & ((1u << rest) - 1), rest);
}
inline uint32_t get_index(rc::Decoder& d, Models& m, int nbits) {
  const int top = std::min(nbits, kTreeBits);
  uint32_t x = get_tree(d, m.tree.data(), top);
  const int rest = nbits - top;
  if (rest > 0) x = (x << rest) | d.uniform(rest);
  return x;
}

inline std::unique_ptr<Models> new_models(int nbits) {
  auto m = std::make_unique<Models>();
  m->tree.resize(size_t(1) << std::min(nbits, kTreeBits));
  return m;
}

inline int64_t rescale(int64_t v, uint8_t from, uint8_t to) {
  if (to >= from) return static_cast<int64_t>(uint64_t(v) * uint64_t(kP10[to - from]));
  return v / kP10[from - to];
}

// A zigzagged residual z: its bit length against the previous one's (same,
// else up or down and the steps), the three bits below the leading one
// under a tree of models, the bits below those but the last at even odds
// (in pieces of at most 16), and the last bit under a model.
struct Residual {
  uint32_t prevb = 0;

  template <class C>
  void put_length(C& c, Models& m, uint32_t b) {
    const bool eq = b == prevb;
    c.bit(m.beq[prevb], eq);
    if (eq) return;
    const bool up = b > prevb;
    c.bit(m.bup[prevb], up);
    const uint32_t d = (up ? b - prevb : prevb - b) - 1, room = (up ? 64 - prevb : prevb) - 1;
    for (uint32_t s = 0; s < room; ++s) {
      const bool more = d > s;
      c.bit(m.bstep[up][std::min<uint32_t>(s, 15)], more);
      if (!more) break;
    }
  }
  uint32_t get_length(rc::Decoder& d, Models& m) {
    if (d.bit(m.beq[prevb])) return prevb;
    const bool up = d.bit(m.bup[prevb]);
    if (up ? prevb == 64 : prevb == 0) corrupt("bad value class");
    const uint32_t room = (up ? 64 - prevb : prevb) - 1;
    uint32_t s = 0;
    while (s < room && d.bit(m.bstep[up][std::min<uint32_t>(s, 15)])) ++s;
    return up ? prevb + 1 + s : prevb - 1 - s;
  }

  template <class C>
  void put(C& c, Models& m, uint64_t z) {
    const uint32_t b = static_cast<uint32_t>(std::bit_width(z));
    put_length(c, m, b);
    if (b >= 2) {
      const int nb = int(b) - 1, ntop = std::min(3, nb), rest = nb - ntop;
      uint32_t node = 1;
      for (int k = nb - 1; k >= rest; --k) {
        const int bit = (z >> k) & 1;
        c.bit(m.mant_top[b][node], bit);
        node = node * 2 + uint32_t(bit);
      }
      if (rest > 0) {
        for (int k = rest - 1; k >= 1;) {
          const int chunk = std::min(k, 16);
          c.uniform(static_cast<uint32_t>((z >> (k - chunk + 1)) & ((1u << chunk) - 1)), chunk);
          k -= chunk;
        }
        c.bit(m.lsb[b], z & 1);
      }
    }
    prevb = b;
  }

  uint64_t get(rc::Decoder& d, Models& m) {
    const uint32_t b = get_length(d, m);
    uint64_t z = b ? 1 : 0;
    if (b >= 2) {
      const int nb = int(b) - 1, ntop = std::min(3, nb), rest = nb - ntop;
      uint32_t node = 1;
      for (int k = 0; k < ntop; ++k) {
        const int bit = d.bit(m.mant_top[b][node]);
        node = node * 2 + uint32_t(bit);
        z = (z << 1) | uint64_t(bit);
      }
      if (rest > 0) {
        for (int k = rest - 1; k >= 1;) {
          const int chunk = std::min(k, 16);
          z = (z << chunk) | d.uniform(chunk);
          k -= chunk;
        }
        z = (z << 1) | uint64_t(d.bit(m.lsb[b]));
      }
    }
    prevb = b;
    return z;
  }
};

// The double a canonical decimal reads as.
inline double decimal_double(int64_t m, uint8_t sc) {
  const std::string t = format_dec(m, sc);
  double d = 0;
  std::from_chars(t.data(), t.data() + t.size(), d);
  return d;
}

// Whether a canonical decimal of at least 15 significant digits is the
// shortest fixed-point text of a double.
inline bool double_text(std::string_view t) {
  size_t digits = 0;
  bool lead = true;
  for (char ch : t) {
    if (ch < '0' || ch > '9') continue;
    if (lead && ch == '0') continue;
    lead = false;
    ++digits;
  }
  if (digits < 15) return false;
  double d = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  char buf[400];
  const auto w = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return w.ec == std::errc() && std::string_view(buf, size_t(w.ptr - buf)) == t;
}

// A double a few ulps away from a short decimal (what float arithmetic
// leaves: 3.2260000000000004) is cheaper as that decimal and the distance.
constexpr int64_t kNearUlps = 64;

// The double k ulps from the decimal m x 10^-sc (same sign), or nothing
// when there is none.
inline std::optional<double> near_double(int64_t m, uint8_t sc, int64_t k) {
  const double base = decimal_double(m, sc);
  if (base == 0 || !std::isfinite(base)) return std::nullopt;
  const int64_t b = std::bit_cast<int64_t>(std::fabs(base)) + k;
  if (b <= 0 || b >= 0x7FF0000000000000LL) return std::nullopt;
  const double x = std::bit_cast<double>(b);
  return base < 0 ? -x : x;
}

// Near a decimal of a few places fewer only: one place fewer is within a
// few ulps of most doubles and saves less than the distance costs.
constexpr uint32_t kNearFewer = 6;

// The fewest places (kNearFewer or more below the text's own) whose decimal
// lies within kNearUlps of d: its mantissa, places and distance; false
// when none does.
inline bool near_decimal(double d, uint32_t text_places, int64_t& m, uint8_t& sc, int64_t& k) {
  if (d == 0 || !std::isfinite(d)) return false;
  char buf[400];
  for (uint32_t s = 0; s + kNearFewer <= text_places && s <= 18; ++s) {
    const auto w = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, int(s));
    if (w.ec != std::errc()) return false;
    uint32_t got = 0;
    if (!canon_dec(std::string_view(buf, size_t(w.ptr - buf)), m, got) || got != s) continue;
    const double base = decimal_double(m, uint8_t(s));
    if (base == 0 || std::signbit(base) != std::signbit(d)) continue;
    const int64_t dist = std::bit_cast<int64_t>(std::fabs(d)) - std::bit_cast<int64_t>(std::fabs(base));
    if (dist == 0 || dist < -kNearUlps || dist > kNearUlps) continue;
    sc = uint8_t(s);
    k = dist;
    return true;
  }
  return false;
}

// Whether a way back from a shorter form gives d, bit for bit.
inline bool same_double(std::optional<double> back, double d) {
  return back && std::bit_cast<uint64_t>(*back) == std::bit_cast<uint64_t>(d);
}

// A double near a fraction n/q of the block's one denominator q (what
// sums of thirds or twelfths leave: 986.3333333335024) is cheaper as n and
// the distance in ulps. Sums of many terms drift further than a decimal's
// rounding, hence the wider bound.
constexpr int64_t kFractionUlps = int64_t(1) << 20;
constexpr uint32_t kMaxDenominator = 64;
// Doubles the denominator is chosen on.
constexpr size_t kFractionSample = 1024;
// Numerators a double holds exactly.
constexpr int64_t kMaxNumerator = int64_t(1) << 53;

// The double k ulps from n/q (same sign), or nothing when there is none.
inline std::optional<double> fraction_double(int64_t n, uint32_t q, int64_t k) {
  if (n == 0 || n >= kMaxNumerator || n <= -kMaxNumerator || q == 0) return std::nullopt;
  const double base = double(n) / double(q);
  const int64_t b = std::bit_cast<int64_t>(std::fabs(base)) + k;
  if (b <= 0 || b >= 0x7FF0000000000000LL) return std::nullopt;
  const double x = std::bit_cast<double>(b);
  return base < 0 ? -x : x;
}

// The fraction of denominator q nearest d within kFractionUlps: its
// numerator and distance; false when there is none.
inline bool near_fraction(double d, uint32_t q, int64_t& n, int64_t& k) {
  if (d == 0 || !std::isfinite(d)) return false;
  const double t = d * double(q);
  if (!(std::fabs(t) < double(kMaxNumerator))) return false;
  n = std::llround(t);
  if (n == 0) return false;
  const double base = double(n) / double(q);
  if (std::signbit(base) != std::signbit(d)) return false;
  k = std::bit_cast<int64_t>(std::fabs(d)) - std::bit_cast<int64_t>(std::fabs(base));
  return k >= -kFractionUlps && k <= kFractionUlps;
}

// Numerator (less the previous one's, with a predictor) and distance of a
// double near a fraction, each in the residual form under models of its own.
struct FractionCoder {
  uint32_t q = 0;
  bool by_previous = false;
  bool have = false;
  int64_t last = 0;
  Residual rn, rk;

  int64_t prediction() const { return by_previous && have ? last : 0; }
  template <class C>
  void put(C& c, Models& mn, Models& mk, int64_t n, int64_t k) {
    rn.put(c, mn, zigzag(static_cast<int64_t>(uint64_t(n) - uint64_t(prediction()))));
    rk.put(c, mk, zigzag(k));
    have = true;
    last = n;
  }
  std::optional<double> get(rc::Decoder& d, Models& mn, Models& mk) {
    const int64_t n = static_cast<int64_t>(uint64_t(unzigzag(rn.get(d, mn))) + uint64_t(prediction()));
    const uint64_t z = rk.get(d, mk);
    if (z > uint64_t(2 * kFractionUlps)) return std::nullopt;
    have = true;
    last = n;
    return fraction_double(n, q, unzigzag(z));
  }
};

// Decimals that are a double's shortest fixed-point text, coded as the
// double's 64 bits less a prediction (the partner's value where the
// predictor takes it and it has one, else the last such double).
struct DoubleCoder {
  const PartnerView* partner = nullptr;
  bool by_partner = false;
  bool have = false;
  uint64_t last = 0;
  Residual res;

  uint64_t prediction(size_t i) const {
    if (by_partner && partner->has[i]) return std::bit_cast<uint64_t>(decimal_double(partner->v[i], partner->sc[i]));
    return have ? last : 0;
  }
  template <class C>
  void put(C& c, Models& m, size_t i, double d) {
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    res.put(c, m, zigzag(static_cast<int64_t>(bits - prediction(i))));
    have = true;
    last = bits;
  }
  double get(rc::Decoder& d, Models& m, size_t i) {
    const uint64_t bits = uint64_t(unzigzag(res.get(d, m))) + prediction(i);
    have = true;
    last = bits;
    return std::bit_cast<double>(bits);
  }
};

// The value's part of a numbers-mode literal: the scale (when the block's
// values have several), then the value less its prediction, zigzagged, as
// its bit length (against the previous literal's) and the bits below the
// leading one: the next three and the last (the sign) under models, the
// others as they are. The partner's value predicts where it has one, the
// previous value elsewhere.
struct ValueCoder {
  uint8_t predictor = PRED_NONE;
  bool each_scale = false;
  const PartnerView* partner = nullptr;
  const PartnerView* second = nullptr;  // PRED_TREND's second column
  bool have = false;
  int64_t lastv = 0;
  uint8_t lastsc = 0;

  int64_t prediction(size_t i, uint8_t sc) const {
    if ((predictor == PRED_PARTNER || predictor == PRED_TREND) && partner->has[i]) {
      const uint64_t p = uint64_t(rescale(partner->v[i], partner->sc[i], sc));
      if (predictor != PRED_TREND || !second->has[i]) return static_cast<int64_t>(p);
      return static_cast<int64_t>(2 * p - uint64_t(rescale(second->v[i], second->sc[i], sc)));
    }
    return predictor != PRED_NONE && have ? rescale(lastv, lastsc, sc) : 0;
  }
  void after(int64_t v, uint8_t sc) {
    have = true;
    lastv = v;
    lastsc = sc;
  }

  template <class C>
  void put(C& c, Models& m, size_t i, int64_t v, uint8_t sc) {
    if (each_scale) put_tree(c, m.scale[lastsc], sc, 5);
    res.put(c, m, zigzag(static_cast<int64_t>(uint64_t(v) - uint64_t(prediction(i, sc)))));
  }

  void get(rc::Decoder& d, Models& m, size_t i, uint8_t fixed_sc, int64_t& v, uint8_t& sc) {
    sc = fixed_sc;
    if (each_scale) {
      const uint32_t s = get_tree(d, m.scale[lastsc], 5);
      if (s > 18) corrupt("bad decimal scale");
      sc = static_cast<uint8_t>(s);
    }
    v = static_cast<int64_t>(uint64_t(unzigzag(res.get(d, m))) + uint64_t(prediction(i, sc)));
  }

  Residual res;
};

// Codes the rows of a block given the cells' ids: the two predictions'
// bits, then literal(i, changed, fdstate) for each cell they miss, then
// after(i).
template <class C, class Lit, class After>
void put_rows(C& c, Models& m, const uint32_t* id, size_t rows, const PartnerView* partner, bool partner_values,
              Lit&& literal, After&& after) {
  PartnerTrack t(partner, rows, partner_values);
  RowState s;
  for (size_t i = 0; i < rows; ++i) {
    const int ch = t.changed(i);
    const int64_t pr = t.pred_row(i);
    const int fdst = pr < 0 ? 0 : (i > 0 && id[pr] == id[i - 1]) ? 1 : 2;
    bool same = false, hit = false;
    if (i > 0) {
      same = id[i] == id[i - 1];
      c.bit(m.same[s.prevsame * 9 + ch * 3 + fdst], same);
    }
    if (!same && fdst == 2) {
      hit = id[pr] == id[i];
      c.bit(m.fd[ch * 4 + s.prevsame * 2 + s.prevhit], hit);
    }
    if (!same && !hit) literal(i, ch, fdst, t.cls(i));
    after(i);
    t.seen(i);
    s.prevsame = same;
    s.prevhit = hit;
  }
}

// The decoding side: copy(i, from) for a predicted cell, literal(i, ...)
// otherwise; eq(a, b) compares decoded rows.
template <class Eq, class Copy, class Lit, class After>
void get_rows(rc::Decoder& d, Models& m, size_t rows, const PartnerView* partner, bool partner_values, Eq&& eq,
              Copy&& copy, Lit&& literal, After&& after) {
  PartnerTrack t(partner, rows, partner_values);
  RowState s;
  for (size_t i = 0; i < rows; ++i) {
    const int ch = t.changed(i);
    const int64_t pr = t.pred_row(i);
    const int fdst = pr < 0 ? 0 : (i > 0 && eq(size_t(pr), i - 1)) ? 1 : 2;
    bool same = false, hit = false;
    if (i > 0) same = d.bit(m.same[s.prevsame * 9 + ch * 3 + fdst]);
    if (same) {
      copy(i, i - 1);
    } else if (fdst == 2) {
      hit = d.bit(m.fd[ch * 4 + s.prevsame * 2 + s.prevhit]);
      if (hit) copy(i, size_t(pr));
    }
    if (!same && !hit) literal(i, ch, fdst, t.cls(i));
    after(i);
    t.seen(i);
    s.prevsame = same;
    s.prevhit = hit;
  }
}

// Symbols mode: the cells' ids are their dictionary indexes. In recall
// mode a literal is first looked for among the cells recently seen with
// the partner's value.
template <class C>
void put_symbols(C& c, const CellIds& own, size_t rows, const PartnerView* partner, bool recall = false) {
  const uint32_t nd = own.distinct;
  const int nbits = index_bits(nd);
  auto m = new_models(nbits);
  uint32_t k = 0;
  Recall rec(recall ? (partner ? partner->ids.distinct : 1) : 0);
  auto key = [&](size_t i) -> size_t { return partner ? partner->ids.id[i] : 0; };
  put_rows(
      c, *m, own.id.data(), rows, partner, false,
      [&](size_t i, int ch, int fdst, int) {
        const uint32_t x = own.id[i];
        if (recall && rec.size(key(i)) > 0) {
          const int p = rec.find(key(i), x);
          c.bit(m->inlist[(rec.size(key(i)) - 1) * 3 + fdst], p >= 0);
          if (p >= 0) {
            put_tree(c, m->pos, uint32_t(p), 3);
            return;
          }
        }
        if (k < nd) {
          const bool fresh = x == k;
          if (k > 0) c.bit(m->fresh[fdst * 3 + ch], fresh);
          if (fresh) {
            ++k;
            return;
          }
        }
        put_index(c, *m, x, nbits);
      },
      [&](size_t i) {
        if (recall) rec.touch(key(i), own.id[i]);
      });
}

}  // namespace qz7::qtable::coding
