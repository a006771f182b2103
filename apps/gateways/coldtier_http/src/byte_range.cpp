// The Range header grammar shared by both gateways: one range, never a list.
#include <limits>
#include <string_view>

#include "qz7/coldtier.hpp"

namespace qz7::coldtier {

namespace {

// Turns the text of a Range header into one inclusive span cut to the object's size, or refuses
// it. The text is split at its first dash, read_int makes a saturating signed number of each side
// that is present, and a single check at the end judges the resulting bounds against the object.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A decimal integer with optional surrounding blanks and one sign. Values
// beyond int64 saturate: every comparison below only needs their side of
// the object's bounds.
int64_t read_int(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_blank(s[b])) b++;
  while (e > b && is_blank(s[e - 1])) e--;
  s = s.substr(b, e - b);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) throw ValueError("invalid integer in Range");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') throw ValueError("invalid integer in Range");
    int d = c - '0';
    // Testing before multiplying avoids signed overflow: after 922337203685477580 a digit 7 gives
    // exactly kMax, while an 8 saturates, and further digits keep it there.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return negative ? -v : v;
}

}  // namespace

std::optional<ByteSpan> parse_byte_range(const std::optional<std::string>& rng, uint64_t total) {
  constexpr std::string_view kUnit = "bytes=";
  if (!rng || rng->compare(0, kUnit.size(), kUnit) != 0) return std::nullopt;
  const std::string_view spec = std::string_view(*rng).substr(kUnit.size());
  // A list such as 0-1,3-4 leaves 1,3-4 on the right, where the comma makes read_int throw.
  const size_t dash = spec.find('-');
  const std::string_view first = spec.substr(0, dash);
  const std::string_view last = dash == std::string_view::npos ? std::string_view() : spec.substr(dash + 1);

  const int64_t size = total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                           ? std::numeric_limits<int64_t>::max()
                           : static_cast<int64_t>(total);
  int64_t start = 0, end = 0;
  if (first.empty()) {
    const int64_t n = read_int(last);
    if (n <= 0) throw ValueError("suffix length must be positive");
    start = n >= size ? 0 : size - n;
    end = size - 1;
  } else {
    start = read_int(first);
    end = last.empty() ? size - 1 : read_int(last);
  }
  // With 100 bytes, 90-500 becomes 90 to 99 and -30 becomes 70 to 99; for an empty object end is
  // at most -1, so no span passes.
  end = std::min(end, size - 1);
  if (start < 0 || start > end || start >= size) throw RangeNotSatisfiable("range outside the object");
  return ByteSpan{static_cast<uint64_t>(start), static_cast<uint64_t>(end)};
}

}  // namespace qz7::coldtier
