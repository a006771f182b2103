#include "model_block.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include <lzma.h>
#include <xxhash.h>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/varint.hpp"
#include "range_coder.hpp"
#include "table.hpp"

namespace qz7::qtable {

namespace {

[[noreturn]] void corrupt(const std::string& what) { throw QZ7Error("corrupt queryable container: " + what); }

enum Mode : uint8_t { MODE_SYMBOLS = 0, MODE_NUMBERS = 1, MODE_RECALL = 2 };
enum Pred : uint8_t { PRED_NONE = 0, PRED_PREVIOUS = 1, PRED_PARTNER = 2 };
constexpr uint8_t kEachScale = 255;
// Index bits coded through a tree of their own contexts; lower ones by
// position alone.
constexpr int kTreeBits = 8;
// Symbols mode is not tried on columns whose cells are nearly all distinct.
constexpr double kMostlyDistinct = 0.9;
// Largest dictionary of the LZMA2 encoder that sizes candidates.
constexpr uint32_t kSizingDictionary = 256u << 10;

constexpr int64_t kP10[19] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
                              10000000000LL, 100000000000LL, 1000000000000LL, 10000000000000LL,
                              100000000000000LL, 1000000000000000LL, 10000000000000000LL,
                              100000000000000000LL, 1000000000000000000LL};

uint64_t get_varint(std::string_view b, size_t& pos) { return rd_varint(b, pos); }
size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}
uint8_t get_u8(std::string_view b, size_t& pos) {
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
  PartnerTrack(const PartnerView* p, size_t rows) : p_(p) {
    if (p) {
      if (p->ids.id.size() < rows || p->empty.size() < rows) corrupt("partner column shorter than the block");
      last_.assign(p->ids.distinct, -1);
    }
  }
  int changed(size_t i) const { return !p_ || i == 0 ? 2 : p_->ids.id[i] != p_->ids.id[i - 1]; }
  // 0 a value, 1 empty, 2 other text, 3 no partner (values known only
  // when the view has them: otherwise 0 for every non-empty cell).
  int cls(size_t i) const {
    if (!p_) return 3;
    if (p_->empty[i]) return 1;
    return p_->has.empty() || p_->has[i] ? 0 : 2;
  }
  int64_t pred_row(size_t i) const { return p_ ? last_[p_->ids.id[i]] : -1; }
  void seen(size_t i) {
    if (p_) last_[p_->ids.id[i]] = static_cast<int64_t>(i);
  }

 private:
  const PartnerView* p_;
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
uint32_t get_tree(rc::Decoder& d, rc::Prob* probs, int nbits) {
  uint32_t node = 1;
  for (int k = 0; k < nbits; ++k) node = node * 2 + uint32_t(d.bit(probs[node]));
  return node - (1u << nbits);
}

int index_bits(uint32_t nd) { return nd <= 1 ? 0 : std::bit_width(nd - 1); }

template <class C>
void put_index(C& c, Models& m, uint32_t x, int nbits) {
  const int top = std::min(nbits, kTreeBits);
  put_tree(c, m.tree.data(), x >> (nbits - top), top);
  const int rest = nbits - top;
  if (rest > 0) c.uniform(x & ((1u << rest) - 1), rest);
}
uint32_t get_index(rc::Decoder& d, Models& m, int nbits) {
  const int top = std::min(nbits, kTreeBits);
  uint32_t x = get_tree(d, m.tree.data(), top);
  const int rest = nbits - top;
  if (rest > 0) x = (x << rest) | d.uniform(rest);
  return x;
}

std::unique_ptr<Models> new_models(int nbits) {
  auto m = std::make_unique<Models>();
  m->tree.resize(size_t(1) << std::min(nbits, kTreeBits));
  return m;
}

int64_t rescale(int64_t v, uint8_t from, uint8_t to) {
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
double decimal_double(int64_t m, uint8_t sc) {
  const std::string t = format_dec(m, sc);
  double d = 0;
  std::from_chars(t.data(), t.data() + t.size(), d);
  return d;
}

// Whether a canonical decimal of at least 15 significant digits is the
// shortest fixed-point text of a double.
bool double_text(const std::string& t) {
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
  bool have = false;
  int64_t lastv = 0;
  uint8_t lastsc = 0;

  int64_t prediction(size_t i, uint8_t sc) const {
    if (predictor == PRED_PARTNER && partner->has[i]) return rescale(partner->v[i], partner->sc[i], sc);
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
void put_rows(C& c, Models& m, const uint32_t* id, size_t rows, const PartnerView* partner, Lit&& literal,
              After&& after) {
  PartnerTrack t(partner, rows);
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
void get_rows(rc::Decoder& d, Models& m, size_t rows, const PartnerView* partner, Eq&& eq, Copy&& copy,
              Lit&& literal, After&& after) {
  PartnerTrack t(partner, rows);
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
      c, *m, own.id.data(), rows, partner,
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

Bytes rc_bytes(const std::function<void(rc::Encoder&)>& fn) {
  Bytes out;
  rc::Encoder e(out);
  fn(e);
  e.finish();
  return out;
}

// Dense ids of (value, scale) pairs: open addressing over both words.
class PairIds {
 public:
  explicit PairIds(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    slots_.assign(cap, Slot());
    mask_ = cap - 1;
  }
  uint32_t get(int64_t v, uint8_t sc, uint32_t& distinct) {
    uint64_t h = (uint64_t(v) ^ (uint64_t(sc) << 57)) * 0x9E3779B97F4A7C15ull;
    for (size_t i = size_t(h >> 32) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = {v, distinct, sc, true};
        return distinct++;
      }
      if (s.v == v && s.sc == sc) return s.id;
    }
  }

 private:
  struct Slot {
    int64_t v = 0;
    uint32_t id = 0;
    uint8_t sc = 0;
    bool used = false;
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// Dense ids of texts: open addressing over their hashes, texts compared
// in full.
class TextIds {
 public:
  explicit TextIds(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    slots_.assign(cap, Slot());
    mask_ = cap - 1;
  }
  uint32_t get(std::string_view t, uint32_t& distinct) {
    const uint64_t h = XXH3_64bits(t.data(), t.size());
    for (size_t i = size_t(h) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = {h, t, distinct, true};
        return distinct++;
      }
      if (s.h == h && s.t == t) return s.id;
    }
  }

 private:
  struct Slot {
    uint64_t h = 0;
    std::string_view t;
    uint32_t id = 0;
    bool used = false;
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

}  // namespace

uint64_t packed_size(BytesView raw) {
  Bytes head;
  encode_varint(raw.size(), head);
  uint64_t best = raw.size();
  if (raw.size() >= 24) {
    // LZMA2 as the block back-end writes it, with a dictionary of at most
    // kSizingDictionary: candidates are sized on the cores at once, and
    // matches further back hardly change their order.
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 9);
    uint32_t dict = 4096;
    while (dict < raw.size() && dict < kSizingDictionary) dict *= 2;
    opt.dict_size = dict;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&s, filters) == LZMA_OK) {
      Bytes out(raw.size() + raw.size() / 16 + 64, '\0');
      s.next_in = reinterpret_cast<const uint8_t*>(raw.data());
      s.avail_in = raw.size();
      s.next_out = reinterpret_cast<uint8_t*>(out.data());
      s.avail_out = out.size();
      if (lzma_code(&s, LZMA_FINISH) == LZMA_STREAM_END) best = std::min<uint64_t>(best, s.total_out);
    }
    lzma_end(&s);
  }
  return best + 1 + head.size();
}

CellIds cell_ids(const std::vector<std::string>& cells) {
  CellIds r;
  r.id.resize(cells.size());
  TextIds ids(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) r.id[i] = ids.get(cells[i], r.distinct);
  return r;
}

CellIds cell_ids(const ColumnData& d) {
  CellIds r;
  const size_t n = d.n;
  if (d.rep == ColumnData::Dict) {
    r.id = d.code;
    r.distinct = static_cast<uint32_t>(d.span.size());
    return r;
  }
  r.id.resize(n);
  const std::string_view raw(d.raw);
  auto text = [&](size_t i) { return raw.substr(d.span[i].first, d.span[i].second); };
  if (d.rep == ColumnData::Text) {
    TextIds texts(n);
    for (size_t i = 0; i < n; ++i) r.id[i] = texts.get(text(i), r.distinct);
    return r;
  }
  // Numbers: values by (value, scale); empty cells share one id; raw texts
  // by their bytes.
  PairIds values(n);
  TextIds texts(d.kind.empty() ? 0 : n);
  uint32_t empty = UINT32_MAX;
  for (size_t i = 0; i < n; ++i) {
    if (d.is_value(i)) {
      r.id[i] = values.get(d.ival[i], d.scale.empty() ? 0 : d.scale[i], r.distinct);
    } else if (d.kind[i] == ColumnData::EMPTY) {
      if (empty == UINT32_MAX) empty = r.distinct++;
      r.id[i] = empty;
    } else {
      r.id[i] = texts.get(text(i), r.distinct);
    }
  }
  return r;
}

PartnerView partner_view(const std::vector<std::string>& cells) {
  PartnerView p;
  p.ids = cell_ids(cells);
  const size_t n = cells.size();
  p.empty.resize(n);
  p.has.resize(n);
  p.v.resize(n);
  p.sc.resize(n);
  for (size_t i = 0; i < n; ++i) {
    p.empty[i] = cells[i].empty();
    uint32_t s = 0;
    p.has[i] = canon_dec(cells[i], p.v[i], s);
    p.sc[i] = static_cast<uint8_t>(s);
    p.any_value = p.any_value || p.has[i];
  }
  return p;
}

}  // namespace qz7::qtable

struct qz7::qtable::ColumnMemo {
  std::once_flag ids_once, values_once;
  PartnerView view;
};

namespace qz7::qtable {

std::shared_ptr<ColumnMemo> new_column_memo() { return std::make_shared<ColumnMemo>(); }

namespace {

void fill_values(const ColumnData& d, PartnerView& p) {
  const size_t n = d.n;
  p.has.assign(n, 0);
  p.v.assign(n, 0);
  p.sc.assign(n, 0);
  std::string t;
  if (d.rep == ColumnData::Dict) {
    // Each entry read once.
    const size_t nd = d.span.size();
    std::vector<uint8_t> has(nd), sc(nd);
    std::vector<int64_t> v(nd);
    for (size_t e = 0; e < nd; ++e) {
      t.assign(d.raw, d.span[e].first, d.span[e].second);
      uint32_t s = 0;
      has[e] = canon_dec(t, v[e], s);
      sc[e] = static_cast<uint8_t>(s);
    }
    for (size_t i = 0; i < n; ++i) {
      const uint32_t e = d.code[i];
      p.has[i] = has[e];
      p.v[i] = v[e];
      p.sc[i] = sc[e];
      p.any_value = p.any_value || p.has[i];
    }
    return;
  }
  const bool numbers = d.rep == ColumnData::Num && (d.form == FORM_INT || d.form == FORM_DEC);
  const bool dates = d.rep == ColumnData::Num && !numbers;
  for (size_t i = 0; i < n; ++i) {
    if (numbers && d.is_value(i)) {
      // A canonical number's text reads back as the same value.
      p.has[i] = 1;
      p.v[i] = d.ival[i];
      p.sc[i] = d.scale.empty() ? 0 : d.scale[i];
    } else if (!(dates && d.is_value(i)) && !p.empty[i]) {
      t.clear();
      d.append(i, t);
      uint32_t s = 0;
      p.has[i] = canon_dec(t, p.v[i], s);
      p.sc[i] = static_cast<uint8_t>(s);
    }
    p.any_value = p.any_value || p.has[i];
  }
}

}  // namespace

const PartnerView& partner_view(const ColumnData& d, bool values) {
  ColumnMemo& m = *d.memo;
  std::call_once(m.ids_once, [&] {
    m.view.ids = cell_ids(d);
    m.view.empty.resize(d.n);
    for (size_t i = 0; i < d.n; ++i) m.view.empty[i] = d.is_empty(i);
  });
  if (values) std::call_once(m.values_once, [&] { fill_values(d, m.view); });
  return m.view;
}

// ---- encoder --------------------------------------------------------------------------

// The cells read in one value form: kind, value and scale of each.
struct ColumnModeler::Numbers {
  uint8_t form = FORM_INT;
  std::vector<uint8_t> kind;
  std::vector<int64_t> v;
  std::vector<uint8_t> sc;
  std::vector<uint8_t> dbl;  // the value is written as its double
  bool has_empty = false, has_raw = false, has_double = false;
  int fixed_scale = 0;  // -1: values of several scales

  // False when too few cells take the form.
  bool read(int type, uint8_t f, const std::vector<std::string>& cells) {
    form = f;
    const size_t n = cells.size();
    kind.assign(n, ColumnData::EMPTY);
    v.assign(n, 0);
    sc.assign(n, 0);
    has_empty = has_raw = false;
    size_t nraw = 0, nval = 0;
    int scale = -2;
    for (size_t i = 0; i < n; ++i) {
      const std::string& c = cells[i];
      if (c.empty()) {
        has_empty = true;
        continue;
      }
      bool ok;
      uint32_t s = 0;
      if (f == FORM_INT) ok = canon_int(c, v[i]);
      else if (f == FORM_DEC) ok = canon_dec(c, v[i], s) && s <= 18;
      else ok = date_value(f, c, v[i]);
      if (!ok) {
        kind[i] = ColumnData::RAW;
        has_raw = true;
        ++nraw;
        continue;
      }
      kind[i] = ColumnData::VALUE;
      sc[i] = static_cast<uint8_t>(s);
      scale = scale == -2 || scale == int(s) ? int(s) : -1;
      ++nval;
    }
    fixed_scale = scale == -2 ? 0 : scale;
    // Long decimals that a double prints as are written as that double.
    dbl.assign(n, 0);
    if (f == FORM_DEC)
      for (size_t i = 0; i < n; ++i)
        if (kind[i] == ColumnData::VALUE && double_text(cells[i])) dbl[i] = 1, has_double = true;
    if (type != T_STR) return nraw == 0;
    return nval >= 8 && nval * 8 >= n;
  }

  // The numbers-mode coding of the first `rows` cells; the raw texts it
  // leaves to the side data go to raws.
  template <class C>
  void put(C& c, const std::vector<std::string>& cells, const CellIds& own, size_t rows,
           const PartnerView* partner, uint8_t predictor, std::vector<std::string>* raws) const {
    auto m = new_models(0), md = new_models(0);
    ValueCoder vc;
    vc.predictor = predictor;
    vc.each_scale = fixed_scale < 0;
    vc.partner = partner;
    DoubleCoder dc;
    dc.partner = partner;
    dc.by_partner = predictor == PRED_PARTNER;
    uint8_t prevkind = ColumnData::VALUE;
    int prevdbl = 0;
    const bool both = has_empty && has_raw;
    put_rows(
        c, *m, own.id.data(), rows, partner,
        [&](size_t i, int, int, int pcls) {
          const uint8_t k = kind[i];
          const int kctx = prevkind * 4 + pcls;
          if (has_empty || has_raw) {
            c.bit(m->isval[kctx], k == ColumnData::VALUE);
            if (k != ColumnData::VALUE && both) c.bit(m->israw[kctx], k == ColumnData::RAW);
          }
          if (k == ColumnData::RAW && raws) raws->push_back(cells[i]);
          if (k != ColumnData::VALUE) return;
          if (has_double) {
            c.bit(m->isdouble[prevdbl], dbl[i]);
            prevdbl = dbl[i];
          }
          if (dbl[i]) {
            double d = 0;
            std::from_chars(cells[i].data(), cells[i].data() + cells[i].size(), d);
            dc.put(c, *md, i, d);
          } else {
            vc.put(c, *m, i, v[i], sc[i]);
          }
        },
        [&](size_t i) {
          prevkind = kind[i];
          if (prevkind == ColumnData::VALUE) vc.after(v[i], sc[i]);
        });
  }
};

ColumnModeler::ColumnModeler(int type, const std::vector<std::string>& cells)
    : type_(type), cells_(cells), view_(partner_view(cells)) {
  const size_t n = cells.size();
  const CellIds& ids = view_.ids;
  if (n && ids.distinct <= kMostlyDistinct * double(n)) {
    std::vector<std::string> entries(ids.distinct);
    for (size_t i = 0; i < n; ++i)
      if (entries[ids.id[i]].empty() && !cells[i].empty()) entries[ids.id[i]] = cells[i];
    dict_ = encode_typed_column(type, entries, {}, {});
    dict_packed_ = packed_size(dict_);
  }
  // Which value form, if any: typed columns have theirs; text takes the one
  // its first cell that reads in any reads in that leaves the fewest cells
  // as raw text (missing-value marks like "NA" or ".." stay raw text).
  std::vector<uint8_t> forms;
  if (type == T_INT) forms = {FORM_INT};
  else if (type == T_DEC) forms = {FORM_DEC};
  else
    for (const auto& c : cells) {
      if (c.empty()) continue;
      int64_t v;
      uint32_t sc;
      if (canon_int(c, v)) forms = {FORM_INT, FORM_DEC};
      else if (canon_dec(c, v, sc)) forms = {FORM_DEC};
      else
        for (uint8_t f = FORM_DATE; f <= FORM_DATETIME_TZ; ++f)
          if (date_value(f, c, v)) forms.push_back(f);
      if (!forms.empty()) break;
    }
  for (uint8_t f : forms) {
    auto nums = std::make_unique<Numbers>();
    if (!nums->read(type, f, cells)) continue;
    auto raws = [](const Numbers& x) { return std::count(x.kind.begin(), x.kind.end(), ColumnData::RAW); };
    if (!num_ || raws(*nums) < raws(*num_)) num_ = std::move(nums);
  }
}

ColumnModeler::~ColumnModeler() = default;

uint64_t ColumnModeler::sample_cost(const PartnerView* partner, size_t rows) const {
  rc::Coster c;
  put_symbols(c, view_.ids, std::min(rows, cells_.size()), partner, true);
  return c.bytes();
}

uint64_t ColumnModeler::sample_cost_values(const PartnerView* partner, size_t rows) const {
  if (!num_ || (partner && (!partner->any_value || (num_->form != FORM_INT && num_->form != FORM_DEC))))
    return UINT64_MAX;
  rc::Coster c;
  num_->put(c, cells_, view_.ids, std::min(rows, cells_.size()), partner, partner ? PRED_PARTNER : PRED_PREVIOUS,
            nullptr);
  return c.bytes();
}

Bytes ColumnModeler::block(const PartnerView* partner, size_t partner_col, uint64_t& packed) const {
  const size_t n = cells_.size();
  Bytes best;
  packed = UINT64_MAX;
  auto head = [&](uint8_t mode) {
    Bytes h(1, char(TAG_MODEL));
    encode_varint(n, h);
    h.push_back(static_cast<char>(mode));
    encode_varint(partner ? partner_col + 1 : 0, h);
    return h;
  };
  auto consider = [&](Bytes blk, uint64_t size) {
    if (size < packed) {
      packed = size;
      best = std::move(blk);
    }
  };
  if (!dict_.empty()) {
    Bytes b = head(MODE_SYMBOLS);
    encode_varint(view_.ids.distinct, b);
    encode_varint(dict_.size(), b);
    b += dict_;
    const size_t side = b.size() - dict_.size();
    Bytes coded = rc_bytes([&](rc::Encoder& e) { put_symbols(e, view_.ids, n, partner); });
    consider(b + coded, side + dict_packed_ + coded.size());
    b[1 + varint_size(n)] = static_cast<char>(MODE_RECALL);
    coded = rc_bytes([&](rc::Encoder& e) { put_symbols(e, view_.ids, n, partner, true); });
    consider(b + coded, side + dict_packed_ + coded.size());
  }
  if (num_) {
    const Numbers& nm = *num_;
    std::vector<uint8_t> predictors = {PRED_NONE, PRED_PREVIOUS};
    if (partner && partner->any_value && (nm.form == FORM_INT || nm.form == FORM_DEC))
      predictors.push_back(PRED_PARTNER);
    for (uint8_t predictor : predictors) {
      std::vector<std::string> raws;
      Bytes coded =
          rc_bytes([&](rc::Encoder& e) { nm.put(e, cells_, view_.ids, n, partner, predictor, &raws); });
      Bytes b = head(MODE_NUMBERS);
      b.push_back(static_cast<char>(nm.form));
      b.push_back(static_cast<char>(predictor));
      b.push_back(static_cast<char>(nm.fixed_scale < 0 ? kEachScale : nm.fixed_scale));
      b.push_back(static_cast<char>((nm.has_empty ? 1 : 0) | (nm.has_raw ? 2 : 0) | (nm.has_double ? 4 : 0)));
      encode_varint(raws.size(), b);
      uint64_t side = b.size();
      if (!raws.empty()) {
        Bytes nested = text_cells_block(raws);
        encode_varint(nested.size(), b);
        side = b.size() + packed_size(nested);
        b += nested;
      }
      b += coded;
      consider(std::move(b), side + coded.size());
    }
  }
  return best;
}

// ---- decoder --------------------------------------------------------------------------

namespace {

// A nested block (dictionary, raw texts) of n cells: any typed block that
// refers to no other column.
ColumnData decode_nested(int type, std::string_view blk, uint64_t n, size_t col) {
  if (blk.empty()) corrupt("empty nested block");
  const uint8_t tag = static_cast<uint8_t>(blk[0]);
  if (tag == TAG_SAME || tag == TAG_WORDS || tag == TAG_MODEL) corrupt("bad nested block");
  ColumnData d = decode_typed_column(type, blk, n, col, [](size_t) -> const ColumnData& {
    corrupt("bad nested block");
  });
  if (d.n != n) corrupt("nested block holds a different number of cells");
  return d;
}

}  // namespace

ColumnData decode_model_block(int type, std::string_view b, size_t pos, uint64_t nfit, size_t col,
                              const std::function<const ColumnData&(size_t)>& need) {
  const uint8_t mode = get_u8(b, pos);
  const uint64_t pref = get_varint(b, pos);
  if (pref && pref - 1 == col) corrupt("bad column reference");
  const PartnerView* partner = nullptr;
  // The partner's view, with its values when they predict.
  auto take_partner = [&](bool values) {
    if (!pref) return;
    const ColumnData& p = need(static_cast<size_t>(pref - 1));
    if (p.n != nfit) corrupt("bad column reference");
    partner = &partner_view(p, values);
  };
  ColumnData d;
  d.type = type;
  d.n = nfit;
  if (mode == MODE_SYMBOLS || mode == MODE_RECALL) {
    take_partner(false);
    const uint64_t nd = get_varint(b, pos);
    if (nd > nfit || (nfit > 0 && nd == 0)) corrupt("bad dictionary size");
    const uint64_t len = get_varint(b, pos);
    ColumnData e = decode_nested(type, rd_bytes(b, pos, len), nd, col);
    rc::Decoder dec(b.substr(pos));
    const int nbits = index_bits(static_cast<uint32_t>(nd));
    auto m = new_models(nbits);
    std::vector<uint32_t> code(nfit);
    uint32_t k = 0;
    const bool recall = mode == MODE_RECALL;
    Recall rec(recall ? (partner ? partner->ids.distinct : 1) : 0);
    auto key = [&](size_t i) -> size_t { return partner ? partner->ids.id[i] : 0; };
    get_rows(
        dec, *m, nfit, partner, [&](size_t a, size_t c) { return code[a] == code[c]; },
        [&](size_t i, size_t from) { code[i] = code[from]; },
        [&](size_t i, int ch, int fdst, int) {
          if (recall && rec.size(key(i)) > 0 && dec.bit(m->inlist[(rec.size(key(i)) - 1) * 3 + fdst])) {
            const int p = int(get_tree(dec, m->pos, 3));
            if (p >= rec.size(key(i))) corrupt("bad recalled cell");
            code[i] = rec.at(key(i), p);
            return;
          }
          if (k < nd && (k == 0 || dec.bit(m->fresh[fdst * 3 + ch]))) {
            code[i] = k++;
            return;
          }
          const uint32_t x = get_index(dec, *m, nbits);
          if (x >= k) corrupt("dictionary index out of range");
          code[i] = x;
        },
        [&](size_t i) {
          if (recall) rec.touch(key(i), code[i]);
        });
    if (!dec.exact_end() || k != nd) corrupt("bad model block");
    // The cells are the entries they name.
    if (e.rep == ColumnData::Num) {
      d.rep = ColumnData::Num;
      d.form = e.form;
      d.ival.resize(nfit);
      if (!e.scale.empty()) d.scale.resize(nfit);
      bool all_values = true;
      for (uint64_t i = 0; i < nfit; ++i) all_values = all_values && e.is_value(code[i]);
      if (!all_values) {
        d.kind.resize(nfit);
        d.span.resize(nfit);
      }
      for (uint64_t i = 0; i < nfit; ++i) {
        const uint32_t x = code[i];
        d.ival[i] = e.ival[x];
        if (!e.scale.empty()) d.scale[i] = e.scale[x];
        if (!all_values) {
          d.kind[i] = e.kind.empty() ? uint8_t(ColumnData::VALUE) : e.kind[x];
          d.span[i] = e.span[x];
        }
      }
      d.raw = std::move(e.raw);
      return d;
    }
    d.rep = ColumnData::Dict;
    if (e.rep == ColumnData::Dict)
      for (auto& c : code) c = e.code[c];
    d.code = std::move(code);
    d.raw = std::move(e.raw);
    d.span = std::move(e.span);
    return d;
  }
  if (mode != MODE_NUMBERS) corrupt("unknown model mode");
  const uint8_t form = get_u8(b, pos), predictor = get_u8(b, pos), scale = get_u8(b, pos), kinds = get_u8(b, pos);
  take_partner(true);
  if (form > FORM_DATETIME_TZ || (type == T_INT && form != FORM_INT) || (type == T_DEC && form != FORM_DEC))
    corrupt("value form of another type");
  if (predictor > PRED_PARTNER || kinds > 7 || ((kinds & 4) && form != FORM_DEC) || (scale > 18 && scale != kEachScale) ||
      (form != FORM_DEC && scale != 0) || (predictor == PRED_PARTNER && (!partner || form > FORM_DEC)))
    corrupt("bad model block");
  const bool has_empty = kinds & 1, has_raw = kinds & 2, has_double = kinds & 4;
  if (has_raw && type != T_STR) corrupt("text exception in a numeric column");
  const uint64_t nraw = get_varint(b, pos);
  if (nraw > nfit || (nraw && !has_raw)) corrupt("bad raw text count");
  d.rep = ColumnData::Num;
  d.form = form;
  // The raw texts in order, each with its place in d.raw.
  std::vector<std::pair<uint32_t, uint32_t>> raws(nraw);
  if (nraw) {
    const uint64_t len = get_varint(b, pos);
    ColumnData r = decode_nested(T_STR, rd_bytes(b, pos, len), nraw, col);
    for (uint64_t i = 0; i < nraw; ++i) {
      const size_t at = d.raw.size();
      r.append(i, d.raw);
      if (d.raw.size() > UINT32_MAX) corrupt("raw texts too large");
      raws[i] = {static_cast<uint32_t>(at), static_cast<uint32_t>(d.raw.size() - at)};
    }
  }
  rc::Decoder dec(b.substr(pos));
  auto m = new_models(0), md = new_models(0);
  ValueCoder vc;
  vc.predictor = predictor;
  vc.each_scale = scale == kEachScale;
  vc.partner = partner;
  DoubleCoder dc;
  dc.partner = partner;
  dc.by_partner = predictor == PRED_PARTNER;
  int prevdbl = 0;
  char dtext[400];
  const uint8_t fixed_sc = scale == kEachScale ? 0 : scale;
  d.kind.assign(nfit, ColumnData::VALUE);
  d.ival.assign(nfit, 0);
  if (has_raw) d.span.assign(nfit, {0, 0});
  std::vector<uint8_t> sc(nfit, fixed_sc);
  const std::string_view arena(d.raw);
  size_t next_raw = 0;
  uint8_t prevkind = ColumnData::VALUE;
  const bool both = has_empty && has_raw;
  get_rows(
      dec, *m, nfit, partner,
      [&](size_t a, size_t c) {
        if (d.kind[a] != d.kind[c]) return false;
        if (d.kind[a] == ColumnData::VALUE) return d.ival[a] == d.ival[c] && sc[a] == sc[c];
        if (d.kind[a] == ColumnData::RAW)
          return arena.substr(d.span[a].first, d.span[a].second) == arena.substr(d.span[c].first, d.span[c].second);
        return true;
      },
      [&](size_t i, size_t from) {
        d.kind[i] = d.kind[from];
        d.ival[i] = d.ival[from];
        if (has_raw) d.span[i] = d.span[from];
        sc[i] = sc[from];
      },
      [&](size_t i, int, int, int pcls) {
        uint8_t k = ColumnData::VALUE;
        const int kctx = prevkind * 4 + pcls;
        if ((has_empty || has_raw) && !dec.bit(m->isval[kctx])) {
          k = !both ? (has_raw ? ColumnData::RAW : ColumnData::EMPTY)
                    : dec.bit(m->israw[kctx]) ? ColumnData::RAW : ColumnData::EMPTY;
        }
        d.kind[i] = k;
        if (k == ColumnData::RAW) {
          if (next_raw >= raws.size()) corrupt("more raw cells than raw texts");
          d.span[i] = raws[next_raw++];
        } else if (k == ColumnData::VALUE) {
          const int isd = has_double ? dec.bit(m->isdouble[prevdbl]) : 0;
          prevdbl = isd;
          if (!isd) {
            vc.get(dec, *m, i, fixed_sc, d.ival[i], sc[i]);
            return;
          }
          // The double's shortest fixed-point text is the cell.
          const double x = dc.get(dec, *md, i);
          const auto w = std::to_chars(dtext, dtext + sizeof dtext, x, std::chars_format::fixed);
          uint32_t s = 0;
          if (w.ec != std::errc() || !std::isfinite(x) || !canon_dec(std::string_view(dtext, size_t(w.ptr - dtext)), d.ival[i], s) ||
              s > 18 || (scale != kEachScale && s != scale))
            corrupt("bad double value");
          sc[i] = static_cast<uint8_t>(s);
        }
      },
      [&](size_t i) {
        prevkind = d.kind[i];
        if (prevkind == ColumnData::VALUE) vc.after(d.ival[i], sc[i]);
      });
  if (!dec.exact_end() || next_raw != raws.size()) corrupt("bad model block");
  if (form == FORM_DEC) d.scale = std::move(sc);
  if (form >= FORM_DATE && form <= FORM_DATETIME_TZ) {
    // Four-digit years only, as written.
    const int64_t per = form == FORM_DATE ? 1 : 86400;
    const int64_t lo = days_from_civil(1000, 1, 1) * per, hi = (days_from_civil(9999, 12, 31) + 1) * per - 1;
    for (uint64_t i = 0; i < nfit; ++i)
      if (d.kind[i] == ColumnData::VALUE && (d.ival[i] < lo || d.ival[i] > hi)) corrupt("date out of range");
  }
  if (std::all_of(d.kind.begin(), d.kind.end(), [](uint8_t k) { return k == ColumnData::VALUE; })) {
    d.kind.clear();
    d.span.clear();
  }
  return d;
}

}  // namespace qz7::qtable
