// The codec's own coder for frames of two values (1-bit masks, two-level
// images): each pixel's bit predicted from the pattern of its coded
// neighbours (and of the same place in the frame before, when given),
// those patterns' probabilities learnt as the frame is coded.
#pragma once
#include <cstdint>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7::dicom {

// samples: 0 or 1, width x height; reference: empty or as many samples.
Bytes bilevel_encode(const std::vector<uint32_t>& samples, const std::vector<uint32_t>& reference, uint32_t width,
                     uint32_t height);
// ValueError when the stream is damaged (it never decodes past its end).
std::vector<uint32_t> bilevel_decode(BytesView coded, const std::vector<uint32_t>& reference, uint32_t width,
                                     uint32_t height);

}  // namespace qz7::dicom
