#include "qz7/side_job.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace qz7::kit {

struct SideJob::State {
  std::function<void()> fn;
  std::atomic<bool> claimed{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  void run() {
    if (claimed.exchange(true)) return;
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    fn = nullptr;
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

namespace {

class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool;  // never freed: its threads outlive main
    return *pool;
  }
  void submit(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_ < kMaxThreads) {
      ++threads_;
      lock.unlock();
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: the callers run their jobs themselves.
        lock.lock();
        if (--threads_ == 0) queue_.clear();
      }
      return;
    }
    cv_.notify_one();
  }

 private:
  static constexpr size_t kMaxThreads = 8;
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0, threads_ = 0;
};

}  // namespace

SideJob::SideJob(std::function<void()> fn, bool offered) : st_(std::make_shared<State>()) {
  st_->fn = std::move(fn);
  if (offered) Pool::get().submit([st = st_] { st->run(); });
}

SideJob::~SideJob() {
  if (st_ && st_->claimed.exchange(true)) st_->wait();
}

void SideJob::finish() {
  st_->run();
  st_->wait();
  if (st_->error) std::rethrow_exception(std::exchange(st_->error, nullptr));
}

}  // namespace qz7::kit
