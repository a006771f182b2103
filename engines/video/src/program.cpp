// The stand-alone qz7_video program.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "qz7/errors.hpp"
#include "qz7/video/cli.hpp"
#include "qz7/version.hpp"

int main(int argc, char** argv) {
  if (qz7::print_version_if_asked(argc, argv, "qz7_video", std::cout)) return 0;
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return qz7::video::main(words, std::cout);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << std::endl;
    return 1;
  }
}
