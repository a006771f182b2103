#include "qz7/numeric/backends.hpp"

#include <string>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"

namespace qz7::numeric {

namespace {
constexpr const char* kNames[kBackendCount] = {"xz", "zstd", "bz2", "zlib", "brotli"};

void check_id(int id) {
  if (!backend_known(id)) throw KeyError("unknown back-end id " + std::to_string(id));
}
}  // namespace

bool backend_known(int id) { return id >= 0 && id < kBackendCount; }

const char* backend_name(int id) {
  check_id(id);
  return kNames[id];
}

const std::vector<int>& offered_backends() {
  static const std::vector<int> order = {kBackendXz, kBackendBz2, kBackendZlib, kBackendZstd, kBackendBrotli};
  return order;
}

Bytes backend_compress(int id, BytesView data, const BackendOptions& opt) {
  check_id(id);
  switch (id) {
    case kBackendXz: return lzma2_raw_compress(data, 9, opt.xz_extreme);
    case kBackendZstd: return zstd_compress(data, 19);
    case kBackendBz2: return bz2_compress(data, 9);
    case kBackendZlib: return zlib_compress(data, 9);
    default: return brotli_compress(data, 11);
  }
}

Bytes backend_decompress(int id, BytesView data, uint64_t max_out, const BackendOptions&) {
  check_id(id);
  switch (id) {
    case kBackendXz: return lzma2_raw_decompress(data, max_out);
    case kBackendZstd: return zstd_decompress(data, max_out);
    case kBackendBz2: return bz2_decompress(data, max_out);
    case kBackendZlib: return zlib_decompress(data, max_out);
    default: return brotli_decompress(data, max_out);
  }
}

}  // namespace qz7::numeric
