// Encode statistics as JSON, for the outputs that carry them in a JSON body.
#pragma once
#include "qz7/stats.hpp"
#include "qz7/text.hpp"

namespace qz7 {

// The same names in the same order; integers keep their signedness.
Json stats_json(const Stats& stats);

}  // namespace qz7
