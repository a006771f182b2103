#include "qz7/executor.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "qz7/budget_pool.hpp"

namespace qz7 {

Executor& Executor::shared() {
  // Never destroyed: tasks may still be queued by static destructors.
  static Executor* pool = new Executor(encode_workers());
  return *pool;
}

Executor::Executor(size_t threads) {
  threads = std::max<size_t>(threads, 1);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

Executor::~Executor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : workers_) t.join();
}

size_t Executor::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void Executor::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void Executor::run(std::function<void()>& job, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  job();  // a packaged task: what it throws is kept for its Task
  job = nullptr;
  lock.lock();
  changed_.notify_all();
}

void Executor::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    run(job, lock);
    --busy_;
  }
}

void Executor::help_until(const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  while (!done()) {
    if (queue_.empty()) {
      changed_.wait(lock);
      continue;
    }
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    run(job, lock);
  }
}

void Executor::for_each(size_t n, size_t width, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_mu;
  auto drain = [&] {
    for (size_t i; !failed && (i = next++) < n;) {
      try {
        fn(i);
      } catch (...) {
        std::lock_guard lock(error_mu);
        if (!error) error = std::current_exception();
        failed = true;
      }
    }
  };
  std::vector<Task<void>> helpers;
  const size_t extra = std::min(n, std::max<size_t>(width, 1)) - (n ? 1 : 0);
  for (size_t k = 0; k < extra; ++k) helpers.push_back(submit(drain));
  drain();
  for (auto& h : helpers) h.wait();
  if (error) std::rethrow_exception(error);
}

}  // namespace qz7
