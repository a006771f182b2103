/*
 * Writes a Json value as text by walking it recursively and appending to one string, with the same
 * options at every depth. Strings are decoded into code points and written out again, so malformed
 * UTF-8 turns into U+FFFD instead of failing. A binary value throws, and the partial text is then
 * lost.
 */
#include "qz7/json.hpp"
#include "qz7/json_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "qz7/errors.hpp"

namespace qz7 {
namespace {

// Next code point of UTF-8 text; invalid sequences give U+FFFD for one byte.
char32_t next_code_point(const std::string& s, std::size_t& i) {
  unsigned char c = s[i];
  if (c < 0x80) { ++i; return c; }
  // Zero marks a byte that cannot lead: a stray continuation byte, or 0xC0 and 0xC1, which only
  // begin overlong forms. Bytes above 0xF4 come out as 3 here and are rejected by the next test.
  int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) { ++i; return 0xFFFD; }
  // The mask keeps the lead byte's payload bits. For E2 82 AC it leaves 2, and the loop makes that
  // 0x82, then 0x20AC.
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char d = s[i + k];
    // Skipping just the lead byte lets the next one be decoded afresh, so a letter after a broken
    // lead survives.
    if ((d & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    cp = (cp << 6) | (d & 0x3F);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
  i += len;
  return cp;
}

void put_u(std::string& out, unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "\\u%04x", v);
  out += b;
}

void put_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  // No increment here: next_code_point moves i on by at least one byte, and each continue below
  // resumes this loop.
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20 || (ensure_ascii && cp == 0x7F)) put_u(out, cp);
    else if (cp < 0x7F) out += static_cast<char>(cp);
    else if (!ensure_ascii) append_utf8(out, cp);
    else if (cp < 0x10000) put_u(out, cp);
    else {
      char32_t v = cp - 0x10000;
      put_u(out, 0xD800 | (v >> 10));
      put_u(out, 0xDC00 | (v & 0x3FF));
    }
  }
  out += '"';
}

// NaN and the infinities get bare words that strict JSON parsers reject.
void put_float(std::string& out, double d) {
  if (std::isnan(d)) out += "NaN";
  else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
  else out += repr_double(d);
}

void put(std::string& out, const Json& v, const JsonTextOptions& o) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    // Kept apart from the signed case so that values above INT64_MAX print correctly.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Json::value_t::number_float: put_float(out, v.get<double>()); return;
    case Json::value_t::string: put_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += o.item_sep;
        first = false;
        put(out, e, o);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // Pointers let the entries be reordered without copying keys or values; they stay valid
      // because v is not changed meanwhile.
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
      // UTF-8 byte order is code point order, which is how Python sorts text.
      if (o.sort_keys)
        std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [k, e] : items) {
        if (!first) out += o.item_sep;
        first = false;
        put_string(out, *k, o.ensure_ascii);
        out += o.key_sep;
        put(out, *e, o);
      }
      out += '}';
      return;
    }
    default: throw ValueError("binary values have no JSON text form");
  }
}

}  // namespace

std::string json_text(const Json& v, const JsonTextOptions& o) {
  std::string out;
  put(out, v, o);
  return out;
}

}  // namespace qz7
