/*
 * Reads basic fields from a byte buffer and turns stored cell text into numbers and back. The
 * readers take the position by reference and move it past what they read, so calls made in layout
 * order walk through a block. The canonical parsers accept only spellings that the number prints
 * back exactly, so a cell can be kept as a number without losing a byte. cell_number goes through
 * them before it gives a value.
 */
#include "table_internal.hpp"

#include <charconv>

namespace qz7::qtable {

using namespace table_detail;

const char* type_name(int t) { return t == T_INT ? "int" : t == T_DEC ? "dec" : "str"; }

uint64_t rd_varint(BytesView buf, size_t& pos) {
  try {
    auto [v, next] = decode_varint(buf, pos);
    pos = next;
    return v;
  } catch (const Failure& e) {
    corrupt(std::string("bad varint (") + e.kind() + ")");
  }
}

BytesView rd_bytes(BytesView buf, size_t& pos, uint64_t n) {
  // pos is tested first because buf.size() - pos would wrap if pos were larger. Comparing n with
  // what is left avoids an overflow in pos + n.
  if (pos > buf.size() || n > buf.size() - pos) corrupt("length past the end of its buffer");
  BytesView out = buf.substr(pos, n);
  pos += n;
  return out;
}

namespace table_detail {

uint8_t rd_byte(BytesView buf, size_t& pos) {
  if (pos >= buf.size()) corrupt("cut off");
  return static_cast<uint8_t>(buf[pos++]);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

double text_double(std::string_view s) {
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d);
  return d;
}

bool json_number(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero is taken alone, so 01 stops at i = 1 and fails the end test, while 0.5 goes on
  // to its fraction.
  if (i < s.size() && s[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

}  // namespace table_detail

// ---- values ----------------------------------------------------------------------

bool canon_int(std::string_view s, int64_t& v) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  std::string_view d = s.substr(i);
  if (!all_digits(d)) return false;
  // Refuses 007 and -0, which would print back as 7 and 0.
  if (d[0] == '0' && (d.size() > 1 || i == 1)) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Joins the digits of both parts into one integer: -1.50 gives mant -150 at scale 2, so the
// trailing zero survives. On false, scale may already have been overwritten.
bool canon_dec(std::string_view s, int64_t& mant, uint32_t& scale) {
  bool neg = !s.empty() && s[0] == '-';
  std::string_view body = s.substr(neg ? 1 : 0);
  size_t dot = body.find('.');
  std::string_view ip = body.substr(0, dot);
  if (!all_digits(ip) || (ip.size() > 1 && ip[0] == '0')) return false;
  std::string digits(ip);
  scale = 0;
  if (dot != std::string_view::npos) {
    std::string_view fp = body.substr(dot + 1);
    if (!all_digits(fp) || fp.size() > 18) return false;
    digits += fp;
    scale = static_cast<uint32_t>(fp.size());
  }
  uint64_t u = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  if (r.ec != std::errc() || u > uint64_t(INT64_MAX)) return false;
  // An integer has no negative zero, so -0.00 would lose its sign.
  if (neg && u == 0) return false;
  mant = neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
  return true;
}

std::string format_dec(int64_t mant, uint32_t scale) {
  if (scale == 0) return std::to_string(mant);
  bool neg = mant < 0;
  uint64_t u = neg ? uint64_t(0) - uint64_t(mant) : uint64_t(mant);
  std::string d = std::to_string(u);
  // Pads until one digit stands before the point: 5 at scale 3 becomes 0005, then 0.005.
  if (d.size() <= scale) d.insert(0, scale + 1 - d.size(), '0');
  d.insert(d.size() - scale, 1, '.');
  return neg ? "-" + d : d;
}

bool cell_number(int type, std::string_view text, long double& v) {
  if (type == T_INT) {
    int64_t i;
    if (!canon_int(text, i)) return false;
    v = static_cast<long double>(i);
    return true;
  }
  if (type == T_DEC) {
    int64_t m;
    uint32_t s;
    if (!canon_dec(text, m, s)) return false;
    v = static_cast<long double>(text_double(text));
    return true;
  }
  return false;
}

}  // namespace qz7::qtable
