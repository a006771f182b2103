#include <csignal>

#include "qz7/bridges/qz7_arrow.hpp"
#include "qz7/files.hpp"

int main(int argc, char** argv) {
  std::signal(SIGXFSZ, SIG_IGN);
  qz7::install_cleanup_on_signals();
  return qz7::bridges::qz7_arrow_main(argc, argv);
}
