// Benchmark helper: writes or reads the codec's benchmark container as a
// file so that a script can time packing and unpacking on their own.
//   ndjson_shred_pack pack INPUT OUTPUT [PRESET]
//   ndjson_shred_pack unpack CONTAINER OUTPUT
#include <cstdio>
#include <string>

#include "qz7/files.hpp"
#include "qz7/ndjson_shred_codec.hpp"

int main(int argc, char** argv) {
  using namespace qz7;
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pack" && (argc == 4 || argc == 5)) {
      int preset = argc == 5 ? static_cast<int>(bench::parse_int_word(argv[4])) : 9;
      ShredJSON enc;
      EncodeResult r = enc.encode(argv[2]);
      AtomicOutput out(argv[3]);
      out.write(ndjson_shred::serialize(r.streams, preset).first);
      out.commit();
      return 0;
    }
    if (mode == "unpack" && argc == 4) {
      Bytes blob = read_file(argv[2]);
      ShredJSON dec;
      Bytes data = dec.decode(ndjson_shred::deserialize(blob));
      AtomicOutput out(argv[3]);
      out.write(data);
      out.commit();
      return 0;
    }
    std::fprintf(stderr, "usage: ndjson_shred_pack pack INPUT OUTPUT [PRESET] | unpack CONTAINER OUTPUT\n");
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s: %s\n", kind_of(e).c_str(), e.what());
    return 1;
  }
}
