// Jobs run side by side on up to four threads, largest first, while the
// memory their encoders hold together stays within a budget (one runs
// whatever it needs when nothing else does). The first failure stops jobs
// not yet started and is rethrown once all have ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qz7 {

struct BudgetJob {
  size_t index;   // passed to the job function
  uint64_t need;  // memory held while it runs
};

// Runs run(job.index) for every job, in the given order (callers sort by
// size, largest first).
void run_within_budget(const std::vector<BudgetJob>& jobs, uint64_t budget, const std::function<void(size_t)>& run);

}  // namespace qz7
