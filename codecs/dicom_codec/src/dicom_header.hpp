// Reading just enough of a DICOM file to find its native pixel data: the
// transfer syntax, the image pixel description and where the pixel data
// value lies.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7::dicom {

struct PixelLayout {
  size_t start = 0;   // first byte of the pixel data value
  size_t length = 0;  // value length as declared
  bool big_endian = false;
  bool explicit_vr = true;
  uint32_t rows = 0, columns = 0, samples = 1;
  uint32_t bits_allocated = 0, bits_stored = 0;
  bool is_signed = false;
  bool planar = false;
  uint64_t frames = 1;
};

// The deflated transfer syntax: the data set after the meta group is one
// raw deflate stream.
inline constexpr std::string_view kDeflated = "1.2.840.10008.1.2.1.99";

// The file meta group: where it ends (the preamble included) and the
// transfer syntax it names, padding trimmed. Nothing when an element of it
// passes the end of the file.
struct MetaGroup {
  size_t end = 0;
  Bytes syntax;
  bool has_syntax = false;
};
std::optional<MetaGroup> read_meta_group(BytesView d);

// The top-level native pixel data of a file in an uncompressed transfer
// syntax (implicit VR little endian, explicit VR little or big endian; with
// deflated, also the deflated one, read as explicit VR little endian: for
// its data set inflated), when its description is complete, bits allocated
// is 1 (one sample per pixel), 8, 16 or 32, samples per pixel 1 or 3, the
// value has a defined length holding every frame, and the colour layout is
// one sample of each kind per pixel. Nothing otherwise (encapsulated data,
// other depths, damaged headers).
std::optional<PixelLayout> find_native_pixels(BytesView d, bool deflated = false);

// Where the value of the top-level pixel data of undefined length starts
// (its items) in a file of a compressed transfer syntax; nothing otherwise.
std::optional<size_t> find_encapsulated_pixels(BytesView d);

// Header bytes split into element headers (tag, VR, length; the 132-byte
// preamble first when there is one) and element values, which compress
// better apart. Elements are read one after another, sequences flattened
// (an undefined length counts as an empty value, items and delimiters are
// headers of their own); the meta group is explicit VR little endian, the
// rest in the given syntax. Splitting stops at the first element whose
// value would pass the end; what is left goes after the values.
struct SplitHeader {
  Bytes headers, values;
};
SplitHeader split_header(BytesView head, bool preamble, bool explicit_vr, bool big_endian);
// Interleaves them again: headers read the same way, each followed by its
// value; the values left over follow. ValueError on a damaged split.
Bytes join_header(BytesView headers, BytesView values, bool preamble, bool explicit_vr, bool big_endian);

// The element headers of split_header as tokens (a tag coded against the
// table of common tags, the VR only where it differs from the table's, the
// length only where the VR does not imply it), in three runs that compress
// far better than the raw headers. Nothing when the headers do not read.
std::optional<Bytes> tokenize_headers(BytesView headers, bool preamble, bool explicit_vr, bool big_endian);
// The headers back; ValueError on damaged tokens.
Bytes untokenize_headers(BytesView tokens, bool preamble, bool explicit_vr, bool big_endian);

// The values of split_header (and whatever follows them) regrouped by the
// kind of their VR: UIDs, decimal and integer strings, dates and times,
// other text, binary values; each kind in element order, then the bytes
// after the last value. Alike values next to each other compress better.
// Binary values of at least `apart` bytes are left out (they are coded
// apart, see binary_values_apart).
Bytes group_values(BytesView headers, BytesView values, bool preamble, bool explicit_vr, bool big_endian,
                   uint64_t apart = UINT64_MAX);
// The order of split_header again (without the values left out); ValueError
// when the values are short.
Bytes ungroup_values(BytesView headers, BytesView grouped, bool preamble, bool explicit_vr, bool big_endian,
                     uint64_t apart = UINT64_MAX);

// Where the binary values of at least `apart` bytes lie in the values of
// split_header: (offset, length) in element order.
std::vector<std::pair<size_t, size_t>> binary_values_apart(BytesView headers, bool preamble, bool explicit_vr,
                                                            bool big_endian, uint64_t apart);

}  // namespace qz7::dicom
