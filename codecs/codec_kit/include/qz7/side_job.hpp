// Work that another thread may run beside the caller's own: whichever of
// the two reaches it first runs it, so a thread slow to start (a busy
// machine) never holds the caller up. Offered jobs queue on the process's
// executor, within its thread budget. What a job computes never depends on
// where it ran.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace qz7::kit {

class SideJob {
 public:
  // offered false: nothing runs it before finish() (the caller's own turn).
  explicit SideJob(std::function<void()> fn, bool offered = true);
  SideJob(SideJob&&) noexcept = default;
  SideJob& operator=(SideJob&&) = delete;
  SideJob(const SideJob&) = delete;
  SideJob& operator=(const SideJob&) = delete;
  // Left unfinished (the caller failed): a job not started never will be,
  // a running one is waited for, as it works on the caller's objects.
  ~SideJob();
  // Once it has ended, wherever it ran; its failure is thrown here.
  void finish();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// A side job with a result.
template <typename T>
class SideResult {
 public:
  explicit SideResult(std::function<T()> fn, bool offered = true)
      : value_(std::make_unique<std::optional<T>>()),
        job_([fn = std::move(fn), v = value_.get()] { v->emplace(fn()); }, offered) {}
  T get() {
    job_.finish();
    return std::move(**value_);
  }

 private:
  // Declared first: the job, ended first, may still be writing it.
  std::unique_ptr<std::optional<T>> value_;
  SideJob job_;
};

}  // namespace qz7::kit
