/*
 * Maps a numeric back-end id to a compression method and runs that method with its own level
 * settings. Both directions resolve the id through the same checked lookup, so an unknown id
 * raises KeyError before the data is touched.
 */
#include "qz7/numeric/backends.hpp"

#include <string>

#include "qz7/backend_table.hpp"
#include "qz7/compression.hpp"
#include "qz7/errors.hpp"

namespace qz7::numeric {

bool backend_known(int id) { return id >= 0 && id < kBackendCount; }

namespace {
Method method_for(int id) {
  // Tested while id is still an int: the cast below would turn 256 into 0, a valid id.
  if (!backend_known(id)) throw KeyError("unknown back-end id " + std::to_string(id));
  return kNumericBackends.by_id(static_cast<uint8_t>(id))->method;
}
}  // namespace

const char* backend_name(int id) {
  // Called only for its KeyError on an unknown id.
  method_for(id);
  return kNumericBackends.by_id(static_cast<uint8_t>(id))->name.data();
}

const std::vector<int>& offered_backends() {
  static const std::vector<int> order = {kBackendXz, kBackendBz2, kBackendZlib, kBackendZstd, kBackendBrotli};
  return order;
}

Bytes backend_compress(int id, BytesView data, const BackendOptions& opt) {
  const Method m = method_for(id);
  EncodeParams p;  // level 9: xz, bzip2, zlib
  if (m == Method::lzma2_raw) p.extreme = opt.xz_extreme;
  if (m == Method::zstd) p.level = 19;
  if (m == Method::brotli) p.level = 11;
  return method_encode(m, data, p);
}

Bytes backend_decompress(int id, BytesView data, uint64_t max_out, const BackendOptions& opt) {
  return method_decode(method_for(id), data, max_out, opt.size_hint);
}

}  // namespace qz7::numeric
