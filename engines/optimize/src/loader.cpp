/*
 * Loads a column from a file, choosing the reader by the ending of the path. Text is cut into
 * lines and comma-separated fields, and each field is parsed from its decimal digits and a power
 * of ten, never through a double, so integers beyond 2^53 stay exact. The header test and the
 * parser share split_decimal, so they agree on what a decimal number looks like. The first bad
 * field ends the load with an exception.
 */
#include <cctype>

#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/numeric/npy.hpp"
#include "qz7/optimize/optimize.hpp"

namespace qz7::optimize {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits decimal text into its digits and a power of ten; false when the
// text is not a decimal number.
bool split_decimal(const std::string& s, bool& negative, std::string& digits, int64_t& exp10) {
  // The value is digits times ten to exp10: "-12.50e3" gives negative, "1250" and 3 - 2 = 1.
  // Outputs may be partly filled when the result is false.
  size_t i = 0;
  negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t int_start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  digits = s.substr(int_start, i - int_start);
  size_t frac_len = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_len = i - frac_start;
    digits += s.substr(frac_start, frac_len);
  }
  // Digits on one side of the point suffice, so ".5" and "5." pass while "." and "-" do not.
  if (digits.empty()) return false;
  int64_t e = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    size_t es = i;
    while (i < s.size() && is_digit(s[i])) {
      // The exponent stops growing once it reaches 10^9, which prevents overflow while the
      // remaining digits are still consumed. Such a size is far outside the range anyway.
      if (e < 1000000000) e = e * 10 + (s[i] - '0');
      ++i;
    }
    if (i == es) return false;
    if (eneg) e = -e;
  }
  if (i != s.size()) return false;
  exp10 = e - static_cast<int64_t>(frac_len);
  return true;
}

// Counting these as numbers keeps a first row of "nan" from being taken for a header, and lets the
// parser give a more exact message.
bool is_special_float(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.erase(0, 1);
  return s == "inf" || s == "infinity" || s == "nan";
}

bool is_number_text(const std::string& s) {
  bool neg;
  std::string d;
  int64_t e;
  return split_decimal(s, neg, d, e) || is_special_float(s);
}

bool ends_with_str(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::vector<std::string> split_commas(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = line.find(',', start);
    // Empty fields are kept: "1,,2" gives three, and a trailing comma adds an empty last one. The
    // parser then refuses them, so a gap cannot shift values unnoticed.
    out.push_back(trim(line.substr(start, c == std::string::npos ? std::string::npos : c - start)));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

Column load_text(const std::string& path) {
  Bytes text = read_file(path);
  Column col;
  size_t pos = 0, line_no = 0;
  bool seen_data = false;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Trimming also removes the carriage return of files with CRLF line ends.
    std::string line = trim(text.substr(pos, nl == Bytes::npos ? Bytes::npos : nl - pos));
    pos = nl == Bytes::npos ? text.size() : nl + 1;
    // Counted before blank and comment lines are skipped, so messages give the line's place in the
    // file.
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields = split_commas(line);
    // Only the first line with content can be a header, and only if none of its fields is a
    // number. A first row "id,7" counts as data, and "id" is then refused.
    if (!seen_data) {
      seen_data = true;
      bool any_number = false;
      for (const auto& f : fields) any_number = any_number || is_number_text(f);
      if (!any_number) continue;  // a header row of names
    }
    for (const auto& f : fields) {
      try {
        col.push_back(parse_integer_text(f));
      } catch (const ValueError& e) {
        throw ValueError(path + " line " + std::to_string(line_no) + ": " + e.what());
      }
    }
  }
  return col;
}
}  // namespace

int64_t parse_integer_text(const std::string& field) {
  bool negative;
  std::string digits;
  int64_t exp10;
  if (!split_decimal(field, negative, digits, exp10)) {
    if (is_special_float(field)) throw ValueError("'" + field + "' has no 64-bit integer value");
    throw ValueError("'" + field + "' is not a number");
  }
  size_t first = digits.find_first_not_of('0');
  // Only zeros: the value is 0 whatever the sign or exponent, as in "-0" or "0e999". Past this
  // point a nonzero digit exists, so the loop below stops before digits runs empty.
  if (first == std::string::npos) return 0;
  digits.erase(0, first);
  // Moving trailing zeros into the exponent shows whether a fraction remains: "1.0" starts as "10"
  // with -1 and becomes "1" with 0, while "1.5" keeps -1 and is refused.
  while (digits.back() == '0') {
    digits.pop_back();
    ++exp10;
  }
  if (exp10 < 0)
    throw ValueError("'" + field + "' is not an integer; values are stored exactly, never truncated");
  // At most 19 decimal digits remain after this, so the 128-bit sum cannot overflow and the loop
  // of multiplications stays short even for a huge exponent.
  if (static_cast<int64_t>(digits.size()) + exp10 > 19)
    throw ValueError("'" + field + "' lies outside the 64-bit integer range");
  // The negative side reaches one further, so "-9223372036854775808" is accepted and its positive
  // twin is not.
  const unsigned __int128 limit = negative ? (static_cast<unsigned __int128>(1) << 63)
                                           : (static_cast<unsigned __int128>(1) << 63) - 1;
  unsigned __int128 v = 0;
  for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
  for (int64_t k = 0; k < exp10; ++k) v *= 10;
  if (v > limit) throw ValueError("'" + field + "' lies outside the 64-bit integer range");
  uint64_t u = static_cast<uint64_t>(v);
  // Negating as unsigned also works for 2^63, which has no positive signed form.
  return negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

Column load_column(const std::string& path) {
  if (ends_with_str(path, ".npy")) {
    numeric::NpyArray a = numeric::read_npy(path);
    Column col = numeric::npy_to_int64(a, numeric::FloatToInt::RequireExact);
    // Unsigned values of 2^63 and more have no signed 64-bit form; wrapping
    // them would change the value.
    if (a.kind == numeric::NpyKind::UInt && a.itemsize == 8)
      for (size_t i = 0; i < col.size(); ++i)
        if (col[i] < 0)
          throw ValueError(path + ": element " + std::to_string(i) + " (" +
                           std::to_string(static_cast<uint64_t>(col[i])) + ") lies outside the 64-bit integer range");
    return col;
  }
  if (ends_with_str(path, ".csv") || ends_with_str(path, ".txt")) return load_text(path);
  Bytes raw = read_file(path);
  Column col(raw.size());
  // Going through uint8_t makes byte 0xFF the value 255, not -1, where char is signed.
  for (size_t i = 0; i < raw.size(); ++i) col[i] = static_cast<uint8_t>(raw[i]);
  return col;
}

}  // namespace qz7::optimize
