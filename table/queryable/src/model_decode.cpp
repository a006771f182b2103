/*
 * Rebuilds one modelled column block as a ColumnData. A short header gives the mode and an
 * optional partner column, which is fetched through need; the rest is a range-coded stream that
 * get_rows replays by calling back into the lambdas here. One branch rebuilds indices into a
 * nested dictionary, the other rebuilds numbers together with empty cells, raw texts and doubles.
 * Decisions depend on state left by earlier rows, so the order of reads must match the order of
 * writing exactly. Both branches finish by checking that the stream and their side lists are used
 * up.
 */
#include "model_block.hpp"

#include "model_coding.hpp"
#include "qz7/civil_date.hpp"

namespace qz7::qtable {

using namespace coding;

namespace {

// A nested block (dictionary, raw texts) of n cells: any typed block that
// refers to no other column.
ColumnData decode_nested(int type, std::string_view blk, uint64_t n, size_t col) {
  if (blk.empty()) corrupt("empty nested block");
  const uint8_t tag = static_cast<uint8_t>(blk[0]);
  if (tag == TAG_SAME || tag == TAG_WORDS || tag == TAG_MODEL) corrupt("bad nested block");
  // The callback is a backstop: a nested block that still asks for another column ends here.
  ColumnData d = decode_typed_column(type, blk, n, col, [](size_t) -> const ColumnData& {
    corrupt("bad nested block");
  });
  // Callers index the result by counts from the outer header, so the two must agree.
  if (d.n != n) corrupt("nested block holds a different number of cells");
  return d;
}

}  // namespace

// pos comes in at the mode byte and moves through the header fields in order; what remains after
// them is the coded stream. nfit is the number of cells to produce and col is this column's own
// index.
ColumnData decode_model_block(int type, std::string_view b, size_t pos, uint64_t nfit, size_t col,
                              const std::function<const ColumnData&(size_t)>& need) {
  const uint8_t mode = get_u8(b, pos);
  // The partner's index is stored plus one, with 0 for none: 3 means column 2.
  const uint64_t pref = get_varint(b, pos);
  if (pref && pref - 1 == col) corrupt("bad column reference");
  const PartnerView* partner = nullptr;
  // The partner's view, with its values when they predict.
  auto take_partner = [&](bool values) {
    if (!pref) return;
    const ColumnData& p = need(static_cast<size_t>(pref - 1));
    // The partner is looked up with this column's row numbers, so both need the same length.
    if (p.n != nfit) corrupt("bad column reference");
    partner = &partner_view(p, values);
  };
  ColumnData d;
  d.type = type;
  d.n = nfit;
  if (mode == MODE_SYMBOLS || mode == MODE_RECALL) {
    take_partner(false);
    const uint64_t nd = get_varint(b, pos);
    // Each entry is introduced by the cell that first uses it, so there can't be more entries than
    // cells, and cells can't exist without an entry.
    if (nd > nfit || (nfit > 0 && nd == 0)) corrupt("bad dictionary size");
    const uint64_t len = get_varint(b, pos);
    ColumnData e = decode_nested(type, rd_bytes(b, pos, len), nd, col);
    rc::Decoder dec(b.substr(pos));
    const int nbits = index_bits(static_cast<uint32_t>(nd));
    auto m = new_models(nbits);
    std::vector<uint32_t> code(nfit);
    uint32_t k = 0;
    const bool recall = mode == MODE_RECALL;
    // In recall mode there is one history per distinct partner id, or a single shared one without
    // a partner. In symbols mode rec is not consulted.
    Recall rec(recall ? (partner ? partner->ids.distinct : 1) : 0);
    auto key = [&](size_t i) -> size_t { return partner ? partner->ids.id[i] : 0; };
    get_rows(
        dec, *m, nfit, partner, false, [&](size_t a, size_t c) { return code[a] == code[c]; },
        [&](size_t i, size_t from) { code[i] = code[from]; },
        [&](size_t i, int ch, int fdst, int) {
          // A cell is tried as a recent code, then as the next new entry, then as an explicit
          // index. No recall bit is read while the history is empty. Its length picks the model:
          // two codes and fdst 1 give (2 - 1) * 3 + 1 = 4.
          if (recall && rec.size(key(i)) > 0 && dec.bit(m->inlist[(rec.size(key(i)) - 1) * 3 + fdst])) {
            const int p = int(get_tree(dec, m->pos, 3));
            if (p >= rec.size(key(i))) corrupt("bad recalled cell");
            code[i] = rec.at(key(i), p);
            return;
          }
          // Entries are numbered by first appearance. The very first one needs no bit, since
          // nothing exists to repeat, and once all nd have appeared no bit is read either.
          if (k < nd && (k == 0 || dec.bit(m->fresh[fdst * 3 + ch]))) {
            code[i] = k++;
            return;
          }
          const uint32_t x = get_index(dec, *m, nbits);
          // An index may name just an entry already introduced: with k at 3, 0 to 2.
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
      // Empty kind and span vectors stand for a column of plain values, so they are sized only if
      // some cell is something else.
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
      // The copied spans are offsets into this buffer, so it moves over whole.
      d.raw = std::move(e.raw);
      return d;
    }
    d.rep = ColumnData::Dict;
    // A nested dictionary has codes of its own, so a cell's code 4 becomes e.code[4]; otherwise
    // the codes name spans directly.
    if (e.rep == ColumnData::Dict)
      for (auto& c : code) c = e.code[c];
    d.code = std::move(code);
    d.raw = std::move(e.raw);
    d.span = std::move(e.span);
    return d;
  }
  if (mode != MODE_NUMBERS) corrupt("unknown model mode");
  // The declarators are evaluated left to right, and the byte order relies on that.
  const uint8_t form = get_u8(b, pos), predictor = get_u8(b, pos), scale = get_u8(b, pos), kinds = get_u8(b, pos);
  take_partner(true);
  // Doubles near fractions name their denominator next.
  const uint32_t frac_q = (kinds & 16) ? get_u8(b, pos) : 0;
  // PRED_TREND names its second column next.
  const PartnerView* second = nullptr;
  if (predictor == PRED_TREND) {
    const uint64_t k = get_varint(b, pos);
    // Unlike pref, this index is stored without the plus one. It must differ from both this column
    // and the partner.
    if (!pref || k == col || k == pref - 1 || k > SIZE_MAX - 1) corrupt("bad column reference");
    const ColumnData& s = need(static_cast<size_t>(k));
    if (s.n != nfit) corrupt("bad column reference");
    second = &partner_view(s, true);
  }
  if (form > FORM_DATETIME_TZ || (type == T_INT && form != FORM_INT) || (type == T_DEC && form != FORM_DEC))
    corrupt("value form of another type");
  // Bits of kinds: 1 empty cells, 2 raw texts, 4 doubles, 8 doubles near decimals, 16 doubles near
  // fractions. The last two need 4 and exclude each other, so 12 and 20 pass while 24 and 28 do
  // not.
  if (predictor > PRED_TREND || kinds > 31 || ((kinds & 4) && form != FORM_DEC) || ((kinds & 8) && !(kinds & 4)) ||
      ((kinds & 16) && (!(kinds & 4) || (kinds & 8) || frac_q == 0 || frac_q > kMaxDenominator)) ||
      (scale > 18 && scale != kEachScale) || (form != FORM_DEC && scale != 0) ||
      ((predictor == PRED_PARTNER || predictor == PRED_TREND) && (!partner || form > FORM_DEC)))
    corrupt("bad model block");
  const bool has_empty = kinds & 1, has_raw = kinds & 2, has_double = kinds & 4, has_near = kinds & 24;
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
      // Places are offsets because appending may move the buffer. Texts of 2 and 3 bytes get (0,
      // 2) and (2, 3).
      const size_t at = d.raw.size();
      r.append(i, d.raw);
      if (d.raw.size() > UINT32_MAX) corrupt("raw texts too large");
      raws[i] = {static_cast<uint32_t>(at), static_cast<uint32_t>(d.raw.size() - at)};
    }
  }
  rc::Decoder dec(b.substr(pos));
  auto m = new_models(0), md = new_models(0), mk = new_models(0), mf = new_models(0);
  Residual ulps;
  FractionCoder fc;
  fc.q = frac_q;
  fc.by_previous = predictor != PRED_NONE;
  int prevnear = 0;
  ValueCoder vc;
  vc.predictor = predictor;
  vc.each_scale = scale == kEachScale;
  vc.partner = partner;
  vc.second = second;
  DoubleCoder dc;
  dc.partner = partner;
  dc.by_partner = predictor == PRED_PARTNER || predictor == PRED_TREND;
  int prevdbl = 0;
  // Fixed notation needs 309 digits for the largest double and 324 places after the point for the
  // smallest, so both fit.
  char dtext[400];
  const uint8_t fixed_sc = scale == kEachScale ? 0 : scale;
  d.kind.assign(nfit, ColumnData::VALUE);
  d.ival.assign(nfit, 0);
  if (has_raw) d.span.assign(nfit, {0, 0});
  std::vector<uint8_t> sc(nfit, fixed_sc);
  // This view is taken after the last append; d.raw must not change while rows are decoded.
  const std::string_view arena(d.raw);
  size_t next_raw = 0;
  uint8_t prevkind = ColumnData::VALUE;
  const bool both = has_empty && has_raw;
  get_rows(
      dec, *m, nfit, partner, true,
      [&](size_t a, size_t c) {
        if (d.kind[a] != d.kind[c]) return false;
        // Scales count too: 15 at scale 1 and 150 at scale 2 are equal numbers but different
        // texts.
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
          // Raw texts are handed out in stream order. Rows copied from another row reuse its span
          // and do not advance next_raw, which the final check relies on.
          d.span[i] = raws[next_raw++];
        } else if (k == ColumnData::VALUE) {
          const int isd = has_double ? dec.bit(m->isdouble[prevdbl]) : 0;
          // prevdbl and prevnear follow the last value read from the stream; the copy callback
          // leaves them alone.
          prevdbl = isd;
          if (!isd) {
            vc.get(dec, *m, i, fixed_sc, d.ival[i], sc[i]);
            return;
          }
          const int isnear = has_near ? dec.bit(m->isnear[prevnear]) : 0;
          prevnear = isnear;
          double x = 0;
          if (isnear && frac_q) {
            // A fraction's numerator and the double's distance from it.
            const std::optional<double> back = fc.get(dec, *mf, *mk);
            if (!back) corrupt("bad double value");
            x = *back;
          } else if (isnear) {
            // A decimal and the double's distance from it in ulps.
            int64_t v = 0;
            uint8_t s = 0;
            vc.get(dec, *m, i, fixed_sc, v, s);
            const uint64_t z = ulps.get(dec, *mk);
            // A distance of zero can't be expressed: z is shifted by one before unzigzag, so 0
            // gives -1 and 1 gives +1.
            if (z >= uint64_t(2 * kNearUlps)) corrupt("bad double value");
            const std::optional<double> back = near_double(v, s, unzigzag(z + 1));
            if (!back) corrupt("bad double value");
            x = *back;
          } else {
            x = dc.get(dec, *md, i);
          }
          // The double's shortest fixed-point text is the cell.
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
        // Doubles are in ival and sc by now, so they feed later predictions like other values.
        if (prevkind == ColumnData::VALUE) vc.after(d.ival[i], sc[i]);
      });
  if (!dec.exact_end() || next_raw != raws.size()) corrupt("bad model block");
  if (form == FORM_DEC) d.scale = std::move(sc);
  if (form >= FORM_DATE && form <= FORM_DATETIME_TZ) {
    // Four-digit years only, as written.
    const int64_t per = form == FORM_DATE ? 1 : 86400;
    // For date-times the upper bound is the last second of 9999-12-31, for dates that day itself.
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
