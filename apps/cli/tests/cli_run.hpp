// How the command-line tests run the build's programs: as a user would, with
// no proxy between them and the local servers the tests start.
#pragma once
#include <unistd.h>

#include <string>
#include <vector>

#include "qz7/process.hpp"
#include "qz7/text.hpp"

namespace qz7::clitest {

inline const std::string kBin = QZ7_BIN_DIR;

// Runs exe (a path) with words; env entries "K=V" are added (replacing K),
// cwd empty for the test's own, timeout_seconds 0 for no limit. Proxy
// settings are left out of the environment, so a local server is reached
// directly.
inline ProcessResult run_exe(const std::string& exe, const std::vector<std::string>& words,
                             const std::vector<std::string>& env = {}, const std::string& cwd = "",
                             int timeout_seconds = 0) {
  ProcessOptions o;
  o.env = env;
  o.cwd = cwd;
  o.timeout_seconds = timeout_seconds;
  for (char** e = environ; *e; ++e) {
    std::string key = *e;
    key = key.substr(0, key.find('='));
    if (lower(key).find("proxy") != std::string::npos) o.unset_env.push_back(key);
  }
  return run_process(exe, words, o);
}

inline ProcessResult run_qz7(const std::vector<std::string>& words, const std::vector<std::string>& env = {},
                             const std::string& cwd = "") {
  return run_exe(kBin + "/qz7", words, env, cwd);
}

}  // namespace qz7::clitest
