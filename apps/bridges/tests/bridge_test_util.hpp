// Helpers of the bridge tests: a scratch directory, commands with their
// outputs and status, and the pyarrow fixture script.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qz7/files.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"

namespace qz7::bridges::testing {

inline std::string shq(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct ScratchDir {
  testkit::Scratch scratch{"qz7_bridges_test"};
  std::string path = scratch.dir.string();
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

using Run = ProcessResult;

// Runs a shell command line with its outputs captured.
inline Run run(const std::string& command) { return run_process("/bin/sh", {"-c", command}); }

inline std::string fixtures_script() { return std::string(QZ7_SOURCE_DIR) + "/apps/bridges/tests/bridge_fixtures.py"; }

// python3 bridge_fixtures.py <args>; fails the test when it fails.
inline Run fixtures(const std::string& args) {
  Run r = run("python3 " + shq(fixtures_script()) + " " + args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r;
}

inline std::string bin(const std::string& name) { return std::string(QZ7_BIN_DIR) + "/" + name; }

// Names of the entries of a directory, sorted.
inline std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qz7::bridges::testing
