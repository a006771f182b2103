#include "typed.hpp"
#include "qz7/typed_columns.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <map>
#include <unordered_map>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/varint.hpp"
#include "model_block.hpp"
#include "split_block.hpp"
#include "table.hpp"
#include "typed_internal.hpp"

namespace qz7::qtable {

using namespace typed_detail;

bool typed_detail::word_run(std::string_view t, size_t start, size_t count, std::string_view& out) {
  size_t b = 0;
  for (size_t i = 0; i < start; ++i) {
    size_t sp = t.find(' ', b);
    if (sp == std::string_view::npos) return false;
    b = sp + 1;
  }
  size_t e = b;
  for (size_t i = 0; i < count; ++i) {
    size_t sp = t.find(' ', e);
    if (sp == std::string_view::npos) {
      if (i + 1 != count) return false;
      e = t.size();
      break;
    }
    e = i + 1 == count ? sp : sp + 1;
  }
  out = t.substr(b, e - b);
  return true;
}

namespace {

Bytes text_block(const std::vector<std::string_view>& cells) {
  // Cells one per line read best to the back-ends; lengths only when some
  // cell holds a line feed.
  bool lf = false;
  size_t total = 0;
  for (const auto& v : cells) {
    lf = lf || v.find('\n') != std::string_view::npos;
    total += v.size() + 1;
  }
  if (!lf) {
    Bytes raw(1, char(TAG_LINES));
    encode_varint(cells.size(), raw);
    raw.reserve(raw.size() + total);
    for (const auto& v : cells) {
      raw += v;
      raw.push_back('\n');
    }
    return raw;
  }
  Bytes raw(1, char(TAG_TEXT));
  encode_varint(cells.size(), raw);
  for (const auto& v : cells) encode_varint(v.size(), raw);
  for (const auto& v : cells) raw += v;
  return raw;
}

Bytes dict_block(const std::vector<std::string_view>& cells) {
  std::unordered_map<std::string_view, uint32_t> ids;
  for (const auto& c : cells) {
    ids.emplace(c, 0);
    if (ids.size() > 65536 || ids.size() * 2 > cells.size() + 16) return {};
  }
  std::vector<std::string_view> entries;
  for (const auto& [k, v] : ids) entries.push_back(k);
  std::sort(entries.begin(), entries.end());
  for (size_t i = 0; i < entries.size(); ++i) ids[entries[i]] = static_cast<uint32_t>(i);
  Bytes raw(1, char(TAG_DICT));
  encode_varint(cells.size(), raw);
  encode_varint(entries.size(), raw);
  for (auto e : entries) encode_varint(e.size(), raw);
  for (auto e : entries) raw += e;
  std::vector<int64_t> codes(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) codes[i] = ids[cells[i]];
  put_int_stream(codes, raw);
  return raw;
}

// Cells that are a run of words of the same row's cell of column `ref`.
Bytes words_block(const std::vector<std::string_view>& cells, const std::vector<std::string_view>& ref,
                  size_t ref_index) {
  const size_t n = cells.size();
  // A cell's code: where in its reference cell it stands, 0 when it does not.
  auto code_of = [&](size_t i) -> int64_t {
    const std::string_view c = cells[i];
    if (c.empty() || ref[i].find(c) == std::string_view::npos) return 0;
    const size_t words = size_t(std::count(c.begin(), c.end(), ' ')) + 1;
    for (size_t s = 0; s < kMaxWord && words <= kMaxWord; ++s) {
      std::string_view run;
      if (!word_run(ref[i], s, words, run)) break;
      if (run == c) return int64_t(1 + s * kMaxWord + (words - 1));
    }
    return 0;
  };
  // Counted before anything is kept: most columns are no words of another,
  // and their codes and literals would be as large as the column.
  size_t hits = 0;
  for (size_t i = 0; i < n; ++i) hits += code_of(i) != 0;
  if (hits * 8 < n) return {};
  std::vector<int64_t> codes(n, 0);
  std::vector<std::string_view> lit;
  for (size_t i = 0; i < n; ++i) {
    codes[i] = code_of(i);
    if (!codes[i]) lit.push_back(cells[i]);
  }
  Bytes raw(1, char(TAG_WORDS));
  encode_varint(n, raw);
  encode_varint(ref_index, raw);
  put_int_stream(codes, raw);
  raw += text_block(lit);
  return raw;
}

// Whether a decimal text of `scale` places is a 32-bit float printed at
// that scale; then v gets the float's shortest decimal mantissa << 5 | its
// scale, and max_scale the largest such scale so far.
bool f32_shortest(std::string_view c, uint32_t scale, int64_t& v, uint32_t& max_scale) {
  float f;
  auto r = std::from_chars(c.data(), c.data() + c.size(), f);
  if (r.ec != std::errc() || r.ptr != c.data() + c.size()) return false;
  char buf[64];
  auto w = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, static_cast<int>(scale));
  if (w.ec != std::errc() || std::string_view(buf, size_t(w.ptr - buf)) != c) return false;
  w = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (w.ec != std::errc()) return false;
  int64_t m;
  uint32_t sc;
  if (!canon_dec(std::string_view(buf, size_t(w.ptr - buf)), m, sc) || sc > 18 || m > (INT64_MAX >> 5) ||
      m < (INT64_MIN >> 5))
    return false;
  v = static_cast<int64_t>(uint64_t(m) << 5) | sc;
  max_scale = std::max(max_scale, sc);
  return true;
}

}  // namespace

bool date_value(uint8_t form, std::string_view s, int64_t& v) { return parse_date(form, s, v); }

Bytes text_cells_block(const std::vector<std::string_view>& cells) { return text_block(cells); }

// The text of a FORM_F32 value: the float read from its shortest decimal
// (mantissa m at scale `stored`), printed at `shown` places.
bool f32_text(int64_t m, uint32_t stored, uint32_t shown, std::string& out) {
  std::string d = format_dec(m, stored);
  float f;
  auto r = std::from_chars(d.data(), d.data() + d.size(), f);
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return false;
  char buf[64];
  auto w = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, static_cast<int>(shown));
  if (w.ec != std::errc()) return false;
  out.assign(buf, w.ptr);
  return true;
}

bool f32_cell_fast(int64_t m, uint32_t stored, uint32_t shown, int64_t& mant, uint32_t& scale) {
  // The float itself, read from the same text f32_text reads.
  if (stored > 18 || shown > 18) return false;
  // format_dec's text, built on the stack.
  char padded[48];
  const uint64_t u = m < 0 ? uint64_t(0) - uint64_t(m) : uint64_t(m);
  size_t len = 0;
  if (stored > 0) {
    const size_t nd = size_t(std::to_chars(padded, padded + 24, u).ptr - padded);
    if (nd <= stored) {  // zeros before the digits, so one stands before the point
      std::memmove(padded + (stored + 1 - nd), padded, nd);
      std::fill_n(padded, stored + 1 - nd, '0');
      len = stored + 1;
    } else {
      len = nd;
    }
  } else {
    len = size_t(std::to_chars(padded, padded + 24, u).ptr - padded);
  }
  char text[48];
  char* p = text;
  if (m < 0) *p++ = '-';
  p = std::copy(padded, padded + len - stored, p);
  if (stored > 0) {
    *p++ = '.';
    p = std::copy(padded + len - stored, padded + len, p);
  }
  float f;
  const auto fr = std::from_chars(text, p, f);
  if (fr.ec != std::errc() || fr.ptr != p) return false;
  // f = M * 2^E exactly; printed at `shown` places it is M * 10^shown * 2^E
  // rounded to an integer.
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  const bool neg = bits >> 31;
  const uint32_t biased = (bits >> 23) & 0xFF, frac = bits & 0x7FFFFF;
  if (biased == 0xFF) return false;  // infinite or not a number
  const uint64_t M = biased ? (frac | 0x800000u) : frac;
  const int E = biased ? int(biased) - 150 : -149;
  static constexpr uint64_t kP10[19] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
                                        100000000ull, 1000000000ull, 10000000000ull, 100000000000ull,
                                        1000000000000ull, 10000000000000ull, 100000000000000ull,
                                        1000000000000000ull, 10000000000000000ull, 100000000000000000ull,
                                        1000000000000000000ull};
  using U128 = unsigned __int128;
  const U128 x = U128(M) * kP10[shown];  // below 2^84
  U128 q;
  if (M == 0) {
    q = 0;
  } else if (E >= 0) {
    if (E >= 40) return false;  // far above any int64 mantissa
    q = x << E;
  } else {
    const int sh = -E;
    if (sh >= 100) {
      q = 0;  // x < 2^84: below half a unit, and no tie
    } else {
      q = x >> sh;
      const U128 rem = x & ((U128(1) << sh) - 1), half = U128(1) << (sh - 1);
      if (rem == half) return false;  // a tie: left to the printer's own rounding
      if (rem > half) ++q;
    }
  }
  if (q > U128(INT64_MAX)) return false;
  if (q == 0 && neg) return false;  // "-0.00" is no canonical decimal
  mant = neg ? -int64_t(q) : int64_t(q);
  scale = shown;
  return true;
}

namespace {

// A TAG_NUM block of the cells in `form`; cells that are not exactly of the
// form are exceptions (empty, raw text, or a decimal at another scale).
// Empty when too few cells take the form to be worth it. fixed_scale: the
// block scale of a FORM_DEC block (default: the largest scale of the cells).
Bytes num_block(int type, uint8_t form, const std::vector<std::string_view>& cells, int fixed_scale = -1) {
  const size_t n = cells.size();
  std::vector<int64_t> vals;
  vals.reserve(n);
  struct Exc {
    size_t row;
    uint8_t kind;  // 0 empty, 2 raw text, 3 decimal at a smaller scale, 4 decimal at its own scale
    uint8_t scale;
  };
  std::vector<Exc> exc;
  uint32_t top = 0;
  uint32_t f32_scale = 0;
  if (form == FORM_DEC || form == FORM_F32) {
    // The fixed scale is the largest one that fits: every other scale
    // scales up to it exactly.
    for (const auto& c : cells) {
      int64_t m;
      uint32_t sc;
      if (canon_dec(c, m, sc)) top = std::max(top, sc);
    }
    if (form == FORM_DEC && fixed_scale >= 0) top = static_cast<uint32_t>(fixed_scale);
  }
  static const int64_t p10[19] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
                                  10000000000LL, 100000000000LL, 1000000000000LL, 10000000000000LL,
                                  100000000000000LL, 1000000000000000LL, 10000000000000000LL,
                                  100000000000000000LL, 1000000000000000000LL};
  for (size_t i = 0; i < n; ++i) {
    const std::string_view c = cells[i];
    if (c.empty()) {
      exc.push_back({i, 0, 0});
      continue;
    }
    int64_t v = 0;
    bool ok = false;
    uint8_t sc8 = 0;
    if (form == FORM_INT) {
      ok = canon_int(c, v);
    } else if (form == FORM_F32) {
      uint32_t sc;
      ok = canon_dec(c, v, sc) && sc == top && f32_shortest(c, sc, v, f32_scale);
    } else if (form == FORM_DEC) {
      uint32_t sc;
      if (canon_dec(c, v, sc)) {
        __int128 w = sc <= top ? static_cast<__int128>(v) * p10[top - sc] : 0;
        if (sc <= top && w >= INT64_MIN && w <= INT64_MAX) {
          v = static_cast<int64_t>(w);
          sc8 = static_cast<uint8_t>(sc);
        } else {
          // More places than the block's, or too many digits at its scale
          // (a full-precision double beside a wide one): kept at its own.
          exc.push_back({i, 4, static_cast<uint8_t>(sc)});
          vals.push_back(v);
          continue;
        }
        ok = true;
      }
    } else {
      ok = parse_date(form, c, v);
    }
    if (!ok) {
      exc.push_back({i, 2, 0});
      continue;
    }
    if (form == FORM_DEC && sc8 != top) exc.push_back({i, 3, sc8});
    vals.push_back(v);
  }
  size_t nraw = 0;
  for (const auto& e : exc) nraw += e.kind == 2;
  if (form == FORM_F32) {
    if (vals.size() < 8 || nraw * 8 > n) return {};
    // Every shortest decimal at the largest of their scales.
    std::vector<int64_t> scaled;
    for (size_t i = 0; i < vals.size(); ++i) {
      const int64_t m = vals[i] >> 5;
      const uint32_t sc = static_cast<uint32_t>(vals[i] & 31);
      __int128 w = static_cast<__int128>(m) * kPow10[f32_scale - sc];
      if (w < INT64_MIN || w > INT64_MAX) return {};
      scaled.push_back(static_cast<int64_t>(w));
    }
    vals.swap(scaled);
  }
  // Typed columns take every value; a text column takes the form only when
  // nearly all its cells have it.
  if (type == T_STR && (vals.size() < 8 || nraw * 8 > n)) return {};
  Bytes raw(1, char(TAG_NUM));
  encode_varint(n, raw);
  raw.push_back(static_cast<char>(form));
  if (form == FORM_DEC || form == FORM_F32) raw.push_back(static_cast<char>(top));
  if (form == FORM_F32) raw.push_back(static_cast<char>(f32_scale));
  encode_varint(exc.size(), raw);
  size_t prev = 0;
  for (size_t k = 0; k < exc.size(); ++k) {
    encode_varint(k == 0 ? exc[k].row : exc[k].row - prev - 1, raw);
    prev = exc[k].row;
    raw.push_back(static_cast<char>(exc[k].kind));
    if (exc[k].kind == 3 || exc[k].kind == 4) raw.push_back(static_cast<char>(exc[k].scale));
  }
  for (const auto& e : exc)
    if (e.kind == 2) {
      encode_varint(cells[e.row].size(), raw);
      raw += cells[e.row];
    }
  put_int_stream(vals, raw);
  return raw;
}

// The most frequent scale of the decimal cells when it is below the
// largest, else -1.
int common_scale(const std::vector<std::string_view>& cells) {
  uint64_t count[19] = {};
  uint32_t top = 0;
  for (const auto& c : cells) {
    int64_t m;
    uint32_t sc;
    if (canon_dec(c, m, sc) && sc <= 18) {
      ++count[sc];
      top = std::max(top, sc);
    }
  }
  int best = 0;
  for (int sc = 1; sc <= 18; ++sc)
    if (count[sc] > count[best]) best = sc;
  return static_cast<uint32_t>(best) < top ? best : -1;
}

}  // namespace

Bytes encode_typed_column(int type, const std::vector<std::string_view>& cells,
                          const std::vector<const std::vector<std::string_view>*>& earlier,
                          const std::vector<size_t>& earlier_index) {
  for (size_t k = 0; k < earlier.size(); ++k)
    if (*earlier[k] == cells) {
      Bytes raw(1, char(TAG_SAME));
      encode_varint(cells.size(), raw);
      encode_varint(earlier_index[k], raw);
      return raw;
    }
  if (type == T_INT) return num_block(type, FORM_INT, cells);
  if (type == T_DEC) {
    Bytes dec = num_block(type, FORM_DEC, cells);
    // Mixed precision (two places beside seventeen): the commonest scale
    // as the block's, the wider cells at their own, may be smaller.
    if (int common = common_scale(cells); common >= 0)
      if (Bytes alt = num_block(type, FORM_DEC, cells, common); estimate(alt) < estimate(dec)) dec = std::move(alt);
    Bytes f32 = num_block(type, FORM_F32, cells);
    if (f32.empty() || estimate(dec) <= estimate(f32)) return dec;
    return f32;
  }
  // Candidates one at a time, the smallest so far kept (the first of equal
  // ones): a column's blocks are each about as large as the column.
  Bytes best = text_block(cells);
  size_t best_size = SIZE_MAX;  // estimated once a second candidate comes
  auto offer = [&](Bytes&& b) {
    if (b.empty()) return;
    if (best_size == SIZE_MAX) best_size = estimate(best);
    if (const size_t s = estimate(b); s < best_size) {
      best = std::move(b);
      best_size = s;
    }
  };
  offer(dict_block(cells));
  // Up to four nearest earlier text columns as word sources.
  for (size_t k = earlier.size(), tried = 0; k-- > 0 && tried < 4; ++tried)
    offer(words_block(cells, *earlier[k], earlier_index[k]));
  // Text that is mostly numbers or dates in one layout: which form, from
  // the first non-empty cell.
  for (const auto& c : cells) {
    if (c.empty()) continue;
    int64_t v;
    uint32_t sc;
    std::vector<uint8_t> forms;
    if (canon_int(c, v)) forms = {FORM_INT, FORM_DEC};
    else if (canon_dec(c, v, sc)) forms = {FORM_DEC};
    else
      for (uint8_t f = FORM_DATE; f <= FORM_LAST; ++f)
        if (parse_date(f, c, v)) forms.push_back(f);
    for (uint8_t f : forms) offer(num_block(type, f, cells));
    break;
  }
  return best;
}

size_t block_reference(std::string_view raw) {
  if (raw.empty()) return SIZE_MAX;
  const uint8_t tag = static_cast<uint8_t>(raw[0]);
  if (tag != TAG_SAME && tag != TAG_WORDS && tag != TAG_MODEL) return SIZE_MAX;
  size_t pos = 1;
  get_varint(raw, pos);  // cells
  if (tag != TAG_MODEL) return static_cast<size_t>(std::min<uint64_t>(get_varint(raw, pos), SIZE_MAX - 1));
  get_u8(raw, pos);  // mode
  const uint64_t p = get_varint(raw, pos);
  return p ? static_cast<size_t>(std::min<uint64_t>(p - 1, SIZE_MAX - 1)) : SIZE_MAX;
}

size_t block_second_reference(std::string_view raw) {
  if (raw.empty() || static_cast<uint8_t>(raw[0]) != TAG_MODEL) return SIZE_MAX;
  size_t pos = 1;
  get_varint(raw, pos);  // cells
  if (get_u8(raw, pos) != 1) return SIZE_MAX;  // not numbers mode
  get_varint(raw, pos);  // partner
  get_u8(raw, pos);  // form
  const uint8_t predictor = get_u8(raw, pos);
  if (predictor != 3) return SIZE_MAX;  // not the trend
  get_u8(raw, pos);  // scale
  get_u8(raw, pos);  // kinds
  return static_cast<size_t>(std::min<uint64_t>(get_varint(raw, pos), SIZE_MAX - 1));
}

}  // namespace qz7::qtable
