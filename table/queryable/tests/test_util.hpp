// Helpers shared by the queryable tests: containers built the way the core
// pipelines build them.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "qz7/codec.hpp"
#include "qz7/container.hpp"
#include "qz7/files.hpp"
#include "qz7/qcolumnar_codec.hpp"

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

// Writes a qcolumnar container of the file at src; returns its path holder.
inline std::unique_ptr<TempFile> container_of(const std::string& src, std::optional<int64_t> rg, bool quotes,
                                              bool bloom = false, const std::string& delim = ",") {
  QueryableColumnar enc(delim, rg, bloom, quotes);
  EncodeResult r = enc.encode(src);
  auto out = std::make_unique<TempFile>(".qz7");
  write_file(out->path(), make_container(enc, r, 7, r.original));
  return out;
}

// The same of CSV text.
inline std::unique_ptr<TempFile> container_of_text(const std::string& text, std::optional<int64_t> rg, bool quotes,
                                                   bool bloom = false) {
  TempFile src(".csv");
  write_file(src.path(), text);
  return container_of(src.path(), rg, quotes, bloom);
}

}  // namespace qz7::testing
