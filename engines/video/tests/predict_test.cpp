/*
 * Checks the two predictors behind the frame coder at sample level: the gradient transform with
 * its inverse, and block motion search with its reconstruction. Frames are built from formulas, so
 * expected residuals and vectors can be worked out by hand, or from seeded random values for the
 * inverse properties. Motion works on whole 16 x 16 blocks, with vectors stored as dy, dx pairs in
 * block row order. Samples outside the block grid are predicted by the same position in the
 * previous frame.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "qz7/errors.hpp"
#include "qz7/video/predict.hpp"

using namespace qz7;
using namespace qz7::video;

namespace {
constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t MIN = std::numeric_limits<int64_t>::min();

Frame make(size_t h, size_t w, const std::function<int64_t(size_t, size_t)>& f) {
  Frame x(h, w);
  for (size_t i = 0; i < h; ++i)
    for (size_t j = 0; j < w; ++j) x.at(i, j) = f(i, j);
  return x;
}

Frame random_frame(size_t h, size_t w, std::mt19937_64& rng, bool wide) {
  return make(h, w, [&](size_t, size_t) { return wide ? int64_t(rng()) : int64_t(rng() % 256); });
}
}  // namespace

// The prediction is left + up - upper left, with missing neighbours counted as 0. For {1, 2, 3, 5}
// the last sample gives 5 - (3 + 2 - 1) = 1. Arithmetic wraps, so MIN after MAX leaves 1. Frames
// without samples pass through in both directions.
TEST(GradPredictor, KnownResiduals) {
  struct Case {
    Frame x, r;
  } cases[] = {
      {Frame(1, 1, {42}), Frame(1, 1, {42})},
      {Frame(1, 3, {3, 5, 4}), Frame(1, 3, {3, 2, -1})},
      {Frame(3, 1, {3, 5, 4}), Frame(3, 1, {3, 2, -1})},
      {Frame(2, 2, {1, 2, 3, 5}), Frame(2, 2, {1, 1, 2, 1})},
      {Frame(1, 2, {MAX, MIN}), Frame(1, 2, {MAX, 1})},
      {Frame(0, 5), Frame(0, 5)},
      {Frame(4, 0), Frame(4, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grad_fwd(c.x), c.r);
    EXPECT_EQ(grad_inv(c.r), c.x);
  }
}

TEST(GradPredictor, ConstantAndPlaneLeaveOnlyEdges) {
  Frame c = make(5, 7, [](size_t, size_t) { return 9; });
  Frame rc = grad_fwd(c);
  for (size_t k = 0; k < rc.v.size(); ++k) EXPECT_EQ(rc.v[k], k == 0 ? 9 : 0);
  Frame plane = make(6, 5, [](size_t i, size_t j) { return int64_t(3 * i) + int64_t(-2 * int64_t(j)) + 11; });
  Frame rp = grad_fwd(plane);
  // The plane's corner keeps 11, the top row its column step of -2 and the left column its row
  // step of 3; inside, the gradient predicts exactly.
  for (size_t i = 0; i < 6; ++i)
    for (size_t j = 0; j < 5; ++j) EXPECT_EQ(rp.at(i, j), i == 0 && j == 0 ? 11 : i == 0 ? -2 : j == 0 ? 3 : 0);
}

TEST(GradPredictor, WrapAroundRoundTrips) {
  std::mt19937_64 rng(1);
  for (int t = 0; t < 20; ++t) {
    Frame x = random_frame(1 + rng() % 9, 1 + rng() % 9, rng, true);
    // With every sample at MIN, left + up wraps to 0, so the inverse holds only if both directions
    // wrap alike.
    if (t == 0) std::fill(x.v.begin(), x.v.end(), MIN);
    EXPECT_EQ(grad_inv(grad_fwd(x)), x);
  }
}

TEST(MotionSearch, GridMultipleCostsOnlyZeroVector) {
  std::mt19937_64 rng(2);
  Frame prev = random_frame(32, 32, rng, false), cur = random_frame(32, 32, rng, false);
  MotionPrediction mp = motion_predict(cur, prev);
  // On 32 x 32 the four blocks fill the frame and leave no margin to move in, so even unrelated
  // frames get zero vectors: 4 blocks times 2 entries.
  EXPECT_EQ(mp.mvs, std::vector<int64_t>(8, 0));
  EXPECT_EQ(mp.pred, prev);
}

TEST(MotionSearch, KnownShiftOfOneBlock) {
  // 20 x 20: one block with margins of 4; cur's block is prev shifted by (2, 3).
  Frame prev = make(20, 20, [](size_t i, size_t j) { return int64_t(i * 20 + j); });
  Frame cur = make(20, 20, [&](size_t i, size_t j) { return i < 16 && j < 16 ? prev.at(i + 2, j + 3) : -1; });
  MotionPrediction mp = motion_predict(cur, prev);
  // Moving by (dy, dx) changes a sample by 20 * dy + dx, and with dx from 0 to 4 only (2, 3) gives
  // 43, so the match is unique.
  EXPECT_EQ(mp.mvs, (std::vector<int64_t>{2, 3}));
  for (size_t i = 0; i < 20; ++i)
    for (size_t j = 0; j < 20; ++j) EXPECT_EQ(mp.pred.at(i, j), i < 16 && j < 16 ? cur.at(i, j) : prev.at(i, j));
  // The residual also carries the -1 border, which lies outside the block and is poorly predicted;
  // reconstruction must restore it all the same.
  EXPECT_EQ(motion_reconstruct(prev, mp.mvs, subtract(cur, mp.pred)), cur);
}

TEST(MotionSearch, CandidateOrderDecidesTies) {
  // prev(i, j) depends on i + j only, so shifts (0, 1) and (1, 0) both match
  // exactly; the scan is dy-major, so (0, 1) comes first and wins.
  Frame prev = make(35, 33, [](size_t i, size_t j) { return int64_t(i + j); });
  Frame cur = make(35, 33, [&](size_t i, size_t j) { return int64_t(i + j + 1); });
  MotionPrediction mp = motion_predict(cur, prev);
  EXPECT_EQ(mp.mvs, (std::vector<int64_t>{0, 1, 0, 1, 0, 1, 0, 1}));
  // Rows 32-34 and column 32 lie outside the grid and are copied from prev.
  for (size_t i = 0; i < 35; ++i) EXPECT_EQ(mp.pred.at(i, 32), prev.at(i, 32));
  for (size_t j = 0; j < 33; ++j) EXPECT_EQ(mp.pred.at(34, j), prev.at(34, j));

  // The last costed candidate (3, 1) is reachable; dy = 4 is beyond the
  // 3-row margin and is never costed.
  Frame far = make(35, 33, [](size_t i, size_t j) { return int64_t((i * 7919 + j * 104729) % 1000); });
  // The zero filler only lands on rows 32 and up or column 32, outside the four blocks, so each
  // block still has an exact match at (3, 1).
  Frame shifted = make(35, 33, [&](size_t i, size_t j) { return i + 3 < 35 && j + 1 < 33 ? far.at(i + 3, j + 1) : 0; });
  EXPECT_EQ(motion_predict(shifted, far).mvs, (std::vector<int64_t>{3, 1, 3, 1, 3, 1, 3, 1}));

  Frame flat = make(35, 33, [](size_t, size_t) { return 7; });
  // Every candidate matches a flat frame, so the zero vector wins by being tried first.
  EXPECT_EQ(motion_predict(flat, flat).mvs, std::vector<int64_t>(8, 0));
}

TEST(MotionSearch, SearchRadiusLimitsTallMargins) {
  // 40 x 16: margin 8 on rows, 0 on columns; dy is tried up to 4 only.
  Frame prev = make(40, 16, [](size_t i, size_t j) { return int64_t(i * 100 + j); });
  for (size_t shift : {4, 6}) {
    // At shift 6 no reachable candidate is exact. Rows differ by 100, so dy = 4 leaves an error of
    // 200 per sample against 600 at dy = 0, and the search settles on its limit.
    Frame cur = make(40, 16, [&](size_t i, size_t j) { return i + shift < 40 ? prev.at(i + shift, j) : 0; });
    MotionPrediction mp = motion_predict(cur, prev);
    EXPECT_EQ(mp.mvs, (std::vector<int64_t>{4, 0, 4, 0})) << shift;
  }
}

TEST(MotionSearch, ReconstructInvertsPredictForAnyValues) {
  std::mt19937_64 rng(3);
  for (int t = 0; t < 12; ++t) {
    size_t h = 16 + rng() % 30, w = 16 + rng() % 30;
    // Odd rounds use full 64-bit samples, even rounds 0 to 255. The inverse depends on wrapping
    // arithmetic and on both sides reading the same source blocks, not on how good the match is.
    bool wide = t % 2;
    Frame prev = random_frame(h, w, rng, wide), cur = random_frame(h, w, rng, wide);
    MotionPrediction mp = motion_predict(cur, prev);
    EXPECT_EQ(motion_reconstruct(prev, mp.mvs, subtract(cur, mp.pred)), cur);
  }
}

TEST(MotionSearch, TooSmallFrameIsRefused) {
  // 40 columns would hold two blocks, but 15 rows cannot hold one.
  Frame a(15, 40);
  EXPECT_THROW(motion_predict(a, a), ValueError);
}

TEST(MotionReconstruct, VectorsAreChecked) {
  Frame prev = make(32, 32, [](size_t i, size_t j) { return int64_t(i * 32 + j); });
  Frame zero(32, 32);
  // Extra entries are ignored.
  std::vector<int64_t> mvs(10, 0);
  EXPECT_EQ(motion_reconstruct(prev, mvs, zero), prev);
  // A negative dy for a block of block row 1 whose source lies inside prev.
  std::vector<int64_t> neg{0, 0, 0, 0, -16, 0, 0, 0};
  // Index 4 is the dy of block (1, 0): it reads rows 0 to 15 of prev. The check concerns where the
  // source block lies, not the sign of the vector.
  Frame got = motion_reconstruct(prev, neg, zero);
  for (size_t i = 16; i < 32; ++i)
    for (size_t j = 0; j < 16; ++j) EXPECT_EQ(got.at(i, j), prev.at(i - 16, j));

  // Block (0, 1) spans columns 16 to 31, so dx = 1 already reaches column 32. MAX added to a block
  // origin of 16 would overflow, so the range must be tested without forming that sum.
  const std::vector<std::vector<int64_t>> bad = {
      {0, 0, 0, 0, 0, 0},                // too few entries
      {-1, 0, 0, 0, 0, 0, 0, 0},         // above the frame
      {0, 0, 0, 1, 0, 0, 0, 0},          // block (0, 1) leaves on the right
      {0, 0, 0, 0, 0, 0, 17, 0},         // below the frame
      {MIN, MIN, 0, 0, 0, 0, 0, 0},      // huge values must not overflow
      {MAX, MAX, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& v : bad) EXPECT_THROW(motion_reconstruct(prev, v, zero), QZ7Error);
  // The vectors are the zero ones accepted above, which leaves the residual's width of 31 as the
  // only reason to refuse.
  EXPECT_THROW(motion_reconstruct(prev, mvs, Frame(32, 31)), QZ7Error);
}
