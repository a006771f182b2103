#include "qz7/budget_pool.hpp"

#include "qz7/executor.hpp"

#include <malloc.h>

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

size_t lanes_within(uint64_t memory, uint64_t input, LaneWork work) {
  const uint64_t beside = memory - std::min(memory, 2 * input);
  // Up to 1 MB a modelling lane holds models and encoders that grow with
  // the input, counted at 8 MB and 128 times the input, at most 48 MB: so
  // counted, every file under 1 MB of both sample sets stays within 92% of
  // its goal, where on lanes of 8 MB and 64 times the input a 288 KB log
  // peaked at 66 MB of its 65 MB goal on two (two of its heaviest trials at
  // once).
  // From 1 MB to 4 MiB the encoders hold less beside the streams, about
  // 32 MB (measured on every such file of both sample sets); past it the
  // packers' dictionaries grow with the streams (two lanes took a 32 MB log
  // over its goal).
  // Work without those models (the table codecs') holds its cells, as
  // views of the input, and their blocks: up to 4 MiB, 2 MB a lane and four
  // times the input (a 2 MB table peaked at 58 MB of its 71 MB goal on six
  // lanes, 3 and 4 MB ones at 69 and 77 MB of 74 and 77 on four and three).
  // A worker coding an array's streams holds general-purpose encoders at
  // their strongest, sized to its streams: up to 32 times the input (a 1 MB
  // array peaked at 72 MB of its 67 MB goal on lanes of 6 MB), and never
  // more than a modelling worker.
  // A worker coding image frames holds its frame's coder (the DICOM model
  // coder is one worker's): each DICOM worker past the first added 2 to 7
  // MB on every such file of both sets.
  // Past 4 MiB a table's first lane holds the columns and blocks of two
  // row groups (one is coded while the next begins), about 56 MB, and each
  // further lane up to 8 MB more (9.6 and 19 MB tables peaked at 69 and 99
  // MiB on three and four lanes: their block encoders' memory is held
  // within the encoders' share, see Executor::Hold).
  const bool upto4 = input <= (uint64_t(4) << 20);
  const bool mid = input > 1000000 && upto4;
  uint64_t lanes;
  if (work == LaneWork::lean && !upto4) {
    const uint64_t first = uint64_t(56) << 20, more = uint64_t(8) << 20;
    lanes = beside <= first ? 1 : 1 + (beside - first) / more;
  } else {
    const uint64_t modelled =
        mid ? uint64_t(32) << 20 : std::min((uint64_t(8) << 20) + 128 * input, uint64_t(48) << 20);
    const uint64_t lane = work == LaneWork::frames && upto4 ? uint64_t(12) << 20
                          : work == LaneWork::lean          ? (uint64_t(2) << 20) + 4 * input
                          : work == LaneWork::arrays        ? std::min(modelled, (uint64_t(4) << 20) + 32 * input)
                                                            : modelled;
    lanes = beside / lane;
  }
  return std::clamp<size_t>(static_cast<size_t>(lanes), 1, encode_workers());
}

uint64_t encoders_memory(uint64_t memory, uint64_t input) {
  const uint64_t outside = 2 * input + (uint64_t(16) << 20);
  return std::max(memory - std::min(memory, outside), uint64_t(16) << 20);
}

#if defined(__SANITIZE_ADDRESS__)
#define QZ7_HEAP_IS_SANITIZERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QZ7_HEAP_IS_SANITIZERS 1
#endif
#endif

void release_free_memory() {
#ifndef QZ7_HEAP_IS_SANITIZERS
  malloc_trim(0);
#endif
  // Under the address sanitizer its own allocator holds the heap: glibc's
  // is never set up, and two threads trimming it at once would both set it
  // up, racing (a crash in the sanitized tests).
}

void run_within_budget(const std::vector<BudgetJob>& jobs, uint64_t budget, const std::function<void(size_t)>& run) {
  const size_t n = jobs.size();
  Executor& pool = Executor::shared();
  // Four at most: the encoders' memory estimates leave out their buffers,
  // which add up with every encoder running at once.
  const size_t width = std::min<size_t>({n, pool.threads(), 4});
  std::mutex mu;
  std::exception_ptr error;
  size_t next = 0, running = 0;
  uint64_t in_use = 0;
  std::vector<Task<void>> started;
  started.reserve(n);
  // The caller starts the jobs, in order, each once it fits beside those
  // running; while one does not, it runs queued work of the pool.
  for (;;) {
    size_t k;
    pool.help_until([&] {
      std::lock_guard<std::mutex> lock(mu);
      return next == n || error || (running < std::max<size_t>(width, 1) && (in_use == 0 || in_use + jobs[next].need <= budget));
    });
    {
      std::lock_guard<std::mutex> lock(mu);
      if (next == n || error) break;
      k = next++;
      in_use += jobs[k].need;
      ++running;
    }
    started.push_back(pool.submit([&, k] {
      std::exception_ptr failed;
      try {
        run(jobs[k].index);
      } catch (...) {
        failed = std::current_exception();
      }
      if (jobs[k].need >= (uint64_t(8) << 20)) release_free_memory();
      std::lock_guard<std::mutex> lock(mu);
      in_use -= jobs[k].need;
      --running;
      if (failed && !error) error = failed;
    }));
  }
  for (auto& t : started) t.wait();
  if (error) std::rethrow_exception(error);
}

}  // namespace qz7
