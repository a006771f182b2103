// What a whole-file compress may hold, and which work takes narrow lanes
// within it (see lanes_within).
#pragma once
#include <cstdint>
#include <string_view>

#include "qz7/budget_pool.hpp"

namespace qz7 {

// The compress keeps its peak within memory_goal (budget_pool.hpp).
// The table codecs hold no text or image model beside their streams; the
// DICOM codec's workers code frames (its model, where tried, is one
// worker's); the array codec's, its streams.
inline LaneWork lane_work(std::string_view domain) {
  if (domain == "columnar" || domain == "qcolumnar") return LaneWork::lean;
  if (domain == "dicom") return LaneWork::frames;
  if (domain == "embed") return LaneWork::arrays;
  return LaneWork::modelled;
}

}  // namespace qz7
