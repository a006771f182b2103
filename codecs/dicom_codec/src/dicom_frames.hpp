// The frames layout of the dicom codec: native pixel data coded frame by
// frame (JPEG XL, JPEG-LS, the codec's own residual coder, a constant, or
// the frame's samples as they are; each from the values or from their
// differences to the previous frame, optionally through the table of the
// values the frame uses), the header and the tail packed last in meta.
#pragma once
#include <cstdint>

#include "dicom_header.hpp"
#include "qz7/codec_kit.hpp"

namespace qz7::dicom {

// The layout version written (tag "DCM7").
constexpr int kVersion = 7;

// data[0, px.start) is the header; the frames follow; what is after them
// is the tail.
void encode_frames(BytesView data, const PixelLayout& px, kit::MetaWriter& meta, StreamSet& out, Stats& stats);
// version 2 ("DCM2"): the header in stream "rest", JPEG XL frames whole at
// the full word depth; version 3: the header last in meta, JPEG XL frames
// with their depth and without the signature; version 4: also 32-bit and
// 1-bit samples, constant and residual frames and value tables; version 6:
// the model coder with its neighbourhood input, first learning from the
// frame before; version 7: residual frames without LZMA2's framing.
void decode_frames(const StreamSet& in, Reader& meta, kit::Output& out, int version);

}  // namespace qz7::dicom
