// Test helpers shared by the NDJSON codec tests.
#pragma once
#include <initializer_list>
#include <string>
#include <vector>

#include "qz7/bytes.hpp"
#include "qz7/process.hpp"

namespace qz7::testing {

inline std::string sample_path() { return std::string(QZ7_TESTDATA) + "/ndjson/github-events-100.ndjson"; }

inline Bytes b(std::initializer_list<int> bytes) {
  Bytes out;
  for (int x : bytes) out.push_back(static_cast<char>(x));
  return out;
}

struct Ran {
  int status;
  std::string out;  // standard output, then standard error
};

// Runs one of the built programs with words in dir.
inline Ran run_program_in(const std::string& program, const std::vector<std::string>& words,
                          const std::string& dir = "/") {
  ProcessOptions o;
  o.cwd = dir;
  ProcessResult r = run_process(std::string(QZ7_BIN_DIR) + "/" + program, words, o);
  return {r.status, r.out + r.err};
}

}  // namespace qz7::testing
