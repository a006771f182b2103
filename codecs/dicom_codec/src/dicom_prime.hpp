// LZMA2 primed with text common to DICOM headers (UIDs of the standard's
// transfer syntaxes and storage classes, common UID roots, coded strings,
// usual numbers), so that a small header finds its first matches at once.
#pragma once
#include <cstdint>

#include "qz7/bytes.hpp"

namespace qz7::dicom {

// The priming text itself (for the codec's other header coders).
BytesView priming_text();

// Raw LZMA2 (preset 9 extreme, a 1 MiB dictionary) after the priming text.
Bytes primed_compress(BytesView data);
// At most limit bytes; ValueError on a damaged stream.
Bytes primed_decompress(BytesView data, uint64_t limit);

// The same primed coder without LZMA2's chunk headers and end marker: a
// varint size, then raw LZMA (the same options and priming text) with no
// end marker and without its first byte, which is always zero.
Bytes primed_lzma_compress(BytesView data);
Bytes primed_lzma_decompress(BytesView data, uint64_t limit);

}  // namespace qz7::dicom
