// osmxml_bench [input.osm] [preset] [max_lines] [pbf_size]
// Exit status: 0 lossless round trip, 2 round trip mismatch, 1 failure.
#include <iostream>

#include "qz7/errors.hpp"
#include "qz7/osmxml_codec.hpp"
#include "qz7/version.hpp"
#include "qz7/error_line.hpp"

int main(int argc, char** argv) {
  if (qz7::print_version_if_asked(argc, argv, "osmxml_bench", std::cout)) return 0;
  try {
    return qz7::osmxml::bench_main(std::vector<std::string>(argv + 1, argv + argc), std::cout);
  } catch (const std::exception& e) {
    std::cerr << qz7::error_line(e) << "\n";
    return 1;
  }
}
