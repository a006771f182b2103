// What the log codec's layouts share: how a line is cut into a template and
// its variables, times of day and IPv4 addresses as text, and the decimal
// column lines. Internal to the codec; formats: docs/log_codec_streams.md.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7::logtext {

constexpr char kVar = '\x01';   // a variable token
constexpr char kTime = '\x02';  // a time of day; the next byte is its form
constexpr char kAddr = '\x03';  // an IPv4 address (lifted whole texts only)
constexpr size_t kMaxTemplates = 1 << 16;
constexpr size_t kMaxSlots = 4096;
constexpr uint64_t kMaxInt = 999999999999999999ull;  // 18 digits

inline bool is_delim(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '[': case ']': case '(': case ')': case '{': case '}':
    case '<': case '>': case ',': case ';': case ':': case '=': case '|': case '"': case '\'':
      return true;
    default:
      return false;
  }
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Tokens holding a digit, or the marks of paths, addresses and queries,
// vary from line to line.
inline bool is_var_char(char c) {
  return is_digit(c) || c == '/' || c == '@' || c == '?' || c == '&' || c == '%';
}
inline int two(std::string_view s, size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); }
inline uint64_t pow10(int k) {
  uint64_t p = 1;
  while (k-- > 0) p *= 10;
  return p;
}
// Time separators by form: 0x40 + separator index * 10 + fraction digits.
constexpr char kSeps[] = {0, '.', ',', ':'};

// "HH:MM:SS" with minutes and seconds below 60, then optionally a
// separator and 1 to 9 fraction digits, at i: its length, form and value.
bool time_at(std::string_view s, size_t i, size_t& len, char& form, uint64_t& value);
// The text of a time into buf (at least 20 bytes); returns its length.
size_t render_time(uint64_t v, char form, char* buf);

// A line's variable: its text, and for a time of day its value.
struct Var {
  std::string_view text;
  uint64_t time = 0;
  bool is_time = false;
};
// Cuts a line into its template and variables; false keeps it verbatim.
// group_quotes: a text between double quotes that holds delimiters but no
// time of day is one variable (quoted fields: request lines, user agents,
// messages), rather than many that would each shape the template.
bool split_line(std::string_view line, std::string& tmpl, std::vector<Var>& vars, bool group_quotes = false,
                bool split_decimals = false);

// Canonical non-negative decimal of at most 18 digits.
bool canonical_int(std::string_view s, uint64_t& v);
// 1 to 18 decimal digits, leading zeros allowed.
bool digits_only(std::string_view s, uint64_t& v);
// d in decimal, then LF.
void put_signed(std::string& out, int64_t d);
// Whether a column of numbers codes smaller as differences.
bool prefer_delta(const std::vector<uint64_t>& vals);

// Template slots: the literal text before each variable, and per variable
// its marker (0 for kVar, else the time form).
struct Shape {
  std::vector<std::string_view> lits;  // slots + 1
  std::vector<char> forms;
};
// Appends template t's literals (slots + 1) and forms (slots) to the two.
void split_template(std::string_view t, std::vector<std::string_view>& lits, std::vector<char>& forms);
Shape parse_template(std::string_view t);

// Templates as the decoder reads them: every template's literals and
// forms (as in Shape) in two flat arrays, without two allocations each.
struct Shapes {
  std::vector<std::string_view> lits;  // template k: slots(k) + 1 from first[k] + k
  std::vector<char> forms;             // template k: slots(k) from first[k]
  std::vector<size_t> first;           // templates + 1
  size_t count() const { return first.size() - 1; }
  size_t slots(size_t k) const { return first[k + 1] - first[k]; }
  const std::string_view* lits_of(size_t k) const { return lits.data() + first[k] + k; }
  const char* forms_of(size_t k) const { return forms.data() + first[k]; }
};
// tpl: the templates, each ended by LF.
Shapes parse_templates(BytesView tpl);

// A signed decimal of a column (ValueError when it is not one).
int64_t parse_signed(std::string_view s);
// next_signed's rare path: any decimal parse_signed reads, at b[pos].
int64_t next_signed_rest(BytesView b, size_t& pos, const char* used_up);

// The decimal at b[pos] up to its LF, which pos then passes; used_up is
// the error when no LF follows. plain: it was written as to_chars prints
// its value (no sign, no leading zero). Inline, as it runs once per value
// of a restore: one pass for the common short numbers.
inline int64_t next_signed(BytesView b, size_t& pos, const char* used_up, bool& plain) {
  const char* const start = b.data() + pos;
  const char* const end = b.data() + b.size();
  const char* p = start;
  const bool neg = p < end && *p == '-';
  if (neg) ++p;
  const char* const d0 = p;
  uint64_t u = 0;
  while (p < end && p - d0 < 18 && static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0' <= 9)
    u = u * 10 + static_cast<unsigned>(*p++ - '0');
  if (p < end && *p == '\n' && p > d0) {
    plain = !neg && (*d0 != '0' || p - d0 == 1);
    pos = static_cast<size_t>(p + 1 - b.data());
    return neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u);
  }
  plain = false;
  return next_signed_rest(b, pos, used_up);
}
inline int64_t next_signed(BytesView b, size_t& pos, const char* used_up) {
  bool plain;
  return next_signed(b, pos, used_up, plain);
}

// An IPv4 address in dotted decimal (each part 0 to 255, without leading
// zeros, so that it prints back the same) at i, not followed by a digit.
bool address_at(std::string_view s, size_t i, size_t& len, uint8_t (&parts)[4]);

}  // namespace qz7::logtext

namespace qz7::logtext {

// Words that vary between templates otherwise alike (month and level names,
// verbs of one message: "session opened" / "session closed") split the
// lines of one message among many templates. Learnt from the distinct
// templates of an input, such words become variables: a word is one when
// two other templates differ from its own in that word alone (repeated a few
// rounds, so that templates that differ in several such words meet).
class WordVars {
 public:
  // templates: the distinct templates of an input.
  explicit WordVars(const std::vector<std::string_view>& templates);
  // The line's template with its varying words as variables, into merged,
  // and vars with their texts (views into tmpl) in place; false when the
  // template has no such word (merged and vars untouched).
  bool apply(const std::string& tmpl, std::vector<Var>& vars, std::string& merged) const;
  size_t size() const { return words_.size(); }

 private:
  // template -> indexes of its varying words among its tokens
  std::unordered_map<std::string, std::vector<uint32_t>> words_;
};

}  // namespace qz7::logtext
