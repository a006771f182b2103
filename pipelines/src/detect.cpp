// Structure detection from the first 64 KiB of a file.
#include <map>
#include <vector>

#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/text.hpp"
#include "detect_text.hpp"

namespace qz7 {

namespace detail {

// Lead bytes alone decide the sequence length, and the continuation bytes are read without a
// bounds check, so the loop depends on utf8_replace_invalid having run first.
std::u32string decode_utf8_lossy(BytesView s) {
  std::string clean = utf8_replace_invalid(s);
  std::u32string out;
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size();) {
    unsigned char c = clean[i];
    char32_t cp;
    size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if (c < 0xE0) { cp = c & 0x1F; n = 2; }
    else if (c < 0xF0) { cp = c & 0x0F; n = 3; }
    else { cp = c & 0x07; n = 4; }
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Covers every character is_line_break accepts, so lstrip also skips leading blank lines.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

static bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

// Terminators are dropped and adjacent breaks give empty lines, but a final break adds none:
// "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::u32string> split_text_lines(const std::u32string& t) {
  std::vector<std::u32string> lines;
  size_t start = 0, i = 0;
  while (i < t.size()) {
    if (is_line_break(t[i])) {
      lines.push_back(t.substr(start, i - start));
      // Steps onto the \n of a \r\n pair, so that the increment below passes both and no empty
      // line appears between them.
      if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < t.size()) lines.push_back(t.substr(start));
  return lines;
}

// An empty string counts as blank.
bool is_blank(const std::u32string& s) {
  for (char32_t c : s)
    if (!is_space(c)) return false;
  return true;
}

std::u32string lstrip(const std::u32string& s) {
  size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return s.substr(i);
}

static std::string to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// A document longer than the head that was read is cut off and cannot parse whole, so a key and
// colon near the start are accepted as well.
bool looks_like_json(const std::u32string& stripped) {
  // The parser works without recursion, so deep nesting only fails the parse.
  if (Json::accept(to_utf8(stripped))) return true;
  // A quoted key of 1 to 60 characters followed by a colon within 8,192 chars.
  size_t n = std::min<size_t>(stripped.size(), 8192);
  for (size_t i = 0; i < n; ++i) {
    if (stripped[i] != '"') continue;
    size_t j = i + 1;
    while (j < n && j - i - 1 < 61 && stripped[j] != '"' && stripped[j] != '\n') ++j;
    size_t len = j - i - 1;
    if (j >= n || stripped[j] != '"' || len < 1 || len > 60) continue;
    size_t k = j + 1;
    while (k < n && is_space(stripped[k])) ++k;
    if (k < n && stripped[k] == ':') return true;
  }
  return false;
}

// Scores each candidate by the share of lines having its most common count, times that count. With
// 10 lines, 8 holding three commas and 2 holding four, the comma scores 0.8 * 3 = 2.4 and beats a
// tab found once on every line (1.0). Delimiters inside quotes count too.
std::optional<std::string> detect_delim(const std::u32string& text) {
  std::vector<std::u32string> lines;
  for (auto& l : split_text_lines(text)) {
    if (is_blank(l)) continue;
    lines.push_back(std::move(l));
    if (lines.size() == 200) break;
  }
  if (lines.size() < 3) return std::nullopt;
  std::optional<std::string> best;
  double best_score = 0.0;
  for (char cand : {',', '\t', ';', '|'}) {
    std::vector<size_t> counts;
    size_t maxc = 0;
    for (const auto& l : lines) {
      size_t c = 0;
      for (char32_t ch : l) c += (ch == static_cast<char32_t>(cand));
      counts.push_back(c);
      maxc = std::max(maxc, c);
    }
    if (maxc < 1) continue;
    // Most common count; among equals the one seen first.
    std::map<size_t, size_t> freq;
    std::vector<size_t> order;
    for (size_t c : counts)
      if (freq[c]++ == 0) order.push_back(c);
    size_t modal = order[0], modal_freq = freq[order[0]];
    for (size_t c : order)
      if (freq[c] > modal_freq) {
        modal = c;
        modal_freq = freq[c];
      }
    if (modal < 1) continue;
    double score = (static_cast<double>(modal_freq) / static_cast<double>(lines.size())) * static_cast<double>(modal);
    // Being strict, this leaves a tie with the candidate listed earlier.
    if (score > best_score) {
      best = std::string(1, cand);
      best_score = score;
    }
  }
  return best;
}

}  // namespace detail

// The order of the tests matters: binary signatures are compared on the raw bytes, since decoding
// would replace 0x93, and VCF and JSON come before the delimiter count, which their tabs and
// commas could satisfy. Whatever matches nothing, an empty file included, is a log.
Family detect_family(const std::string& path) {
  using namespace detail;
  Bytes head = read_head(path, 65536);
  if (head.size() >= 132 && head.substr(128, 4) == "DICM") return {"dicom", std::nullopt};
  if (head.size() >= 6 && head.substr(0, 6) == "\x93NUMPY") return {"embed", std::nullopt};
  std::u32string text = decode_utf8_lossy(head);
  std::u32string s = lstrip(text);
  static const std::u32string vcf = U"##fileformat=VCF";
  if (s.compare(0, vcf.size(), vcf) == 0) return {"vcf", std::nullopt};
  if (!s.empty() && (s[0] == '{' || s[0] == '[') && looks_like_json(s)) {
    std::vector<std::u32string> kept;
    for (auto& l : split_text_lines(s)) {
      if (is_blank(l)) continue;
      kept.push_back(std::move(l));
      if (kept.size() == 5) break;
    }
    // One object spread over several lines fails here, because its second line starts with a key
    // rather than a brace; a single line is a plain document too.
    bool ndjson = kept.size() >= 2;
    for (const auto& l : kept) {
      std::u32string ls = lstrip(l);
      if (ls.empty() || ls[0] != '{') ndjson = false;
    }
    return {ndjson ? "ndjson" : "jsondoc", std::nullopt};
  }
  // Takes the unstripped text, because a leading tab may mark an empty first column and must be
  // counted.
  auto d = detect_delim(text);
  if (!d) return {"log", std::nullopt};
  return {"table", d};
}

}  // namespace qz7
