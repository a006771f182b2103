// The table engine's parallel loops over groups, columns and pieces, on the
// process's executor.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "qz7/executor.hpp"

namespace qz7::qtable::table_detail {

// The threads a loop may spread over: the executor's (nested loops share
// them rather than add to them).
inline size_t cores() { return Executor::shared().threads(); }

// Runs fn(0..n-1) on up to the machine's cores (or max_workers threads);
// the first exception is rethrown once all have stopped.
inline void parallel_for(size_t n, const std::function<void(size_t)>& fn, size_t max_workers = 0) {
  const size_t workers = std::min<size_t>(n, max_workers ? max_workers : cores());
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  Executor::shared().for_each(n, workers, fn);
}

// Runs produce(0..n-1) on up to `workers` threads, at most `window` items
// ahead of the consumer, and hands the results to consume(i, result) in
// index order on the calling thread, so output can be written while later
// items are still being made. consume returning false stops the run. The
// first failure in index order (of produce or consume) is rethrown once
// every item started has stopped.
template <typename T>
void ordered_parallel(size_t n, size_t workers, size_t window, const std::function<T(size_t)>& produce,
                      const std::function<bool(size_t, T&&)>& consume) {
  workers = std::min(workers, n);
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i)
      if (!consume(i, produce(i))) return;
    return;
  }
  window = std::max(window, workers);
  Executor& pool = Executor::shared();
  // The producers, and this thread while it waits for one, on at most as
  // many threads as the workers and the consumer beside them.
  Executor::Width width(pool, workers + 1);
  std::atomic<bool> stop{false};
  std::deque<Task<std::optional<T>>> ahead;
  // However this ends, items not yet started are skipped, and the rest
  // waited for (by ahead's tasks, then the width) before locals go.
  struct Stop {
    std::atomic<bool>& stop;
    ~Stop() { stop = true; }
  } leave{stop};
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    for (; next < n && next < i + window; ++next)
      ahead.push_back(pool.submit([&produce, &stop, k = next]() -> std::optional<T> {
        if (stop) return std::nullopt;
        return produce(k);
      }));
    std::optional<T> value = ahead.front().get();
    ahead.pop_front();
    if (!consume(i, std::move(*value))) return;
  }
}

}  // namespace qz7::qtable::table_detail
