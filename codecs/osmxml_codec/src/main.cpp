// osmxml_bench [input.osm] [preset] [max_lines] [pbf_size]
// Exit status: 0 lossless round trip, 2 round trip mismatch, 1 failure.
#include <iostream>

#include "qz7/errors.hpp"
#include "qz7/osmxml_codec.hpp"

int main(int argc, char** argv) {
  try {
    return qz7::osmxml::bench_main(std::vector<std::string>(argv + 1, argv + argc), std::cout);
  } catch (const std::exception& e) {
    std::cerr << "error: " << qz7::kind_of(e) << ": " << e.what() << "\n";
    return 1;
  }
}
