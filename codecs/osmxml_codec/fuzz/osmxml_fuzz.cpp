// Fuzz target for the OSM XML decoder: any stream set must decode or fail
// with a Failure, and decoded text must round-trip. Seeds: fuzz/seeds/.
#include <cstddef>
#include <cstdint>

#include "osmxml_stream_invariant.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qz7::BytesView bytes(reinterpret_cast<const char*>(data), size);
  if (!qz7::osmxml::fuzz::broken_invariant(bytes).empty()) __builtin_trap();
  return 0;
}
