// Tables, patterns, the block parser, the canonical renderers and the value
// conversions shared by the encoder and the decoder.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "osmxml_internal.hpp"
#include "qz7/civil_date.hpp"
#include "qz7/errors.hpp"

namespace qz7::osmxml {

namespace {

// The position in this table is the code stored in the relations stream, so reordering it would
// change the meaning of existing data.
const std::string kMemberTypes[3] = {"node", "way", "relation"};

// ATTR_RE compiled once (Unicode word class), with a JIT when available.
class AttrPattern {
 public:
  AttrPattern() {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(ATTR_RE), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &err,
                          &off, nullptr);
    if (!code_) throw RuntimeError("cannot compile attribute pattern");
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // falls back to the interpreter on failure
  }
  ~AttrPattern() { pcre2_code_free(code_); }
  // A copy would share code_ and the destructor would free it twice.
  AttrPattern(const AttrPattern&) = delete;
  AttrPattern& operator=(const AttrPattern&) = delete;
  const pcre2_code* code() const { return code_; }

 private:
  pcre2_code* code_ = nullptr;
};

// The pattern is compiled on first use, and the initialization of a local static is thread-safe.
// Later calls share the same compiled code.
const AttrPattern& attr_pattern() {
  static const AttrPattern p;
  return p;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// Calls fn(name, value) for every non-overlapping ATTR_RE match in line, left
// to right. Text the pattern engine refuses (invalid UTF-8) yields no pairs.
template <typename Fn>
void for_each_attr(std::string_view line, Fn fn) {
  // One match buffer per thread, reused from call to call. fn must not call for_each_attr()
  // itself: that would overwrite the offsets still needed for the next start.
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(
      pcre2_match_data_create_from_pattern(attr_pattern().code(), nullptr));
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(line.data());
  PCRE2_SIZE start = 0;
  uint32_t options = 0;
  while (start <= line.size()) {
    int rc = pcre2_match(attr_pattern().code(), subject, line.size(), start, options, md.get(), nullptr);
    // A successful match returns the highest group set plus one, so 3 means that both name and
    // value were captured.
    if (rc < 3) return;  // no match, or an engine error
    options = PCRE2_NO_UTF_CHECK;  // the subject was checked by the first call
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    // Offsets come in pairs: entries 2 and 3 bound the first group, the name, and 4 and 5 the
    // second, the value.
    fn(line.substr(ov[2], ov[3] - ov[2]), line.substr(ov[4], ov[5] - ov[4]));
    start = ov[1];  // a match is never empty
  }
}

// Python's str.isspace set.
bool is_space_cp(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at s[i]; returns its length (1 for a stray byte).
size_t cp_at(std::string_view s, size_t i, uint32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. A continuation byte (0x80 to 0xBF) in this place is stray and
  // counts as one byte.
  size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text is also taken as a single byte, so nothing is read
  // past the end.
  if (i + n > s.size()) n = 1;
  if (n == 1) {
    // A stray byte becomes U+FFFD, which is not a space, so trimming stops there instead of
    // removing it.
    cp = b < 0x80 ? b : 0xFFFD;
    return 1;
  }
  // The shift masks off the length bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. C2 A0
  // gives 2, then 2 * 64 + 0x20 = 0xA0, the no-break space.
  cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

// Parses one or more ASCII digits as a non-negative int64; nullopt on overflow.
std::optional<int64_t> digits_value(std::string_view d) {
  // std::from_chars would also accept a minus sign, so callers run all_digits() first.
  int64_t v = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), v);
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) return std::nullopt;
  return v;
}

bool all_digits(std::string_view d) {
  if (d.empty()) return false;
  for (char c : d)
    if (c < '0' || c > '9') return false;
  return true;
}

// `    <tag k="K" v="V"/>` exactly.
bool match_tag(std::string_view l, Tag& out) {
  constexpr std::string_view pre = "    <tag k=\"";
  if (!l.starts_with(pre)) return false;
  // The key ends at the first quote, and the text from there must continue with the fixed middle
  // part; extra attributes or blanks make the line fail.
  size_t kq = l.find('"', pre.size());
  if (kq == std::string_view::npos) return false;
  std::string_view rest = l.substr(kq);
  constexpr std::string_view mid = "\" v=\"";
  if (!rest.starts_with(mid)) return false;
  size_t vs = kq + mid.size();
  size_t vq = l.find('"', vs);
  // After the value exactly the closing characters may follow, so trailing blanks or a carriage
  // return are refused. A value that contains a quote fails here as well.
  if (vq == std::string_view::npos || l.substr(vq) != "\"/>") return false;
  out.first.assign(l.substr(pre.size(), kq - pre.size()));
  out.second.assign(l.substr(vs, vq - vs));
  return true;
}

// `    <nd ref="DIGITS"/>` exactly. A reference beyond 64 bits does not match.
bool match_nd(std::string_view l, int64_t& ref) {
  constexpr std::string_view pre = "    <nd ref=\"";
  if (!l.starts_with(pre) || !l.ends_with("\"/>")) return false;
  // Start and end can share the quote, as in `    <nd ref="/>`. The 3 is the length of the closing
  // part, and without this test the subtraction below would wrap.
  if (l.size() < pre.size() + 3) return false;
  std::string_view d = l.substr(pre.size(), l.size() - pre.size() - 3);
  // Leading zeros pass here, but the number is rendered without them, so such a block later fails
  // the encoder's comparison.
  if (!all_digits(d)) return false;
  auto v = digits_value(d);
  if (!v) return false;
  ref = *v;
  return true;
}

// `    <member type="T" ref="DIGITS" role="R"/>` exactly.
bool match_member(std::string_view l, Member& m) {
  constexpr std::string_view pre = "    <member type=\"";
  if (!l.starts_with(pre)) return false;
  std::string_view rest = l.substr(pre.size());
  const std::string* type = nullptr;
  for (const auto& t : kMemberTypes) {
    // The quote and the ref attribute must follow at once, so a longer word that merely begins
    // with a known type is not accepted.
    if (rest.starts_with(t) && rest.substr(t.size()).starts_with("\" ref=\"")) {
      type = &t;
      break;
    }
  }
  if (!type) return false;
  // Seven is the length of the text from the quote after the type to the quote before the number.
  rest.remove_prefix(type->size() + 7);
  size_t dq = rest.find('"');
  if (dq == std::string_view::npos) return false;
  std::string_view d = rest.substr(0, dq);
  if (!all_digits(d)) return false;
  auto v = digits_value(d);
  if (!v) return false;
  rest.remove_prefix(dq);
  constexpr std::string_view mid = "\" role=\"";
  if (!rest.starts_with(mid)) return false;
  rest.remove_prefix(mid.size());
  size_t rq = rest.find('"');
  if (rq == std::string_view::npos || rest.substr(rq) != "\"/>") return false;
  // The output is written only after every part has matched, so a failed match leaves it
  // unchanged.
  m.type = *type;
  m.ref = *v;
  m.role.assign(rest.substr(0, rq));
  return true;
}

// An absent field is rendered as the word None. The static string lets both cases return a
// reference.
const std::string& text_or_none(const Field& f) {
  static const std::string none = "None";
  return f ? *f : none;
}

// Attribute order, spacing and the two-blank indent are fixed here, and they define which source
// lines can be stored as records. Only nodes ask for coordinates.
std::string open_line(std::string_view name, const Element& r, bool with_coords, bool self_closing) {
  std::string s;
  s.reserve(96);
  s += "  <";
  s += name;
  s += " id=\"";
  s += text_or_none(r.id);
  s += "\" version=\"";
  s += text_or_none(r.version);
  s += "\" timestamp=\"";
  s += text_or_none(r.ts);
  if (with_coords) {
    s += "\" lat=\"";
    s += text_or_none(r.lat);
    s += "\" lon=\"";
    s += text_or_none(r.lon);
  }
  s += self_closing ? "\"/>" : "\">";
  return s;
}

void add_tag_lines(std::vector<std::string>& out, const std::vector<Tag>& tags) {
  for (const auto& [k, v] : tags) {
    std::string s;
    // Twenty is the number of fixed characters in the line: 12 before the key, 5 between key and
    // value, 3 after.
    s.reserve(20 + k.size() + v.size());
    s += "    <tag k=\"";
    s += k;
    s += "\" v=\"";
    s += v;
    s += "\"/>";
    out.push_back(std::move(s));
  }
}

// Limits of the times that fmt_ts() will print, in seconds since 1970. The upper one adds 86399 to
// reach 23:59:59 on the last day.
const int64_t kMinSeconds = days_from_civil(1, 1, 1) * 86400;
const int64_t kMaxSeconds = days_from_civil(9999, 12, 31) * 86400 + 86399;

// Reads a field of one or two ASCII digits at s[i].
bool read_field(std::string_view s, size_t& i, unsigned& v) {
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  v = static_cast<unsigned>(s[i++] - '0');
  // At most two digits are taken. A third stays in place and makes the next expected separator
  // fail.
  if (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + static_cast<unsigned>(s[i++] - '0');
  return true;
}

bool expect(std::string_view s, size_t& i, char c, bool any_case = false) {
  if (i >= s.size()) return false;
  char x = s[i];
  // Only the character read is raised to upper case, so c has to be given in upper case.
  if (any_case && x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
  if (x != c) return false;
  ++i;
  return true;
}

}  // namespace

// Returns a length in bytes, not in characters, which lets lstrip_space() cut directly at it.
size_t leading_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = cp_at(s, i, cp);
    if (!is_space_cp(cp)) break;
    i += n;
  }
  return i;
}

std::string_view lstrip_space(std::string_view s) { return s.substr(leading_space(s)); }

std::string_view rstrip_space(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Steps back from the last byte over continuation bytes, at most three of them, to find where
    // the last character starts.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    uint32_t cp;
    size_t n = cp_at(s, start, cp);
    // The decoded character must end exactly at the current end; otherwise the bytes are malformed
    // and are left in place.
    if (start + n != end || !is_space_cp(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::optional<uint64_t> member_type_code(std::string_view type) {
  for (uint64_t i = 0; i < 3; ++i)
    if (type == kMemberTypes[i]) return i;
  return std::nullopt;
}

const std::string& member_type_name(uint64_t code) {
  if (code > 2) throw KeyError(std::to_string(code));
  return kMemberTypes[code];
}

// Reads a block loosely and does not promise that it is canonical. Ignored attributes, odd spacing
// or a different closing line are only noticed when the encoder renders the record and compares.
std::optional<Parsed> OsmxmlCodec::parse_block(std::span<const std::string> lines) {
  if (lines.empty()) return std::nullopt;
  const std::string& head = lines[0];
  std::string_view first = lstrip_space(head);
  std::span<const std::string> children;
  // The last line is taken to be the closing one and is not examined. A block of two lines has no
  // children.
  if (lines.size() >= 2) children = lines.subspan(1, lines.size() - 2);

  uint8_t op;
  if (first.starts_with("<node")) op = OP_NODE;
  else if (first.starts_with("<way")) op = OP_WAY;
  else if (first.starts_with("<relation")) op = OP_REL;
  else return std::nullopt;

  Parsed p{op, {}};
  Element& r = p.record;
  for_each_attr(head, [&](std::string_view name, std::string_view value) {
    // Picks the field for a name; unknown names, and coordinates on anything but a node, give null
    // and are passed over. When an attribute is repeated the last value stays.
    Field* f = name == "id"          ? &r.id
               : name == "version"   ? &r.version
               : name == "timestamp" ? &r.ts
               : op == OP_NODE && name == "lat" ? &r.lat
               : op == OP_NODE && name == "lon" ? &r.lon
                                                : nullptr;
    if (f) *f = std::string(value);
  });

  for (const auto& child : children) {
    Tag tag;
    // References and tags go to separate lists, so their relative order is lost. A way with a
    // reference after a tag is rendered in another order and therefore ends up verbatim.
    if (op == OP_WAY) {
      int64_t ref;
      if (match_nd(child, ref)) {
        r.nds.push_back(ref);
        continue;
      }
    } else if (op == OP_REL) {
      Member m;
      if (match_member(child, m)) {
        r.members.push_back(std::move(m));
        continue;
      }
    }
    // One child line that fits no pattern rejects the whole block.
    if (!match_tag(child, tag)) return std::nullopt;
    r.tags.push_back(std::move(tag));
  }
  return p;
}

std::vector<std::string> OsmxmlCodec::build_node(const Element& r) {
  // Without tags the node is a single self-closing line; a source that writes an empty pair of
  // tags instead will not compare equal.
  if (r.tags.empty()) return {open_line("node", r, true, true)};
  std::vector<std::string> out;
  out.reserve(r.tags.size() + 2);
  out.push_back(open_line("node", r, true, false));
  add_tag_lines(out, r.tags);
  out.emplace_back("  </node>");
  return out;
}

std::vector<std::string> OsmxmlCodec::build_way(const Element& r) {
  // Both lists must be empty for the short form. Otherwise references are written first and tags
  // after them.
  if (r.nds.empty() && r.tags.empty()) return {open_line("way", r, false, true)};
  std::vector<std::string> out;
  out.reserve(r.nds.size() + r.tags.size() + 2);
  out.push_back(open_line("way", r, false, false));
  for (int64_t ref : r.nds) out.push_back("    <nd ref=\"" + std::to_string(ref) + "\"/>");
  add_tag_lines(out, r.tags);
  out.emplace_back("  </way>");
  return out;
}

std::vector<std::string> OsmxmlCodec::build_rel(const Element& r) {
  // The same rule as for ways, with members ahead of tags.
  if (r.members.empty() && r.tags.empty()) return {open_line("relation", r, false, true)};
  std::vector<std::string> out;
  out.reserve(r.members.size() + r.tags.size() + 2);
  out.push_back(open_line("relation", r, false, false));
  for (const auto& m : r.members)
    out.push_back("    <member type=\"" + m.type + "\" ref=\"" + std::to_string(m.ref) + "\" role=\"" + m.role +
                  "\"/>");
  add_tag_lines(out, r.tags);
  out.emplace_back("  </relation>");
  return out;
}

std::optional<std::vector<std::string>> OsmxmlCodec::reconstruct(uint8_t op, const Element& rec) {
  switch (op) {
    case OP_NODE: return build_node(rec);
    case OP_WAY: return build_way(rec);
    case OP_REL: return build_rel(rec);
    // A verbatim block has no record to render.
    default: return std::nullopt;
  }
}

// Accepts more spellings than fmt_ts() writes, such as one-digit months or a lower-case "t"; the
// encoder's comparison sorts those out. 1970-01-02T00:00:01Z gives 1 * 86400 + 1 = 86401.
std::optional<int64_t> try_parse_ts(std::string_view s) {
  size_t i = 0;
  // The year loop reads four characters without checking the length again.
  if (s.size() < 4) return std::nullopt;
  int64_t year = 0;
  for (; i < 4; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    year = year * 10 + (s[i] - '0');
  }
  unsigned mon, day, hh, mm, ss;
  if (!expect(s, i, '-') || !read_field(s, i, mon) || !expect(s, i, '-')) return std::nullopt;
  if (i < s.size() && s[i] == ' ') {  // "%d" also takes a blank and one digit
    ++i;
    if (i >= s.size() || s[i] < '1' || s[i] > '9') return std::nullopt;
    day = static_cast<unsigned>(s[i++] - '0');
  } else if (!read_field(s, i, day)) {
    return std::nullopt;
  }
  if (!expect(s, i, 'T', true) || !read_field(s, i, hh) || !expect(s, i, ':') || !read_field(s, i, mm) ||
      !expect(s, i, ':') || !read_field(s, i, ss) || !expect(s, i, 'Z', true) || i != s.size())
    return std::nullopt;
  // The month is checked before days_in_month() is called, so that call only sees months 1 to 12.
  // A leap second of 60 is refused.
  if (year < 1 || mon < 1 || mon > 12 || day < 1 || day > days_in_month(year, mon) || hh > 23 || mm > 59 || ss > 59)
    return std::nullopt;
  return days_from_civil(year, mon, day) * 86400 + hh * 3600 + mm * 60 + ss;
}

int64_t parse_ts(std::string_view text) {
  auto v = try_parse_ts(text);
  if (!v) throw ValueError("time data '" + std::string(text) + "' does not match format '" + EPOCH_FMT + "'");
  return *v;
}

std::string fmt_ts(int64_t seconds) {
  // Keeps the year within four digits, which the fixed-width output and try_parse_ts() both rely
  // on.
  if (seconds < kMinSeconds || seconds > kMaxSeconds)
    throw ValueError("timestamp " + std::to_string(seconds) + " is out of range (year outside 1-9999)");
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // Division truncates toward zero, so times before 1970 need a correction: -1 gives day 0 and
  // remainder -1, which becomes day -1 and 86399, or 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const auto [y, m, d] = civil_from_days(days);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(y), m, d,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  return buf;
}

std::optional<int64_t> try_quant(std::string_view text) {
  std::string_view s = rstrip_space(lstrip_space(text));
  bool neg = false;
  // The sign is taken off by hand because std::from_chars does not accept a plus.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A second sign is refused here, as std::from_chars would read a minus after the one already
  // removed.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The end position is also set when the value is out of range, so leftover text is caught before
  // the error code is looked at.
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero or a subnormal, overflow as infinity.
    std::string copy(s);
    // strtod needs a terminated string, which a view does not guarantee, hence the copy.
    v = std::strtod(copy.c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  // Words such as "inf" and "nan" are valid for std::from_chars and are turned away here, together
  // with overflow.
  if (!std::isfinite(v)) return std::nullopt;
  if (neg) v = -v;
  double p = v * 10000000.0;
  if (!std::isfinite(p)) return std::nullopt;
  // Nearest integer, ties to even, independent of the rounding mode.
  double f = std::floor(p);
  double diff = p - f;
  // On a tie the even neighbour wins: 2.5 gives 2, 3.5 gives 4, and -2.5 has floor -3, which is
  // odd, so it gives -2.
  double q = diff < 0.5 ? f : diff > 0.5 ? f + 1 : (std::fmod(f, 2.0) == 0 ? f : f + 1);
  // The upper bound is strict because 2^63 is exact as a double but does not fit int64_t;
  // converting it would be undefined.
  if (!(q >= -9223372036854775808.0 && q < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(q);
}

int64_t quant(std::string_view text) {
  auto v = try_quant(text);
  if (!v) throw ValueError("could not convert coordinate to 1e-7 units: '" + std::string(text) + "'");
  return *v;
}

// Prints seven decimals and drops the trailing zeros: 496116000 becomes "49.6116000" and then
// "49.6116".
std::string fmt_coord(int64_t units) {
  double q = static_cast<double>(units) / 10000000.0;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, q, std::chars_format::fixed, 7);
  std::string s(buf, r.ptr);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The zeros before the point are protected, because stripping stops at the point: 100000000 goes
  // from "10.0000000" to "10." and then to "10".
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty()) s = "0";
  return s;
}

// Accepts just the spelling std::to_string() would produce, so the number can be stored without
// its text: "007", "+5" and "-0" are refused.
std::optional<int64_t> canonical_int(std::string_view s, bool allow_negative) {
  bool neg = false;
  std::string_view d = s;
  if (allow_negative && d.starts_with('-')) {
    neg = true;
    d.remove_prefix(1);
  }
  if (!all_digits(d) || (d.size() > 1 && d[0] == '0') || (neg && d == "0")) return std::nullopt;
  int64_t v = 0;
  // Parses s with its sign, not d, so that the smallest int64, whose magnitude alone would
  // overflow, is accepted.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace qz7::osmxml
