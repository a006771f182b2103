// Fixtures of the qjson2 tests: a scratch directory, a generator of
// heterogeneous NDJSON with a known template mix, and small helpers.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qz7/bytes.hpp"

namespace qj2test {

class Scratch {
 public:
  Scratch() {
    static int serial = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("qz7_qj2test_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string operator()(const std::string& name) const { return (dir_ / name).string(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

class Lcg {
 public:
  explicit Lcg(uint64_t seed) : s_(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
  uint64_t next() {
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return s_ >> 33;
  }
  uint64_t below(uint64_t n) { return next() % n; }

 private:
  uint64_t s_;
};

// The template mix of hetero_ndjson, in the order the codec ranks it
// (most lines first; equal counts by first line).
struct Variant {
  std::string name;
  std::vector<std::string> fields;
};
inline const std::vector<Variant>& ranked_variants() {
  static const std::vector<Variant> v = {
      {"click", {"ts", "type", "user", "x", "y"}},
      {"view", {"ts", "type", "page", "ms"}},
      {"purchase", {"ts", "type", "user", "amount", "items"}},
      {"view_ref", {"ts", "type", "page", "ms", "ref"}},
      {"purchase_coupon", {"ts", "type", "user", "amount", "items", "coupon"}},
      {"error", {"ts", "level", "msg", "ctx.host", "ctx.pid"}},
      {"view_crlf", {"ts", "type", "page", "ms"}},
  };
  return v;
}

// Lines per variant for hetero_ndjson(n) with n a multiple of 20.
inline std::vector<int64_t> variant_counts(size_t n) {
  int64_t b = static_cast<int64_t>(n / 20);
  return {6 * b, 4 * b, 3 * b, 2 * b, b, b, b};
}

// n lines cycling through a fixed schedule of shapes (so the counts are
// known), with varied values; optional keys make templates of their own,
// and every 20 lines hold one garbage line and one blank line. Ends with
// five lines of a rare shape (too few to keep) and a final newline.
inline std::string hetero_ndjson(size_t n, uint64_t seed = 1) {
  Lcg r(seed);
  std::string out;
  int64_t ts = 1700000000;
  static const char* pages[] = {"/", "/home", "/p/1", "/p/22", "/cart", "/search?q=a%20b", "/caf\xc3\xa9"};
  for (size_t i = 0; i < n; ++i) {
    ts += static_cast<int64_t>(r.below(5));
    std::string t = std::to_string(ts);
    std::string user = "\"u" + std::to_string(r.below(50)) + "\"";
    std::string page = std::string("\"") + pages[r.below(7)] + "\"";
    std::string ms = r.below(10) == 0 ? "null" : std::to_string(r.below(3000));
    std::string amount = std::to_string(r.below(500)) + "." + std::to_string(10 + r.below(90));
    std::string items = "[" + std::to_string(r.below(9)) + "," + std::to_string(r.below(9)) + "]";
    switch (i % 20) {
      case 0: case 1: case 2: case 3: case 4: case 5:
        out += "{\"ts\":" + t + ",\"type\":\"click\",\"user\":" + user + ",\"x\":" + std::to_string(r.below(1920)) +
               ",\"y\":" + std::to_string(r.below(1080)) + "}";
        break;
      case 6: case 7: case 8: case 9:
        out += "{\"ts\":" + t + ",\"type\":\"view\",\"page\":" + page + ",\"ms\":" + ms + "}";
        break;
      case 12: case 13: case 14:
        out += "{\"ts\":" + t + ",\"type\":\"purchase\",\"user\":" + user + ",\"amount\":" + amount +
               ",\"items\":" + items + "}";
        break;
      case 10: case 11:
        out += "{\"ts\":" + t + ",\"type\":\"view\",\"page\":" + page + ",\"ms\":" + ms + ",\"ref\":\"https://ex.org/" +
               std::to_string(r.below(100)) + "\"}";
        break;
      case 15:
        out += "{\"ts\":" + t + ",\"type\":\"purchase\",\"user\":" + user + ",\"amount\":" + amount +
               ",\"items\":" + items + ",\"coupon\":\"SAVE" + std::to_string(r.below(30)) + "\"}";
        break;
      case 16:
        out += "{\"ts\":" + t + ", \"level\": \"error\", \"msg\": \"disk \\\"sda\\\" at " +
               std::to_string(r.below(100)) + "%\", \"ctx\": {\"host\": \"h" + std::to_string(r.below(4)) +
               "\", \"pid\": " + std::to_string(r.below(65536)) + "}}";
        break;
      case 17:
        out += "{\"ts\":" + t + ",\"type\":\"view\",\"page\":" + page + ",\"ms\":" + ms + "}\r";
        break;
      case 18:
        out += "garbage " + std::to_string(r.below(1000)) + std::string(1, '\0') + "\xff\xfe";
        break;
      case 19:
        break;
    }
    out += "\n";
  }
  for (int i = 0; i < 5; ++i) out += "{\"rare\":" + std::to_string(i) + "}\n";
  return out;
}

// Lines of the n distinct one-key shapes {"k<j>":v}, m lines each, the
// shapes interleaved (first lines in order j = 0..n-1).
inline std::string shapes_ndjson(int n, int m) {
  std::string out;
  for (int row = 0; row < m; ++row)
    for (int j = 0; j < n; ++j) out += "{\"k" + std::to_string(j) + "\":" + std::to_string(row * 7 + j) + "}\n";
  return out;
}

}  // namespace qj2test
