// The bytes of a DICOM file around its pixel data ("rest": the header
// before, whatever follows after), packed as element header tokens and
// values grouped by kind, and the compressed blobs that packing is made of.
#pragma once
#include <cstdint>

#include "dicom_header.hpp"
#include "qz7/bytes.hpp"
#include "qz7/varint.hpp"

namespace qz7::dicom {

// One blob under the smallest of a few back-ends: the back-end id byte, a
// varint length (left out of a last primed LZMA blob, whose decoder sees its
// own end), the back-end's stream. From version 5 the back-ends include the
// codec's own context-mixing coder.
// modelled: whether the context-mixing coder may be tried.
void put_blob(BytesView data, Bytes& out, bool sized = true, bool modelled = true);
Bytes take_blob(Reader& r, uint64_t limit, bool sized = true, int version = 4);

// Bytes that general-purpose back-ends may or may not shrink (coded image
// data): the smallest of stored, xz, bzip2, brotli and zstd, as a back-end
// id byte, then the bytes as they are, or a varint length and the stream.
Bytes pack_opaque(BytesView data);
Bytes unpack_opaque(BytesView packed, uint64_t limit);

// The header head and the tail after the pixel data of a file whose
// syntax px describes.
// The context-mixing coder decodes some 4 us a byte, hundreds of times
// slower than LZMA: it is tried on a header of at most 64 KiB in a file of
// at most 1 MiB (whose restore the program's start dominates), else only
// on a header of at most a 1024th of the file, so that a large file's
// restore keeps the pace of its pixels.
Bytes pack_rest(BytesView head, BytesView tail, const PixelLayout& px, uint64_t file_size);
// version 2: every blob carries its length; from version 3 the last one
// runs to the end; from version 5 blobs may be context-mixed.
Bytes unpack_rest(BytesView packed, uint64_t limit, int version);

}  // namespace qz7::dicom
