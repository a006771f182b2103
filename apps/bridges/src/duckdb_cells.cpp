/*
 * Converts column cells into DuckDB vectors. plan_column turns an Arrow field into a ColumnPlan,
 * and logical_type, type_sql and the fill functions all work from that plan, so the declared type
 * and the stored bytes agree. fill_vector tries fill_dense on blocks of plain numbers and
 * otherwise goes cell by cell, taking a typed value where the cell has one and parsing its text
 * where not; a cell that does not fit throws ValueError naming the column. TextDictionary is a
 * second route for text columns whose values repeat: the texts are stored once, and each fill only
 * selects from them.
 */
#include "duckdb_cells.hpp"

#include <arrow/api.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "qz7/civil_date.hpp"
#include "qz7/errors.hpp"
#include "qz7/qz7reader.hpp"

namespace qz7::bridges::duck {

namespace {

// Reads exactly n digits starting at `at`, with no sign or space allowed. A text too short gives
// false before any character is read; after a false, v may hold a partial number.
bool digits(std::string_view s, size_t at, size_t n, int64_t& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// Checks only the first ten characters and sets end to 10, leaving the caller to judge what
// follows: a DATE cell demands that nothing does, parse_timestamp reads on. Days count from
// 1970-01-01.
bool parse_date(std::string_view s, int64_t& days, size_t& end) {
  int64_t y, m, d;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, m) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return false;
  // The month is tested first, so days_in_month is asked only about months 1 to 12. "2023-02-29"
  // fails here, February having 28 days that year.
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, static_cast<unsigned>(m))) return false;
  days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  end = 10;
  return true;
}

// "YYYY-MM-DD[( |T)HH:MM[:SS[.f...]]][Z|+HH[:MM]|-HH[:MM]]" in units of
// 1/per_second since 1970 (UTC where a zone is given). Fraction digits
// finer than the unit must be zeros unless `truncate`.
bool parse_timestamp(std::string_view s, int64_t per_second, bool truncate, int64_t& out) {
  int64_t days;
  size_t pos;
  if (!parse_date(s, days, pos)) return false;
  int64_t hh = 0, mi = 0, ss = 0;
  __int128 frac = 0;
  // Without a time part the clock fields stay zero, so a bare date means midnight.
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    if (!digits(s, pos + 1, 2, hh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, mi))
      return false;
    // Passes the separator, two hour digits, the colon and two minute digits.
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, ss)) return false;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        // unit is the worth of the digit last read and shrinks tenfold with each. At 1000 per
        // second, ".25" adds 2 * 100 and 5 * 10, giving 250; a fourth digit finds unit at 1 and is
        // refused unless it is zero or truncate is set. Dropped digits move the instant to the
        // earlier tick, before 1970 too, because frac is added to whole seconds.
        int64_t unit = per_second;
        size_t nd = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          const int dgt = s[pos] - '0';
          if (unit >= 10) {
            unit /= 10;
            frac += __int128(dgt) * unit;
          } else if (dgt != 0 && !truncate) {
            return false;
          }
          ++pos;
          ++nd;
        }
        // A point with no digit after it is refused.
        if (nd == 0) return false;
      }
    }
    // Second 60 is refused, so a leap second does not parse.
    if (hh > 23 || mi > 59 || ss > 59) return false;
  }
  int64_t offset = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      pos++;
    } else if (s[pos] == '+' || s[pos] == '-') {
      // Takes +HH, +HHMM and +HH:MM. For "+05:30", oh is 5 and om is 30, which gives 19800
      // seconds.
      const int sign = s[pos] == '-' ? -1 : 1;
      int64_t oh = 0, om = 0;
      if (!digits(s, pos + 1, 2, oh)) return false;
      size_t at = pos + 3;
      if (at < s.size() && s[at] == ':') ++at;
      if (at < s.size() && !digits(s, at, 2, om)) return false;
      if (at < s.size()) at += 2;
      if (at != s.size() || oh > 23 || om > 59) return false;
      offset = sign * (oh * 3600 + om * 60);
      pos = at;
    } else {
      return false;
    }
  }
  // The offset is subtracted because a zone ahead of UTC reads later: 12:00+02:00 is 10:00 UTC.
  // The sum is made in 128 bits since nanoseconds in an int64 reach only from about 1677 to 2262;
  // a date outside that range is refused by the check below instead of wrapping.
  const __int128 secs = __int128(days) * 86400 + hh * 3600 + mi * 60 + ss - offset;
  const __int128 v = secs * per_second + frac;
  if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) return false;
  out = static_cast<int64_t>(v);
  return true;
}

// from_chars does not take a leading plus, so it is removed first. The whole text must be used up,
// which refuses "12a" and "1.0", and a number beyond int64 comes back as an error in ec.
bool parse_int(std::string_view s, int64_t& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Covers the upper half of the unsigned range, above INT64_MAX, which parse_int cannot hold.
bool parse_uint(std::string_view s, uint64_t& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '-') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Parses straight into F, so a float is rounded once from its text and not a second time by way of
// double. A magnitude that F cannot represent is refused rather than turned into infinity or zero.
template <typename F>
bool parse_float(std::string_view s, F& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ptr != s.data() + s.size()) return false;
  if (r.ec == std::errc::result_out_of_range) return false;
  return r.ec == std::errc();
}

// Powers 10^0 to 10^18, the largest that an int64 holds. Code that indexes this table first makes
// sure the exponent is at most 18.
const int64_t kPow10[19] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
                            10000000000LL, 100000000000LL, 1000000000000LL, 10000000000000LL, 100000000000000LL,
                            1000000000000000LL, 10000000000000000LL, 100000000000000000LL,
                            1000000000000000000LL};

// An exact decimal text ("-12.50", "1.5E+3") at `scale` places; false when it
// has more places than that (other than zeros) or more than `width` digits.
bool parse_decimal(std::string_view s, int width, int scale, __int128& out) {
  // Digits are gathered without the point while frac counts those after it, and the value is then
  // shifted to the target scale as text. "1.5E+3" at scale 2 gives "15", frac 1 and exponent 3, so
  // shift is 2 - 1 + 3 = 4 and the result is 150000, meaning 1500.00.
  bool neg = false;
  size_t pos = 0;
  if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) neg = s[pos++] == '-';
  std::string dig;
  int frac = 0;
  bool seen_point = false, any = false;
  for (; pos < s.size(); ++pos) {
    const char c = s[pos];
    if (c >= '0' && c <= '9') {
      dig += c;
      frac += seen_point;
      any = true;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!any) return false;
  int64_t exp = 0;
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    // The bound on the exponent also bounds how many zeros are appended below.
    if (!parse_int(s.substr(pos + 1), exp) || exp > 100 || exp < -100) return false;
    pos = s.size();
  }
  if (pos != s.size()) return false;
  int shift = scale - frac + static_cast<int>(exp);  // digits * 10^shift at the target scale
  // Surplus places may only be zeros: "-12.50" at scale 1 drops one zero to become -125, while
  // "12.55" is refused.
  while (shift < 0) {
    if (dig.empty() || dig.back() != '0') return false;
    dig.pop_back();
    ++shift;
  }
  dig.append(static_cast<size_t>(shift), '0');
  // Leading zeros do not count toward the width: "0.5" fits DECIMAL(1,1) as the single digit 5.
  // With width at most 38, as plan_column sets it, the value fits in 128 bits.
  size_t lead = dig.find_first_not_of('0');
  dig = lead == std::string::npos ? "0" : dig.substr(lead);
  if (static_cast<int>(dig.size()) > width) return false;
  __int128 v = 0;
  for (char c : dig) v = v * 10 + (c - '0');
  out = neg ? -v : v;
  return true;
}

// The double nearest to m / 10^s.
double decimal_double(int64_t m, uint32_t s) {
  // Both exact below 2^53 and 10^22: one correctly rounded division.
  if (s <= 18 && (m < 0 ? -m : m) < (int64_t(1) << 53)) return static_cast<double>(m) / static_cast<double>(kPow10[s]);
  // Beyond the exact range the number is written out as decimal text, so that from_chars does the
  // one rounding.
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, m);
  std::string t(buf, r.ptr);
  const bool neg = m < 0;
  std::string digs = neg ? t.substr(1) : t;
  // Zeros are put in front until a digit stands before the point. With m = 5 and s = 20, twenty
  // zeros make 21 digits, and the point goes after the first.
  if (digs.size() <= s) digs.insert(0, s - digs.size() + 1, '0');
  digs.insert(digs.size() - s, ".");
  t = (neg ? "-" : "") + digs;
  double d = 0;
  std::from_chars(t.data(), t.data() + t.size(), d);
  return d;
}

// Quotes at most 80 bytes of the cell, so a huge one does not flood the message. It does not
// return, so code after a call to it can count on a value having been set.
[[noreturn]] void misfit(const ColumnPlan& p, std::string_view text) {
  throw ValueError("column '" + p.name + "': '" + std::string(text.substr(0, 80)) + "' is not a " + type_sql(p));
}

// T has to be the type DuckDB stores for the column, since row is counted in units of sizeof(T).
template <typename T>
void put(Handle vec, const Api& a, idx_t row, T v) {
  static_cast<T*>(a.vector_get_data(vec))[row] = v;
}

}  // namespace

// A type without a case here, or a decimal outside DuckDB's limits, leaves p.type as ColumnPlan
// initialises it. per_second is set only for timestamps, width and scale only for decimals.
ColumnPlan plan_column(const arrow::Field& f) {
  ColumnPlan p;
  p.name = f.name();
  const auto& t = *f.type();
  switch (t.id()) {
    case arrow::Type::BOOL: p.type = T_BOOLEAN; break;
    case arrow::Type::INT8: p.type = T_TINYINT; break;
    case arrow::Type::INT16: p.type = T_SMALLINT; break;
    case arrow::Type::INT32: p.type = T_INTEGER; break;
    case arrow::Type::INT64: p.type = T_BIGINT; break;
    case arrow::Type::UINT8: p.type = T_UTINYINT; break;
    case arrow::Type::UINT16: p.type = T_USMALLINT; break;
    case arrow::Type::UINT32: p.type = T_UINTEGER; break;
    case arrow::Type::UINT64: p.type = T_UBIGINT; break;
    // DuckDB has no half-precision type; widening to FLOAT loses nothing.
    case arrow::Type::HALF_FLOAT: case arrow::Type::FLOAT: p.type = T_FLOAT; break;
    case arrow::Type::DOUBLE: p.type = T_DOUBLE; break;
    case arrow::Type::DATE32: case arrow::Type::DATE64: p.type = T_DATE; break;
    case arrow::Type::TIMESTAMP: {
      const auto& ts = static_cast<const arrow::TimestampType&>(t);
      if (!ts.timezone().empty()) {
        // DuckDB keeps zoned instants in microseconds.
        p.type = T_TIMESTAMP_TZ;
        // Set whatever the Arrow unit is, so a column in nanoseconds can have finer digits than
        // are kept. fill_vector therefore lets parse_timestamp truncate for this type.
        p.per_second = 1000000;
        break;
      }
      switch (ts.unit()) {
        case arrow::TimeUnit::SECOND: p.type = T_TIMESTAMP_S; p.per_second = 1; break;
        case arrow::TimeUnit::MILLI: p.type = T_TIMESTAMP_MS; p.per_second = 1000; break;
        case arrow::TimeUnit::MICRO: p.type = T_TIMESTAMP; p.per_second = 1000000; break;
        default: p.type = T_TIMESTAMP_NS; p.per_second = 1000000000; break;
      }
      break;
    }
    case arrow::Type::DECIMAL32: case arrow::Type::DECIMAL64: case arrow::Type::DECIMAL128:
    case arrow::Type::DECIMAL256: {
      const auto& d = static_cast<const arrow::DecimalType&>(t);
      // DuckDB's DECIMAL takes a width of 1 to 38 and a scale from 0 up to the width.
      if (d.precision() >= 1 && d.precision() <= 38 && d.scale() >= 0 && d.scale() <= d.precision()) {
        p.type = T_DECIMAL;
        p.width = static_cast<uint8_t>(d.precision());
        p.scale = static_cast<uint8_t>(d.scale());
      }
      break;
    }
    default: break;
  }
  return p;
}

// The caller owns the handle and releases it with destroy_logical_type.
Handle logical_type(const Api& a, const ColumnPlan& p) {
  return p.type == T_DECIMAL ? a.create_decimal_type(p.width, p.scale) : a.create_logical_type(p.type);
}

// The SQL spelling of the plan's type, which misfit also quotes in its message. A type without a
// case reads as VARCHAR.
std::string type_sql(const ColumnPlan& p) {
  switch (p.type) {
    case T_BOOLEAN: return "BOOLEAN";
    case T_TINYINT: return "TINYINT";
    case T_SMALLINT: return "SMALLINT";
    case T_INTEGER: return "INTEGER";
    case T_BIGINT: return "BIGINT";
    case T_UTINYINT: return "UTINYINT";
    case T_USMALLINT: return "USMALLINT";
    case T_UINTEGER: return "UINTEGER";
    case T_UBIGINT: return "UBIGINT";
    case T_FLOAT: return "FLOAT";
    case T_DOUBLE: return "DOUBLE";
    case T_DATE: return "DATE";
    case T_TIMESTAMP_S: return "TIMESTAMP_S";
    case T_TIMESTAMP_MS: return "TIMESTAMP_MS";
    case T_TIMESTAMP: return "TIMESTAMP";
    case T_TIMESTAMP_NS: return "TIMESTAMP_NS";
    case T_TIMESTAMP_TZ: return "TIMESTAMP WITH TIME ZONE";
    case T_DECIMAL: return "DECIMAL(" + std::to_string(p.width) + "," + std::to_string(p.scale) + ")";
    default: return "VARCHAR";
  }
}

namespace {

// A number (mantissa m at s places) as a DECIMAL of the column's width and
// scale; false when it has more places than the scale (other than zeros) or
// more digits than the width, as its text would be refused.
bool rescale(int64_t m, uint32_t s, const ColumnPlan& p, __int128& out) {
  __int128 v = m;
  if (s > p.scale) {
    const uint32_t drop = s - p.scale;
    // A nonzero int64 is below 10^19, so it cannot be divisible by 10^19 or more; only zero
    // survives so large a drop, and the table is not indexed past its end.
    if (drop > 18) {
      if (m != 0) return false;
    } else {
      if (m % kPow10[drop] != 0) return false;
      v = m / kPow10[drop];
    }
  }
  // The magnitude must stay below 10^width. For DECIMAL(4,2) the limit is 10000: the integer 99
  // becomes 9900 and fits, while 100 becomes 10000 and is refused.
  __int128 limit = 1;
  for (int i = 0; i < p.width; ++i) limit *= 10;
  for (uint32_t up = s < p.scale ? p.scale - s : 0; up > 0; --up) {
    if (v >= limit || v <= -limit) return false;
    v *= 10;
  }
  if (v >= limit || v <= -limit) return false;
  out = v;
  return true;
}

// DuckDB stores a DECIMAL in the smallest integer that holds its width: 16 bits up to 4 digits, 32
// up to 9, 64 up to 18, otherwise 128 bits as two halves. v must already be within the width, as
// rescale and parse_decimal ensure; the casts here do not check.
void put_decimal(Handle vec, const Api& a, idx_t row, const ColumnPlan& p, __int128 v) {
  if (p.width <= 4) put<int16_t>(vec, a, row, static_cast<int16_t>(v));
  else if (p.width <= 9) put<int32_t>(vec, a, row, static_cast<int32_t>(v));
  else if (p.width <= 18) put<int64_t>(vec, a, row, static_cast<int64_t>(v));
  else put<HugeInt>(vec, a, row, HugeInt{static_cast<uint64_t>(v), static_cast<int64_t>(v >> 64)});
}

// Compares in 64 bits before narrowing. It may stop with some rows written, which does no harm
// because the caller then fills the same rows again.
template <typename T>
bool dense_ints(const Api& a, Handle vec, const int64_t* v, idx_t n, int64_t lo, int64_t hi) {
  T* out = static_cast<T*>(a.vector_get_data(vec));
  for (idx_t i = 0; i < n; ++i) {
    if (v[i] < lo || v[i] > hi) return false;
    out[i] = static_cast<T>(v[i]);
  }
  return true;
}

// Rows [from, from + n) of a column whose every row is a plain number,
// without looking at each cell's kind. False where a value does not fit
// (the caller then goes row by row and names the cell).
bool fill_dense(const Api& a, Handle vec, const int64_t* values, const uint8_t* scales, uint64_t from, idx_t n,
                const ColumnPlan& p) {
  // Both arrays are indexed by the column's row, while the output starts at row 0 of the vector.
  // Without a scales array every value is a whole number.
  const int64_t* v = values + from;
  const uint8_t* s = scales ? scales + from : nullptr;
  if (s) {
    if (p.type == T_DOUBLE) {
      double* out = static_cast<double*>(a.vector_get_data(vec));
      for (idx_t i = 0; i < n; ++i) out[i] = decimal_double(v[i], s[i]);
      return true;
    }
    // Scaled numbers bound for other types go row by row, where their text decides whether they
    // fit.
    if (p.type != T_DECIMAL) return false;
    for (idx_t i = 0; i < n; ++i) {
      __int128 d;
      if (!rescale(v[i], s[i], p, d)) return false;
      put_decimal(vec, a, i, p, d);
    }
    return true;
  }
  switch (p.type) {
    // The source and BIGINT have the same 64-bit layout, so the block is copied whole.
    case T_BIGINT: std::memcpy(a.vector_get_data(vec), v, n * sizeof(int64_t)); return true;
    case T_INTEGER: return dense_ints<int32_t>(a, vec, v, n, INT32_MIN, INT32_MAX);
    case T_SMALLINT: return dense_ints<int16_t>(a, vec, v, n, INT16_MIN, INT16_MAX);
    case T_TINYINT: return dense_ints<int8_t>(a, vec, v, n, INT8_MIN, INT8_MAX);
    case T_UINTEGER: return dense_ints<uint32_t>(a, vec, v, n, 0, UINT32_MAX);
    case T_USMALLINT: return dense_ints<uint16_t>(a, vec, v, n, 0, UINT16_MAX);
    case T_UTINYINT: return dense_ints<uint8_t>(a, vec, v, n, 0, UINT8_MAX);
    // The source is signed, so only negative values can fail; INT64_MAX is no real upper limit
    // here.
    case T_UBIGINT: return dense_ints<uint64_t>(a, vec, v, n, 0, INT64_MAX);
    case T_DOUBLE: {
      double* out = static_cast<double*>(a.vector_get_data(vec));
      for (idx_t i = 0; i < n; ++i) out[i] = static_cast<double>(v[i]);
      return true;
    }
    case T_DECIMAL:
      for (idx_t i = 0; i < n; ++i) {
        __int128 d;
        if (!rescale(v[i], 0, p, d)) return false;
        put_decimal(vec, a, i, p, d);
      }
      return true;
    default: return false;
  }
}

}  // namespace

// Writes column rows from to from + n - 1 into rows 0 to n - 1 of vec, which must have room for n.
// If fill_dense gives up partway, the loop below starts again at row 0 and overwrites what it
// left.
void fill_vector(const Api& a, Handle vec, const GroupColumn& col, uint64_t from, idx_t n, const ColumnPlan& p) {
  using Kind = GroupColumn::Kind;
  // Blocks of plain numbers go over without a look at each cell's kind.
  if (const int64_t* dense = col.dense_values(); dense && fill_dense(a, vec, dense, col.dense_scales(), from, n, p))
    return;
  // The validity mask is requested at the first null only, so a chunk without nulls needs none. It
  // must be made writable before its pointer is fetched, as DuckDB may give a null pointer for a
  // vector that has no mask yet.
  uint64_t* validity = nullptr;
  std::string buf, value;
  for (idx_t i = 0; i < n; ++i) {
    const uint64_t r = from + i;
    const Kind k = col.kind(r);
    if (k == Kind::Null) {
      if (!validity) {
        a.vector_ensure_validity_writable(vec);
        validity = a.vector_get_validity(vec);
      }
      a.validity_set_row_invalid(validity, i);
      continue;
    }
    // Handled before the test for empty text, so an empty field stays an empty string in a VARCHAR
    // column and becomes NULL in any other. DuckDB copies the bytes, which lets buf and value be
    // reused for the next row.
    if (p.type == T_VARCHAR) {
      std::string_view t = col.text(r, buf);
      if (p.json_string) t = json_string_value(t, value);
      a.vector_assign_string_element_len(vec, i, t.data(), t.size());
      continue;
    }
    // An empty text (a quoted empty field) holds no value of any other type.
    auto text = [&] { return col.text(r, buf); };
    if (k == Kind::Text && text().empty()) {
      if (!validity) {
        a.vector_ensure_validity_writable(vec);
        validity = a.vector_get_validity(vec);
      }
      a.validity_set_row_invalid(validity, i);
      continue;
    }
    switch (p.type) {
      case T_BOOLEAN: {
        // Compared as text whatever the cell's kind. Only these spellings count; "yes" or "tRUE"
        // is a misfit.
        const std::string_view t = text();
        bool v;
        if (t == "true" || t == "True" || t == "TRUE" || t == "1") v = true;
        else if (t == "false" || t == "False" || t == "FALSE" || t == "0") v = false;
        else misfit(p, t);
        put<bool>(vec, a, i, v);
        break;
      }
      case T_TINYINT: case T_SMALLINT: case T_INTEGER: case T_BIGINT: case T_UTINYINT: case T_USMALLINT:
      case T_UINTEGER: {
        int64_t v;
        if (k == Kind::Int) v = col.value(r);
        else if (!parse_int(text(), v)) misfit(p, text());
        // The range is checked before the cast, which would otherwise wrap: 300 would land in a
        // TINYINT as 44. BIGINT needs no check, v being an int64 already.
        auto in = [&](int64_t lo, int64_t hi) {
          if (v < lo || v > hi) misfit(p, text());
        };
        switch (p.type) {
          case T_TINYINT: in(INT8_MIN, INT8_MAX); put<int8_t>(vec, a, i, static_cast<int8_t>(v)); break;
          case T_SMALLINT: in(INT16_MIN, INT16_MAX); put<int16_t>(vec, a, i, static_cast<int16_t>(v)); break;
          case T_INTEGER: in(INT32_MIN, INT32_MAX); put<int32_t>(vec, a, i, static_cast<int32_t>(v)); break;
          case T_BIGINT: put<int64_t>(vec, a, i, v); break;
          case T_UTINYINT: in(0, UINT8_MAX); put<uint8_t>(vec, a, i, static_cast<uint8_t>(v)); break;
          case T_USMALLINT: in(0, UINT16_MAX); put<uint16_t>(vec, a, i, static_cast<uint16_t>(v)); break;
          default: in(0, UINT32_MAX); put<uint32_t>(vec, a, i, static_cast<uint32_t>(v)); break;
        }
        break;
      }
      case T_UBIGINT: {
        uint64_t v;
        // A negative integer goes on to parse_uint, which refuses the minus sign, and so ends in
        // misfit.
        if (k == Kind::Int && col.value(r) >= 0) v = static_cast<uint64_t>(col.value(r));
        else if (!parse_uint(text(), v)) misfit(p, text());
        put<uint64_t>(vec, a, i, v);
        break;
      }
      case T_DOUBLE: {
        double v;
        // Integers and decimals are converted from their stored numbers, so text is parsed only
        // for the other kinds.
        if (k == Kind::Int) v = static_cast<double>(col.value(r));
        else if (k == Kind::Decimal) v = decimal_double(col.value(r), col.scale(r));
        else if (!parse_float(text(), v)) misfit(p, text());
        put<double>(vec, a, i, v);
        break;
      }
      case T_FLOAT: {
        float v;
        // Read from the text even for numeric cells, so that the value is rounded once, directly
        // to float.
        if (!parse_float(text(), v)) misfit(p, text());
        put<float>(vec, a, i, v);
        break;
      }
      case T_DATE: {
        int64_t days = 0;
        size_t end = 0;
        // The text must end with the date: "2024-01-01 00:00" does not fit a DATE column.
        if (k == Kind::Date) days = col.value(r);
        else if (!parse_date(text(), days, end) || end != text().size()) misfit(p, text());
        put<int32_t>(vec, a, i, static_cast<int32_t>(days));
        break;
      }
      case T_TIMESTAMP_S: case T_TIMESTAMP_MS: case T_TIMESTAMP: case T_TIMESTAMP_NS: case T_TIMESTAMP_TZ: {
        int64_t v = 0;
        // Scaled in 128 bits because the product can pass int64: day 200000 in nanoseconds is
        // about 1.7 * 10^19, over the limit of about 9.2 * 10^18, and becomes a misfit.
        const __int128 scaled = k == Kind::Seconds ? __int128(col.value(r)) * p.per_second
                                : k == Kind::Date  ? __int128(col.value(r)) * 86400 * p.per_second
                                                   : 0;
        if (k == Kind::Seconds || k == Kind::Date) {
          if (scaled > INT64_MAX || scaled < INT64_MIN) misfit(p, text());
          v = static_cast<int64_t>(scaled);
        } else if (!parse_timestamp(text(), p.per_second, p.type == T_TIMESTAMP_TZ, v)) {
          misfit(p, text());
        }
        put<int64_t>(vec, a, i, v);
        break;
      }
      case T_DECIMAL: {
        __int128 v;
        if (k == Kind::Int || k == Kind::Decimal) {
          // An integer cell counts as a decimal with no places.
          if (!rescale(col.value(r), k == Kind::Decimal ? col.scale(r) : 0, p, v)) misfit(p, text());
        } else if (!parse_decimal(text(), p.width, p.scale, v)) {
          misfit(p, text());
        }
        put_decimal(vec, a, i, p, v);
        break;
      }
      default: misfit(p, text());
    }
  }
}

// Builds the shared vector, or leaves texts_ null when the column is not text, the engine lacks
// the entry points, there are no dense codes, or there are fewer than four rows per text: 10 texts
// need at least 40 rows. fill() may be used only when texts_ was built.
TextDictionary::TextDictionary(const Api& a, const GroupColumn& col, const ColumnPlan& p) : a_(a) {
  if (p.type != T_VARCHAR || !a.dictionaries()) return;
  std::vector<std::string_view> texts;
  const uint32_t* codes = col.dense_codes(texts);
  // Worth it only where texts repeat.
  if (!codes || texts.empty() || texts.size() * 4 > col.rows()) return;
  Handle type = a.create_logical_type(T_VARCHAR);
  texts_ = a.create_vector(type, texts.size());
  // The type is needed only to create the vector, so it is released before the outcome is looked
  // at.
  a.destroy_logical_type(&type);
  if (!texts_) return;
  std::string value;
  // A JSON string is decoded once per dictionary entry here, not once per row as in fill_vector.
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string_view t = p.json_string ? json_string_value(texts[i], value) : texts[i];
    a.vector_assign_string_element_len(texts_, i, t.data(), t.size());
  }
  // Only the pointer is kept, so the column's codes must stay alive as long as fill() is called.
  codes_ = codes;
  size_ = texts.size();
}

TextDictionary::~TextDictionary() {
  if (texts_) a_.destroy_vector(&texts_);
}

// Row i of vec gets the text numbered codes_[from + i]. With texts a, b, c and codes 2, 0, 2 the
// vector reads c, a, c, and no text is copied.
void TextDictionary::fill(Handle vec, uint64_t from, idx_t n) const {
  Handle sel = a_.create_selection_vector(n);
  uint32_t* at = a_.selection_vector_get_data_ptr(sel);
  for (idx_t i = 0; i < n; ++i) {
    const uint32_t c = codes_[from + i];
    // A code past the end would make DuckDB read outside the texts. The selection is released
    // before the throw, since nothing else owns it.
    if (c >= size_) {
      a_.destroy_selection_vector(sel);
      throw QZ7Error("text code past its dictionary");
    }
    at[i] = c;
  }
  // The chunk's vector shares the texts and selects its rows from them.
  a_.vector_reference_vector(vec, texts_);
  // The order matters: vec must refer to the texts before it is sliced, because slicing applies
  // the selection to what vec holds at that moment.
  a_.slice_vector(vec, sel, n);
  a_.destroy_selection_vector(sel);
}

}  // namespace qz7::bridges::duck
