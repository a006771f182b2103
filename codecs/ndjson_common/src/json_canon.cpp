/*
 * Parses JSON text into a flat array of nodes linked by index, and writes such nodes back as
 * compact JSON. The reader keeps open containers on its own stack: token parsers take a position
 * and return the one after what they consumed, and each finished value is attached to the
 * container on top. The writer walks the nodes with a similar stack, so nesting depth does not use
 * the call stack in either direction. Syntax errors leave as ValueError with a byte position.
 */
#include "qz7/json_canon.hpp"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace qz7::json {
namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns s.size() when only whitespace is left, so callers check the bound before reading s[p].
inline size_t skip_ws(BytesView s, size_t p) {
  while (p < s.size() && is_ws(s[p])) ++p;
  return p;
}

[[noreturn]] void syntax(const char* what, size_t pos) {
  throw ValueError(std::string(what) + ": char " + std::to_string(pos));
}

// UTF-8 bytes of a code point; a lone surrogate gets its three-byte form so
// that it stays one distinct character.
void put_utf8(uint32_t cp, std::string& out) {
  // Example: 0xE9 takes the two-byte branch and becomes C3 A9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Four hexadecimal digits of either case at s[pos], or -1.
int hex4(BytesView s, size_t pos) {
  if (pos + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

// Reads the string whose opening quote is at s[pos]; returns the position
// after its closing quote.
size_t parse_string(BytesView s, size_t pos, Text mode, std::string& out, bool& wide) {
  // Text is appended to out, and wide is only ever raised, so callers pass an empty string and a
  // false flag. begin is kept so that an unterminated string is reported at its opening quote.
  const size_t begin = pos;
  ++pos;
  for (;;) {
    size_t start = pos;
    while (pos < s.size()) {
      // The unsigned type matters: as signed char, bytes from 0x80 up would compare below 0x20 and
      // be rejected as control characters. They are copied without a UTF-8 check.
      unsigned char c = static_cast<unsigned char>(s[pos]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos;
    }
    out.append(s.data() + start, pos - start);
    if (pos >= s.size()) syntax("Unterminated string starting at", begin);
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c == '"') return pos + 1;
    if (c < 0x20) syntax("Invalid control character at", pos);
    if (pos + 1 >= s.size()) syntax("Unterminated string starting at", begin);
    char e = s[pos + 1];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        int h = hex4(s, pos + 2);
        if (h < 0) syntax("Invalid \\uXXXX escape", pos);
        uint32_t cp = static_cast<uint32_t>(h);
        pos += 6;
        // A high surrogate joins a low one that follows directly: D83D DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && pos + 1 < s.size() && s[pos] == '\\' && s[pos + 1] == 'u') {
          int lo = hex4(s, pos + 2);
          // Otherwise pos stays at the second escape: the high surrogate is written alone and the
          // next round reads that escape by itself, raising the error if its digits are bad.
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
            pos += 6;
          }
        }
        // In Latin1 mode a code point up to 0xFF becomes one byte; a larger one is still written
        // as UTF-8, and wide tells the caller so.
        if (mode == Text::Latin1 && cp <= 0xFF) {
          out.push_back(static_cast<char>(cp));
        } else {
          if (mode == Text::Latin1) wide = true;
          put_utf8(cp, out);
        }
        // pos is already past the 6 or 12 characters of the escape, so the step of 2 below must be
        // skipped.
        continue;
      }
      default: syntax("Invalid \\escape", pos);
    }
    pos += 2;
  }
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Reads the number at s[pos] into n; returns the position after it.
size_t parse_number(BytesView s, size_t pos, Node& n) {
  const size_t start = pos;
  // The caller guarantees a '-' or a digit at pos, so this access needs no bound check.
  if (s[pos] == '-') ++pos;
  // A leading zero ends the integer part: "012" yields 0, and the caller then fails on the "12"
  // left over.
  if (pos < s.size() && s[pos] == '0') {
    ++pos;
  } else if (pos < s.size() && s[pos] >= '1' && s[pos] <= '9') {
    while (pos < s.size() && is_digit(s[pos])) ++pos;
  } else {
    syntax("Expecting value", start);
  }
  bool integer = true;
  // The point is taken only with a digit after it. "1." stops after the 1 and leaves the point for
  // the caller to reject; an exponent without digits is treated the same way.
  if (pos + 1 < s.size() && s[pos] == '.' && is_digit(s[pos + 1])) {
    pos += 2;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    integer = false;
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    size_t q = pos + 1;
    if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
    if (q < s.size() && is_digit(s[q])) {
      pos = q;
      while (pos < s.size() && is_digit(s[pos])) ++pos;
      integer = false;
    }
  }
  if (integer) {
    n.kind = Kind::Integer;
    // Integers stay text, so a number of any length keeps all its digits.
    n.text.assign(s.data() + start, pos - start);
    // An integer has no signed zero; "-0.0" takes the other branch and keeps its sign.
    if (n.text == "-0") n.text = "0";
  } else {
    // strtod rounds correctly and gives an infinity or a signed zero (or a
    // subnormal) outside the range; the C locale keeps "." the point.
    std::string tmp(s.data() + start, pos - start);
    // The copy in tmp gives strtod_l the terminating NUL that a view into s lacks.
    n.kind = Kind::Real;
    n.real = strtod_l(tmp.c_str(), nullptr, c_locale());
  }
  return pos;
}

// substr clips at the end of s, so a cut-off word merely compares unequal. What follows the word
// is not checked: in "nullx" the x is left for the caller to reject.
bool word_at(BytesView s, size_t pos, BytesView w) { return s.substr(pos, w.size()) == w; }

// A container still being read; key holds the member name that waits for its value.
struct Frame {
  uint32_t node;
  bool object;
  std::string key;
  // Member name -> member index, built once an object grows past a few members.
  std::unique_ptr<std::unordered_map<std::string, uint32_t>> index;
};

constexpr size_t kLinearKeys = 16;

// A repeated name keeps its first position and takes the last value: {"a":1,"b":2,"a":3} ends up
// as a:3, b:2. The replaced child stays in d.nodes without a parent.
void attach(Document& d, Frame& f, uint32_t child) {
  Node& parent = d.nodes[f.node];
  if (!f.object) {
    parent.kids.push_back(child);
    return;
  }
  if (!f.index) {
    for (size_t i = 0; i < parent.keys.size(); ++i)
      if (parent.keys[i] == f.key) {
        parent.kids[i] = child;
        return;
      }
    parent.keys.push_back(std::move(f.key));
    parent.kids.push_back(child);
    // Small objects are searched linearly. From 16 members on, the index answers instead, and it
    // must grow in step with keys because it stores positions in them.
    if (parent.keys.size() >= kLinearKeys) {
      f.index = std::make_unique<std::unordered_map<std::string, uint32_t>>();
      for (size_t i = 0; i < parent.keys.size(); ++i) f.index->emplace(parent.keys[i], static_cast<uint32_t>(i));
    }
    return;
  }
  // The key is copied into the index since it is moved into keys below; keys.size() is the
  // position it will get there.
  auto [it, fresh] = f.index->emplace(f.key, static_cast<uint32_t>(parent.keys.size()));
  if (!fresh) {
    parent.kids[it->second] = child;
    return;
  }
  parent.keys.push_back(std::move(f.key));
  parent.kids.push_back(child);
}

// Reads `"key" :` at p (after whitespace) into key; returns the position
// after the colon.
size_t parse_key(BytesView s, size_t p, Text mode, Document& d, std::string& key) {
  p = skip_ws(s, p);
  if (p >= s.size() || s[p] != '"') syntax("Expecting property name enclosed in double quotes", p);
  // The frame's key is reused from member to member and parse_string appends, so old content has
  // to go first.
  key.clear();
  bool wide = false;
  p = parse_string(s, p, mode, key, wide);
  if (wide) d.wide = true;
  p = skip_ws(s, p);
  if (p >= s.size() || s[p] != ':') syntax("Expecting ':' delimiter", p);
  return p + 1;
}

}  // namespace

Document read(BytesView s, const ReadOptions& opts) {
  Document d;
  std::vector<Frame> stack;
  size_t p = 0;
  for (;;) {
    // A value starts at p (after whitespace).
    p = skip_ws(s, p);
    if (p >= s.size()) syntax("Expecting value", p);
    // Values are referred to by index because growing d.nodes may move the nodes. The root is node
    // 0, and a container's number is lower than those of its contents.
    uint32_t id = static_cast<uint32_t>(d.nodes.size());
    d.nodes.emplace_back();
    char c = s[p];
    bool completed = true;
    if (c == '{' || c == '[') {
      // The stack holds the containers already open: with max_depth 2, "[[[" fails at the third
      // bracket.
      if (stack.size() >= opts.max_depth) throw DepthError("maximum nesting depth exceeded while reading JSON");
      bool object = c == '{';
      d.nodes[id].kind = object ? Kind::Object : Kind::Array;
      stack.push_back(Frame{id, object, {}, nullptr});
      p = skip_ws(s, p + 1);
      // Only here may a closing bracket follow the opening one directly. After a comma a value or
      // key is required, so "[1,]" is an error.
      if (p < s.size() && s[p] == (object ? '}' : ']')) {
        ++p;
        stack.pop_back();
      } else {
        completed = false;
        if (object) p = parse_key(s, p, opts.text, d, stack.back().key);
      }
    } else if (c == '"') {
      Node& n = d.nodes[id];
      n.kind = Kind::String;
      p = parse_string(s, p, opts.text, n.text, n.wide);
      if (n.wide) d.wide = true;
    } else if (word_at(s, p, "null")) {
      // Sets no kind: this relies on a fresh Node being Null.
      p += 4;
    } else if (word_at(s, p, "true")) {
      d.nodes[id].kind = Kind::True;
      p += 4;
    } else if (word_at(s, p, "false")) {
      d.nodes[id].kind = Kind::False;
      p += 5;
    } else if (word_at(s, p, "NaN")) {
      d.nodes[id].kind = Kind::Real;
      d.nodes[id].real = std::nan("");
      p += 3;
    } else if (word_at(s, p, "Infinity")) {
      d.nodes[id].kind = Kind::Real;
      d.nodes[id].real = HUGE_VAL;
      p += 8;
    } else if (word_at(s, p, "-Infinity")) {
      // Must be tested before the '-' case below, since parse_number rejects a minus without a
      // digit.
      d.nodes[id].kind = Kind::Real;
      d.nodes[id].real = -HUGE_VAL;
      p += 9;
    } else if (c == '-' || is_digit(c)) {
      p = parse_number(s, p, d.nodes[id]);
    } else {
      syntax("Expecting value", p);
    }
    if (!completed) continue;

    // Hand the finished value to its container; close containers that end.
    for (;;) {
      if (stack.empty()) {
        p = skip_ws(s, p);
        if (p != s.size()) syntax("Extra data", p);
        return d;
      }
      Frame& f = stack.back();
      // Attach before reading on: it uses f.key, which parse_key overwrites with the next member's
      // name.
      attach(d, f, id);
      p = skip_ws(s, p);
      if (p >= s.size()) syntax(f.object ? "Expecting ',' delimiter" : "Expecting ',' delimiter", p);
      if (s[p] == ',') {
        ++p;
        if (f.object) p = parse_key(s, p, opts.text, d, f.key);
        break;
      }
      if (s[p] == (f.object ? '}' : ']')) {
        ++p;
        // The closed container is now the finished value, and the next round attaches it to its
        // own parent. In "[[1]]" the 1, the inner and the outer array finish in one run of this
        // loop.
        id = f.node;
        stack.pop_back();
        continue;
      }
      syntax("Expecting ',' delimiter", p);
    }
  }
}

void write_string(BytesView chars, std::string& out) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < chars.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(chars[i]);
    // Everything else, including '/', 0x7F and bytes from 0x80 up, is copied unchanged in runs
    // from start.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(chars.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(chars.data() + start, chars.size() - start);
  out.push_back('"');
}

std::string write_real(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+17".
  char buf[64];
  // The shortest form of a double needs at most 24 characters, so the buffer cannot run out and
  // r.ec is not examined.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int e = 0;
  // from_chars accepts a minus but not a plus, so the plus is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), e);
  const int k = static_cast<int>(digits.size());
  // Exponents -4 to 15 are written without an exponent: 1e15 gives 1000000000000000.0 and 1e-4
  // gives 0.0001, while 1e16 gives 1e+16.
  if (e >= -4 && e <= 15) {
    if (e >= 0) {
      // All digits lie before the point: 1200 has digits "12" and e = 3, so two zeros and ".0" are
      // added. The ".0" keeps the value a Real when read again.
      if (k <= e + 1) {
        out += digits;
        out.append(static_cast<size_t>(e + 1 - k), '0');
        out += ".0";
      } else {
        // 123.45 has e = 2, so the point goes after three digits.
        out += digits.substr(0, static_cast<size_t>(e + 1));
        out.push_back('.');
        out += digits.substr(static_cast<size_t>(e + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-e - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (k > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  int a = e < 0 ? -e : e;
  // The exponent has at least two digits, as in 1e-05.
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

// Works for any node of d, not just the root; only the subtree below id is written.
std::string cdump(const Document& d, uint32_t id) {
  std::string out;
  struct Open {
    uint32_t node;
    size_t next;
  };
  std::vector<Open> stack;
  uint32_t cur = id;
  for (;;) {
    const Node& n = d.nodes[cur];
    switch (n.kind) {
      case Kind::Null: out += "null"; break;
      case Kind::False: out += "false"; break;
      case Kind::True: out += "true"; break;
      case Kind::Integer: out += n.text; break;
      case Kind::Real: out += write_real(n.real); break;
      case Kind::String: write_string(n.text, out); break;
      case Kind::Array:
        out.push_back('[');
        stack.push_back({cur, 0});
        break;
      case Kind::Object:
        out.push_back('{');
        stack.push_back({cur, 0});
        break;
    }
    // Next value to write, closing finished containers on the way.
    bool more = false;
    // After a scalar or an opened container, this finds the innermost container with something
    // left to write. For {"a":[1]} it closes the array and then the object once the 1 is out.
    while (!stack.empty()) {
      Open& o = stack.back();
      const Node& c = d.nodes[o.node];
      if (o.next < c.kids.size()) {
        if (o.next) out.push_back(',');
        if (c.kind == Kind::Object) {
          write_string(c.keys[o.next], out);
          out.push_back(':');
        }
        cur = c.kids[o.next++];
        more = true;
        break;
      }
      out.push_back(c.kind == Kind::Object ? '}' : ']');
      stack.pop_back();
    }
    if (!more) return out;
  }
}

// text must start at the quote; whitespace is allowed only after the closing one. wide may be
// null.
std::string read_string(BytesView text, Text mode, bool* wide) {
  if (text.empty() || text[0] != '"') syntax("Expecting string", 0);
  std::string out;
  bool w = false;
  size_t p = parse_string(text, 0, mode, out, w);
  p = skip_ws(text, p);
  if (p != text.size()) syntax("Extra data", p);
  if (wide) *wide = w;
  return out;
}

}  // namespace qz7::json
