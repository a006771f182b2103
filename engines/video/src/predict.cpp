#include "qz7/video/predict.hpp"

#include <algorithm>
#include <limits>

#include "qz7/errors.hpp"

namespace qz7::video {

namespace {

inline int64_t wadd(int64_t a, int64_t b) { return static_cast<int64_t>(uint64_t(a) + uint64_t(b)); }
inline int64_t wsub(int64_t a, int64_t b) { return static_cast<int64_t>(uint64_t(a) - uint64_t(b)); }
inline uint64_t wabs(int64_t a) { return a < 0 ? 0 - uint64_t(a) : uint64_t(a); }

void copy_block(const Frame& prev, Frame& pred, size_t by, size_t bx, int64_t sy, int64_t sx, size_t block) {
  for (size_t r = 0; r < block; ++r) {
    const int64_t* src = &prev.v[(size_t(sy) + r) * prev.w + size_t(sx)];
    std::copy(src, src + block, &pred.v[(by * block + r) * pred.w + bx * block]);
  }
}

}  // namespace

Frame grad_fwd(const Frame& x) {
  Frame r(x.h, x.w);
  for (size_t i = 0; i < x.h; ++i) {
    for (size_t j = 0; j < x.w; ++j) {
      int64_t left = j ? x.at(i, j - 1) : 0;
      int64_t up = i ? x.at(i - 1, j) : 0;
      int64_t upleft = (i && j) ? x.at(i - 1, j - 1) : 0;
      r.at(i, j) = wadd(wsub(wsub(x.at(i, j), left), up), upleft);
    }
  }
  return r;
}

Frame grad_inv(const Frame& r) {
  Frame x(r.h, r.w);
  for (size_t i = 0; i < r.h; ++i) {
    int64_t run = 0;
    for (size_t j = 0; j < r.w; ++j) {
      run = wadd(run, r.at(i, j));
      x.at(i, j) = i ? wadd(run, x.at(i - 1, j)) : run;
    }
  }
  return x;
}

Frame subtract(const Frame& a, const Frame& b) {
  if (a.h != b.h || a.w != b.w) throw ValueError("frames of different shapes");
  Frame d(a.h, a.w);
  for (size_t k = 0; k < a.v.size(); ++k) d.v[k] = wsub(a.v[k], b.v[k]);
  return d;
}

int64_t abs_sum(std::span<const int64_t> v) {
  uint64_t s = 0;
  for (int64_t x : v) s += wabs(x);
  return static_cast<int64_t>(s);
}

MotionPrediction motion_predict(const Frame& cur, const Frame& prev, size_t block, size_t search) {
  if (cur.h != prev.h || cur.w != prev.w) throw ValueError("motion search needs frames of one shape");
  if (block == 0 || cur.h < block || cur.w < block) throw ValueError("frame smaller than one motion block");
  const size_t H = cur.h, W = cur.w;
  const size_t nby = H / block, nbx = W / block;
  const size_t Hc = nby * block, Wc = nbx * block;
  // Only displacements that keep the whole grid inside the frame are costed;
  // the grid starts at (0, 0), so that means 0 <= d <= spare margin.
  const size_t max_dy = std::min(search, H - Hc), max_dx = std::min(search, W - Wc);

  MotionPrediction out{prev, {}};
  out.mvs.reserve(2 * nby * nbx);
  for (size_t by = 0; by < nby; ++by) {
    for (size_t bx = 0; bx < nbx; ++bx) {
      int64_t best = std::numeric_limits<int64_t>::max();
      size_t bdy = 0, bdx = 0;
      for (size_t dy = 0; dy <= max_dy; ++dy) {
        for (size_t dx = 0; dx <= max_dx; ++dx) {
          uint64_t sad = 0;
          for (size_t r = 0; r < block; ++r) {
            const int64_t* c = &cur.v[(by * block + r) * W + bx * block];
            const int64_t* p = &prev.v[(by * block + r + dy) * W + bx * block + dx];
            for (size_t q = 0; q < block; ++q) sad += wabs(wsub(c[q], p[q]));
          }
          int64_t cost = static_cast<int64_t>(sad);
          if (cost < best) {
            best = cost;
            bdy = dy;
            bdx = dx;
          }
        }
      }
      copy_block(prev, out.pred, by, bx, int64_t(by * block + bdy), int64_t(bx * block + bdx), block);
      out.mvs.push_back(int64_t(bdy));
      out.mvs.push_back(int64_t(bdx));
    }
  }
  return out;
}

Frame motion_reconstruct(const Frame& prev, std::span<const int64_t> mvs, const Frame& residual, size_t block) {
  if (residual.h != prev.h || residual.w != prev.w) throw QZ7Error("motion residual has another shape than its frame");
  if (block == 0) throw ValueError("block edge must be positive");
  const size_t nby = prev.h / block, nbx = prev.w / block;
  if (mvs.size() / 2 < nby * nbx) throw QZ7Error("motion vectors missing for some blocks");
  Frame pred = prev;
  size_t k = 0;
  for (size_t by = 0; by < nby; ++by) {
    for (size_t bx = 0; bx < nbx; ++bx, k += 2) {
      int64_t dy = mvs[k], dx = mvs[k + 1];
      // The source block must lie wholly inside prev; compare before adding
      // so that no huge vector can overflow the arithmetic.
      int64_t top = int64_t(by * block), left = int64_t(bx * block);
      int64_t max_top = int64_t(prev.h - block), max_left = int64_t(prev.w - block);
      if (dy < -top || dy > max_top - top || dx < -left || dx > max_left - left)
        throw QZ7Error("motion vector (" + std::to_string(dy) + ", " + std::to_string(dx) + ") of block (" +
                       std::to_string(by) + ", " + std::to_string(bx) + ") points outside the previous frame");
      copy_block(prev, pred, by, bx, top + dy, left + dx, block);
    }
  }
  for (size_t i = 0; i < pred.v.size(); ++i) pred.v[i] = wadd(pred.v[i], residual.v[i]);
  return pred;
}

}  // namespace qz7::video
