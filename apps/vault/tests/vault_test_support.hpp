// Test helpers: programs run in the background (the stand-in control plane,
// the vault) and the vault's HTTP/1.0 requests (the raw client and the free
// loopback port are the test kit's).
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qz7/files.hpp"
#include "qz7/testkit_http.hpp"

extern char** environ;

namespace vault_test {

// A program started in the background; its standard output and error go to
// private files. Killed when the object goes, unless it was waited for.
class Background {
 public:
  Background(const std::string& exe, const std::vector<std::string>& words) : out_(".out"), err_(".err") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.path().c_str(), O_WRONLY | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.path().c_str(), O_WRONLY | O_TRUNC, 0600);
    std::vector<std::string> store = {exe};
    store.insert(store.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  std::string out() const { return qz7::read_file(out_.path()); }
  std::string err() const { return qz7::read_file(err_.path()); }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // The first line of standard output, waiting for it up to timeout_ms.
  std::string first_line(int timeout_ms = 10000) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      std::string o = out();
      size_t nl = o.find('\n');
      if (nl != std::string::npos) return o.substr(0, nl);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  // Sends sig and waits for the end; the exit status (128 + signal when
  // ended by one), or -1 when it did not end within timeout_ms.
  int stop(int sig = SIGINT, int timeout_ms = 15000) {
    ::kill(pid_, sig);
    return wait(timeout_ms);
  }
  int wait(int timeout_ms = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  qz7::TempFile out_, err_;
};

using qz7::testkit::free_port;
using qz7::testkit::HttpReply;
using qz7::testkit::send_raw;

inline HttpReply post(uint16_t port, const std::string& target, const std::string& body) {
  return send_raw(port, "POST " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

inline HttpReply get(uint16_t port, const std::string& target) {
  return send_raw(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

// The stand-in control plane; its requests are logged at log_path.
class ControlPlane {
 public:
  explicit ControlPlane(const std::string& log_path)
      : log_(log_path), proc_("/usr/bin/env", {"python3", VAULT_TEST_DIR "/control_plane_stub.py", log_path}) {
    std::string line = proc_.first_line();
    if (line.empty()) throw std::runtime_error("the stand-in control plane did not start: " + proc_.err());
    port_ = static_cast<uint16_t>(std::stoi(line));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Logged requests, one JSON text each.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    if (!qz7::path_exists(log_)) return out;
    std::string all = qz7::read_file(log_);
    size_t pos = 0;
    for (size_t nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1)
      out.push_back(all.substr(pos, nl - pos));
    return out;
  }

 private:
  std::string log_;
  Background proc_;
  uint16_t port_ = 0;
};

}  // namespace vault_test
