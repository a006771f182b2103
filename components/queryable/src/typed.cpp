/*
 * Turns a column of text cells into one tagged byte block and back again. The encoder builds
 * several candidate blocks (plain text, dictionary, word references, numbers or dates), measures
 * them with a fast compressor and keeps the one with the smallest estimate. Numbers, dictionary
 * codes and word codes all pass through one integer stream that picks its own layout in the same
 * way. The decoder follows the tag, checks counts and offsets as it reads, and fills a ColumnData
 * that formats cells on request. Blocks may refer to earlier columns by number, so columns must be
 * decoded in the order they were encoded, with the same history on both sides.
 */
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

namespace qz7::qtable {

namespace {

// Ten to the 18th is the largest power of ten an int64_t can hold, so an exponent read from a
// block has to be checked against 18 before it indexes this table.
const int64_t kPow10[19] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
                            10000000000LL, 100000000000LL, 1000000000000LL, 10000000000000LL,
                            100000000000000LL, 1000000000000000LL, 10000000000000000LL,
                            100000000000000000LL, 1000000000000000000LL};

// Since this throws and is marked noreturn, value-returning readers such as get_varint can end in
// a call to it.
[[noreturn]] void corrupt(const std::string& what) { throw QZ7Error("corrupt queryable container: " + what); }

// Hot-loop varint reader; same bytes as rd_varint.
inline uint64_t get_varint(std::string_view b, size_t& pos) {
  uint64_t v = 0;
  // Seven bits a byte, lowest group first, so ten bytes cover 64 bits and an eleventh is refused.
  // The bytes AC 02 give 0x2C + (2 << 7) = 300. On return pos stands just past the last byte used.
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= b.size()) corrupt("varint cut off");
    const uint8_t c = static_cast<uint8_t>(b[pos++]);
    v |= uint64_t(c & 0x7f) << shift;
    if (!(c & 0x80)) return v;
  }
  corrupt("varint too long");
}
inline uint8_t get_u8(std::string_view b, size_t& pos) {
  if (pos >= b.size()) corrupt("cut off");
  return static_cast<uint8_t>(b[pos++]);
}

// Size a candidate would have after a back-end, estimated by a fast one.
size_t estimate(const Bytes& b) {
  // Below 64 bytes the raw length is the estimate, so tiny candidates are compared without calling
  // the compressor.
  if (b.size() < 64) return b.size();
  return zstd_compress(b, 1).size();
}

// Writes the values as byte planes: one width byte, then the lowest byte of each value, then the
// next byte of each, and so on. The values 1 and 258 give width 2 and the bytes 01 02, 00 01. If
// all values are zero the width is 0 and nothing follows it.
void put_planes(const std::vector<uint64_t>& u, Bytes& out) {
  uint64_t all = 0;
  for (uint64_t x : u) all |= x;
  // The OR of all values has the same top bit as the largest one, so it gives the width. Testing
  // width < 8 first keeps the shift below 64 bits, where it would be undefined.
  int width = 0;
  while (width < 8 && (all >> (8 * width))) ++width;
  out.push_back(static_cast<char>(width));
  const size_t base = out.size();
  out.resize(base + u.size() * size_t(width));
  char* p = out.data() + base;
  for (int k = 0; k < width; ++k)
    for (size_t i = 0; i < u.size(); ++i) *p++ = static_cast<char>(u[i] >> (8 * k));
}

// Reverses put_planes. The value count is not in the stream, so the caller supplies n; width 0
// yields n zeros without reading any plane bytes.
void get_planes(std::string_view b, size_t& pos, uint64_t n, std::vector<uint64_t>& u) {
  const uint8_t width = get_u8(b, pos);
  if (width > 8) corrupt("bad plane width");
  std::string_view pl = rd_bytes(b, pos, n * width);
  u.assign(n, 0);
  for (int k = 0; k < width; ++k) {
    // Plane k starts k * n bytes in, because each plane holds one byte per value.
    const char* p = pl.data() + size_t(k) * n;
    for (uint64_t i = 0; i < n; ++i) u[i] |= uint64_t(static_cast<uint8_t>(p[i])) << (8 * k);
  }
}

}  // namespace

// ---- integer streams ----------------------------------------------------------------

void put_int_stream(const std::vector<int64_t>& v, Bytes& out) {
  // Appends a method byte and a body to out. The number of values is not written, so whoever calls
  // get_int_stream must know it from elsewhere in the block.
  const size_t n = v.size();
  if (n == 0) {
    // A lone method byte is a complete empty stream: the reader takes it and then loops zero
    // times.
    out.push_back(INT_DELTA_VARINT);
    return;
  }
  // Values that all end in k decimal zeros (rounded counts, amounts in
  // whole hundreds) are stored divided by 10^k.
  int k = 18;
  // Zero is divisible by every power of ten and says nothing about k. Without this flag an
  // all-zero column would keep k at 18, divide into the same zeros and recurse without end.
  bool any = false;
  for (int64_t x : v) {
    if (x == 0) continue;
    any = true;
    while (k > 0 && x % kPow10[k] != 0) --k;
    // k can only fall, so values already passed stay divisible by the smaller power. For 1200,
    // 500, 30 it goes 2, 2, 1, and 120, 50, 3 are stored with k = 1.
    if (k == 0) break;
  }
  if (any && k > 0) {
    std::vector<int64_t> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = v[i] / kPow10[k];
    Bytes inner;
    put_int_stream(w, inner);
    if (static_cast<uint8_t>(inner[0]) & INT_POW10) {  // cannot happen: k was the largest
      out += inner;
      return;
    }
    // The flag shares the method byte and k slips in between it and the body. get_int_stream reads
    // them in this order: method, k, body.
    out.push_back(static_cast<char>(static_cast<uint8_t>(inner[0]) | INT_POW10));
    out.push_back(static_cast<char>(k));
    out.append(inner, 1);
    return;
  }
  // Differences are taken in unsigned arithmetic, where wrapping is defined. Even INT64_MIN beside
  // INT64_MAX works, since the reader's additions wrap back to the same value.
  std::vector<uint64_t> delta(n), off(n);
  int64_t mn = v[0];
  for (int64_t x : v) mn = std::min(mn, x);
  uint64_t prev = 0;
  size_t runs = 0;
  for (size_t i = 0; i < n; ++i) {
    // prev starts at 0, so the first delta is the first value itself. For 1000, 1001, 1003 the
    // zigzag deltas are 2000, 2, 4 and the offsets from the minimum are 0, 1, 3.
    delta[i] = zigzag(static_cast<int64_t>(uint64_t(v[i]) - prev));
    prev = uint64_t(v[i]);
    off[i] = uint64_t(v[i]) - uint64_t(mn);
    if (i == 0 || v[i] != v[i - 1]) ++runs;
  }
  // Each candidate is a whole stream with its own method byte, so the winner can be appended
  // unchanged. The layouts here must match the cases of get_int_body byte for byte.
  std::vector<Bytes> cands;
  {
    Bytes c(1, char(INT_DELTA_VARINT));
    for (uint64_t d : delta) encode_varint(d, c);
    cands.push_back(std::move(c));
  }
  {
    Bytes c(1, char(INT_FOR_VARINT));
    encode_signed_varint(mn, c);
    for (uint64_t d : off) encode_varint(d, c);
    cands.push_back(std::move(c));
  }
  {
    Bytes c(1, char(INT_FOR_PLANES));
    encode_signed_varint(mn, c);
    put_planes(off, c);
    cands.push_back(std::move(c));
  }
  {
    Bytes c(1, char(INT_DELTA_PLANES));
    put_planes(delta, c);
    cands.push_back(std::move(c));
  }
  {
    uint64_t all = 0;
    for (uint64_t x : off) all |= x;
    int bits = 0;
    while (bits < 64 && (all >> bits)) ++bits;
    // Packs each offset into the same number of bits, lowest bit first and across byte borders.
    // Offsets 0, 1, 3 need 2 bits each and make the single byte 0x34. When all values are equal
    // bits is 0 and there is no payload.
    Bytes c(1, char(INT_FOR_BITS));
    encode_signed_varint(mn, c);
    c.push_back(static_cast<char>(bits));
    const size_t base = c.size();
    // The new bytes must start as zero because the loop below only sets bits. Adding 7 before
    // dividing rounds the bit count up to whole bytes.
    c.resize(base + (n * size_t(bits) + 7) / 8, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(c.data()) + base;
    size_t bit = 0;
    for (uint64_t x : off)
      for (int k = 0; k < bits; ++k, ++bit)
        if ((x >> k) & 1) p[bit / 8] |= uint8_t(1u << (bit % 8));
    cands.push_back(std::move(c));
  }
  // Run lengths are tried only when runs average at least four values. Each run is stored as the
  // zigzag difference from the previous run's value and its length less one: 5,5,5,5,7,7,7,7
  // becomes 2 runs, (10, 3) and (4, 3).
  if (runs * 4 <= n) {
    Bytes c(1, char(INT_RLE));
    encode_varint(runs, c);
    uint64_t last = 0;
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && v[j] == v[i]) ++j;
      encode_varint(zigzag(static_cast<int64_t>(uint64_t(v[i]) - last)), c);
      encode_varint(j - i - 1, c);
      last = uint64_t(v[i]);
      i = j;
    }
    cands.push_back(std::move(c));
  }
  // The comparison is strict, so on a tie the candidate built first wins and the choice is the
  // same on each run over the same data.
  size_t best = 0, best_size = SIZE_MAX;
  for (size_t i = 0; i < cands.size(); ++i) {
    size_t s = estimate(cands[i]);
    if (s < best_size) best = i, best_size = s;
  }
  out += cands[best];
}

static void get_int_body(uint8_t method, std::string_view b, size_t& pos, uint64_t n, std::vector<int64_t>& out);

// Reads what put_int_stream wrote and moves pos past it. n must be the count that was encoded, and
// out is overwritten rather than extended.
void get_int_stream(std::string_view b, size_t& pos, uint64_t n, std::vector<int64_t>& out) {
  uint8_t method = get_u8(b, pos);
  uint8_t k = 0;
  if (method & INT_POW10) {
    k = get_u8(b, pos);
    // The encoder sets the flag only with k from 1 to 18; a larger k would index past the end of
    // kPow10.
    if (k == 0 || k > 18) corrupt("bad power of ten");
    method &= static_cast<uint8_t>(~INT_POW10);
  }
  get_int_body(method, b, pos, n, out);
  // The multiplication is unsigned so that an oversized value in a damaged block wraps instead of
  // overflowing a signed integer.
  if (k)
    for (auto& x : out) x = static_cast<int64_t>(uint64_t(x) * uint64_t(kPow10[k]));
}

// Decodes one body after the power-of-ten flag has been stripped from the method. A flag bit left
// in would end in the default case as an unknown method.
static void get_int_body(uint8_t method, std::string_view b, size_t& pos, uint64_t n, std::vector<int64_t>& out) {
  out.resize(n);
  switch (method) {
    case INT_DELTA_VARINT: {
      uint64_t prev = 0;
      for (uint64_t i = 0; i < n; ++i) {
        prev += uint64_t(unzigzag(get_varint(b, pos)));
        out[i] = static_cast<int64_t>(prev);
      }
      break;
    }
    case INT_FOR_VARINT: {
      // The minimum comes first as a zigzag varint, and each offset is added to it with wrapping,
      // which mirrors the subtraction in the encoder.
      const uint64_t base = uint64_t(unzigzag(get_varint(b, pos)));
      for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(base + get_varint(b, pos));
      break;
    }
    case INT_FOR_PLANES: {
      const uint64_t base = uint64_t(unzigzag(get_varint(b, pos)));
      std::vector<uint64_t> u;
      get_planes(b, pos, n, u);
      for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<int64_t>(base + u[i]);
      break;
    }
    case INT_DELTA_PLANES: {
      std::vector<uint64_t> u;
      get_planes(b, pos, n, u);
      uint64_t prev = 0;
      for (uint64_t i = 0; i < n; ++i) {
        prev += uint64_t(unzigzag(u[i]));
        out[i] = static_cast<int64_t>(prev);
      }
      break;
    }
    case INT_RLE: {
      const uint64_t runs = get_varint(b, pos);
      // An encoded run holds at least one value, so a valid run count cannot exceed n.
      if (runs > n) corrupt("bad run count");
      uint64_t i = 0, last = 0;
      for (uint64_t r = 0; r < runs; ++r) {
        last += uint64_t(unzigzag(get_varint(b, pos)));
        const uint64_t len = get_varint(b, pos) + 1;
        // i stays at or below n, so n - i cannot go negative, and comparing len with it avoids an
        // i + len that could wrap. The check has to come before std::fill writes.
        if (len > n - i) corrupt("runs past the block");
        std::fill(out.begin() + i, out.begin() + i + len, static_cast<int64_t>(last));
        i += len;
      }
      // Runs that end early would leave zeros from the resize looking like real values.
      if (i != n) corrupt("runs short of the block");
      break;
    }
    case INT_FOR_BITS: {
      const uint64_t base = uint64_t(unzigzag(get_varint(b, pos)));
      const uint8_t bits = get_u8(b, pos);
      if (bits > 64) corrupt("bad bit width");
      // The same rounding up as in the encoder. rd_bytes takes the whole packed area at once, so
      // the bit loop can index it without a check per value.
      std::string_view pk = rd_bytes(b, pos, (n * bits + 7) / 8);
      const uint8_t* p = reinterpret_cast<const uint8_t*>(pk.data());
      size_t bit = 0;
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t x = 0;
        for (int k = 0; k < bits; ++k, ++bit) x |= uint64_t((p[bit / 8] >> (bit % 8)) & 1) << k;
        out[i] = static_cast<int64_t>(base + x);
      }
      break;
    }
    default: corrupt("unknown integer stream method");
  }
}

// ---- dates ----------------------------------------------------------------------------

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the very end of its year.
  y -= m <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. Subtracting 399 first
  // makes the division round down for negative years too.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month. January
  // is month 10 and gives 1532 / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Moves day 0 from 0000-03-01 to 1970-01-01. For 1970-01-01 itself: era 4 gives 584388, the day
  // within the era is 135080, their sum is 719468, and the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Exact reverse of days_from_civil: shift the origin back, split off the era, then find the
  // year, month and day within it. parse_date depends on the two agreeing.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gathered so far, with corrections for centuries and the 400th year, so
  // that dividing by 365 gives a year of the era from 0 to 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March: 0 to 9 are March to December, 10 and 11 are January and February, which
  // the next line moves into the following year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

namespace {

// Does not test the length of s; the caller must know that at + n characters are there. parse_date
// makes sure by comparing the size first.
inline bool digits_at(std::string_view s, size_t at, size_t n, int& v) {
  v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

size_t form_len(uint8_t f) { return f == FORM_DATE ? 10 : f == FORM_DATETIME_TZ ? 20 : 19; }

// v must be below 100, or the first character would not be a digit.
inline char* put2(char* p, unsigned v) {
  p[0] = char('0' + v / 10);
  p[1] = char('0' + v % 10);
  return p + 2;
}

// v counts days since 1970-01-01 for FORM_DATE and seconds since then for the other forms. The
// year is written as two pairs of digits, so it must lie between 0 and 9999.
void format_date(uint8_t form, int64_t v, std::string& out) {
  int64_t days = v, secs = 0;
  if (form != FORM_DATE) {
    // Rounds down for times before 1970, which keeps secs between 0 and 86399. For v = -1 the day
    // is -1 and secs is 86399, giving 1969-12-31 at 23:59:59.
    days = v >= 0 ? v / 86400 : -((-v + 86399) / 86400);
    secs = v - days * 86400;
  }
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[24];
  char* p = buf;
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
bool parse_date(uint8_t form, std::string_view s, int64_t& v) {
  // This test comes first because everything below reads fixed positions of s.
  if (s.size() != form_len(form)) return false;
  int y, mo, d;
  if (!digits_at(s, 0, 4, y) || s[4] != '-' || !digits_at(s, 5, 2, mo) || s[7] != '-' || !digits_at(s, 8, 2, d))
    return false;
  if (y < 1000 || mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  // Going to a day number and back catches days a month does not have: 2023-02-30 returns as
  // 2023-03-02 and is refused.
  int64_t days = days_from_civil(y, unsigned(mo), unsigned(d));
  int64_t yy;
  unsigned mm, dd;
  civil_from_days(days, yy, mm, dd);
  if (yy != y || int(mm) != mo || int(dd) != d) return false;
  if (form == FORM_DATE) {
    v = days;
    return true;
  }
  const char sep = form == FORM_DATETIME ? ' ' : 'T';
  int h, mi, se;
  if (s[10] != sep || !digits_at(s, 11, 2, h) || s[13] != ':' || !digits_at(s, 14, 2, mi) || s[16] != ':' ||
      !digits_at(s, 17, 2, se))
    return false;
  // A second of 60 is refused, as it would format back as second 0 of the next minute.
  if (h > 23 || mi > 59 || se > 59) return false;
  if (form == FORM_DATETIME_TZ && s[19] != 'Z') return false;
  v = days * 86400 + h * 3600 + mi * 60 + se;
  return true;
}

// ---- encoders ---------------------------------------------------------------------------

Bytes text_block(const std::vector<std::string>& cells) {
  // Cells one per line read best to the back-ends; lengths only when some
  // cell holds a line feed.
  bool lf = false;
  // Exact size of the cell bytes in the one-per-line layout, counting the line feed that ends each
  // cell, the last one included.
  size_t total = 0;
  for (const auto& v : cells) {
    lf = lf || v.find('\n') != std::string::npos;
    total += v.size() + 1;
  }
  if (!lf) {
    // The reader finds each cell's end at its line feed, so a cell that contains one would be
    // split in two; that is what rules this layout out.
    Bytes raw(1, char(TAG_LINES));
    encode_varint(cells.size(), raw);
    raw.reserve(raw.size() + total);
    for (const auto& v : cells) {
      raw += v;
      raw.push_back('\n');
    }
    return raw;
  }
  // All lengths stand before all bytes. What follows the tag is exactly the text layout of
  // decode_plain_column, which the decoder calls for this tag.
  Bytes raw(1, char(TAG_TEXT));
  encode_varint(cells.size(), raw);
  for (const auto& v : cells) encode_varint(v.size(), raw);
  for (const auto& v : cells) raw += v;
  return raw;
}

// Stores the distinct cells once and a code for each row. The result is empty when there are too
// many distinct cells: with 100 cells up to 58 distinct ones are accepted, since 58 * 2 does not
// exceed 116, and the 59th gives up. The map keys are views into cells, which must not change
// meanwhile.
Bytes dict_block(const std::vector<std::string>& cells) {
  std::unordered_map<std::string_view, uint32_t> ids;
  for (const auto& c : cells) {
    ids.emplace(c, 0);
    if (ids.size() > 65536 || ids.size() * 2 > cells.size() + 16) return {};
  }
  std::vector<std::string_view> entries;
  for (const auto& [k, v] : ids) entries.push_back(k);
  // The hash map's order is unspecified, so sorting is what makes the same cells give the same
  // bytes. Codes are then positions in the sorted list.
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

// Words [start, start + count) of a text split at single spaces; false
// when it has fewer.
bool word_run(std::string_view t, size_t start, size_t count, std::string_view& out) {
  // Two spaces in a row enclose an empty word, so splitting loses nothing. Start 1 and count 2 on
  // "a b c d" give "b c". The result is a view into t.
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
      // Running out of spaces is fine only when the last wanted word reaches the end of the text.
      if (i + 1 != count) return false;
      e = t.size();
      break;
    }
    e = i + 1 == count ? sp : sp + 1;
  }
  out = t.substr(b, e - b);
  return true;
}

// Part of the block format: a code is 1 + start * 16 + (words - 1), and 0 marks a literal cell.
// The decoder divides by the same number, so changing it would misread blocks already written.
constexpr size_t kMaxWord = 16;

// Cells that are a run of words of the same row's cell of column `ref`.
Bytes words_block(const std::vector<std::string>& cells, const std::vector<std::string>& ref, size_t ref_index) {
  // ref must have at least as many cells as this column. With "ab cd ef" in ref, the cell "cd ef"
  // starts at word 1 and has 2 words, so its code is 1 + 16 + 1 = 18.
  const size_t n = cells.size();
  std::vector<int64_t> codes(n, 0);
  std::vector<std::string> lit;
  size_t hits = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::string& c = cells[i];
    bool found = false;
    // A cheap filter, since a cell that is not a substring cannot be a run of words. An empty cell
    // is stored as a literal.
    if (!c.empty() && ref[i].find(c) != std::string::npos) {
      const size_t words = size_t(std::count(c.begin(), c.end(), ' ')) + 1;
      for (size_t s = 0; s < kMaxWord && !found && words <= kMaxWord; ++s) {
        std::string_view run;
        // If the row has too few words from this start, it has too few from any later one.
        if (!word_run(ref[i], s, words, run)) break;
        if (run == c) {
          codes[i] = int64_t(1 + s * kMaxWord + (words - 1));
          found = true;
        }
      }
    }
    if (found) ++hits;
    else lit.push_back(c);
  }
  // Below one hit in eight the empty result tells the caller to drop this candidate.
  if (hits * 8 < n) return {};
  Bytes raw(1, char(TAG_WORDS));
  encode_varint(n, raw);
  encode_varint(ref_index, raw);
  put_int_stream(codes, raw);
  // The literals go last, in row order, and without a size: the decoder hands the whole rest of
  // the block to the nested text block.
  raw += text_block(lit);
  return raw;
}

// Whether a decimal text of `scale` places is a 32-bit float printed at
// that scale; then v gets the float's shortest decimal mantissa << 5 | its
// scale, and max_scale the largest such scale so far.
bool f32_shortest(const std::string& c, uint32_t scale, int64_t& v, uint32_t& max_scale) {
  float f;
  auto r = std::from_chars(c.data(), c.data() + c.size(), f);
  if (r.ec != std::errc() || r.ptr != c.data() + c.size()) return false;
  char buf[64];
  auto w = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, static_cast<int>(scale));
  // Printing back to the identical text is the test that matters, because the decoder will rebuild
  // the cell by printing. "0.10" reads as the float nearest 0.1, prints back as "0.10", and its
  // shortest form 0.1 gives v = (1 << 5) | 1 = 33.
  if (w.ec != std::errc() || std::string_view(buf, size_t(w.ptr - buf)) != c) return false;
  w = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (w.ec != std::errc()) return false;
  int64_t m;
  uint32_t sc;
  // Five bits hold a scale of up to 18, so the mantissa must still fit once shifted left by five.
  if (!canon_dec(std::string_view(buf, size_t(w.ptr - buf)), m, sc) || sc > 18 || m > (INT64_MAX >> 5) ||
      m < (INT64_MIN >> 5))
    return false;
  v = static_cast<int64_t>(uint64_t(m) << 5) | sc;
  max_scale = std::max(max_scale, sc);
  return true;
}

}  // namespace

// Opens parse_date to callers outside the anonymous namespace. v is set only when the result is
// true.
bool date_value(uint8_t form, std::string_view s, int64_t& v) { return parse_date(form, s, v); }

Bytes text_cells_block(const std::vector<std::string>& cells) { return text_block(cells); }

// The text of a FORM_F32 value: the float read from its shortest decimal
// (mantissa m at scale `stored`), printed at `shown` places.
bool f32_text(int64_t m, uint32_t stored, uint32_t shown, std::string& out) {
  // Mantissa 1 at stored scale 1 shown at 2 places goes through "0.1" and the float to "0.10".
  // Rounding through the float matters: with more shown places the float's own digits appear, not
  // just added zeros.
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

// Finds the mantissa of the printed float with integer arithmetic instead of printing and parsing.
// A false result does not mean bad data: the caller then takes the slower way through f32_text and
// canon_dec.
bool f32_cell_fast(int64_t m, uint32_t stored, uint32_t shown, int64_t& mant, uint32_t& scale) {
  // The float itself, read from the same text f32_text reads.
  if (stored > 18 || shown > 18) return false;
  // format_dec's text, built on the stack.
  char padded[48];
  // Negating as unsigned gives the right magnitude for INT64_MIN as well.
  const uint64_t u = m < 0 ? uint64_t(0) - uint64_t(m) : uint64_t(m);
  size_t len = 0;
  if (stored > 0) {
    const size_t nd = size_t(std::to_chars(padded, padded + 24, u).ptr - padded);
    if (nd <= stored) {  // zeros before the digits, so one stands before the point
      // Source and target overlap, hence memmove. With m = 5 and stored = 2 the digits become
      // "005", which the code below splits into "0.05".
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
  // Normal floats have an implied top bit that is not stored; subnormal ones do not, and share the
  // fixed exponent -149.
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
    // With E >= 0 the float is normal and M is at least 2^23, so a shift by 40 already passes
    // INT64_MAX. Smaller shifts keep x within 128 bits.
    if (E >= 40) return false;  // far above any int64 mantissa
    q = x << E;
  } else {
    const int sh = -E;
    if (sh >= 100) {
      q = 0;  // x < 2^84: below half a unit, and no tie
    } else {
      q = x >> sh;
      // The bits shifted out are the fraction; comparing them with half a unit decides the
      // rounding.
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
Bytes num_block(int type, uint8_t form, const std::vector<std::string>& cells, int fixed_scale = -1) {
  const size_t n = cells.size();
  // Holds one value for each row that is neither empty nor raw text. Rows of kind 3 and 4 have
  // both an exception and a value here, and the decoder counts on that.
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
    const std::string& c = cells[i];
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
      // Each cell must have exactly the block's scale, as the decoder prints all floats of the
      // block with the same number of places. f32_shortest then replaces v with its packed
      // mantissa and scale.
      ok = canon_dec(c, v, sc) && sc == top && f32_shortest(c, sc, v, f32_scale);
    } else if (form == FORM_DEC) {
      uint32_t sc;
      if (canon_dec(c, v, sc)) {
        // The product is formed in 128 bits so that the range test below sees its true size.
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
    // The value is already scaled up; the exception remembers how it was written. At block scale 2
    // the cell "1.5" is stored as 150 with kind 3 and scale 1, and the decoder divides it back to
    // 15.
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
      // f32_scale is final only after all cells have been seen, so this needs a second pass. A
      // packed 33 unpacks to mantissa 1 at scale 1 and becomes 10 when the common scale is 2.
      __int128 w = static_cast<__int128>(m) * kPow10[f32_scale - sc];
      if (w < INT64_MIN || w > INT64_MAX) return {};
      scaled.push_back(static_cast<int64_t>(w));
    }
    vals.swap(scaled);
  }
  // Typed columns take every value; a text column takes the form only when
  // nearly all its cells have it.
  if (type == T_STR && (vals.size() < 8 || nraw * 8 > n)) return {};
  // Order of the block: tag, row count, form, scales, exception list, raw texts, integer stream.
  // The decoder reads in the same order and needs the exceptions first to know how many values
  // follow.
  Bytes raw(1, char(TAG_NUM));
  encode_varint(n, raw);
  raw.push_back(static_cast<char>(form));
  if (form == FORM_DEC || form == FORM_F32) raw.push_back(static_cast<char>(top));
  if (form == FORM_F32) raw.push_back(static_cast<char>(f32_scale));
  encode_varint(exc.size(), raw);
  size_t prev = 0;
  for (size_t k = 0; k < exc.size(); ++k) {
    // Rows rise strictly, so the gap less one is enough after the first. Rows 3, 4, 9 are written
    // as 3, 0, 4.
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
int common_scale(const std::vector<std::string>& cells) {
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
  // The strict comparison lets the smaller scale win a tie. With no decimal cells best and top are
  // both 0 and the result is -1.
  int best = 0;
  for (int sc = 1; sc <= 18; ++sc)
    if (count[sc] > count[best]) best = sc;
  return static_cast<uint32_t>(best) < top ? best : -1;
}

}  // namespace

// earlier and earlier_index run in parallel, oldest column first, and earlier_index holds the
// number the decoder will ask for. In T_INT and T_DEC columns each cell must be empty or a
// canonical number, since the decoder accepts nothing else there.
Bytes encode_typed_column(int type, const std::vector<std::string>& cells,
                          const std::vector<const std::vector<std::string>*>& earlier,
                          const std::vector<size_t>& earlier_index) {
  // An identical column costs just a tag and two varints, so it is taken at once without weighing
  // other layouts.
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
    // The float form may be unavailable, and on a tie the decimal block is kept.
    if (f32.empty() || estimate(dec) <= estimate(f32)) return dec;
    return f32;
  }
  // The plain text block works for any cells, so a text column has at least this one candidate.
  std::vector<Bytes> cands;
  cands.push_back(text_block(cells));
  if (Bytes d = dict_block(cells); !d.empty()) cands.push_back(std::move(d));
  // Up to four nearest earlier text columns as word sources.
  for (size_t k = earlier.size(), tried = 0; k-- > 0 && tried < 4; ++tried)
    if (Bytes w = words_block(cells, *earlier[k], earlier_index[k]); !w.empty()) cands.push_back(std::move(w));
  // Text that is mostly numbers or dates in one layout: which form, from
  // the first non-empty cell.
  for (const auto& c : cells) {
    if (c.empty()) continue;
    int64_t v;
    uint32_t sc;
    std::vector<uint8_t> forms;
    // An integer in the first cell may be followed by decimals, so both forms are tried and the
    // estimate decides.
    if (canon_int(c, v)) forms = {FORM_INT, FORM_DEC};
    else if (canon_dec(c, v, sc)) forms = {FORM_DEC};
    else
      for (uint8_t f = FORM_DATE; f <= FORM_LAST; ++f)
        if (parse_date(f, c, v)) forms.push_back(f);
    for (uint8_t f : forms)
      if (Bytes b = num_block(type, f, cells); !b.empty()) cands.push_back(std::move(b));
    break;
  }
  // With nothing to compare, the trial compression is skipped.
  if (cands.size() == 1) return std::move(cands[0]);
  size_t best = 0, best_size = SIZE_MAX;
  for (size_t i = 0; i < cands.size(); ++i) {
    size_t s = estimate(cands[i]);
    if (s < best_size) best = i, best_size = s;
  }
  return std::move(cands[best]);
}

// Tells which earlier column a block needs, reading just its header, or SIZE_MAX when these tags
// name none. A caller can use it to find dependencies before decoding.
size_t block_reference(std::string_view raw) {
  if (raw.empty()) return SIZE_MAX;
  const uint8_t tag = static_cast<uint8_t>(raw[0]);
  if (tag != TAG_SAME && tag != TAG_WORDS && tag != TAG_MODEL) return SIZE_MAX;
  size_t pos = 1;
  get_varint(raw, pos);  // cells
  // Capped one below SIZE_MAX so that an absurd reference cannot pass for "no reference".
  if (tag != TAG_MODEL) return static_cast<size_t>(std::min<uint64_t>(get_varint(raw, pos), SIZE_MAX - 1));
  get_u8(raw, pos);  // mode
  const uint64_t p = get_varint(raw, pos);
  // Model blocks store the column number plus one, leaving 0 to mean that they use none.
  return p ? static_cast<size_t>(std::min<uint64_t>(p - 1, SIZE_MAX - 1)) : SIZE_MAX;
}

// ---- decoders --------------------------------------------------------------------------

bool ColumnData::is_empty(size_t i) const {
  // A dictionary row goes through its code to the entry's span. In a numeric column an empty kind
  // vector means that each row is a value.
  switch (rep) {
    case Text: return span[i].second == 0;
    case Dict: return span[code[i]].second == 0;
    default: return !kind.empty() && kind[i] == EMPTY;
  }
}

// True when the cell's text already lies in raw; false means it is a number that append_num has to
// format. The view lasts only as long as raw stays unchanged.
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
      out = std::string_view(raw).substr(span[i].first, span[i].second);
      return true;
  }
}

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
      // Unsigned negation covers INT64_MIN. Mantissa -5 at scale 2 has fewer digits than places
      // and is written "-0.05", while 12345 at scale 2 is split into "123.45".
      const uint64_t u = m < 0 ? uint64_t(0) - uint64_t(m) : uint64_t(m);
      char digits[24];
      const auto r = std::to_chars(digits, digits + sizeof digits, u);
      size_t nd = size_t(r.ptr - digits);
      char* p = buf;
      if (m < 0) *p++ = '-';
      if (sc == 0) {
        p = std::copy(digits, digits + nd, p);
      } else {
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

// Formats the whole column into one buffer, giving each row its offset and length. Earlier
// contents of text and at are lost.
void format_cells(const ColumnData& d, Bytes& text, std::vector<std::pair<uint32_t, uint32_t>>& at) {
  const size_t n = d.n;
  at.resize(n);
  text.clear();
  text.reserve(n * 8);
  for (size_t i = 0; i < n; ++i) {
    const size_t from = text.size();
    d.append(i, text);
    // Offsets are 32 bits wide, so the limit is tested before they are narrowed.
    if (text.size() > UINT32_MAX) corrupt("text block too large");
    at[i] = {static_cast<uint32_t>(from), static_cast<uint32_t>(text.size() - from)};
  }
}

// Reads the untagged layout: the row count, then for text all lengths and all bytes, or for
// numbers a presence mode, any bitmap, any scales and the deltas.
ColumnData decode_plain_column(int type, std::string_view b, uint64_t nfit) {
  ColumnData d;
  d.type = type;
  d.n = nfit;
  size_t pos = 0;
  uint64_t n = get_varint(b, pos);
  if (n != nfit) corrupt("column block holds a different number of rows");
  if (type == T_STR) {
    // Each length takes at least one byte, so this bounds n by the block size before memory is
    // reserved for it.
    if (n > b.size() - pos) corrupt("text column lengths past the end");
    std::vector<uint64_t> lens(n);
    uint64_t total = 0;
    for (auto& l : lens) {
      l = get_varint(b, pos);
      // Limiting each length before adding keeps one huge value from wrapping the total round to a
      // match.
      if (l > b.size()) corrupt("text value past the end");
      total += l;
    }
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
  // Mode 0 means all rows are present, 1 brings a bitmap with the lowest bit first, and 2 means
  // none are. In mode 0 kind stays empty, which the accessors take as all values.
  std::vector<uint8_t> present(n, 1);
  if (mode == 2) {
    std::fill(present.begin(), present.end(), 0);
  } else if (mode == 1) {
    std::string_view bm = rd_bytes(b, pos, (n + 7) / 8);
    for (uint64_t i = 0; i < n; ++i) present[i] = (static_cast<uint8_t>(bm[i / 8]) >> (i % 8)) & 1;
  } else if (mode != 0) {
    corrupt("bad presence mode");
  }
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
  // Deltas run across present rows and skip the gaps: 10, empty, 12 is stored as the zigzag
  // varints 20 and 4.
  uint64_t prev = 0;
  for (uint64_t i = 0; i < n; ++i)
    if (present[i]) {
      prev += uint64_t(unzigzag(get_varint(b, pos)));
      d.ival[i] = static_cast<int64_t>(prev);
    }
  if (pos != b.size()) corrupt("bytes after column values");
  return d;
}

// col is the number of the column being read. References must point below it, which rules out
// cycles, and need must return an already decoded column.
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
    // Checked once here because the spans made below keep 32-bit positions.
    if (b.size() - pos > UINT32_MAX) corrupt("text block too large");
    d.raw = Bytes(b.substr(pos));
    d.span.resize(nfit);
    size_t at = 0;
    for (uint64_t i = 0; i < nfit; ++i) {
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
    // The count is read again by the callee, so it gets the block from just after the tag.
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
    if (k >= col || pos != b.size()) corrupt("bad column reference");
    // Takes a full copy, so the result does not depend on how long the referenced column lives.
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
    for (int64_t c : codes) {
      // The largest code the encoder can write is 1 + 15 * 16 + 15 = 256. Code 0 takes the next
      // literal, so counting zeros gives the row count of the nested block.
      if (c < 0 || c > int64_t(kMaxWord * kMaxWord)) corrupt("bad word reference");
      nlit += c == 0;
    }
    // Allowing just the two plain text tags keeps the recursion below one level deep.
    if (pos >= b.size() || (b[pos] != char(TAG_TEXT) && b[pos] != char(TAG_LINES))) corrupt("bad literal cells");
    ColumnData lit = decode_typed_column(T_STR, b.substr(pos), nlit, col, need);
    if (lit.rep != ColumnData::Text) corrupt("bad literal cells");
    // Rows are matched by number, so need has to supply a column with as many rows as this one.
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
        lit.view(li++, v);
        t = v;
      } else {
        tmp.clear();
        ref.append(i, tmp);
        // Undoes the packing: code 18 becomes 17, which is start 1 and 2 words. The view t points
        // into tmp and is copied to raw before tmp is reused.
        const size_t c = size_t(codes[i] - 1);
        if (!word_run(tmp, c / kMaxWord, c % kMaxWord + 1, t)) corrupt("word reference past the cell");
      }
      if (d.raw.size() + t.size() > UINT32_MAX) corrupt("text block too large");
      d.span[i] = {static_cast<uint32_t>(d.raw.size()), static_cast<uint32_t>(t.size())};
      d.raw += t;
    }
    return d;
  }
  if (tag == TAG_DICT) {
    if (type != T_STR) corrupt("dictionary in a numeric column");
    d.rep = ColumnData::Dict;
    const uint64_t nd = get_varint(b, pos);
    // Each entry needs at least one length byte, so a larger count is damage, caught before the
    // vectors are sized.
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
      // Accessors index span by code without checking, so codes have to be proved in range here.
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
  if ((type == T_INT && d.form != FORM_INT) || (type == T_DEC && d.form != FORM_DEC && d.form != FORM_F32) ||
      (type == T_STR && d.form == FORM_F32))
    corrupt("value form of another type");
  // top is the number of places the cells show, stored the scale of the shortest decimals in the
  // stream. They can differ: "0.10" shows 2 places but may be stored at 1.
  uint8_t top = 0, stored = 0;
  if (d.form == FORM_DEC || d.form == FORM_F32) {
    top = get_u8(b, pos);
    if (top > 18) corrupt("bad decimal scale");
  }
  if (d.form == FORM_F32) {
    stored = get_u8(b, pos);
    if (stored > 18) corrupt("bad decimal scale");
  }
  const uint64_t nexc = get_varint(b, pos);
  if (nexc > n) corrupt("bad exception count");
  std::vector<uint64_t> rows(nexc);
  std::vector<uint8_t> kinds(nexc), scales(nexc);
  uint64_t r = 0;
  for (uint64_t k = 0; k < nexc; ++k) {
    const uint64_t gap = get_varint(b, pos);
    // Testing the gap before adding it keeps r + 1 + gap from wrapping, and the second test then
    // catches a row past the end.
    if (gap >= n) corrupt("exception row out of range");
    r = k == 0 ? gap : r + 1 + gap;
    if (r >= n) corrupt("exception row out of range");
    rows[k] = r;
    kinds[k] = get_u8(b, pos);
    if (kinds[k] == 3) {
      if (d.form != FORM_DEC) corrupt("scale exception outside a decimal block");
      scales[k] = get_u8(b, pos);
      // Kind 3 means a smaller scale than the block's, so an equal one is refused, and the later
      // table index top - scale is at least 1.
      if (scales[k] >= top) corrupt("bad exception scale");
    } else if (kinds[k] == 4) {
      if (d.form != FORM_DEC) corrupt("scale exception outside a decimal block");
      scales[k] = get_u8(b, pos);
      if (scales[k] > 18) corrupt("bad exception scale");
    } else if (kinds[k] != 0 && kinds[k] != 2) {
      corrupt("bad exception kind");
    }
    // Float blocks may hold raw cells even in a decimal column, because the conversion below turns
    // them into ordinary decimals.
    if (kinds[k] == 2 && type != T_STR && d.form != FORM_F32) corrupt("text exception in a numeric column");
  }
  d.kind.assign(n, ColumnData::VALUE);
  d.span.resize(n);
  uint64_t nvals = n;
  Bytes texts;
  // A second pass, since the raw texts lie after the whole exception list. Kinds 3 and 4 are
  // skipped: those rows keep a value in the stream, so they must not lower nvals.
  for (uint64_t k = 0; k < nexc; ++k) {
    if (kinds[k] == 3 || kinds[k] == 4) continue;
    d.kind[rows[k]] = kinds[k] == 0 ? ColumnData::EMPTY : ColumnData::RAW;
    --nvals;
    if (kinds[k] != 2) continue;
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
  // The stream has no placeholders for empty or raw rows, so values are dealt out in order to the
  // rows that want one.
  for (uint64_t i = 0; i < n; ++i)
    if (d.kind[i] == ColumnData::VALUE) d.ival[i] = vals[j++];
  static const int64_t p10[19] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000,
                                  10000000000LL, 100000000000LL, 1000000000000LL, 10000000000000LL,
                                  100000000000000LL, 1000000000000000LL, 10000000000000000LL,
                                  100000000000000000LL, 1000000000000000000LL};
  for (uint64_t k = 0; k < nexc; ++k)
    if (kinds[k] == 3) {
      const int64_t f = p10[top - scales[k]];
      // The encoder multiplied by exactly f, so a remainder can only come from damage.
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
      // Raw cells and the cases the fast way declines go through text instead. Both ways end in a
      // mantissa and scale for the cell as shown.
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
    // Raw cells have become values by now, so their text is dropped and nvals is counted afresh;
    // the old count would wrongly keep kind alive.
    d.raw.clear();
    nvals = 0;
    for (auto kd : d.kind) nvals += kd == ColumnData::VALUE;
  }
  if (d.form >= FORM_DATE && d.form <= FORM_DATETIME_TZ) {
    // Four-digit years only, as written.
    const int64_t per = d.form == FORM_DATE ? 1 : 86400;
    // Both limits are inclusive; for the time forms hi is the last second of 9999-12-31. This
    // keeps years within the four digits format_date can write.
    const int64_t lo = days_from_civil(1000, 1, 1) * per, hi = (days_from_civil(9999, 12, 31) + 1) * per - 1;
    for (uint64_t i = 0; i < n; ++i)
      if (d.kind[i] == ColumnData::VALUE && (d.ival[i] < lo || d.ival[i] > hi)) corrupt("date out of range");
  }
  bool all_values = nvals == n;
  // An empty kind is the signal for a column without gaps, so it is cleared here rather than left
  // full of VALUE.
  if (all_values) d.kind.clear();
  return d;
}

}  // namespace qz7::qtable

// ---- columns of other codecs ----------------------------------------------------------

namespace qz7 {

using qtable::ColumnData;

// Encoding fills encoded and decoding fills decoded. A position in either vector is the column
// number written into references, so entries may be emptied but must not be removed.
struct TypedTextColumns::State {
  Role role;
  std::vector<std::vector<std::string>> encoded;  // cells of the columns written so far
  std::vector<ColumnData> decoded;                // columns read so far
};

TypedTextColumns::TypedTextColumns(Role role) : s_(std::make_unique<State>()) { s_->role = role; }
// Defined here, after State, because deleting through the unique_ptr needs the complete type.
TypedTextColumns::~TypedTextColumns() = default;

Bytes TypedTextColumns::encode(const std::vector<std::string_view>& cells) {
  // The cells are copied because later columns are compared with them, after the caller's views
  // may have gone.
  std::vector<std::string> own(cells.begin(), cells.end());
  // Only columns of the same length line up cell for cell.
  std::vector<const std::vector<std::string>*> earlier;
  std::vector<size_t> index;
  for (size_t k = 0; k < s_->encoded.size(); ++k)
    if (!s_->encoded[k].empty() && s_->encoded[k].size() == own.size()) {
      // The original number k travels along, since skipped columns make the position in earlier
      // differ from it.
      earlier.push_back(&s_->encoded[k]);
      index.push_back(k);
    }
  Bytes out;
  // The count stands in front so that decode can test it against its limit before it reads the
  // block proper.
  encode_varint(own.size(), out);
  out += qtable::encode_typed_column(qtable::T_STR, own, earlier, index);
  // Must follow the encoding: a column may not refer to itself, and growing the history could move
  // the vectors that earlier points at.
  keep(std::move(own));
  return out;
}

void TypedTextColumns::keep(std::vector<std::string> cells) {
  // Only the nearest earlier columns are offered for references, so older
  // ones are let go (a decoder still accepts a reference to any of them).
  s_->encoded.push_back(std::move(cells));
  // Swapping with an empty vector frees the memory but leaves the slot, so later columns keep
  // their numbers. After a push, the last kNearest columns still hold their cells.
  if (s_->encoded.size() > kNearest) std::vector<std::string>().swap(s_->encoded[s_->encoded.size() - 1 - kNearest]);
}

// Enters a column in the history without making a block for it. Encoder and decoder must both do
// this at the same place, or later references would name different columns.
void TypedTextColumns::remember(const std::vector<std::string_view>& cells) {
  if (s_->role == Role::Encode) {
    keep(std::vector<std::string>(cells.begin(), cells.end()));
    return;
  }
  ColumnData d;
  d.type = qtable::T_STR;
  d.rep = ColumnData::Text;
  d.n = cells.size();
  d.span.reserve(cells.size());
  for (auto c : cells) {
    // Too large to be referred to: a reference to it is refused as damage.
    if (d.raw.size() + c.size() > UINT32_MAX) {
      d = ColumnData();
      // No real column has this count, so the row test in decode turns down a reference to it.
      d.n = UINT64_MAX;
      break;
    }
    d.span.emplace_back(static_cast<uint32_t>(d.raw.size()), static_cast<uint32_t>(c.size()));
    d.raw += c;
  }
  s_->decoded.push_back(std::move(d));
}

// Adds the cells to the end of arena and their places to spans, clearing neither. Spans hold
// offsets rather than pointers, so they stay right when arena grows.
void TypedTextColumns::decode(std::string_view block, uint64_t max_cells, std::string& arena,
                              std::vector<std::pair<size_t, size_t>>& spans) {
  size_t pos = 0;
  const uint64_t n = qtable::get_varint(block, pos);
  if (n > max_cells) qtable::corrupt("column holds more cells than the output can");
  const size_t col = s_->decoded.size();
  auto need = [&](size_t k) -> const ColumnData& {
    // Besides pointing backwards, a reference must have the same number of rows, because cells are
    // matched row by row.
    if (k >= col || s_->decoded[k].n != n) qtable::corrupt("bad column reference");
    return s_->decoded[k];
  };
  ColumnData d = qtable::decode_typed_column(qtable::T_STR, block.substr(pos), n, col, need);
  if (d.n != n) qtable::corrupt("column holds a different number of cells");
  spans.reserve(spans.size() + n);
  for (uint64_t i = 0; i < n; ++i) {
    const size_t at = arena.size();
    d.append(i, arena);
    spans.emplace_back(at, arena.size() - at);
  }
  // Added after everything succeeded, so a block that throws leaves no entry in the history, and
  // need sees only finished columns.
  s_->decoded.push_back(std::move(d));
}

}  // namespace qz7
