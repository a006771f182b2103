// Test-only helpers shared by the test programs: a scratch directory per test,
// shell pipelines as oracles, generated logs. Child processes:
// qz7::run_process.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "qz7/bytes.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/process.hpp"
#include "qz7/text.hpp"

extern char** environ;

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

// Options for run_process that stop the child after seconds.
inline ProcessOptions with_timeout(int seconds) {
  ProcessOptions o;
  o.timeout_seconds = seconds;
  return o;
}

// The regular files under root in name order, each content once: the wide
// set repeats a few files of the main one, and the same bytes through the
// same code prove nothing more.
inline std::vector<std::filesystem::path> distinct_files_under(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) all.push_back(e.path());
  std::sort(all.begin(), all.end());
  std::vector<std::filesystem::path> kept;
  std::vector<std::pair<size_t, size_t>> seen;  // (hash of the bytes, index into kept)
  for (const auto& p : all) {
    const Bytes bytes = read_file(p.string());
    const size_t h = std::hash<Bytes>{}(bytes);
    const bool repeat = std::any_of(seen.begin(), seen.end(), [&](const auto& s) {
      return s.first == h && read_file(kept[s.second].string()) == bytes;
    });
    if (repeat) continue;
    seen.emplace_back(h, kept.size());
    kept.push_back(p);
  }
  return kept;
}

// lines of a service log with random ids and sizes (the same for a seed):
// structured enough for the log codec, yet slow to compress.
inline std::string log_text(int lines, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  for (int i = 0; i < lines; ++i) {
    // Drawn last field first, in statements of their own, so that every
    // compiler makes the same text (tests pin sizes of it).
    const uint32_t bytes = rng() % 100000, id = rng(), worker = rng() % 16;
    s += "2024-03-01T10:" + std::to_string(10 + i % 50) + ":00 INFO worker=" + std::to_string(worker) +
         " request id=" + std::to_string(id) + " bytes=" + std::to_string(bytes) + "\n";
  }
  return s;
}

// Runs a shell command line with data on its standard input; its standard
// output. A command that fails fails the test.
inline Bytes pipe_through(const std::string& cmd, BytesView data) {
  ProcessOptions o;
  o.input = Bytes(data);
  ProcessResult r = run_process("/bin/sh", {"-c", cmd}, o);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.err;
  return r.out;
}

// The rows sqlite3 prints, as CSV lines, for sql over the CSV file csv
// imported as table t: the oracle of the query tests.
inline std::vector<std::string> sqlite_rows(const std::string& csv, const std::string& sql) {
  ProcessResult r = run_process("/usr/bin/sqlite3", {"-csv", ":memory:", "-cmd", ".import --csv " + csv + " t", sql});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows = split(r.out, '\n');
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// How a write run under a file-size limit ended.
enum class LimitedWrite { failed, succeeded, other };

// Runs `write` in a child process whose files may grow to at most
// max_file_size bytes (a full disk, part way through a line): failed when it
// threw OSError, succeeded when it returned, other for any other end. The
// child ignores SIGXFSZ so that the write fails rather than kills it.
// Starts words[0] with the words as its arguments and returns its process
// id (-1 when it cannot start), not waiting for it: standard output (and
// standard error, when err_path is given) into files, the test's own
// environment and extra entries after it.
inline pid_t spawn_into_files(std::vector<std::string> words, const std::string& out_path,
                              const std::string& err_path = "", const std::vector<std::string>& env = {}) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = ::environ; *e; ++e) envs.push_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!err_path.empty()) posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, words[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline LimitedWrite write_under_size_limit(uint64_t max_file_size, const std::function<void()>& write) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {max_file_size, max_file_size};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    try {
      write();
    } catch (const OSError&) {
      ::_exit(7);
    } catch (...) {
      ::_exit(8);
    }
    ::_exit(0);
  }
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return LimitedWrite::other;
  return WEXITSTATUS(st) == 7 ? LimitedWrite::failed : WEXITSTATUS(st) == 0 ? LimitedWrite::succeeded : LimitedWrite::other;
}

// A program run under strace: its result, and one line per traced system
// call in the order they happened, file descriptors shown with their paths
// ("fsync(5</d/x.qz7>) = 0").
struct Traced {
  ProcessResult run;
  std::vector<std::string> calls;
  // Index of the first call line holding every one of the parts, at or
  // after from; -1 when there is none.
  long find(const std::vector<std::string>& parts, long from = 0) const {
    for (size_t i = static_cast<size_t>(std::max(from, 0L)); i < calls.size(); ++i) {
      bool all = true;
      for (const auto& p : parts) all = all && calls[i].find(p) != std::string::npos;
      if (all) return static_cast<long>(i);
    }
    return -1;
  }
};

// Runs exe with words under strace, following child processes, tracing the
// named system calls (a comma-separated list). Fails the test when strace
// is not installed.
inline Traced run_traced(const std::string& exe, const std::vector<std::string>& words, const std::string& syscalls,
                         const ProcessOptions& options = {}) {
  Traced t;
  EXPECT_TRUE(std::filesystem::exists("/usr/bin/strace")) << "strace is not installed (scripts/setup.sh installs it)";
  char tmpl[] = "/tmp/qz7_strace_XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  std::vector<std::string> args{"-f", "-qq", "-y", "-s", "256", "-o", tmpl, "-e", "trace=" + syscalls, exe};
  args.insert(args.end(), words.begin(), words.end());
  t.run = run_process("/usr/bin/strace", args, options);
  std::string text = std::string(read_file(tmpl));
  ::unlink(tmpl);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    t.calls.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return t;
}

}  // namespace qz7::testkit
