// Numbers in predicate texts, shared by the queryable reader, the SQL front
// end and the catalog: the reading of a predicate text as a number, exact
// comparison of 64-bit integers with doubles, and exact decimal values.
#pragma once
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qz7::qnum {

inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline std::string_view strip_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// An exact 64-bit integer or a double.
struct Num {
  bool is_int = false;
  int64_t i = 0;
  double d = 0;
  static Num of(int64_t v) { return {true, v, 0}; }
  static Num of_double(double v) { return {false, 0, v}; }
};

// The reader's reading of a predicate text: white space stripped, one
// leading "+" dropped, a 64-bit integer when it is one, else a double.
inline std::optional<Num> reader_number(std::string_view text) {
  std::string_view s = strip_ascii(text);
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;
  int64_t i;
  auto r = std::from_chars(b, e, i);
  if (r.ec == std::errc() && r.ptr == e) return Num::of(i);
  double d;
  auto r2 = std::from_chars(b, e, d);
  if (r2.ec == std::errc() && r2.ptr == e) return Num::of_double(d);
  return std::nullopt;
}

// -1, 0, 1, or 2 when unordered (a NaN). Exact for every pair.
inline int compare_int_double(int64_t i, double d) {
  if (std::isnan(d)) return 2;
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  const double t = std::trunc(d);
  const int64_t ti = static_cast<int64_t>(t);
  if (i < ti) return -1;
  if (i > ti) return 1;
  const double frac = d - t;
  return frac > 0 ? -1 : frac < 0 ? 1 : 0;
}

inline int compare(const Num& a, const Num& b) {
  if (a.is_int && b.is_int) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
  if (a.is_int) return compare_int_double(a.i, b.d);
  if (b.is_int) {
    int c = compare_int_double(b.i, a.d);
    return c == 2 ? 2 : -c;
  }
  if (std::isnan(a.d) || std::isnan(b.d)) return 2;
  return a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
}

// ---- exact decimal value of a literal text ----------------------------------------

// value = (neg ? -1 : 1) * 0.digits * 10^exp, digits without leading or
// trailing zeros (empty for zero).
struct Decimal {
  enum Kind { Finite, PosInf, NegInf, NaN } kind = Finite;
  bool neg = false;
  std::string digits;
  int64_t exp = 0;
};

inline bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != b[i]) return false;
  return true;
}

// Decimal notation with optional sign, fraction and exponent, or inf,
// infinity, nan in any case; white space around it ignored.
inline std::optional<Decimal> parse_decimal(std::string_view text) {
  std::string_view s = strip_ascii(text);
  Decimal d;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (ieq(s, "inf") || ieq(s, "infinity")) {
    d.kind = neg ? Decimal::NegInf : Decimal::PosInf;
    return d;
  }
  if (ieq(s, "nan")) {
    d.kind = Decimal::NaN;
    return d;
  }
  std::string all;
  size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') all += s[i++], ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') all += s[i++], ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  int64_t e10 = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (e10 < 1000000000) e10 = e10 * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (eneg) e10 = -e10;
  }
  if (i != s.size()) return std::nullopt;
  size_t lead = all.find_first_not_of('0');
  if (lead == std::string::npos) {
    d.neg = false;
    return d;  // zero
  }
  size_t last = all.find_last_not_of('0');
  d.neg = neg;
  d.digits = all.substr(lead, last - lead + 1);
  d.exp = static_cast<int64_t>(int_digits) - static_cast<int64_t>(lead) + e10;
  return d;
}

// -1, 0, 1, or 2 when either is NaN.
inline int compare(const Decimal& a, const Decimal& b) {
  if (a.kind == Decimal::NaN || b.kind == Decimal::NaN) return 2;
  auto rank = [](const Decimal& x) {
    if (x.kind == Decimal::NegInf) return -2;
    if (x.kind == Decimal::PosInf) return 2;
    if (x.digits.empty()) return 0;
    return x.neg ? -1 : 1;
  };
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0 || ra == 2 || ra == -2) return 0;
  int mag;  // compare magnitudes
  if (a.exp != b.exp) {
    mag = a.exp < b.exp ? -1 : 1;
  } else {
    int c = a.digits.compare(b.digits);  // same exponent: plain digit order, shorter is smaller on a tie
    mag = c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return ra < 0 ? -mag : mag;
}

// Whether text reads as a number within lo..hi (an absent end is open):
// never for a text that is no number, nor for NaN on either side.
inline bool number_within(std::string_view text, const Decimal* lo, const Decimal* hi) {
  const auto d = parse_decimal(text);
  if (!d || d->kind == Decimal::NaN) return false;
  // compare() gives 2 when an end is NaN.
  if (lo) {
    const int c = compare(*d, *lo);
    if (c < 0 || c == 2) return false;
  }
  return !hi || compare(*d, *hi) <= 0;
}

}  // namespace qz7::qnum
