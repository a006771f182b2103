/*
 * Runs a function once, on whichever thread claims it first, and brings its end or failure back to
 * the owner. The posted task shares State, so it may still fire after the SideJob is gone.
 */
#include "qz7/side_job.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "qz7/executor.hpp"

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
    // Frees what the function captured before the waiter is let go.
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


SideJob::SideJob(std::function<void()> fn, bool offered) : st_(std::make_shared<State>()) {
  st_->fn = std::move(fn);
  if (offered) Executor::shared().post([st = st_] { st->run(); });
}

SideJob::~SideJob() {
  // Claiming the job here keeps a late executor from starting it.
  if (st_ && st_->claimed.exchange(true)) st_->wait();
}

void SideJob::finish() {
  st_->run();
  st_->wait();
  if (st_->error) std::rethrow_exception(std::exchange(st_->error, nullptr));
}

}  // namespace qz7::kit
