/*
 * Answers a version request itself, otherwise hands delta_tiering_main the words after the program
 * name.
 */
#include <iostream>

#include "qz7/delta_tiering.hpp"
#include "qz7/version.hpp"

int main(int argc, char** argv) {
  if (qz7::print_version_if_asked(argc, argv, "delta_tiering", std::cout)) return 0;
  return qz7::delta::delta_tiering_main(std::vector<std::string>(argv + 1, argv + argc));
}
