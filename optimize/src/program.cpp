// The optimizer as a program of its own.
#include <iostream>
#include <string>
#include <vector>

#include "qz7/errors.hpp"
#include "qz7/optimize/optimize.hpp"

int main(int argc, char** argv) {
  // Leaves out argv[0], the program's own name.
  std::vector<std::string> words(argv + 1, argv + argc);
  try {
    return qz7::optimize::optimize_main(words);
  } catch (const std::exception& e) {
    // Output already printed comes out ahead of the error line where both streams share a
    // destination.
    std::cout.flush();
    std::cerr << "error: " << qz7::kind_of(e) << ": " << e.what() << "\n";
    return 1;
  }
}
