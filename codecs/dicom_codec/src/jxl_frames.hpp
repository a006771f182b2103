// JPEG XL frames: what the encoder and the decoder of libqz7_dicom_jxl (on
// the shared libjxl) share. Private to that library.
#pragma once
#include <jxl/types.h>

#include <cstdint>
#include <vector>

#include "image_coders.hpp"

namespace qz7::dicom::jxl_frames {

// Depths below 16 bits travel as floats (v / (2^bits - 1)): the library
// scales integers of other widths to its depth, and floats are the one form
// whose conversion both ways is plain arithmetic, exact to well under half
// a step. A 16-bit depth takes the words as they are.
inline bool as_floats(const FrameShape& s) { return s.bits < 16; }

inline JxlPixelFormat pixel_format(const FrameShape& s) {
  return JxlPixelFormat{s.samples, as_floats(s) ? JXL_TYPE_FLOAT : JXL_TYPE_UINT16, JXL_LITTLE_ENDIAN, 0};
}

// The frame's samples; ValueError when the stream is damaged or does not
// hold a frame of exactly this shape.
std::vector<uint16_t> decode(BytesView coded, const FrameShape& s, const Lanes& lanes);

}  // namespace qz7::dicom::jxl_frames
