// Helpers of the video tests: shell commands and scratch directories.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "qz7/process.hpp"
#include "qz7/testkit.hpp"

namespace video_test {

// Exit status of a shell command; what it printed is passed on to the test's log.
inline int run(const std::string& cmd) {
  qz7::ProcessResult r = qz7::run_process("/bin/sh", {"-c", cmd});
  std::fwrite(r.out.data(), 1, r.out.size(), stdout);
  std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  return r.status;
}

// Standard output and exit status of a shell command (its standard error
// passed on to the test's log).
inline std::pair<std::string, int> capture(const std::string& cmd) {
  qz7::ProcessResult r = qz7::run_process("/bin/sh", {"-c", cmd});
  std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  return {r.out, r.status};
}

// ffmpeg is installed by setup; its absence is a failure, never a skip.
inline void require_ffmpeg() {
  ASSERT_EQ(run("ffmpeg -hide_banner -version > /dev/null 2>&1"), 0)
      << "ffmpeg is missing: run scripts/setup.sh";
}

struct ScratchDir {
  qz7::testkit::Scratch scratch{"qz7_video_test"};
  std::filesystem::path path = scratch.dir;
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

}  // namespace video_test
