// ndjson_shred_bench [input] [preset] [max_lines]
// Exit status: 0 lossless, 2 report printed but the round trip differed,
// 1 failure (message on standard error, no report).
#include <cstdio>
#include <string>

#include "qz7/ndjson_shred_codec.hpp"

int main(int argc, char** argv) {
  using namespace qz7;
  try {
    std::string input = argc > 1 ? argv[1] : "2024-01-01-12.json/2024-01-01-12.json";
    int64_t preset = argc > 2 ? bench::parse_int_word(argv[2]) : 9;
    std::optional<int64_t> max_lines;
    if (argc > 3) {
      int64_t m = bench::parse_int_word(argv[3]);
      if (m != 0) max_lines = m;
    }
    if (preset < 0 || preset > 9) throw Failure("LZMAError", "Invalid compression preset: " + std::to_string(preset));
    auto r = ndjson_shred::run(input, static_cast<int>(preset), max_lines);
    return r.lossless ? bench::kExitLossless : bench::kExitLossy;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s: %s\n", kind_of(e).c_str(), e.what());
    return bench::kExitFailure;
  }
}
