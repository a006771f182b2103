#include <csignal>
#include <string>
#include <vector>

#include "qz7/cli/cli.hpp"
#ifdef QZ7_ONE_EXECUTABLE
#include "qz7/cli/builtin_exports.hpp"
#endif
#include "qz7/files.hpp"

int main(int argc, char** argv) {
  // Past a file-size limit a write fails (and the output is discarded)
  // instead of the process being killed with its temporary files left.
  std::signal(SIGXFSZ, SIG_IGN);
#ifdef QZ7_ONE_EXECUTABLE
  qz7::cli::use_builtin_components();
#endif
  qz7::install_cleanup_on_signals();
  std::vector<std::string> words(argv + 1, argv + argc);
  return qz7::cli::run(words);
}
