// The optimizer as a program of its own.
#include <iostream>
#include <string>
#include <vector>

#include "qz7/errors.hpp"
#include "qz7/optimize/optimize.hpp"
#include "qz7/version.hpp"
#include "qz7/error_line.hpp"

// A failure becomes a line on standard error and status 1; otherwise the exit status is the one
// optimize_main returns.
int main(int argc, char** argv) {
  if (qz7::print_version_if_asked(argc, argv, "qz7_optimize", std::cout)) return 0;
  std::vector<std::string> words(argv + 1, argv + argc);
  try {
    return qz7::optimize::optimize_main(words, std::cout);
  } catch (const std::exception& e) {
    // Lines already produced must come out ahead of the error, since the exception bypassed
    // optimize_main's final flush.
    std::cout.flush();
    std::cerr << qz7::error_line(e) << "\n";
    return 1;
  }
}
