// The stream sets the codecs' earlier encoders wrote, kept as fixtures:
// varint count, then per stream varint name length, name, varint data
// length, data.
#pragma once
#include <string>

#include "qz7/codec.hpp"
#include "qz7/files.hpp"
#include "qz7/varint.hpp"

namespace qz7 {

inline StreamSet load_streams(const std::string& path) {
  const Bytes b = read_file(path);
  Reader r(b);
  StreamSet s;
  const uint64_t n = r.varint();
  for (uint64_t i = 0; i < n; ++i) {
    std::string name(r.take(r.varint()));
    s.set(name, Bytes(r.take(r.varint())));
  }
  return s;
}

}  // namespace qz7
