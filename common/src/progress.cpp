/*
 * Draws a one-line progress display on standard error for long runs. Each update passes through
 * set, which stays silent without a terminal, early in the run, or too soon after the last
 * drawing. finish wipes the line, and the destructor calls it too.
 */
#include "qz7/progress.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace qz7 {

namespace {

std::atomic<bool> g_quiet{false};

// Runs shorter than this finish without a progress line.
constexpr double kShowAfterSeconds = 3.0;
constexpr double kRedrawSeconds = 0.25;

std::string mib(double bytes) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MiB", bytes / 1048576.0);
  return b;
}

}  // namespace

void set_progress_quiet(bool quiet) { g_quiet = quiet; }

// With 100 of 400 MiB done after 10 seconds this gives "100.0 MiB / 400.0 MiB (25%)  10.0 MiB/s
// 0:30 left". A total of 0 means unknown and leaves out the percentage and the time left.
std::string progress_line(uint64_t done, uint64_t total, double elapsed) {
  std::string s = mib(double(done));
  if (total > 0) {
    // Rounds down, so 199 of 200 shows 99% and 100% appears only when done reaches total.
    const uint64_t pct = done >= total ? 100 : done * 100 / total;
    s += " / " + mib(double(total)) + " (" + std::to_string(pct) + "%)";
  }
  if (elapsed > 0 && done > 0) {
    const double rate = double(done) / elapsed;
    s += "  " + mib(rate) + "/s";
    if (total > done) {
      const uint64_t left = static_cast<uint64_t>(double(total - done) / rate + 0.5);
      char b[48];
      if (left >= 3600)
        std::snprintf(b, sizeof b, "  %llu:%02llu:%02llu left", static_cast<unsigned long long>(left / 3600),
                      static_cast<unsigned long long>(left / 60 % 60), static_cast<unsigned long long>(left % 60));
      else
        std::snprintf(b, sizeof b, "  %llu:%02llu left", static_cast<unsigned long long>(left / 60),
                      static_cast<unsigned long long>(left % 60));
      s += b;
    }
  }
  return s;
}

Progress::Progress(std::string what, uint64_t total)
    : what_(std::move(what)), total_(total), start_(std::chrono::steady_clock::now()), last_draw_(start_) {
  // The quiet flag is read once here; changing it later does not affect a Progress that already
  // exists.
  enabled_ = !g_quiet && ::isatty(STDERR_FILENO) == 1;
}

Progress::~Progress() { finish(); }

void Progress::set(uint64_t done) {
  done_ = done;
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  if (elapsed < kShowAfterSeconds) return;
  if (drawn_ && std::chrono::duration<double>(now - last_draw_).count() < kRedrawSeconds) return;
  last_draw_ = now;
  drawn_ = true;
  // The carriage return overwrites the previous line, and the escape sequence clears what a longer
  // one left behind.
  const std::string line = "\r" + what_ + ": " + progress_line(done_, total_, elapsed) + "\x1b[K";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Progress::finish() {
  if (!drawn_) return;
  // Clearing the flag makes a second call, such as the destructor's, write nothing.
  drawn_ = false;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
}

}  // namespace qz7
