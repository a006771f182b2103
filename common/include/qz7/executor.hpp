// One pool of threads for the whole process. Its size is the thread budget
// (encode_workers(): the machine's cores, fewer where QZ7_ENCODE_WORKERS
// says so), shared by work of any depth: a task submitted from inside
// another queues on the same pool, and a thread waiting for a task runs
// queued tasks meanwhile, so nesting neither adds threads nor deadlocks.
// A waiting thread takes the newest task first (most often its own
// sub-tasks), idle threads the oldest; of the idle threads, those idle the
// shortest time take work first (each keeps a heap arena of its own).
// Tasks compute; a task must not block on anything but other tasks (a
// waiting thread may run any queued task). Threads that wait on sockets or
// pipes (the HTTP servers' I/O and connection threads, a restore's writer)
// stay outside the pool: they hold no share of the budget, and what they
// start (a compress for a request) runs here, within it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace qz7 {

class Executor;

// The result of a submitted function. Waiting runs other queued tasks;
// a task still pending when its handle goes is waited for first, since it
// may use what its submitter holds.
template <class T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      finish();
      executor_ = other.executor_;
      future_ = std::move(other.future_);
    }
    return *this;
  }
  ~Task() { finish(); }

  bool valid() const { return future_.valid(); }
  bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  void wait() const;
  // The value, or the exception the function threw.
  T get() {
    wait();
    return future_.get();
  }

 private:
  friend class Executor;
  Task(Executor* executor, std::future<T> future) : executor_(executor), future_(std::move(future)) {}
  void finish() noexcept {
    if (future_.valid()) wait();
  }
  Executor* executor_ = nullptr;
  std::future<T> future_;
};

class Executor {
 public:
  struct Group;
  // While it lives, the tasks this thread submits (and theirs in turn) run
  // on at most lanes threads at once, this one included, so a piece of work
  // holds the memory of that many workers whatever the pool's size. Ends once
  // every such task has ended.
  //
  // memory, where given, bounds what encoders hold at once (see Hold) in
  // this work and in any Width started inside it.
  class Width {
   public:
    Width(Executor& executor, size_t lanes, uint64_t memory = UINT64_MAX);
    ~Width();
    Width(const Width&) = delete;
    Width& operator=(const Width&) = delete;

   private:
    Executor& executor_;
    Group* group_;
    Group* saved_;
  };

  // The working memory an encoder is about to take (its tables and
  // windows), counted against the memory of the nearest Width that sets
  // one. Where it would not fit beside what others hold, the thread runs
  // queued tasks until it does; a hold is always granted when nothing else
  // is held. Only a call that waits for nothing may hold memory (one
  // encoder's run): holders then always finish, and no waiter waits for
  // ever. Outside such a Width it counts nothing.
  class Hold {
   public:
    explicit Hold(uint64_t bytes);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Group* group_ = nullptr;
    uint64_t bytes_ = 0;
  };

  // Whether a Width around this thread's work bounds its memory (a
  // compress does; a restore on its own does not).
  static bool memory_bounded();

  // The process's pool, started on first use.
  static Executor& shared();
  // A pool of its own (tests); threads >= 1.
  explicit Executor(size_t threads);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The most threads it runs; they start as work first needs them.
  size_t threads() const { return capacity_; }
  // Threads of the pool running a task now (what tests observe).
  size_t busy() const;

  template <class F>
  Task<std::invoke_result_t<F>> submit(F f) {
    using T = std::invoke_result_t<F>;
    auto job = std::make_shared<std::packaged_task<T()>>(std::move(f));
    std::future<T> future = job->get_future();
    enqueue([job] { (*job)(); });
    return Task<T>(this, std::move(future));
  }

  // Queues job with no handle to wait on: for work whose submitter may run
  // it itself first (the job then finds nothing left to do).
  void post(std::function<void()> job) { enqueue(std::move(job)); }

  // Queues a whole piece of work that no task waits for (one file of a bulk
  // run): only a thread running no task takes it up, so it never runs
  // inside another task's wait and holds that task up for its own length.
  void post_outer(std::function<void()> job) { enqueue(std::move(job), true); }

  // Runs fn(i) for every i below n, at most width at once (the caller
  // takes part); the first failure is rethrown once all have ended, and
  // items not yet started are skipped after it.
  void for_each(size_t n, size_t width, const std::function<void(size_t)>& fn);

  // Returns once done() holds, running queued tasks meanwhile. done() is
  // evaluated again after every task that ends anywhere in the pool.
  void help_until(const std::function<bool()>& done);

 private:
  struct Entry {
    std::function<void()> job;
    Group* group = nullptr;
    bool outer = false;
  };
  void enqueue(std::function<void()> job, bool outer = false);
  void work(size_t id);
  // Whether this thread may run the entry now (its group has a lane free
  // or is this thread's own, and outer work never runs inside a wait).
  bool eligible(const Entry& e) const;
  // Whether the idle worker is among the most recently idle, one for each
  // entry an idle worker may run now.
  bool first_idle(size_t id) const;
  // A queued entry this thread may run now, the oldest or the newest;
  // false when none.
  bool take(Entry& out, bool newest = false);
  // Runs the entry outside the lock and wakes every waiter after it.
  void run(Entry& entry, std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Entry> queue_;
  size_t capacity_ = 1;
  size_t idle_ = 0;  // workers waiting for an entry
  std::vector<size_t> idle_order_;  // their ids, the most recently idle last
  size_t busy_ = 0;
  std::chrono::steady_clock::time_point last_release_{};
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

template <class T>
void Task<T>::wait() const {
  if (!future_.valid() || ready()) return;
  executor_->help_until([this] { return ready(); });
}

}  // namespace qz7
