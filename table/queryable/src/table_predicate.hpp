// Predicates compiled to exact bounds, and the tests a scan applies with
// them: zone maps, bloom filters and decoded columns.
#pragma once

#include <charconv>
#include <cmath>
#include <limits>

#include "qz7/numbers.hpp"
#include "table_internal.hpp"

namespace qz7::qtable {

constexpr int kScales = 19;
const __int128 kHuge = static_cast<__int128>(1) << 100;

// A predicate number as an exact decimal, with floor(value * 10^s) for
// every scale s a stored decimal may have, so that typed cells (a mantissa
// and a scale) compare exactly with integer operations.
struct Bound {
  bool nan = false;
  qnum::Decimal dec;
  double approx = 0;  // rounded like the decimal zone maps
  __int128 fl[kScales] = {};
  bool exact[kScales] = {};

  static std::optional<Bound> of(const std::string& text) {
    auto d = qnum::parse_decimal(text);
    if (!d) return std::nullopt;
    Bound b;
    b.dec = *d;
    b.nan = d->kind == qnum::Decimal::NaN;
    for (int s = 0; s < kScales; ++s) {
      if (d->kind == qnum::Decimal::PosInf) {
        b.fl[s] = kHuge;
        continue;
      }
      if (d->kind == qnum::Decimal::NegInf) {
        b.fl[s] = -kHuge;
        continue;
      }
      const int64_t k = d->exp + s;  // integer digits of |value| * 10^s
      __int128 ip = 0;
      bool frac;
      if (k > 30) {
        ip = kHuge;
        frac = true;
      } else {
        for (int64_t i = 0; i < k; ++i) ip = ip * 10 + (i < int64_t(d->digits.size()) ? d->digits[size_t(i)] - '0' : 0);
        frac = int64_t(d->digits.size()) > std::max<int64_t>(k, 0);
      }
      b.fl[s] = d->neg ? -ip - (frac ? 1 : 0) : ip;
      b.exact[s] = !frac;
    }
    if (b.nan) {
      b.approx = std::numeric_limits<double>::quiet_NaN();
    } else if (d->kind != qnum::Decimal::Finite) {
      b.approx = d->kind == qnum::Decimal::PosInf ? HUGE_VAL : -HUGE_VAL;
    } else {
      std::string_view t = qnum::strip_ascii(text);
      if (!t.empty() && t[0] == '+') t.remove_prefix(1);
      auto r = std::from_chars(t.data(), t.data() + t.size(), b.approx);
      if (r.ec == std::errc::result_out_of_range)
        b.approx = d->exp > 0 ? (d->neg ? -HUGE_VAL : HUGE_VAL) : 0.0;
    }
    return b;
  }
  // value(m, s) >= this / <= this / == this
  bool below_or_at(int64_t m, int s) const { return !nan && m <= fl[s]; }
  bool above_or_at(int64_t m, int s) const { return !nan && (m > fl[s] || (m == fl[s] && exact[s])); }
  bool equals(int64_t m, int s) const { return !nan && exact[s] && m == fl[s]; }
};

// How one predicate tests a value.
struct Compiled {
  size_t col = 0;
  int type = T_STR;
  bool eq = false;
  bool has_lo = false, has_hi = false;
  // A range on a text column whose bounds are numbers: cells that read as
  // numbers compare by value (a numeric column with "NA" in it is text, and
  // 100 must not sort below 80), other cells never match.
  bool numeric_text = false;
  std::optional<Bound> lo, hi, veq;  // numeric bounds (veq: an equality value that is a number)
  std::string slo, shi, seq;          // texts

  bool eq_num() const { return veq.has_value(); }
  // A number cell (mantissa, scale) of a numeric column.
  bool match_number(int64_t m, int s) const {
    if (eq) return veq ? veq->equals(m, s) : false;
    if (has_lo && !lo->above_or_at(m, s)) return false;
    if (has_hi && !hi->below_or_at(m, s)) return false;
    return true;
  }
  bool match_text(std::string_view t) const {
    if (eq) return t == seq;
    if (numeric_text) return qnum::number_within(t, has_lo ? &lo->dec : nullptr, has_hi ? &hi->dec : nullptr);
    if (has_lo && t < slo) return false;
    if (has_hi && t > shi) return false;
    return true;
  }
  // A cell given as text (verbatim rows, the header row, typed blocks of
  // text columns): numbers of the column's type compare as numbers.
  bool match_cell(std::string_view text) const {
    if (type == T_STR) return match_text(text);
    int64_t m = 0;
    uint32_t s = 0;
    const bool numeric = type == T_INT ? canon_int(text, m) : canon_dec(text, m, s);
    if (eq && !veq) return text == seq;
    if (numeric) return match_number(m, static_cast<int>(s));
    // A number the column's type does not hold (5.5 or 1e5 in an int
    // column, -0, digits past 64 bits, in a line kept verbatim) is still a
    // number and compares by its exact value.
    if (!table_detail::json_number(text)) return false;
    if (eq) return !veq->nan && qnum::compare(*qnum::parse_decimal(text), veq->dec) == 0;
    return qnum::number_within(text, has_lo ? &lo->dec : nullptr, has_hi ? &hi->dec : nullptr);
  }
};

namespace table_detail {

// Whether a group's zone maps rule a predicate out.
bool zone_rules_out(const Compiled& p, const ColumnBlock& cb, bool typed);

// Filters `sel` (fitting-row indexes) by one predicate on a decoded column.
void filter_column(const Compiled& p, const ColumnData& d, const RowModel& model, bool plain_display,
                   std::vector<uint32_t>& sel);

}  // namespace table_detail

}  // namespace qz7::qtable
