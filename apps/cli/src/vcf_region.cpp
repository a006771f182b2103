// Extraction of one genomic region of a VCF container into a new container:
// full decode into a temporary file, then a line filter on CHROM and POS.
// Kept lines are copied byte for byte, line ends included.
#include <cstdio>
#include <iostream>

#include "qz7/cli/commands.hpp"
#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"

namespace qz7::cli {

namespace {

// A non-negative integer of any width: its digits without leading zeros.
std::string magnitude(std::string_view digits) {
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return std::string(digits.substr(i));
}

// a <= b for magnitudes.
bool not_above(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a <= b;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// POS as an integer: blanks around it, an optional sign, decimal digits.
// Returns false when it is not one; negative sets *negative.
bool read_pos(std::string_view s, std::string& mag, bool& negative) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  mag = magnitude(s);
  if (mag == "0") negative = false;
  return true;
}

class LineFilter {
 public:
  LineFilter(std::string chr, std::string start, std::string end)
      : chr_(std::move(chr)), start_(std::move(start)), end_(std::move(end)) {}

  // line: the bytes without their end. counted: a selected data line.
  bool keep(std::string_view line, bool& counted) const {
    counted = false;
    if (!line.empty() && line[0] == '#') return true;
    const size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) return false;
    if (line.substr(0, t1) != chr_) return false;
    const size_t t2 = line.find('\t', t1 + 1);
    std::string_view pos = line.substr(t1 + 1, t2 == std::string_view::npos ? std::string_view::npos : t2 - t1 - 1);
    std::string mag;
    bool negative = false;
    if (!read_pos(pos, mag, negative)) return false;
    if (negative) return false;  // below every START
    if (!not_above(start_, mag) || !not_above(mag, end_)) return false;
    counted = true;
    return true;
  }

 private:
  std::string chr_, start_, end_;
};

}  // namespace

uint64_t extract_vcf_region(const std::string& input_qz7, const std::string& region, const std::string& out_qz7,
                            Backend backend, int preset) {
  // CHR (no ":"), ":", digits, "-", digits, and nothing else.
  const size_t colon = region.find(':');
  const size_t dash = colon == std::string::npos ? std::string::npos : region.find('-', colon + 1);
  auto digits = [&](size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
      if (region[i] < '0' || region[i] > '9') return false;
    return true;
  };
  if (colon == 0 || colon == std::string::npos || dash == std::string::npos || !digits(colon + 1, dash) ||
      !digits(dash + 1, region.size()))
    throw QZ7Error("bad region '" + region + "', expected CHR:START-END");
  const LineFilter filter(region.substr(0, colon), magnitude(std::string_view(region).substr(colon + 1, dash - colon - 1)),
                          magnitude(std::string_view(region).substr(dash + 1)));

  TempFile source(".vcf");
  TempFile filtered(".vcf");
  std::cout << decompress(input_qz7, source.path()).text() << std::flush;

  uint64_t count = 0;
  {
    InputFile in(source.path());
    FILE* out = std::fopen(filtered.path().c_str(), "wb");
    if (!out) throw OSError("cannot write " + filtered.path());
    struct Closer {
      FILE* f;
      ~Closer() {
        if (f) std::fclose(f);
      }
    } closer{out};

    // Lines end at LF, CR LF or a lone CR; each kept line is written with
    // the very bytes it had, its end included.
    Bytes buf, line;
    bool pending_cr = false;  // line holds a CR that may be followed by LF
    auto finish = [&]() {
      size_t body = line.size();
      while (body > 0 && (line[body - 1] == '\n' || line[body - 1] == '\r')) --body;
      bool counted = false;
      if (filter.keep(std::string_view(line).substr(0, body), counted)) {
        if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) throw OSError("write failed");
        if (counted) ++count;
      }
      line.clear();
    };
    while (in.read_chunk(buf, 1 << 20)) {
      for (char c : buf) {
        if (pending_cr) {
          pending_cr = false;
          if (c == '\n') {
            line.push_back(c);
            finish();
            continue;
          }
          finish();
        }
        line.push_back(c);
        if (c == '\n') finish();
        else if (c == '\r') pending_cr = true;
      }
    }
    if (!line.empty()) finish();
    if (std::fflush(out) != 0) throw OSError("write failed");
    closer.f = nullptr;
    if (std::fclose(out) != 0) throw OSError("write failed");
  }

  CompressOptions o;
  o.preset = preset;
  o.delimiter.assign(1, '\t');
  o.backend = backend;
  std::cout << compress("vcf", filtered.path(), out_qz7, o).text() << std::flush;
  return count;
}

}  // namespace qz7::cli
