#pragma once
// Progress of a long run on standard error: bytes done, rate and time left,
// redrawn in place on one line. It appears only when standard error is a
// terminal, only once a run has lasted a few seconds, and never after
// set_progress_quiet(true) (--quiet); the line is erased when the run ends,
// so nothing of it stays in what the run prints.
#include <chrono>
#include <cstdint>
#include <string>

namespace qz7 {

void set_progress_quiet(bool quiet);

// "12.5 MiB / 150.0 MiB (8%)  3.1 MiB/s  0:41 left"; without a total (0),
// "12.5 MiB  3.1 MiB/s". The rate and time left need elapsed > 0.
std::string progress_line(uint64_t done, uint64_t total, double elapsed_seconds);

class Progress {
 public:
  // what: a few words naming the run ("compressing a.log"); total: the
  // bytes expected, 0 when not known.
  Progress(std::string what, uint64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void add(uint64_t bytes) { set(done_ + bytes); }
  void set(uint64_t done);
  // Erases the line (also done by the destructor).
  void finish();

 private:
  std::string what_;
  uint64_t total_, done_ = 0;
  std::chrono::steady_clock::time_point start_, last_draw_;
  bool drawn_ = false, enabled_ = false;
};

}  // namespace qz7
