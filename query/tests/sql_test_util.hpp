// Helpers of the SQL and catalog tests: scratch directories, containers
// built by the core's compress, child processes with captured output.
#pragma once
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qz7/core.hpp"
#include "qz7/files.hpp"

// Gives a test its own directory, builds queryable containers in it from CSV text, and runs a
// program as a child process to collect its exit status and output. Containers live only as long
// as their Scratch, whose destructor deletes the directory; captured output goes through separate
// temporary files.
extern char** environ;

namespace qz7::sqltest {

namespace fs = std::filesystem;

struct Scratch {
  fs::path dir;
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id plus test name keeps parallel test processes apart. Needs a running test, as
    // current_test_info() is null outside one.
    dir = fs::path(qz7::temp_dir()) / ("qz7_sql_test_" + std::to_string(::getpid()) + "_" +
                                       info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
  std::string path(const std::string& n) const { return (dir / n).string(); }
};

// A queryable container of a CSV text, written by the core's compress.
inline std::string make_container(const Scratch& s, const std::string& name, const std::string& csv,
                                  int64_t row_group = 16384) {
  const std::string src = s.path(name + ".csv");
  const std::string out = s.path(name);
  qz7::write_file(src, csv);
  qz7::CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.row_group = row_group;
  qz7::compress("qcolumnar", src, out, o);
  return out;
}

struct ProgramRun {
  // Stays -1 when the program could not be spawned.
  int status = -1;
  std::string out, err;
};

inline ProgramRun run_program(const std::string& exe, const std::vector<std::string>& words) {
  // Files rather than pipes: output is read only after the child exits, and a full pipe would
  // block it forever.
  char out_name[] = "/tmp/qz7_sql_out_XXXXXX";
  char err_name[] = "/tmp/qz7_sql_err_XXXXXX";
  int out_fd = mkstemp(out_name), err_fd = mkstemp(err_name);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  std::vector<std::string> store = {exe};
  store.insert(store.end(), words.begin(), words.end());
  std::vector<char*> argv;
  // argv points into the strings of store, so store must be complete before this loop and outlive
  // the spawn.
  for (auto& w : store) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ProgramRun r;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by signal is reported as a shell does: signal 9 gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_fd);
  ::close(err_fd);
  r.out = qz7::read_file(out_name);
  r.err = qz7::read_file(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  return r;
}

}  // namespace qz7::sqltest
