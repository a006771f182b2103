// The SQL front end: tokenizer, compiler, predicate building, query run and
// the small command line.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "qz7/json.hpp"
#include "qz7/sql.hpp"

#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>

#include "qz7/numbers.hpp"
#include "qz7/plugin_api.hpp"
#include "qz7/errors.hpp"

namespace qz7::sql {

const char* const kTokenPattern =
    "\\s*(>=|<=|=|>|<|,|\\*|'[^']*'|\"[^\"]*\"|[A-Za-z_][\\w.]*|-?\\d+(?:\\.\\d+)?)";

const char* const USAGE =
    "\n"
    "A small SQL-ish front-end over queryable QZ-7 files. Compiles a constrained\n"
    "SELECT ... WHERE into predicate/projection pushdown on the range-GET reader, so a\n"
    "query fetches only the touched blocks (and, on an object store, only those byte ranges).\n"
    "\n"
    "Supported grammar (case-insensitive keywords, conditions joined by AND):\n"
    "\n"
    "    SELECT * | col[, col...]\n"
    "    [ WHERE <cond> [ AND <cond> ]* ]\n"
    "    <cond> := col BETWEEN v AND v\n"
    "            | col (>= | <= | > | <) v          (numeric)\n"
    "            | col = v                          (numeric or 'string')\n"
    "\n"
    "`col` is a field/column name or index. Strict >/< are exact on integer columns and\n"
    "on decimals. Run:\n"
    "\n"
    "    qz7 sql trades.qz7 \"SELECT aggId, price WHERE ts BETWEEN 1704067200000 AND 1704067201000 AND price >= "
    "42000\"\n"
    "\n";

namespace {

// ---- the token pattern, compiled once ---------------------------------------------

struct TokenPattern {
  pcre2_code* code = nullptr;
  TokenPattern() {
    int err = 0;
    PCRE2_SIZE off = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kTokenPattern), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &off, nullptr);
    if (!code) throw RuntimeError("token pattern does not compile");
  }
  ~TokenPattern() { pcre2_code_free(code); }
};

const TokenPattern& token_pattern() {
  static const TokenPattern p;
  return p;
}
// Built when the library loads.
[[maybe_unused]] const TokenPattern& kLoaded = token_pattern();

// ---- code points ---------------------------------------------------------------------

// Next character at i: its code point (or -1 for a byte that starts no valid
// UTF-8 sequence) and its length in bytes.
std::pair<int32_t, size_t> next_char(const std::string& s, size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  uint8_t c = p[i];
  if (c < 0x80) return {c, 1};
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > n) return {-1, 1};
  int32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return {-1, 1};
  return {cp, len};
}

bool is_space_char(int32_t cp) {
  return (cp >= 9 && cp <= 13) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool printable(int32_t cp) {
  if (cp == ' ') return true;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

bool is_ascii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

// ---- texts ------------------------------------------------------------------------------

std::string quoted(const std::string& t) {
  const bool has_single = t.find('\'') != std::string::npos;
  const bool has_double = t.find('"') != std::string::npos;
  const char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  char buf[16];
  for (size_t i = 0; i < t.size();) {
    auto [cp, len] = next_char(t, i);
    if (cp < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(t[i]));
      out += buf;
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == q) {
      out += '\\';
      out += q;
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && !printable(cp))) {
      if (cp < 0x100) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(t, i, len);
    }
    i += len;
  }
  out += q;
  return out;
}

std::string up(const std::string& t) {
  if (t.empty()) return t;
  if (is_ascii(t) || !is_valid_utf8(t)) {
    std::string r = t;
    for (char& c : r)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
  }
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  u_strFromUTF8(nullptr, 0, &n16, t.data(), static_cast<int32_t>(t.size()), &err);
  err = U_ZERO_ERROR;
  std::u16string src(static_cast<size_t>(n16), u'\0');
  u_strFromUTF8(reinterpret_cast<UChar*>(src.data()), n16, nullptr, t.data(), static_cast<int32_t>(t.size()), &err);
  if (U_FAILURE(err)) return t;
  // Full case mapping can lengthen the text (ß -> SS); three times is the bound.
  std::u16string dst(src.size() * 3 + 4, u'\0');
  err = U_ZERO_ERROR;
  int32_t m = u_strToUpper(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                           reinterpret_cast<const UChar*>(src.data()), n16, "", &err);
  if (U_FAILURE(err)) return t;
  int32_t n8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &n8, reinterpret_cast<const UChar*>(dst.data()), m, &err);
  std::string out(static_cast<size_t>(n8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n8, nullptr, reinterpret_cast<const UChar*>(dst.data()), m, &err);
  return U_FAILURE(err) ? t : out;
}

// ---- tokenizer ----------------------------------------------------------------------------

std::vector<std::string> tokenize(const std::string& s) {
  const TokenPattern& pat = token_pattern();
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(pat.code, nullptr);
  if (!md) throw RuntimeError("out of memory");
  std::vector<std::string> toks;
  size_t pos = 0;
  try {
    while (pos < s.size()) {
      int rc = pcre2_match(pat.code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), pos, PCRE2_ANCHORED, md,
                           nullptr);
      if (rc >= 2) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        toks.push_back(s.substr(ov[2], ov[3] - ov[2]));
        if (ov[1] <= pos) throw RuntimeError("token pattern matched nothing");
        pos = ov[1];
        continue;
      }
      // No token here: only trailing white space may remain.
      bool blank = true;
      for (size_t i = pos; i < s.size() && blank;) {
        auto [cp, len] = next_char(s, i);
        blank = cp >= 0 && is_space_char(cp);
        i += len;
      }
      if (blank) break;
      size_t end = pos;
      for (int k = 0; k < 24 && end < s.size(); ++k) end += next_char(s, end).second;
      throw ValueError("parse error near " + quoted(s.substr(pos, end - pos)));
    }
  } catch (...) {
    pcre2_match_data_free(md);
    throw;
  }
  pcre2_match_data_free(md);
  return toks;
}

Literal literal_value(const std::string& t) {
  if (!t.empty() && (t[0] == '\'' || t[0] == '"'))
    return {LiteralKind::Text, t.size() >= 2 ? t.substr(1, t.size() - 2) : ""};
  return {LiteralKind::Number, t};
}

const char* literal_kind_name(LiteralKind kind) { return kind == LiteralKind::Text ? "str" : "num"; }

// ---- compiler ---------------------------------------------------------------------------------

namespace {

// Whether a new bound replaces the kept one. upper: the bound is an upper
// bound (smaller is tighter). A bound that is no comparable number is kept
// in preference, so that building the predicate rejects it rather than
// silently dropping it.
bool new_bound_wins(const Literal& kept, bool kept_excl, const Literal& cand, bool cand_excl, bool upper) {
  auto dk = qnum::parse_decimal(kept.text);
  auto dc = qnum::parse_decimal(cand.text);
  const bool kept_ok = dk && dk->kind != qnum::Decimal::NaN;
  const bool cand_ok = dc && dc->kind != qnum::Decimal::NaN;
  if (!kept_ok || !cand_ok) return !cand_ok;
  int c = qnum::compare(*dc, *dk);
  if (c == 0) return cand_excl || !kept_excl;
  return upper ? c < 0 : c > 0;
}

void add_lower(CondRecord& r, const Literal& v, bool excl, bool sets_flag) {
  if (!r.lo || new_bound_wins(*r.lo, r.lo_excl.value_or(false), v, excl, false)) {
    r.lo = v;
    if (sets_flag || r.lo_excl) r.lo_excl = excl;
  } else if (sets_flag && !r.lo_excl) {
    r.lo_excl = false;
  }
}

void add_upper(CondRecord& r, const Literal& v, bool excl, bool sets_flag) {
  if (!r.hi || new_bound_wins(*r.hi, r.hi_excl.value_or(false), v, excl, true)) {
    r.hi = v;
    if (sets_flag || r.hi_excl) r.hi_excl = excl;
  } else if (sets_flag && !r.hi_excl) {
    r.hi_excl = false;
  }
}

void add_equal(CondRecord& r, const Literal& v) {
  if (!r.eq) {
    r.eq = v;
    return;
  }
  if (r.eq->text == v.text) return;
  for (const auto& e : r.eq_also)
    if (e.text == v.text) return;
  r.eq_also.push_back(v);
}

}  // namespace

CompiledQuery compile_sql(const std::string& query) {
  const std::vector<std::string> toks = tokenize(query);
  const size_t n = toks.size();
  if (n == 0 || up(toks[0]) != "SELECT") throw ValueError("query must start with SELECT");
  CompiledQuery q;
  size_t i = 1;
  if (i < n && toks[i] == "*") {
    q.select = std::nullopt;
    ++i;
    if (i < n && up(toks[i]) != "WHERE")
      throw ValueError("unsupported " + quoted(up(toks[i])) + " after SELECT * (only WHERE may follow)");
  } else {
    q.select = std::vector<std::string>();
    for (; i < n && up(toks[i]) != "WHERE"; ++i)
      if (toks[i] != ",") q.select->push_back(toks[i]);
  }
  if (!(i < n && up(toks[i]) == "WHERE")) return q;
  ++i;
  auto need = [&](const std::string& col) -> const std::string& {
    if (i >= n) throw ValueError("incomplete condition on " + quoted(col) + " at the end of the query");
    return toks[i++];
  };
  while (i < n) {
    const std::string col = toks[i++];
    const std::string op = up(need(col));
    CondRecord* rec = nullptr;
    for (auto& [name, r] : q.conds)
      if (name == col) rec = &r;
    if (!rec) rec = &q.conds.emplace_back(col, CondRecord{}).second;
    if (op == "BETWEEN") {
      Literal lo = literal_value(need(col));
      if (up(need(col)) != "AND") throw ValueError("BETWEEN expects AND");
      Literal hi = literal_value(need(col));
      add_lower(*rec, lo, false, false);
      add_upper(*rec, hi, false, false);
    } else if (op == ">=" || op == ">") {
      add_lower(*rec, literal_value(need(col)), op == ">", true);
    } else if (op == "<=" || op == "<") {
      add_upper(*rec, literal_value(need(col)), op == "<", true);
    } else if (op == "=") {
      add_equal(*rec, literal_value(need(col)));
    } else {
      throw ValueError("unsupported operator " + quoted(op));
    }
    if (i < n && up(toks[i]) == "AND") {
      ++i;
      continue;
    }
    if (i < n)
      throw ValueError("unsupported " + quoted(up(toks[i])) + " after a condition (conditions are joined by AND only)");
  }
  return q;
}

Json record_json(const CondRecord& r) {
  Json j = Json::object();
  auto lit = [](const Literal& l) { return Json::array({literal_kind_name(l.kind), l.text}); };
  if (r.lo) j["lo"] = lit(*r.lo);
  if (r.hi) j["hi"] = lit(*r.hi);
  if (r.lo_excl) j["lo_excl"] = *r.lo_excl;
  if (r.hi_excl) j["hi_excl"] = *r.hi_excl;
  if (r.eq) j["eq"] = lit(*r.eq);
  if (!r.eq_also.empty()) {
    Json a = Json::array();
    for (const auto& l : r.eq_also) a.push_back(lit(l));
    j["eq_also"] = a;
  }
  return j;
}

// ---- predicate building ---------------------------------------------------------------------

namespace {

using i128 = __int128;
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();

// A bound's text as an integer: sign and ASCII digits, white space around;
// magnitudes beyond 64 bits saturate far outside the 64-bit range.
i128 bound_int(const std::string& text, const std::string& col) {
  std::string_view s = qnum::strip_ascii(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) throw ValueError("bound " + quoted(text) + " on column " + quoted(col) + " is not an integer");
  const i128 cap = i128(1) << 70;
  i128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      throw ValueError("bound " + quoted(text) + " on column " + quoted(col) + " is not an integer");
    if (v < cap) v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

double bound_double(const std::string& text, const std::string& col) {
  auto d = qnum::parse_decimal(text);
  if (!d) throw ValueError("bound " + quoted(text) + " on column " + quoted(col) + " is not a number");
  switch (d->kind) {
    case qnum::Decimal::PosInf: return std::numeric_limits<double>::infinity();
    case qnum::Decimal::NegInf: return -std::numeric_limits<double>::infinity();
    case qnum::Decimal::NaN: return std::numeric_limits<double>::quiet_NaN();
    default: break;
  }
  std::string_view s = qnum::strip_ascii(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ptr != s.data() + s.size())
    throw ValueError("bound " + quoted(text) + " on column " + quoted(col) + " is not a number");
  // Out of range: from_chars leaves v unset; the magnitude decides.
  if (r.ec == std::errc::result_out_of_range)
    v = d->exp > 0 ? (d->neg ? -HUGE_VAL : HUGE_VAL) : (d->neg ? -0.0 : 0.0);
  return v;
}

// A decimal bound's exact value (the reader compares decimals exactly).
qnum::Decimal exact_bound(const std::string& text, const std::string& col) {
  bound_double(text, col);  // the same refusal of what is no number
  return *qnum::parse_decimal(text);
}

// The least value above (or greatest below) a finite bound that a decimal
// of at most 18 places can take, as text; other bounds are kept as given.
std::string next_decimal(const qnum::Decimal& d, const std::string& text, bool up) {
  if (d.kind != qnum::Decimal::Finite || d.exp + 18 > 36) return text;
  const int64_t k = d.exp + 18;  // integer digits of |d| * 10^18
  i128 ip = 0;
  for (int64_t i = 0; i < k; ++i) ip = ip * 10 + (i < int64_t(d.digits.size()) ? d.digits[size_t(i)] - '0' : 0);
  const bool frac = int64_t(d.digits.size()) > std::max<int64_t>(k, 0);
  i128 v = d.neg ? -ip : ip;  // d * 10^18 truncated toward zero
  i128 fl = (d.neg && frac) ? v - 1 : v;  // floor
  i128 r = up ? fl + 1 : ((frac ? fl + 1 : fl) - 1);  // ceil - 1 when down
  const bool neg = r < 0;
  i128 a = neg ? -r : r;
  std::string digits;
  do {
    digits.insert(digits.begin(), char('0' + int(a % 10)));
    a /= 10;
  } while (a > 0);
  if (digits.size() <= 18) digits.insert(0, 19 - digits.size(), '0');
  digits.insert(digits.size() - 18, 1, '.');
  while (digits.back() == '0') digits.pop_back();
  if (digits.back() == '.') digits.pop_back();
  return (neg ? "-" : "") + digits;
}

// An integer bound of a text column as the reader compares it there: its
// exact value, or with a strict end the value just beside it at 18 places
// (the column's cells compare as numbers by value, decimals and numbers past
// 64 bits among them, so a strict end cannot move by one).
std::string text_bound(const std::string& text, bool strict, bool up) {
  const qnum::Decimal d = *qnum::parse_decimal(text);  // bound_int took it: an integer
  std::string mag = d.digits.empty() ? "0" : d.digits + std::string(size_t(d.exp) - d.digits.size(), '0');
  const bool neg = d.neg && mag != "0";
  if (!strict) return (neg ? "-" : "") + mag;
  if (mag == "0") return up ? "0.000000000000000001" : "-0.000000000000000001";
  // Away from zero adds 10^-18; toward it takes one off the integer part
  // and adds .999999999999999999.
  if (up != neg) return (neg ? "-" : "") + mag + ".000000000000000001";
  size_t i = mag.size();
  while (mag[--i] == '0') mag[i] = '9';
  --mag[i];
  if (mag.size() > 1 && mag[0] == '0') mag.erase(0, 1);
  return (neg ? "-" : "") + mag + ".999999999999999999";
}

// An equality value as the reader compares it on a numeric column.
struct EqValue {
  std::optional<qnum::Num> num;
  std::string text;
};

bool same_equality(const EqValue& a, const EqValue& b, bool numeric) {
  if (!numeric) return a.text == b.text;
  // Decimal texts compare exactly: 0.1 and 0.100000000000000001 differ.
  auto da = qnum::parse_decimal(a.text), db = qnum::parse_decimal(b.text);
  if (a.num && b.num && da && db) return qnum::compare(*da, *db) == 0;
  if (a.num && b.num) return qnum::compare(*a.num, *b.num) == 0;
  if (!a.num && !b.num) return a.text == b.text;
  return false;
}

}  // namespace

PredicateMap build_where(const RangeReader& reader, const Conds& conds) {
  PredicateMap where;
  for (const auto& [col, rec] : conds) {
    const int type = reader.coltype(ColumnKey(col));
    const bool dec = type == T_DEC;
    const bool numeric = type == T_INT || type == T_DEC;
    const Predicate empty = dec ? Predicate::range(1e300, -1e300) : Predicate::range(I64_MAX, I64_MIN);
    const bool ranged = rec.lo || rec.hi;

    // The range, built by the column's type. Decimal ends stay exact texts
    // (a strict end moves to the next value 18 places can hold).
    double dlo = -1e300, dhi = 1e300;
    std::optional<std::string> tlo, thi;
    std::optional<qnum::Decimal> xlo, xhi;
    i128 ilo = I64_MIN, ihi = I64_MAX;
    bool range_empty = false;
    if (dec) {
      if (rec.lo) {
        xlo = exact_bound(rec.lo->text, col);
        tlo = rec.lo_excl.value_or(false) ? next_decimal(*xlo, rec.lo->text, true) : rec.lo->text;
      }
      if (rec.hi) {
        xhi = exact_bound(rec.hi->text, col);
        thi = rec.hi_excl.value_or(false) ? next_decimal(*xhi, rec.hi->text, false) : rec.hi->text;
      }
    } else {
      if (rec.lo) {
        ilo = bound_int(rec.lo->text, col);
        if (rec.lo_excl.value_or(false)) ilo += 1;
      }
      if (rec.hi) {
        ihi = bound_int(rec.hi->text, col);
        if (rec.hi_excl.value_or(false)) ihi -= 1;
      }
      if (ilo > I64_MAX || ihi < I64_MIN) range_empty = true;
      if (ilo < I64_MIN) ilo = I64_MIN;
      if (ihi > I64_MAX) ihi = I64_MAX;
    }

    // A text column's ends: exact texts, an open one left open.
    std::optional<std::string> slo, shi;
    if (!numeric) {
      if (rec.lo) slo = text_bound(rec.lo->text, rec.lo_excl.value_or(false), true);
      if (rec.hi) shi = text_bound(rec.hi->text, rec.hi_excl.value_or(false), false);
    }

    if (!rec.eq) {
      if (!numeric && ranged)
        where.set(ColumnKey(col), Predicate::range(slo ? Json(*slo) : Json(), shi ? Json(*shi) : Json()));
      else if (range_empty) where.set(ColumnKey(col), empty);
      else if (dec)
        where.set(ColumnKey(col), Predicate::range(tlo ? Json(*tlo) : Json(dlo), thi ? Json(*thi) : Json(dhi)));
      else where.set(ColumnKey(col), Predicate::range(static_cast<int64_t>(ilo), static_cast<int64_t>(ihi)));
      continue;
    }

    // Equalities: every one must hold, and so must the range.
    auto eq_value = [&](const Literal& l) {
      EqValue v{std::nullopt, l.text};
      if (numeric) v.num = qnum::reader_number(l.text);
      return v;
    };
    const EqValue first = eq_value(*rec.eq);
    bool ok = true;
    for (const auto& other : rec.eq_also) ok = ok && same_equality(first, eq_value(other), numeric);
    if (ok && ranged) {
      if (!numeric) {
        // As the reader takes a range of numbers on a text column: the value
        // must be a number within it.
        const auto lo = slo ? qnum::parse_decimal(*slo) : std::nullopt;
        const auto hi = shi ? qnum::parse_decimal(*shi) : std::nullopt;
        ok = qnum::number_within(first.text, lo ? &*lo : nullptr, hi ? &*hi : nullptr);
      } else if (range_empty) {
        ok = false;
      } else if (!first.num) {
        ok = false;  // a non-numeric value never meets a numeric range
      } else if (dec) {
        const auto v = qnum::parse_decimal(first.text);
        const bool lo_excl = rec.lo_excl.value_or(false), hi_excl = rec.hi_excl.value_or(false);
        const auto in_lo = [&] {
          if (!xlo) return true;
          const int c = qnum::compare(*v, *xlo);
          return c == 1 || (c == 0 && !lo_excl);
        };
        const auto in_hi = [&] {
          if (!xhi) return true;
          const int c = qnum::compare(*v, *xhi);
          return c == -1 || (c == 0 && !hi_excl);
        };
        ok = v && in_lo() && in_hi();
      } else {
        const qnum::Num lo = dec ? qnum::Num::of_double(dlo) : qnum::Num::of(static_cast<int64_t>(ilo));
        const qnum::Num hi = dec ? qnum::Num::of_double(dhi) : qnum::Num::of(static_cast<int64_t>(ihi));
        const int a = qnum::compare(*first.num, lo), b = qnum::compare(*first.num, hi);
        ok = (a == 0 || a == 1) && (b == 0 || b == -1);
      }
    }
    where.set(ColumnKey(col), ok ? Predicate::equal(rec.eq->text) : empty);
  }
  return where;
}

// ---- query run ---------------------------------------------------------------------------------

namespace {

// The predicate map and projection of a query on one reader.
std::pair<PredicateMap, std::optional<Projection>> prepare(const RangeReader& reader, const std::string& query) {
  CompiledQuery q = compile_sql(query);
  PredicateMap where = build_where(reader, q.conds);
  std::optional<Projection> select;
  if (q.select) {
    select = Projection();
    for (const auto& t : *q.select) select->push_back(ColumnKey(t));
  }
  return {std::move(where), std::move(select)};
}

}  // namespace

SqlResult run_sql(const std::string& qz7_path, const std::string& query) {
  SqlResult out;
  out.reader = std::make_unique<RangeReader>(qz7_path);
  try {
    auto [where, select] = prepare(*out.reader, query);
    out.result = out.reader->scan(where, select);
  } catch (...) {
    out.reader->close();
    throw;
  }
  return out;
}

namespace {

uint64_t stat_u64(const Json& stats, const char* key) {
  if (!stats.contains(key)) throw KeyError(std::string("'") + key + "'");
  const Json& v = stats[key];
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return static_cast<uint64_t>(v.get<int64_t>());
  throw ValueError(std::string("statistic ") + key + " is not an integer");
}

}  // namespace

int main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  if (argv.size() < 3) {
    out << USAGE << std::flush;
    return 2;
  }
  // Rows are written while later row groups are still being decoded, so
  // memory stays bounded whatever the query matches; past the rows shown,
  // groups are only counted.
  constexpr int64_t kShown = 50;
  RangeReader reader(argv[1]);
  Json stats;
  try {
    auto [where, select] = prepare(reader, argv[2]);
    stats = reader.scan_lines(where, select, kShown, [&out](std::string_view piece) { out << piece; });
  } catch (...) {
    out.flush();
    reader.close();
    throw;
  }
  const uint64_t matched = stat_u64(stats, "matched");
  const uint64_t scanned = stat_u64(stats, "groups_scanned");
  const uint64_t total = stat_u64(stats, "total_groups");
  const uint64_t read = stat_u64(stats, "file_bytes_read");
  const uint64_t size = stat_u64(stats, "file_size");
  if (matched > static_cast<uint64_t>(kShown))
    out << "... (" << with_commas(matched) << " rows total; showing " << kShown << ")\n";
  out << std::flush;
  const double ratio = static_cast<double>(size) / static_cast<double>(std::max<uint64_t>(1, read));
  err << "# matched " << with_commas(matched) << " | groups " << scanned << "/" << total << " | read "
      << with_commas(read) << "/" << with_commas(size) << " B (" << fixed(ratio, 0) << "x less I/O)" << std::endl;
  reader.close();
  return 0;
}

}  // namespace qz7::sql
