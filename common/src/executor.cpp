#include "qz7/executor.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>

#include "qz7/budget_pool.hpp"

namespace qz7 {

struct Executor::Group {
  Executor* executor = nullptr;
  Group* outer = nullptr;  // the group this one's Width was started in
  size_t limit = 1;
  size_t running = 0;  // threads holding one of its lanes
  size_t pending = 0;  // its tasks queued or running
  uint64_t memory = UINT64_MAX;
  uint64_t held = 0;  // what encoders hold of memory now
};

namespace {
// The group whose lane this thread holds, if any.
thread_local Executor::Group* t_group = nullptr;
// Tasks this thread is running, one inside another's wait.
thread_local size_t t_depth = 0;
}  // namespace

Executor::Width::Width(Executor& executor, size_t lanes, uint64_t memory)
    : executor_(executor), group_(new Group), saved_(t_group) {
  group_->executor = &executor;
  group_->outer = saved_;
  group_->limit = std::max<size_t>(lanes, 1);
  group_->running = 1;
  group_->memory = memory;
  t_group = group_;
}

namespace {
// The nearest group around this thread's work whose Width set a memory.
Executor::Group* bounded_group() {
  Executor::Group* g = t_group;
  while (g && g->memory == UINT64_MAX) g = g->outer;
  return g;
}
}  // namespace

Executor::Hold::Hold(uint64_t bytes) {
  Group* g = bounded_group();
  if (!g || bytes == 0) return;
  group_ = g;
  bytes_ = bytes;
  // Granted inside the check, which runs under the pool's lock: no other
  // hold can come between the room seen and the room taken.
  g->executor->help_until([g, bytes] {
    if (g->held != 0 && g->memory - std::min(g->memory, g->held) < bytes) return false;
    g->held += bytes;
    return true;
  });
}

bool Executor::memory_bounded() { return bounded_group() != nullptr; }

Executor::Hold::~Hold() {
  if (!group_) return;
  Executor& e = *group_->executor;
  {
    std::lock_guard lock(e.mu_);
    group_->held -= bytes_;
  }
  e.changed_.notify_all();
}

Executor::Width::~Width() {
  executor_.help_until([this] { return group_->pending == 0; });
  t_group = saved_;
  delete group_;
}

Executor& Executor::shared() {
  // Never destroyed: tasks may still be queued by static destructors.
  static Executor* pool = new Executor(encode_workers());
  return *pool;
}

// Threads start as queued work outnumbers the idle ones: a small job (a
// tiny file's restore) pays for the few threads it uses, not the whole pool.
Executor::Executor(size_t threads) : capacity_(std::max<size_t>(threads, 1)) { workers_.reserve(capacity_); }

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

void Executor::enqueue(std::function<void()> job, bool outer) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(Entry{std::move(job), t_group, outer});
    if (t_group) ++t_group->pending;
    if (queue_.size() > idle_ && workers_.size() < capacity_ && !stopping_)
      workers_.emplace_back([this, id = workers_.size()] { work(id); });
  }
  changed_.notify_all();
}

bool Executor::eligible(const Entry& e) const {
  Group* g = e.group;
  if (g && g != t_group && g->running >= g->limit) return false;
  return !(e.outer && t_depth);
}

bool Executor::first_idle(size_t id) const {
  const auto at = std::find(idle_order_.begin(), idle_order_.end(), id);
  size_t ahead = static_cast<size_t>(idle_order_.end() - at) - 1;
  for (const Entry& e : queue_)
    if (eligible(e) && ahead-- == 0) return true;
  return false;
}

bool Executor::take(Entry& out, bool newest) {
  auto grab = [&](auto it) {
    out = std::move(*it);
    queue_.erase(it);
    return true;
  };
  if (newest) {
    for (auto it = queue_.end(); it != queue_.begin();)
      if (eligible(*--it)) return grab(it);
    return false;
  }
  for (auto it = queue_.begin(); it != queue_.end(); ++it)
    if (eligible(*it)) return grab(it);
  return false;
}

void Executor::run(Entry& entry, std::unique_lock<std::mutex>& lock) {
  Group* g = entry.group;
  Group* const held = t_group;
  // A thread already in the group runs its tasks in the lane it holds.
  const bool lane = g && g != held;
  if (lane) ++g->running;
  t_group = g;
  ++t_depth;
  lock.unlock();
  entry.job();  // a packaged task: what it throws is kept for its Task
  entry.job = nullptr;
  lock.lock();
  --t_depth;
  t_group = held;
  if (lane) --g->running;
  if (g) --g->pending;
  changed_.notify_all();
}

void Executor::work(size_t id) {
  std::unique_lock lock(mu_);
  for (;;) {
    Entry entry;
    ++idle_;
    idle_order_.push_back(id);
    // Work goes to the threads idle the shortest time: a narrow job keeps
    // to a few threads, and so to a few heap arenas, however wide the pool.
    changed_.wait(lock, [&] { return (first_idle(id) && take(entry)) || (stopping_ && queue_.empty()); });
    idle_order_.erase(std::find(idle_order_.begin(), idle_order_.end(), id));
    --idle_;
    if (!entry.job) return;  // stopping, nothing left
    ++busy_;
    run(entry, lock);
    --busy_;
    // The pool has gone quiet: what its threads freed lies in their heap
    // arenas, each keeping the most it held; given back at most every
    // 50 ms, so many short bursts of work do not pay for it each time.
    if (busy_ == 0 && queue_.empty()) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_release_ >= std::chrono::milliseconds(50)) {
        last_release_ = now;
        lock.unlock();
        release_free_memory();
        lock.lock();
      }
    }
  }
}

void Executor::help_until(const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  while (!done()) {
    Entry entry;
    if (!take(entry, true)) {
      changed_.wait(lock);
      continue;
    }
    run(entry, lock);
  }
}

void Executor::for_each(size_t n, size_t width, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  // Helpers join one at a time, each asked for once the one before has
  // started and items remain: work the caller finishes alone in the time a
  // thread takes to wake or start draws no more threads in.
  const size_t extra = std::min(n, std::max<size_t>(width, 1)) - (n ? 1 : 0);
  std::mutex mu;
  std::deque<Task<void>> helpers;  // references stay valid as it grows
  size_t started = 0;
  std::function<void()> helper;
  auto ask_for_helper = [&] {
    std::lock_guard lock(mu);
    if (helpers.size() < extra && started == helpers.size() && next < n && !failed) helpers.push_back(submit(helper));
  };
  auto drain = [&] {
    for (size_t i; !failed && (i = next++) < n;) {
      ask_for_helper();
      try {
        fn(i);
      } catch (...) {
        std::lock_guard lock(mu);
        if (!error) error = std::current_exception();
        failed = true;
      }
    }
  };
  helper = [&] {
    {
      std::lock_guard lock(mu);
      ++started;
    }
    drain();
  };
  drain();
  for (size_t k = 0;; ++k) {
    Task<void>* t = nullptr;
    {
      std::lock_guard lock(mu);
      if (k >= helpers.size()) break;
      t = &helpers[k];
    }
    t->wait();
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace qz7
