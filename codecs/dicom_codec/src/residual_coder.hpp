// The codec's own lossless frame coder, for samples of any width up to 32
// bits (which the image libraries cannot take): each sample predicted from
// its left, upper and upper-left neighbours of the same channel (the median
// edge predictor), the residuals as zigzag integers split into byte planes,
// the planes under raw LZMA without LZMA2's framing, the frame's size being
// known (frames of the tags before DCM7, read with sized false: LZMA2).
#pragma once
#include <cstdint>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7::dicom {

// Samples interleaved per pixel, width x height x channels of them.
Bytes residual_encode(const std::vector<uint32_t>& samples, uint32_t width, uint32_t height, uint32_t channels);
// The samples back; ValueError when the stream is damaged or does not hold
// a frame of exactly this size.
std::vector<uint32_t> residual_decode(BytesView coded, uint32_t width, uint32_t height, uint32_t channels,
                                      bool sized);

}  // namespace qz7::dicom
