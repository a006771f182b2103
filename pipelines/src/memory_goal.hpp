// What a whole-file compress may hold, and which work takes narrow lanes
// within it (see lanes_within).
#pragma once
#include <cstdint>
#include <string_view>

namespace qz7 {

// The compress keeps its peak within 3x the input plus 64 MiB.
inline uint64_t memory_goal(uint64_t input_size) { return 3 * input_size + (uint64_t(64) << 20); }

// The table codecs hold no text or image model beside their streams.
inline bool lean_domain(std::string_view domain) { return domain == "columnar" || domain == "qcolumnar"; }

}  // namespace qz7
