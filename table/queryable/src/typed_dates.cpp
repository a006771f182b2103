/*
 * Converts date and datetime cells between text and a count of days or seconds from 1970-01-01.
 * parse_date accepts a text only if format_date would write the same bytes from its value, which
 * lets a block hold the number in place of the cell. Both take the form, which fixes the length,
 * the separator and the closing Z.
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

namespace {

// Indexes s without a bounds check, so the caller must have tested the length first.
inline bool digits_at(std::string_view s, size_t at, size_t n, int& v) {
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

size_t form_len(uint8_t f) { return f == FORM_DATE ? 10 : f == FORM_DATETIME_TZ ? 20 : 19; }

inline char* put2(char* p, unsigned v) {
  p[0] = char('0' + v / 10);
  p[1] = char('0' + v % 10);
  return p + 2;
}

}  // namespace

void typed_detail::format_date(uint8_t form, int64_t v, std::string& out) {
  int64_t days = v, secs = 0;
  if (form != FORM_DATE) {
    // Rounds down for times before 1970, which keeps secs in 0 to 86399: v = -1 gives day -1 and
    // secs 86399, that is 1969-12-31 23:59:59.
    days = v >= 0 ? v / 86400 : -((-v + 86399) / 86400);
    secs = v - days * 86400;
  }
  const auto [y, m, d] = civil_from_days(days);
  char buf[24];
  char* p = buf;
  // The year is written as two pairs of digits, so it must lie in 0 to 9999.
  p = put2(p, unsigned(y / 100));
  p = put2(p, unsigned(y % 100));
  *p++ = '-';
  p = put2(p, m);
  *p++ = '-';
  p = put2(p, d);
  if (form != FORM_DATE) {
    *p++ = form == FORM_DATETIME ? ' ' : 'T';
    p = put2(p, unsigned(secs / 3600));
    *p++ = ':';
    p = put2(p, unsigned(secs / 60 % 60));
    *p++ = ':';
    p = put2(p, unsigned(secs % 60));
    if (form == FORM_DATETIME_TZ) *p++ = 'Z';
  }
  out.append(buf, p);
}

// The value of a date text in a form; false when it is not exactly that
// form (a cell that does not format back to itself stays text).
bool typed_detail::parse_date(uint8_t form, std::string_view s, int64_t& v) {
  if (s.size() != form_len(form)) return false;
  int y, mo, d;
  if (!digits_at(s, 0, 4, y) || s[4] != '-' || !digits_at(s, 5, 2, mo) || s[7] != '-' || !digits_at(s, 8, 2, d))
    return false;
  if (y < 1000 || mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  int64_t days = days_from_civil(y, unsigned(mo), unsigned(d));
  // A day that the month lacks does not survive the trip to a day count and back, so 2023-02-30 is
  // refused here.
  const CivilDate back = civil_from_days(days);
  if (back.year != y || int(back.month) != mo || int(back.day) != d) return false;
  if (form == FORM_DATE) {
    v = days;
    return true;
  }
  const char sep = form == FORM_DATETIME ? ' ' : 'T';
  int h, mi, se;
  if (s[10] != sep || !digits_at(s, 11, 2, h) || s[13] != ':' || !digits_at(s, 14, 2, mi) || s[16] != ':' ||
      !digits_at(s, 17, 2, se))
    return false;
  if (h > 23 || mi > 59 || se > 59) return false;
  if (form == FORM_DATETIME_TZ && s[19] != 'Z') return false;
  v = days * 86400 + h * 3600 + mi * 60 + se;
  return true;
}

}  // namespace qz7::qtable
