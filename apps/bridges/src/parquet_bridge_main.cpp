/*
 * Answers a version request with status 0, otherwise returns parquet_bridge_main's status.
 */
#include <iostream>

#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/version.hpp"

int main(int argc, char** argv) {
  if (qz7::print_version_if_asked(argc, argv, "parquet_bridge", std::cout)) return 0;
  return qz7::bridges::parquet_bridge_main(argc, argv);
}
