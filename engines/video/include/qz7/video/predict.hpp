// Predictors of the video codec: the intra gradient predictor and block
// motion compensation from the previous frame. All arithmetic is 64-bit two's
// complement and wraps, so each inverse is exact for every input.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "qz7/video/frames.hpp"

namespace qz7::video {

constexpr size_t BLOCK = 16;   // edge of a motion block
constexpr size_t SEARCH = 4;   // largest displacement tried on each axis

// Residual of the plane predictor left + up - upper-left (outside = 0).
Frame grad_fwd(const Frame& x);
// Inverse of grad_fwd: prefix sums along the rows, then down the columns.
Frame grad_inv(const Frame& r);

struct MotionPrediction {
  Frame pred;                 // prediction of cur, same shape
  std::vector<int64_t> mvs;   // dy, dx per block, blocks in raster order
};

// Chooses per block the displacement of least sum of absolute differences
// among those that keep the whole block grid inside prev (first in dy-major
// ascending order wins a tie). Requires cur and prev of one shape with
// H >= block and W >= block; ValueError otherwise.
MotionPrediction motion_predict(const Frame& cur, const Frame& prev, size_t block = BLOCK,
                                size_t search = SEARCH);

// Prediction from prev and mvs, plus residual. Extra vector entries are
// ignored. Fails with QZ7Error when mvs is short, a vector's source block
// leaves prev, or residual has another shape: such streams are malformed.
Frame motion_reconstruct(const Frame& prev, std::span<const int64_t> mvs, const Frame& residual,
                         size_t block = BLOCK);

// Element-wise wrapping a - b.
Frame subtract(const Frame& a, const Frame& b);
// Wrapping sum of absolute values (|INT64_MIN| stays INT64_MIN).
int64_t abs_sum(std::span<const int64_t> v);

}  // namespace qz7::video
