// Test helper: the python3 range server (range_server.py) run as a child
// on 127.0.0.1, with the log of what it sent.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qz7/files.hpp"
#include "qz7/text.hpp"

extern char** environ;

namespace qz7::testkit {

class RangeServer {
 public:
  // Serves root; state files go to work (a scratch directory).
  RangeServer(const std::string& script, const std::string& root, const std::string& work, bool ranges = true)
      : portfile_(work + "/port"), logfile_(work + "/served.log") {
    std::vector<std::string> words = {"python3", script, root, portfile_, logfile_};
    if (!ranges) words.push_back("--no-ranges");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start python3");
    for (int i = 0; i < 200 && !path_exists(portfile_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!path_exists(portfile_)) throw std::runtime_error("range server did not start");
    port_ = std::stoi(std::string(read_file(portfile_)));
  }
  ~RangeServer() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;

  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  int port() const { return port_; }
  // Body bytes and replies sent so far, as the server counted them.
  uint64_t bytes_sent() const { return totals().first; }
  uint64_t replies() const { return totals().second; }
  void reset_log() const { remove_quietly(logfile_); }

 private:
  std::pair<uint64_t, uint64_t> totals() const {
    if (!path_exists(logfile_)) return {0, 0};
    uint64_t bytes = 0, n = 0;
    for (const auto& line : split(std::string(read_file(logfile_)), '\n')) {
      auto parts = split(line, ' ');
      if (parts.size() != 2) continue;
      bytes += std::stoull(parts[1]);
      ++n;
    }
    return {bytes, n};
  }
  std::string portfile_, logfile_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qz7::testkit
