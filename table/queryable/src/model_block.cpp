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

#include "model_coding.hpp"
#include "qz7/compression.hpp"
#include "qz7/lzma_encoder.hpp"

namespace qz7::qtable {

using namespace coding;

namespace {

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

uint64_t packed_size(BytesView raw, std::optional<Bytes>* payload) {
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
    RawLzmaEncoder encoder(LZMA_FILTER_LZMA2, opt, raw.size());
    lzma_stream& s = encoder.stream();
    if (encoder.status() == LZMA_OK) {
      Bytes out(raw.size() + raw.size() / 16 + 64, '\0');
      s.next_in = reinterpret_cast<const uint8_t*>(raw.data());
      s.avail_in = raw.size();
      s.next_out = reinterpret_cast<uint8_t*>(out.data());
      s.avail_out = out.size();
      if (lzma_code(&s, LZMA_FINISH) == LZMA_STREAM_END) {
        best = std::min<uint64_t>(best, s.total_out);
        // The back-end's dictionary is fitted the same way up to its own
        // larger limit, so below ours the payload is the one it would make.
        if (payload && raw.size() <= kSizingDictionary) {
          out.resize(s.total_out);
          *payload = std::move(out);
        }
      }
    }
  }
  return best + 1 + head.size();
}

CellIds cell_ids(const std::vector<std::string_view>& cells) {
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

PartnerView partner_view(const std::vector<std::string_view>& cells) {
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
      // A canonical number's text reads back as the same value, but for
      // the one integer whose digits a decimal cannot hold.
      p.has[i] = d.ival[i] != INT64_MIN;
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
  std::vector<double> dv;    // that double, where dbl
  // Doubles written as a nearby decimal (at the coded scale) and the
  // distance in ulps.
  std::vector<uint8_t> near;
  std::vector<int64_t> nv, nk;
  std::vector<uint8_t> nsc;
  // Doubles written near a fraction of denominator frac_q (0: none is):
  // numerator and distance in ulps.
  uint32_t frac_q = 0;
  std::vector<uint8_t> fnear;
  std::vector<int64_t> fn, fk;
  bool has_empty = false, has_raw = false, has_double = false, has_near = false;
  int fixed_scale = 0;  // -1: values of several scales

  // False when too few cells take the form.
  bool read(int type, uint8_t f, const std::vector<std::string_view>& cells) {
    form = f;
    const size_t n = cells.size();
    kind.assign(n, ColumnData::EMPTY);
    v.assign(n, 0);
    sc.assign(n, 0);
    has_empty = has_raw = false;
    size_t nraw = 0, nval = 0;
    int scale = -2;
    for (size_t i = 0; i < n; ++i) {
      const std::string_view c = cells[i];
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
    // The doubles' vectors are held only where there are any: every column
    // of a group is modelled at once.
    has_double = has_near = false;
    dbl.clear();
    if (f == FORM_DEC) {
      dbl.assign(n, 0);
      for (size_t i = 0; i < n; ++i)
        if (kind[i] == ColumnData::VALUE && double_text(cells[i])) dbl[i] = 1, has_double = true;
    }
    if (!has_double) dbl.clear();
    dv.assign(has_double ? n : 0, 0);
    for (size_t i = 0; has_double && i < n; ++i)
      if (dbl[i]) std::from_chars(cells[i].data(), cells[i].data() + cells[i].size(), dv[i]);
    near.assign(has_double ? n : 0, 0);
    nv.assign(near.size(), 0);
    nk.assign(near.size(), 0);
    nsc.assign(near.size(), 0);
    for (size_t i = 0; has_double && i < n; ++i) {
      if (!dbl[i]) continue;
      int64_t m = 0, k = 0;
      uint8_t s = 0;
      if (!near_decimal(dv[i], sc[i], m, s, k)) continue;
      // A block of one scale codes every value at it.
      if (fixed_scale >= 0) m = rescale(m, s, uint8_t(fixed_scale)), s = uint8_t(fixed_scale);
      // Kept only where the reader's way back gives the very double (whose
      // shortest text the cell is).
      if (!same_double(near_double(m, s, k), dv[i])) continue;
      near[i] = 1, nv[i] = m, nsc[i] = s, nk[i] = k, has_near = true;
    }
    read_fractions();
    if (type != T_STR) return nraw == 0;
    return nval >= 8 && nval * 8 >= n;
  }

  // The denominator whose fractions look cheapest for the doubles (sized on
  // the first few), and each double's fraction where one is near.
  void read_fractions() {
    frac_q = 0;
    fnear.clear();
    if (!has_double) return;
    const size_t n = dv.size();
    // Rough bit costs: a residual's length plus a few bits for its class.
    auto cost = [](uint64_t z) { return uint64_t(std::bit_width(z)) + 3; };
    std::vector<uint64_t> by_q(kMaxDenominator + 1, 0);
    uint64_t plain = 0, prev = 0;
    for (size_t i = 0, seen = 0; i < n && seen < kFractionSample; ++i) {
      if (!dbl[i]) continue;
      ++seen;
      const uint64_t bits = std::bit_cast<uint64_t>(dv[i]);
      const uint64_t alone = cost(zigzag(static_cast<int64_t>(bits - prev)));
      prev = bits;
      plain += alone;
      for (uint32_t q = 1; q <= kMaxDenominator; ++q) {
        int64_t num = 0, k = 0;
        by_q[q] += near_fraction(dv[i], q, num, k) ? std::min(alone, cost(zigzag(num)) + cost(zigzag(k))) : alone;
      }
    }
    uint32_t best = 0;
    for (uint32_t q = 1; q <= kMaxDenominator; ++q)
      if (by_q[q] < (best ? by_q[best] : plain - plain / 8)) best = q;
    if (!best) return;
    fnear.assign(n, 0);
    fn.assign(n, 0);
    fk.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      int64_t num = 0, k = 0;
      if (!dbl[i] || !near_fraction(dv[i], best, num, k)) continue;
      // Kept only where the reader's way back gives the very double.
      if (!same_double(fraction_double(num, best, k), dv[i])) continue;
      fnear[i] = 1, fn[i] = num, fk[i] = k, frac_q = best;
    }
  }

  // The way doubles near something shorter are written, the one that looks
  // cheapest first.
  uint8_t near_way() const { return frac_q ? NEAR_FRACTION : has_near ? NEAR_DECIMAL : NEAR_NONE; }

  // The numbers-mode coding of the first `rows` cells; the raw texts it
  // leaves to the side data go to raws.
  template <class C>
  void put(C& c, const std::vector<std::string_view>& cells, const CellIds& own, size_t rows,
           const PartnerView* partner, uint8_t predictor, std::vector<std::string_view>* raws, uint8_t way,
           const PartnerView* second = nullptr) const {
    const bool nearby = way == NEAR_DECIMAL && has_near, fractions = way == NEAR_FRACTION && frac_q;
    auto m = new_models(0), md = new_models(0), mk = new_models(0), mf = new_models(0);
    FractionCoder fc;
    fc.q = frac_q;
    fc.by_previous = predictor != PRED_NONE;
    Residual ulps;
    int prevnear = 0;
    ValueCoder vc;
    vc.predictor = predictor;
    vc.each_scale = fixed_scale < 0;
    vc.partner = partner;
    vc.second = second;
    DoubleCoder dc;
    dc.partner = partner;
    dc.by_partner = predictor == PRED_PARTNER || predictor == PRED_TREND;
    uint8_t prevkind = ColumnData::VALUE;
    int prevdbl = 0;
    const bool both = has_empty && has_raw;
    put_rows(
        c, *m, own.id.data(), rows, partner, true,
        [&](size_t i, int, int, int pcls) {
          const uint8_t k = kind[i];
          const int kctx = prevkind * 4 + pcls;
          if (has_empty || has_raw) {
            c.bit(m->isval[kctx], k == ColumnData::VALUE);
            if (k != ColumnData::VALUE && both) c.bit(m->israw[kctx], k == ColumnData::RAW);
          }
          if (k == ColumnData::RAW && raws) raws->push_back(cells[i]);
          if (k != ColumnData::VALUE) return;
          const bool isd = has_double && dbl[i];
          if (has_double) {
            c.bit(m->isdouble[prevdbl], isd);
            prevdbl = isd;
          }
          if (isd && (nearby || fractions)) {
            const uint8_t is = nearby ? near[i] : fnear[i];
            c.bit(m->isnear[prevnear], is);
            prevnear = is;
          }
          if (fractions && fnear[i]) {
            fc.put(c, *mf, *mk, fn[i], fk[i]);
          } else if (nearby && near[i]) {
            vc.put(c, *m, i, nv[i], nsc[i]);
            ulps.put(c, *mk, zigzag(nk[i]) - 1);
          } else if (isd) {
            dc.put(c, *md, i, dv[i]);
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

ColumnModeler::ColumnModeler(int type, const std::vector<std::string_view>& cells)
    : type_(type), cells_(cells), view_(partner_view(cells)) {
  const size_t n = cells.size();
  const CellIds& ids = view_.ids;
  if (n && ids.distinct <= kMostlyDistinct * double(n)) {
    std::vector<std::string_view> entries(ids.distinct);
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
  if (num_ && num_->has_raw) {
    // What the raw texts cost at most (repeats are often predicted).
    std::vector<std::string_view> raws;
    for (size_t i = 0; i < n; ++i)
      if (num_->kind[i] == ColumnData::RAW) raws.push_back(cells[i]);
    raws_packed_ = packed_size(text_cells_block(raws));
  }
}

ColumnModeler::~ColumnModeler() = default;

uint64_t ColumnModeler::sample_cost(const PartnerView* partner, size_t rows) const {
  rc::Coster c;
  put_symbols(c, view_.ids, std::min(rows, cells_.size()), partner, true);
  return c.bytes();
}

uint64_t ColumnModeler::sample_cost_values(const PartnerView* partner, size_t rows, const PartnerView* second) const {
  if (!num_ || (partner && (!partner->any_value || (num_->form != FORM_INT && num_->form != FORM_DEC))) ||
      (second && (!partner || !second->any_value)))
    return UINT64_MAX;
  rc::Coster c;
  num_->put(c, cells_, view_.ids, std::min(rows, cells_.size()), partner,
            second ? PRED_TREND : partner ? PRED_PARTNER : PRED_PREVIOUS, nullptr, num_->near_way(), second);
  return c.bytes();
}

Bytes ColumnModeler::block(const PartnerView* partner, size_t partner_col, uint64_t& packed,
                           const PartnerView* second, size_t second_col) const {
  const size_t n = cells_.size();
  packed = UINT64_MAX;
  // The ways this column can be coded with this partner, sized on the
  // first rows (all of them in groups no longer than that); the one that
  // looks smallest is then coded in full.
  enum Way { SYMBOLS, RECALL, NUMBERS_NONE, NUMBERS_PREVIOUS, NUMBERS_PARTNER, NUMBERS_TREND };
  std::vector<Way> ways;
  const bool by_partner = num_ && partner && partner->any_value && (num_->form == FORM_INT || num_->form == FORM_DEC);
  // With a second column, only the trend: the other ways are tried with
  // the partner alone.
  if (second && !(by_partner && second->any_value)) return {};
  if (second) ways = {NUMBERS_TREND};
  if (!dict_.empty() && !second) ways = {SYMBOLS, RECALL};
  if (num_ && !second) {
    ways.push_back(NUMBERS_NONE);
    ways.push_back(NUMBERS_PREVIOUS);
    if (by_partner) ways.push_back(NUMBERS_PARTNER);
  }
  if (ways.empty()) return {};
  auto predictor_of = [](Way w) -> uint8_t {
    return w == NUMBERS_NONE ? PRED_NONE : w == NUMBERS_PREVIOUS ? PRED_PREVIOUS : w == NUMBERS_PARTNER ? PRED_PARTNER : PRED_TREND;
  };
  const size_t sample = std::min(n, kSampleRows);
  Way way = ways[0];
  if (ways.size() > 1) {
    double best = 0;
    for (size_t w = 0; w < ways.size(); ++w) {
      rc::Coster c;
      double side = 0;
      switch (ways[w]) {
        case SYMBOLS:
        case RECALL:
          put_symbols(c, view_.ids, sample, partner, ways[w] == RECALL);
          side = double(dict_packed_);
          break;
        default:
          num_->put(c, cells_, view_.ids, sample, partner, predictor_of(ways[w]), nullptr, num_->near_way());
          side = double(raws_packed_);
      }
      const double est = double(c.bytes()) * double(n) / double(std::max<size_t>(sample, 1)) + side;
      if (w == 0 || est < best) best = est, way = ways[w];
    }
  }
  Bytes b(1, char(TAG_MODEL));
  encode_varint(n, b);
  b.push_back(static_cast<char>(way == SYMBOLS ? MODE_SYMBOLS : way == RECALL ? MODE_RECALL : MODE_NUMBERS));
  encode_varint(partner ? partner_col + 1 : 0, b);
  if (way == SYMBOLS || way == RECALL) {
    encode_varint(view_.ids.distinct, b);
    encode_varint(dict_.size(), b);
    const size_t side = b.size();
    b += dict_;
    Bytes coded = rc_bytes([&](rc::Encoder& e) { put_symbols(e, view_.ids, n, partner, way == RECALL); });
    packed = side + dict_packed_ + coded.size();
    return b + coded;
  }
  const Numbers& nm = *num_;
  const uint8_t predictor = predictor_of(way);
  std::vector<std::string_view> raws;
  uint8_t near = nm.near_way();
  Bytes coded = rc_bytes([&](rc::Encoder& e) { nm.put(e, cells_, view_.ids, n, partner, predictor, &raws, near, second); });
  // Doubles near a fraction or a decimal are written so only where that is
  // smaller.
  for (uint8_t other : {NEAR_DECIMAL, NEAR_NONE}) {
    if (other == near || (other == NEAR_DECIMAL && !nm.has_near) || near == NEAR_NONE) continue;
    Bytes alt =
        rc_bytes([&](rc::Encoder& e) { nm.put(e, cells_, view_.ids, n, partner, predictor, nullptr, other, second); });
    if (alt.size() <= coded.size()) coded = std::move(alt), near = other;
  }
  b.push_back(static_cast<char>(nm.form));
  b.push_back(static_cast<char>(predictor));
  b.push_back(static_cast<char>(nm.fixed_scale < 0 ? kEachScale : nm.fixed_scale));
  b.push_back(static_cast<char>((nm.has_empty ? 1 : 0) | (nm.has_raw ? 2 : 0) | (nm.has_double ? 4 : 0) |
                                (near == NEAR_DECIMAL ? 8 : 0) | (near == NEAR_FRACTION ? 16 : 0)));
  if (near == NEAR_FRACTION) b.push_back(static_cast<char>(nm.frac_q));
  if (predictor == PRED_TREND) encode_varint(second_col, b);
  encode_varint(raws.size(), b);
  uint64_t side = b.size();
  if (!raws.empty()) {
    Bytes nested = text_cells_block(raws);
    encode_varint(nested.size(), b);
    side = b.size() + packed_size(nested);
    b += nested;
  }
  packed = side + coded.size();
  return b + coded;
}

}  // namespace qz7::qtable
