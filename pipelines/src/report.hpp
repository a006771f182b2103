// Report fragments shared by the pipelines.
#pragma once
#include <chrono>
#include <string>

#include "qz7/text.hpp"

namespace qz7 {

// Right-aligned in 14 with thousands separators.
inline std::string size14(uint64_t n) {
  std::string s = with_commas(n);
  // 1,234,567 takes 9 characters and gets 5 spaces. Longer strings skip the padding, as the
  // unsigned 14 - size() would wrap past 14.
  return s.size() >= 14 ? s : std::string(14 - s.size(), ' ') + s;
}

inline std::string percent_of(uint64_t part, uint64_t whole) {
  // Keeps an empty input from dividing by zero.
  if (whole == 0) return "empty input";
  return fixed(static_cast<double>(part) / static_cast<double>(whole) * 100.0, 2) + "% of original";
}

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  // Reading does not stop the watch, and the steady clock ignores system time changes.
  double seconds() const {
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start_;
    return d.count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

const char* const kRefusal = "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n";

}  // namespace qz7
