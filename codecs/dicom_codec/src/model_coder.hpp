// The codec's own context-modelling frame coder. Each sample is predicted
// by a blend of neighbour predictors weighted by how well each did nearby,
// learnt as the frame is coded: the usual spatial ones, the previous
// channel of the same pixel (colour frames), and, given a reference frame
// (the one before), the same position there and its spatial corrections.
// The residual is coded bit by bit with an adaptive binary arithmetic
// coder whose probabilities come from several contexts mixed by weights
// that are learnt as well; one context is the exact pattern of the nearest
// neighbours about the prediction, which tells flat, drawn or few-valued
// areas from noise.
#pragma once
#include <cstdint>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7::dicom {

struct ModelShape {
  uint32_t width = 0, height = 0, channels = 1;
  uint32_t top = 0;  // the largest sample value allowed
  // The model also sees how its nearest neighbours lie about the prediction
  // (frames of tag DCM6); without it, the model of the tags before.
  bool near = true;
};

// samples: interleaved per pixel; reference: empty or as many samples (of
// the frame before, in the same terms).
Bytes model_encode(const std::vector<uint32_t>& samples, const std::vector<uint32_t>& reference, const ModelShape& s);
// ValueError when the stream is damaged (it never decodes past its end).
std::vector<uint32_t> model_decode(BytesView coded, const std::vector<uint32_t>& reference, const ModelShape& s);

}  // namespace qz7::dicom
