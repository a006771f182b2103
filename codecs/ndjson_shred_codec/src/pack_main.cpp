// Benchmark helper: writes or reads the codec's benchmark container as a
// file so that a script can time packing and unpacking on their own.
//   ndjson_shred_pack pack INPUT OUTPUT [PRESET]
//   ndjson_shred_pack unpack CONTAINER OUTPUT
#include <iostream>

#include "qz7/ndjson_shred_codec.hpp"
#include "qz7/version.hpp"

int main(int argc, char** argv) {
  if (qz7::print_version_if_asked(argc, argv, "ndjson_shred_pack", std::cout)) return 0;
  return qz7::bench::pack_main(qz7::ndjson_shred::bench_program(), argc, argv, std::cerr);
}
