// Fuzz target for the stream-set body: the header walk and the full unpack
// must agree, bound every length by the buffer, and fail only with Failure.
// Build: table/queryable/fuzz/README.md.
#include <cstddef>
#include <cstdint>

#include "qz7/container.hpp"

using namespace qz7;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes bytes(reinterpret_cast<const char*>(data), size);
  std::vector<StreamEntry> entries;
  bool listed = false;
  try {
    entries = list_streams(bytes, 0);
    listed = true;
    for (const auto& e : entries)
      if (e.offset > bytes.size() || e.length > bytes.size() - e.offset) __builtin_trap();
  } catch (const Failure&) {
  }
  try {
    StreamSet s = unpack(bytes, 0);
    // What unpack decodes, the header walk must have found too.
    if (!listed || s.size() > entries.size()) __builtin_trap();
  } catch (const Failure&) {
  }
  for (const auto& e : entries) {
    try {
      backend_decompress(BytesView(bytes).substr(e.offset, e.length), e.backend, uint64_t(1) << 24);
    } catch (const Failure&) {
    }
  }
  return 0;
}
