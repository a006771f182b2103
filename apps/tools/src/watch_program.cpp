// The watcher as a program.
#include <iostream>
#include <string>
#include <vector>

#include "qz7/tools/watch.hpp"
#include "qz7/version.hpp"

// Answers a version request with status 0; otherwise watch_main gets the arguments without the
// program name.
int main(int argc, char** argv) {
  if (qz7::print_version_if_asked(argc, argv, "qz7_watch", std::cout)) return 0;
  return qz7::tools::watch_main(std::vector<std::string>(argv + 1, argv + argc));
}
