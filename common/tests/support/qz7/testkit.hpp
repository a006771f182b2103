// Test-only helpers shared by the test programs: a scratch directory per test
// and shell pipelines as oracles. Child processes: qz7::run_process.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "qz7/bytes.hpp"
#include "qz7/files.hpp"
#include "qz7/process.hpp"

namespace qz7::testkit {

// "<suite>_<test>" of the running test ("none" outside a test), with any
// character unfit for a file name (the "/" of parameterised tests) as "_".
inline std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return "none";
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') c = '_';
  return name;
}

// A fresh directory <temp>/<prefix>_<pid>_<name>_XXXXXX, removed with all it
// holds when the object goes. The random tail keeps two at once apart.
class Scratch {
 public:
  explicit Scratch(const std::string& prefix, const std::string& name = current_test_name()) {
    std::string tmpl = (std::filesystem::path(temp_dir()) /
                        (prefix + "_" + std::to_string(::getpid()) + "_" + name + "_XXXXXX"))
                           .string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a scratch directory " + tmpl);
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string path(const std::string& name) const { return (dir / name).string(); }
  std::string operator()(const std::string& name) const { return path(name); }
  std::string operator/(const std::string& name) const { return path(name); }

  std::filesystem::path dir;
};

// Runs a shell command line with data on its standard input; its standard
// output. A command that fails fails the test.
inline Bytes pipe_through(const std::string& cmd, BytesView data) {
  ProcessOptions o;
  o.input = Bytes(data);
  ProcessResult r = run_process("/bin/sh", {"-c", cmd}, o);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

}  // namespace qz7::testkit
