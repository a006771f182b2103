// The .npy file's layout as its header declares it (the fields of one
// element, the shape, the order), and the byte-plane layout of the earlier
// tag, which still decodes. Private to the embed codec.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qz7/codec_kit.hpp"

namespace qz7::embed {

// Element transforms.
enum Transform : uint8_t { kPlanes = 0, kDeltaLittle = 1, kDeltaBig = 2 };
constexpr uint64_t kMaxFieldBytes = 1u << 16;
constexpr uint64_t kMaxFields = 4096;

struct Field {
  size_t size;
  Transform transform;
  char kind = 0;       // NumPy kind letter: b i u f M m ..., 0 when unknown
  bool big = false;    // '>' byte order
};

// Header end and the fields of one element; no fields means plain bytes.
struct Layout {
  size_t header_end = 0;
  std::vector<Field> fields;
  bool record = false;             // a record list, not one plain type
  std::vector<uint64_t> shape;     // empty when not read
  bool fortran = false;
};

// The layout of data's header; no fields when it is not a .npy header the
// codec reads.
Layout read_layout(BytesView data);
size_t width_of(const std::vector<Field>& fields);

// The byte-plane layout: each field a column of its own (differences for
// integers), then byte planes.
void encode_planes(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats);
void decode_planes(const StreamSet& in, Reader& meta, kit::Output& out);

}  // namespace qz7::embed
