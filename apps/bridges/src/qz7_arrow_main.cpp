/*
 * Sets up streams and signals for the process, runs the command line, and passes its status
 * through a last step on standard output.
 */
#include <csignal>
#include <iostream>

#include "qz7/bridges/qz7_arrow.hpp"
#include "qz7/files.hpp"
#include "qz7/stdout_check.hpp"
#include "qz7/version.hpp"

int main(int argc, char** argv) {
  qz7::keep_standard_streams_open();
  if (qz7::print_version_if_asked(argc, argv, "qz7_arrow", std::cout)) return qz7::finish_stdout(0, std::cout, stdout);
  // Ignored so that writing past the file size limit fails as an ordinary write error instead of
  // ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  qz7::install_cleanup_on_signals();
  return qz7::finish_stdout(qz7::bridges::qz7_arrow_main(argc, argv), std::cout, stdout);
}
