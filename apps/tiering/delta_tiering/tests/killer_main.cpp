// delta_tiering_killer STEP N WORD...: runs the command line WORD... and
// kills the process (SIGKILL, no clean-up) when STEP is reached for the
// N-th time.
#include <csignal>
#include <cstdlib>
#include <string>

#include "qz7/delta_tiering.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string stop_at = argv[1];
  long remaining = std::strtol(argv[2], nullptr, 10);
  auto hook = [&](const std::string& step, const std::string&) {
    if (step == stop_at && --remaining == 0) std::raise(SIGKILL);
  };
  return qz7::delta::delta_tiering_main(std::vector<std::string>(argv + 3, argv + argc), hook);
}
