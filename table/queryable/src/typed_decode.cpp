/*
 * Turns the bytes of one column block into a ColumnData and gives its cells back as text.
 * decode_typed_column reads the tag and row count, then fills one of three shapes: spans of text,
 * dictionary codes, or numbers with a kind per row. Blocks that refer to another column get it
 * through need, and only from a lower column index. Counts, codes and references are checked while
 * decoding, because the cell accessors index the vectors without checks. Number cells become text
 * again only when appended.
 */
#include "typed.hpp"
#include "qz7/typed_columns.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <map>
#include <unordered_map>

#include "qz7/civil_date.hpp"
#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/varint.hpp"
#include "model_block.hpp"
#include "split_block.hpp"
#include "table.hpp"
#include "typed_internal.hpp"

namespace qz7::qtable {

using namespace typed_detail;

// For Num an empty kind vector means that each row holds a value, so no cell is empty.
bool ColumnData::is_empty(size_t i) const {
  switch (rep) {
    case Text: return span[i].second == 0;
    case Dict: return span[code[i]].second == 0;
    default: return !kind.empty() && kind[i] == EMPTY;
  }
}

// Returns false only for a Num cell held as a value, which has no stored text to point at.
// Otherwise out points into raw and lasts only as long as this object keeps it unchanged.
bool ColumnData::view(size_t i, std::string_view& out) const {
  switch (rep) {
    case Text: out = std::string_view(raw).substr(span[i].first, span[i].second); return true;
    case Dict: out = std::string_view(raw).substr(span[code[i]].first, span[code[i]].second); return true;
    default:
      if (kind.empty() || kind[i] == VALUE) return false;
      if (kind[i] == EMPTY) {
        out = {};
        return true;
      }
      // In a Num column span is indexed by row, not by the running number of the exception.
      out = std::string_view(raw).substr(span[i].first, span[i].second);
      return true;
  }
}

// Empty and raw cells are handled by view; only real values reach the switch on the form.
void ColumnData::append_num(size_t i, std::string& out) const {
  std::string_view v;
  if (view(i, v)) {
    out += v;
    return;
  }
  char buf[48];
  switch (form) {
    case FORM_INT: {
      auto r = std::to_chars(buf, buf + sizeof buf, ival[i]);
      out.append(buf, r.ptr);
      return;
    }
    case FORM_DEC: {
      // The mantissa's digits with the point put in, zeros padded before.
      const int64_t m = ival[i];
      const uint32_t sc = scale[i];
      // Negating in unsigned arithmetic also works for the smallest int64, whose positive
      // counterpart does not fit in int64_t.
      const uint64_t u = m < 0 ? uint64_t(0) - uint64_t(m) : uint64_t(m);
      char digits[24];
      const auto r = std::to_chars(digits, digits + sizeof digits, u);
      size_t nd = size_t(r.ptr - digits);
      char* p = buf;
      if (m < 0) *p++ = '-';
      if (sc == 0) {
        p = std::copy(digits, digits + nd, p);
      } else {
        // With no digit left for the whole part, a 0 is written and the gap filled: 5 at scale 3
        // gives 0.005. Otherwise the digits are cut, so 12345 at scale 2 gives 123.45.
        if (nd <= sc) {
          *p++ = '0';
          *p++ = '.';
          for (size_t z = nd; z < sc; ++z) *p++ = '0';
          p = std::copy(digits, digits + nd, p);
        } else {
          p = std::copy(digits, digits + nd - sc, p);
          *p++ = '.';
          p = std::copy(digits + nd - sc, digits + nd, p);
        }
      }
      out.append(buf, p);
      return;
    }
    default: format_date(form, ival[i], out); return;
  }
}

void format_cells(const ColumnData& d, Bytes& text, std::vector<std::pair<uint32_t, uint32_t>>& at) {
  const size_t n = d.n;
  at.resize(n);
  text.clear();
  text.reserve(n * 8);
  for (size_t i = 0; i < n; ++i) {
    const size_t from = text.size();
    d.append(i, text);
    // Offsets and lengths are stored in 32 bits, so the total is tested before they are narrowed.
    if (text.size() > UINT32_MAX) corrupt("text block too large");
    at[i] = {static_cast<uint32_t>(from), static_cast<uint32_t>(text.size() - from)};
  }
}

// Layout: the row count, then for text all lengths followed by all bytes. For numbers a presence
// mode comes first (0 all present, 1 a bitmap, 2 none), then the scales of a decimal column, then
// the deltas. Absent rows take no scale and no delta.
ColumnData decode_plain_column(int type, std::string_view b, uint64_t nfit) {
  ColumnData d;
  d.type = type;
  d.n = nfit;
  size_t pos = 0;
  uint64_t n = get_varint(b, pos);
  if (n != nfit) corrupt("column block holds a different number of rows");
  if (type == T_STR) {
    // Each length takes at least one byte, so a count above the bytes left is bad; testing it
    // first bounds the allocation.
    if (n > b.size() - pos) corrupt("text column lengths past the end");
    std::vector<uint64_t> lens(n);
    uint64_t total = 0;
    for (auto& l : lens) {
      l = get_varint(b, pos);
      if (l > b.size()) corrupt("text value past the end");
      total += l;
    }
    // The lengths must use up the rest of the block exactly, which also keeps each span inside
    // raw.
    if (total != b.size() - pos) corrupt("text column size differs");
    d.raw = Bytes(b.substr(pos));
    d.span.resize(n);
    uint64_t at = 0;
    for (uint64_t i = 0; i < n; ++i) {
      d.span[i] = {static_cast<uint32_t>(at), static_cast<uint32_t>(lens[i])};
      at += lens[i];
    }
    return d;
  }
  d.rep = ColumnData::Num;
  d.form = type == T_INT ? FORM_INT : FORM_DEC;
  uint8_t mode = get_u8(b, pos);
  std::vector<uint8_t> present(n, 1);
  if (mode == 2) {
    std::fill(present.begin(), present.end(), 0);
  } else if (mode == 1) {
    std::string_view bm = rd_bytes(b, pos, (n + 7) / 8);
    // Bits run from the lowest up: row 10 is bit 2 of byte 1, and 10 rows take 2 bytes.
    for (uint64_t i = 0; i < n; ++i) present[i] = (static_cast<uint8_t>(bm[i / 8]) >> (i % 8)) & 1;
  } else if (mode != 0) {
    corrupt("bad presence mode");
  }
  // With mode 0 kind stays empty, which the accessors read as all values.
  if (mode != 0) {
    d.kind.resize(n);
    for (uint64_t i = 0; i < n; ++i) d.kind[i] = present[i] ? ColumnData::VALUE : ColumnData::EMPTY;
  }
  d.ival.assign(n, 0);
  if (type == T_DEC) {
    d.scale.assign(n, 0);
    for (uint64_t i = 0; i < n; ++i)
      if (present[i]) {
        uint64_t sc = get_varint(b, pos);
        if (sc > 18) corrupt("bad decimal scale");
        d.scale[i] = static_cast<uint8_t>(sc);
      }
  }
  // The running sum is unsigned so that a large delta wraps instead of overflowing a signed
  // integer. Deltas link present rows only: 5, absent, -2 gives 5 and 3 on the first and third
  // rows.
  uint64_t prev = 0;
  for (uint64_t i = 0; i < n; ++i)
    if (present[i]) {
      prev += uint64_t(unzigzag(get_varint(b, pos)));
      d.ival[i] = static_cast<int64_t>(prev);
    }
  if (pos != b.size()) corrupt("bytes after column values");
  return d;
}

// Each branch accepts only column types that can hold its encoding, and the row count must equal
// nfit. col is the index of this column; need returns the decoded column at an index and may be
// called while this one is still being decoded.
ColumnData decode_typed_column(int type, std::string_view b, uint64_t nfit, size_t col,
                               const std::function<const ColumnData&(size_t)>& need) {
  size_t pos = 0;
  const uint8_t tag = get_u8(b, pos);
  if (tag == TAG_LINES) {
    if (type != T_STR) corrupt("text block in a numeric column");
    ColumnData d;
    d.type = type;
    d.n = nfit;
    if (get_varint(b, pos) != nfit) corrupt("column block holds a different number of rows");
    if (b.size() - pos > UINT32_MAX) corrupt("text block too large");
    d.raw = Bytes(b.substr(pos));
    d.span.resize(nfit);
    size_t at = 0;
    for (uint64_t i = 0; i < nfit; ++i) {
      // Each cell must end in a LF, the last one too. The bytes a, LF, LF, b, LF give the spans
      // (0,1), (2,0) and (3,1).
      size_t nl = d.raw.find('\n', at);
      if (nl == std::string::npos) corrupt("text block cut off");
      d.span[i] = {static_cast<uint32_t>(at), static_cast<uint32_t>(nl - at)};
      at = nl + 1;
    }
    if (at != d.raw.size()) corrupt("bytes after the text cells");
    return d;
  }
  if (tag == TAG_TEXT) {
    if (type != T_STR) corrupt("text block in a numeric column");
    // The plain decoder reads the row count itself, so it is given everything after the tag byte.
    ColumnData d = decode_plain_column(T_STR, b.substr(1), nfit);
    return d;
  }
  ColumnData d;
  d.type = type;
  d.n = nfit;
  const uint64_t n = get_varint(b, pos);
  if (n != nfit) corrupt("column block holds a different number of rows");
  if (tag == TAG_SAME) {
    const uint64_t k = get_varint(b, pos);
    // Only a lower index is accepted, so a column can't refer to itself and chains of references
    // must end.
    if (k >= col || pos != b.size()) corrupt("bad column reference");
    // This copies the column, but the memo pointer is shared, so work kept there for the earlier
    // column serves this one too.
    ColumnData c = need(static_cast<size_t>(k));
    if (c.type != type) corrupt("column reference of another type");
    return c;
  }
  if (tag == TAG_WORDS) {
    if (type != T_STR) corrupt("word references in a numeric column");
    const uint64_t k = get_varint(b, pos);
    if (k >= col) corrupt("bad column reference");
    std::vector<int64_t> codes;
    get_int_stream(b, pos, n, codes);
    uint64_t nlit = 0;
    // Code 0 marks a cell stored as literal text; counting the zeros gives the row count that the
    // nested block must have.
    for (int64_t c : codes) {
      if (c < 0 || c > int64_t(kMaxWord * kMaxWord)) corrupt("bad word reference");
      nlit += c == 0;
    }
    // The nested block may only be plain text or lines, so the recursive call goes one level deep
    // and can't hold further references.
    if (pos >= b.size() || (b[pos] != char(TAG_TEXT) && b[pos] != char(TAG_LINES))) corrupt("bad literal cells");
    ColumnData lit = decode_typed_column(T_STR, b.substr(pos), nlit, col, need);
    if (lit.rep != ColumnData::Text) corrupt("bad literal cells");
    const ColumnData& ref = need(static_cast<size_t>(k));
    if (ref.type != T_STR) corrupt("column reference of another type");
    d.rep = ColumnData::Text;
    d.span.resize(n);
    std::string tmp;
    size_t li = 0;
    for (uint64_t i = 0; i < n; ++i) {
      std::string_view t;
      if (codes[i] == 0) {
        std::string_view v;
        // Literals are taken in order, one for each zero code, so li ends at nlit.
        lit.view(li++, v);
        t = v;
      } else {
        tmp.clear();
        ref.append(i, tmp);
        // A code holds two numbers: c / kMaxWord runs from 0 to kMaxWord - 1, and c % kMaxWord + 1
        // from 1 to kMaxWord. Code 1 gives 0 and 1. The upper bound tested above keeps the first
        // number in range.
        const size_t c = size_t(codes[i] - 1);
        if (!word_run(tmp, c / kMaxWord, c % kMaxWord + 1, t)) corrupt("word reference past the cell");
      }
      if (d.raw.size() + t.size() > UINT32_MAX) corrupt("text block too large");
      d.span[i] = {static_cast<uint32_t>(d.raw.size()), static_cast<uint32_t>(t.size())};
      // t may point into tmp, so its bytes are copied before the next row clears that buffer.
      d.raw += t;
    }
    return d;
  }
  if (tag == TAG_DICT) {
    if (type != T_STR) corrupt("dictionary in a numeric column");
    d.rep = ColumnData::Dict;
    const uint64_t nd = get_varint(b, pos);
    // An entry's length takes at least one byte, so the bytes left bound the entry count before
    // anything is allocated.
    if (nd > b.size() - pos || nd > uint64_t(UINT32_MAX)) corrupt("bad dictionary size");
    std::vector<uint64_t> lens(nd);
    uint64_t total = 0;
    for (auto& l : lens) {
      l = get_varint(b, pos);
      if (l > b.size()) corrupt("dictionary entry past the end");
      total += l;
    }
    d.raw = Bytes(rd_bytes(b, pos, total));
    d.span.resize(nd);
    uint64_t at = 0;
    for (uint64_t i = 0; i < nd; ++i) {
      d.span[i] = {static_cast<uint32_t>(at), static_cast<uint32_t>(lens[i])};
      at += lens[i];
    }
    std::vector<int64_t> codes;
    get_int_stream(b, pos, n, codes);
    d.code.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      // span[code[i]] is read later without a check, so a code outside the dictionary must be
      // stopped here.
      if (codes[i] < 0 || uint64_t(codes[i]) >= nd) corrupt("dictionary code out of range");
      d.code[i] = static_cast<uint32_t>(codes[i]);
    }
    if (pos != b.size()) corrupt("bytes after the codes");
    return d;
  }
  if (tag == TAG_MODEL) return decode_model_block(type, b, pos, nfit, col, need);
  if (tag == TAG_SPLIT) {
    if (type != T_STR) corrupt("split cells in a numeric column");
    return decode_split_block(b, pos, nfit, col);
  }
  if (tag != TAG_NUM) corrupt("unknown column block tag");
  d.rep = ColumnData::Num;
  d.form = get_u8(b, pos);
  if (d.form > FORM_LAST) corrupt("unknown value form");
  // An integer column takes only FORM_INT, and a decimal column FORM_DEC or FORM_F32. A text
  // column takes any form but FORM_F32, so text that looks like numbers or dates can be held as
  // numbers.
  if ((type == T_INT && d.form != FORM_INT) || (type == T_DEC && d.form != FORM_DEC && d.form != FORM_F32) ||
      (type == T_STR && d.form == FORM_F32))
    corrupt("value form of another type");
  // top is the scale shared by the block's decimals; stored is the scale of the short float
  // decimals in a FORM_F32 block. The limit of 18 also keeps the index into p10 in range.
  uint8_t top = 0, stored = 0;
  if (d.form == FORM_DEC || d.form == FORM_F32) {
    top = get_u8(b, pos);
    if (top > 18) corrupt("bad decimal scale");
  }
  if (d.form == FORM_F32) {
    stored = get_u8(b, pos);
    if (stored > 18) corrupt("bad decimal scale");
  }
  // The exception list comes before the texts and the values. Kind 0 is an empty cell, 2 a raw
  // text, 3 a decimal of smaller scale stored scaled up to top, and 4 a decimal stored at its own
  // scale.
  const uint64_t nexc = get_varint(b, pos);
  if (nexc > n) corrupt("bad exception count");
  std::vector<uint64_t> rows(nexc);
  std::vector<uint8_t> kinds(nexc), scales(nexc);
  uint64_t r = 0;
  for (uint64_t k = 0; k < nexc; ++k) {
    const uint64_t gap = get_varint(b, pos);
    if (gap >= n) corrupt("exception row out of range");
    // The first gap is the row itself and later ones count the rows skipped: gaps 2, 0, 3 give
    // rows 2, 3, 7. Rows therefore rise strictly and none appears twice.
    r = k == 0 ? gap : r + 1 + gap;
    if (r >= n) corrupt("exception row out of range");
    rows[k] = r;
    kinds[k] = get_u8(b, pos);
    if (kinds[k] == 3) {
      if (d.form != FORM_DEC) corrupt("scale exception outside a decimal block");
      scales[k] = get_u8(b, pos);
      if (scales[k] >= top) corrupt("bad exception scale");
    } else if (kinds[k] == 4) {
      if (d.form != FORM_DEC) corrupt("scale exception outside a decimal block");
      scales[k] = get_u8(b, pos);
      if (scales[k] > 18) corrupt("bad exception scale");
    } else if (kinds[k] != 0 && kinds[k] != 2) {
      corrupt("bad exception kind");
    }
    // A decimal column may hold raw text only in FORM_F32, where the text is parsed back into a
    // decimal further down.
    if (kinds[k] == 2 && type != T_STR && d.form != FORM_F32) corrupt("text exception in a numeric column");
  }
  d.kind.assign(n, ColumnData::VALUE);
  d.span.resize(n);
  uint64_t nvals = n;
  Bytes texts;
  for (uint64_t k = 0; k < nexc; ++k) {
    // Kinds 3 and 4 still have a number in the value stream, so they stay VALUE and keep their
    // place in nvals.
    if (kinds[k] == 3 || kinds[k] == 4) continue;
    d.kind[rows[k]] = kinds[k] == 0 ? ColumnData::EMPTY : ColumnData::RAW;
    --nvals;
    if (kinds[k] != 2) continue;
    // Texts follow the whole exception list, in the same order as their rows.
    const uint64_t len = get_varint(b, pos);
    std::string_view t = rd_bytes(b, pos, len);
    if (texts.size() + len > UINT32_MAX) corrupt("exceptions too large");
    d.span[rows[k]] = {static_cast<uint32_t>(texts.size()), static_cast<uint32_t>(len)};
    texts += t;
  }
  d.raw = std::move(texts);
  std::vector<int64_t> vals;
  get_int_stream(b, pos, nvals, vals);
  if (pos != b.size()) corrupt("bytes after column values");
  d.ival.assign(n, 0);
  if (d.form == FORM_DEC) d.scale.assign(n, top);
  size_t j = 0;
  for (uint64_t i = 0; i < n; ++i)
    if (d.kind[i] == ColumnData::VALUE) d.ival[i] = vals[j++];
  static const int64_t p10[19] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
                                  10000000000LL, 100000000000LL, 1000000000000LL, 10000000000000LL,
                                  100000000000000LL, 1000000000000000LL, 10000000000000000LL,
                                  100000000000000000LL, 1000000000000000000LL};
  for (uint64_t k = 0; k < nexc; ++k)
    if (kinds[k] == 3) {
      // Undoes the scaling: 1.5 in a block with top 3 is stored as 1500, and 1500 / 10^(3-1) gives
      // 15 at scale 1. A remainder would mean that the number has no exact form at that scale.
      const int64_t f = p10[top - scales[k]];
      if (d.kind[rows[k]] != ColumnData::VALUE || d.ival[rows[k]] % f) corrupt("bad scaled decimal");
      d.ival[rows[k]] /= f;
      d.scale[rows[k]] = scales[k];
    } else if (kinds[k] == 4) {
      // Stored at its own scale, unscaled.
      if (d.kind[rows[k]] != ColumnData::VALUE) corrupt("bad scaled decimal");
      d.scale[rows[k]] = scales[k];
    }
  if (d.form == FORM_F32) {
    // Back to exact decimals of the column: each cell's own text read as
    // a canonical decimal.
    d.form = FORM_DEC;
    d.scale.assign(n, top);
    std::string t;
    for (uint64_t i = 0; i < n; ++i) {
      if (d.kind[i] == ColumnData::EMPTY) continue;
      int64_t m;
      uint32_t sc;
      // The integer route is tried first and the printed text is the fallback. Raw cells must skip
      // the first, as their ival is only the 0 filled in earlier. Either way the cell ends as an
      // exact mantissa and scale.
      if (d.kind[i] == ColumnData::RAW || !f32_cell_fast(d.ival[i], stored, top, m, sc)) {
        if (d.kind[i] == ColumnData::RAW)
          t.assign(d.raw, d.span[i].first, d.span[i].second);
        else if (!f32_text(d.ival[i], stored, top, t))
          corrupt("bad float value");
        if (!canon_dec(t, m, sc)) corrupt("decimal cell that is no decimal");
      }
      d.ival[i] = m;
      d.scale[i] = static_cast<uint8_t>(sc);
      d.kind[i] = ColumnData::VALUE;
    }
    // No raw cell is left after the loop, so nothing reads these texts any more. nvals is counted
    // again because the raw cells have become values.
    d.raw.clear();
    nvals = 0;
    for (auto kd : d.kind) nvals += kd == ColumnData::VALUE;
  }
  if (d.form >= FORM_DATE && d.form <= FORM_DATETIME_TZ) {
    // Four-digit years only, as written.
    const int64_t per = d.form == FORM_DATE ? 1 : 86400;
    // The upper bound is the last unit of 9999-12-31: the day itself for FORM_DATE, second
    // 23:59:59 for the others. format_date has room for four year digits only, and the lower bound
    // matches the first year that parse_date takes.
    const int64_t lo = days_from_civil(1000, 1, 1) * per, hi = (days_from_civil(9999, 12, 31) + 1) * per - 1;
    for (uint64_t i = 0; i < n; ++i)
      if (d.kind[i] == ColumnData::VALUE && (d.ival[i] < lo || d.ival[i] > hi)) corrupt("date out of range");
  }
  // An empty kind vector stands for all values, so it is dropped when no row is empty or raw.
  bool all_values = nvals == n;
  if (all_values) d.kind.clear();
  return d;
}

}  // namespace qz7::qtable
