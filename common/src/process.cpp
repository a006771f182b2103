/*
 * Runs one child program to its end and returns its exit status, signal and captured output. Input
 * and output travel through temporary files wired to descriptors 0, 1 and 2, so the parent only
 * waits and then reads the files. A positive time limit turns the wait into polling that can end
 * in a kill.
 */
#include "qz7/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "qz7/errors.hpp"
#include "qz7/files.hpp"

extern char** environ;

namespace qz7 {

ProcessResult run_process(const std::string& exe, const std::vector<std::string>& words,
                          const ProcessOptions& o) {
  // Output goes to private temporary files, so a chatty child never blocks
  // on a full pipe while we wait for it.
  TempFile out_file(".out"), err_file(".err"), in_file(".in");
  write_file(in_file.path(), o.input);
  int out_fd = ::open(out_file.path().c_str(), O_WRONLY | O_TRUNC);
  int err_fd = ::open(err_file.path().c_str(), O_WRONLY | O_TRUNC);
  int in_fd = ::open(in_file.path().c_str(), O_RDONLY);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());

  std::vector<std::string> argv_s = {exe};
  argv_s.insert(argv_s.end(), words.begin(), words.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_s is complete, since adding to it could move the strings;
  // envp follows the same order.
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::set<std::string> replaced;
  // An entry "A=1" yields the name "A", so the inherited A is dropped before the new one is
  // appended. A name also listed in unset_env still reaches the child through o.env.
  for (const auto& e : o.env) replaced.insert(e.substr(0, e.find('=')));
  replaced.insert(o.unset_env.begin(), o.unset_env.end());
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (!replaced.count(s.substr(0, s.find('=')))) env_s.push_back(s);
  }
  env_s.insert(env_s.end(), o.env.begin(), o.env.end());
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_fd);
  ::close(err_fd);
  ::close(in_fd);
  if (rc != 0) throw OSError("cannot start " + exe);

  ProcessResult r;
  int st = 0;
  if (o.timeout_seconds > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_seconds);
    // waitpid gives 0 while the child runs; after a kill, the blocking wait reaps it and fills st.
    while (::waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        r.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    ::waitpid(pid, &st, 0);
  }
  // A child ended by SIGKILL (9) reports 128 + 9 = 137; r.signal tells that from a plain exit with
  // 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  r.out = read_file(out_file.path());
  r.err = read_file(err_file.path());
  return r;
}

}  // namespace qz7
