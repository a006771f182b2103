// Helpers of the SQL and catalog tests: scratch directories, containers
// built by the core's compress, child processes with captured output.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"

namespace qz7::sqltest {

namespace fs = std::filesystem;

struct Scratch : testkit::Scratch {
  Scratch() : testkit::Scratch("qz7_sql_test") {}
};

// A queryable container of a CSV text, written by the core's compress.
inline std::string make_container(const Scratch& s, const std::string& name, const std::string& csv,
                                  int64_t row_group = 16384) {
  const std::string src = s.path(name + ".csv");
  const std::string out = s.path(name);
  qz7::write_file(src, csv);
  qz7::CompressOptions o;
  o.keep_queryable = true;
  o.row_group = row_group;
  qz7::compress("qcolumnar", src, out, o);
  return out;
}

using ProgramRun = ProcessResult;

inline ProgramRun run_program(const std::string& exe, const std::vector<std::string>& words) {
  return run_process(exe, words);
}

}  // namespace qz7::sqltest
