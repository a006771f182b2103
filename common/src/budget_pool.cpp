#include "qz7/budget_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace qz7 {

void run_within_budget(const std::vector<BudgetJob>& jobs, uint64_t budget, const std::function<void(size_t)>& run) {
  const size_t n = jobs.size();
  std::exception_ptr error;
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;
  uint64_t in_use = 0;
  auto work = [&] {
    for (;;) {
      size_t k;
      {
        std::unique_lock<std::mutex> lock(mu);
        // In order: the next job starts once it fits beside those running.
        cv.wait(lock, [&] { return next == n || error || in_use == 0 || in_use + jobs[next].need <= budget; });
        if (next == n || error) return;
        k = next++;
        in_use += jobs[k].need;
      }
      std::exception_ptr failed;
      try {
        run(jobs[k].index);
      } catch (...) {
        failed = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        in_use -= jobs[k].need;
        if (failed && !error) error = failed;
      }
      cv.notify_all();
    }
  };
  const size_t workers = std::min<size_t>(n, std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  if (workers < 2) {
    work();
  } else {
    std::vector<std::thread> pool;
    for (size_t w = 0; w < workers; ++w) pool.emplace_back(work);
    for (auto& t : pool) t.join();
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace qz7
