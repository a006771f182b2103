/*
 * Text helpers: number formatting, Python-style quoting, UTF-8 checking and repair, splitting and
 * joining, and URL and HTML conversion. The quoting functions share py_quoted, and render_map
 * applies them recursively to a JSON tree. The UTF-8 functions walk the bytes with utf8_seq, and
 * the repair asks bad_prefix how far to skip when that reports 0. Case folding and trimming know
 * ASCII only and leave other bytes alone.
 */
#include "qz7/json.hpp"
#include "qz7/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace qz7 {

// Digits are walked from the right so that groups count from the units: 1234567 builds
// "765,432,1", which is reversed to "1,234,567".
std::string with_commas(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (count && count % 3 == 0) out.push_back(',');
    out.push_back(*it);
    ++count;
  }
  return std::string(out.rbegin(), out.rend());
}

std::string with_commas(int64_t n) {
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 does not fit in
  // int64_t.
  if (n < 0) return "-" + with_commas(static_cast<uint64_t>(0) - static_cast<uint64_t>(n));
  return with_commas(static_cast<uint64_t>(n));
}

std::string fixed(double v, int decimals) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  // A result longer than the buffer, such as 1e300 with its 301 digits, falls back to
  // std::to_string and its six decimals, whatever decimals asked for.
  if (r.ec != std::errc()) return std::to_string(v);
  return std::string(buf, r.ptr);
}

std::string repr_double(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  // Python switches to exponent form below 1e-4 and from 1e16.
  double a = std::fabs(v);
  // Zero is excluded so that it takes the fixed form and prints "0.0".
  if (a != 0 && (a < 1e-4 || a >= 1e16)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    s.assign(buf, r.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e), ex = s.substr(e + 1);
    char sign = '+';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) {
      sign = ex[0];
      ex = ex.substr(1);
    }
    while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
    // Python writes at least two exponent digits: 1e-5 has its exponent stripped to "5", then
    // padded to give "1e-05".
    if (ex.size() < 2) ex = "0" + ex;
    return mant + "e" + (sign == '-' ? "-" : "+") + ex;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  s.assign(buf, r.ptr);
  // A whole number gets ".0" so that it still reads as a float: 5 becomes "5.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

namespace {

// Python's quoting of a text or bytes value: single quotes unless the value
// holds a single quote and no double quote. escape_high also escapes bytes
// 0x80 and above (a bytes literal); a text keeps them (UTF-8).
std::string py_quoted(BytesView s, bool escape_high) {
  bool has_single = s.find('\'') != BytesView::npos;
  bool has_double = s.find('"') != BytesView::npos;
  // When both kinds of quote occur, single quotes enclose the value and the inner single ones are
  // escaped below.
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(q)) { out += '\\'; out += q; }
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F || (escape_high && c > 0x7F)) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else out += static_cast<char>(c);
  }
  out += q;
  return out;
}

}  // namespace

std::string repr_text(std::string_view s) { return py_quoted(s, false); }

std::string render_map(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    // Kept apart from the signed case so that values above INT64_MAX print correctly.
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return repr_double(v.get<double>());
    case Json::value_t::string: return repr_text(v.get<std::string>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& x : v) {
        if (!first) out += ", ";
        first = false;
        out += render_map(x);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += repr_text(it.key()) + ": " + render_map(it.value());
      }
      return out + "}";
    }
    default: return v.dump();
  }
}

std::string byte_literal(BytesView data) { return "b" + py_quoted(data, true); }

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t utf8_seq(BytesView s, size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // C0 and C1 are left out because they could only start overlong forms of ASCII, so two-byte
  // sequences need no range check later.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) {
    // Count a truncated but so far valid prefix as one bad sequence of its length.
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0), surrogates (ED A0 80 gives D800) and values
  // past the Unicode range (F4 90 80 80 gives 110000).
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Bytes a decoder replaces with one U+FFFD: the maximal valid prefix of a
// sequence, at least one byte (the policy of Python and the Unicode standard).
size_t bad_prefix(BytesView s, size_t i) {
  unsigned char c = s[i];
  size_t n;
  // The second byte's range narrows for four lead bytes, which rules out overlong forms,
  // surrogates and values above 10FFFF at once. So ED A0 80 stops after ED and becomes three
  // replacements, while E2 82 followed by "A" becomes one replacement and the "A".
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else return 1;
  size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    unsigned char d = s[i + k];
    if (k == 1 ? (d < lo || d > hi) : ((d & 0xC0) != 0x80)) break;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(BytesView s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string utf8_replace_invalid(BytesView s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // bad_prefix returns at least 1, so the loop moves on. The output can outgrow the
      // reservation, since one bad byte becomes three.
      i += bad_prefix(s, i);
    }
  }
  return out;
}

std::string latin1_to_utf8(BytesView s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else {
      // The top two bits go into the lead byte and the low six into the next: E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Gives one part more than there are separators, empty ones included: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty part. The views point into s, so its characters must
// outlive them; split returns copies instead.
std::vector<std::string_view> split_view(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  for (std::string_view v : split_view(s, sep)) out.emplace_back(v);
  return out;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool starts_with(BytesView s, BytesView prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(BytesView s, BytesView suffix) {
  // The length test must come first: with a longer suffix the subtraction would wrap and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string strip(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(a, b - a + 1);
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Expects a Unicode scalar value, as cp is encoded without a check. Each following byte carries
// six bits: 20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A percent sign without two hex
// digits after it stays as it is. The result may hold arbitrary bytes, not necessarily valid
// UTF-8.
std::string percent_decode(std::string_view s, bool plus_is_blank) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      // Only a literal plus can become a blank; an encoded one (%2B) takes the branch above and
      // stays a plus.
      out.push_back(plus_is_blank && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// Each input character is handled once, so the ampersands added here are not escaped again; text
// already escaped is, however: "&lt;" becomes "&amp;lt;". Both quote characters are replaced so
// that the result also fits inside a quoted attribute value.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qz7
