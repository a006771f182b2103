// Child processes with captured output.
#pragma once
#include <string>
#include <vector>

namespace qz7 {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  int signal = 0;   // the signal that ended the child; 0 when it exited
  std::string out, err;
  bool timed_out = false;
};

struct ProcessOptions {
  std::vector<std::string> env;  // "K=V" entries added to (replacing in) the environment
  std::string cwd;               // empty: the caller's
  std::string input;             // written to the child's standard input
  int timeout_seconds = 0;       // 0: wait for ever; else kill after this long
  std::vector<std::string> unset_env = {};  // names left out of the environment
};

// Runs exe (a path) with words and waits for it.
ProcessResult run_process(const std::string& exe, const std::vector<std::string>& words,
                          const ProcessOptions& options = {});

}  // namespace qz7
