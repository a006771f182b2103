// The table engine's parallel loops over groups, columns and pieces.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qz7::qtable::table_detail {

// Runs fn(0..n-1) on up to the machine's cores (or max_workers threads);
// the first exception is
// rethrown once all have stopped.
inline size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

inline void parallel_for(size_t n, const std::function<void(size_t)>& fn, size_t max_workers = 0) {
  const size_t workers = std::min<size_t>(n, max_workers ? max_workers : cores());
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr err;
  std::mutex mu;
  std::vector<std::thread> pool;
  for (size_t w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < n;) {
        try {
          fn(i);
        } catch (...) {
          std::lock_guard<std::mutex> lock(mu);
          if (!err) err = std::current_exception();
          next = n;
        }
      }
    });
  for (auto& t : pool) t.join();
  if (err) std::rethrow_exception(err);
}

// Runs produce(0..n-1) on up to `workers` threads, at most `window` items
// ahead of the consumer, and hands the results to consume(i, result) in
// index order on the calling thread, so output can be written while later
// items are still being made. consume returning false stops the run. The
// first failure in index order (of produce or consume) is rethrown once
// every worker has stopped.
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
  struct Slot {
    std::optional<T> value;
    std::exception_ptr err;
  };
  std::vector<Slot> slots(n);
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0, taken = 0;
  bool stop = false;
  std::vector<std::thread> pool;
  auto work = [&] {
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stop || next >= n || next < taken + window; });
        if (stop || next >= n) return;
        i = next++;
      }
      Slot s;
      try {
        s.value.emplace(produce(i));
      } catch (...) {
        s.err = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mu);
      slots[i] = std::move(s);
      cv.notify_all();
    }
  };
  for (size_t w = 0; w < workers; ++w) pool.emplace_back(work);
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : pool) t.join();
  };
  try {
    for (size_t i = 0; i < n; ++i) {
      Slot s;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return slots[i].value || slots[i].err; });
        s = std::move(slots[i]);
        slots[i] = Slot();
        taken = i + 1;
      }
      cv.notify_all();
      if (s.err) std::rethrow_exception(s.err);
      if (!consume(i, std::move(*s.value))) break;
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace qz7::qtable::table_detail
