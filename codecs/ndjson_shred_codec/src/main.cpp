// ndjson_shred_bench [input] [preset] [max_lines]
// Exit status: 0 lossless, 2 report printed but the round trip differed,
// 1 failure (message on standard error, no report).
#include <iostream>

#include "qz7/ndjson_shred_codec.hpp"
#include "qz7/version.hpp"

int main(int argc, char** argv) {
  if (qz7::print_version_if_asked(argc, argv, "ndjson_shred_bench", std::cout)) return 0;
  return qz7::bench::bench_main(qz7::ndjson_shred::bench_program(), argc, argv, std::cout, std::cerr);
}
