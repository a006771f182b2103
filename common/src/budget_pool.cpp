#include "qz7/budget_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

namespace qz7 {

size_t encode_workers() {
  size_t cores = std::max(1u, std::thread::hardware_concurrency());
  if (const char* env = std::getenv("QZ7_ENCODE_WORKERS")) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(env, &end, 10);
    if (end != env && *end == '\0' && n > 0) cores = std::min<size_t>(cores, n);
  }
  return cores;
}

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
  // Four at most: the encoders' memory estimates leave out their buffers,
  // which add up with every encoder running at once.
  const size_t workers = std::min<size_t>({n, encode_workers(), 4});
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
