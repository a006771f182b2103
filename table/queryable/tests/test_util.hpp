// Helpers shared by the queryable tests: containers built the way the core
// pipelines build them.
#pragma once
#include <string>

#include "qz7/codec.hpp"
#include "qz7/container.hpp"
#include "qz7/files.hpp"

namespace qz7::testing {

inline std::string testdata(const std::string& rel) { return std::string(QZ7_TESTDATA) + "/" + rel; }

// MAGIC + codec id + stream-set body + integrity trailer, stored streams as
// the codec asks.
inline Bytes make_container(Codec& codec, const EncodeResult& r, int codec_id, BytesView original,
                            Backend backend = B_XZ) {
  Bytes body = pack(r.streams, 9, backend, codec.stored_streams()).body;
  Bytes c = MAGIC + Bytes(1, static_cast<char>(codec_id)) + body;
  return append_integrity(c, original);
}

}  // namespace qz7::testing
