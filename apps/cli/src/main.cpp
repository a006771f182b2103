#include <csignal>
#include <string>
#include <vector>

#include "qz7/cli/cli.hpp"
#include "qz7/files.hpp"
#include "qz7/stdout_check.hpp"

int main(int argc, char** argv) {
  qz7::keep_standard_streams_open();
  // Past a file-size limit a write fails (and the output is discarded)
  // instead of the process being killed with its temporary files left.
  std::signal(SIGXFSZ, SIG_IGN);
  qz7::install_cleanup_on_signals();
  std::vector<std::string> words(argv + 1, argv + argc);
  return qz7::cli::run(words);
}
