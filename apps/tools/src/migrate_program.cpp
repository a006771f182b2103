// The migrator as a program; started with the worker word it serves the
// driver of a process pool instead.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "qz7/errors.hpp"
#include "qz7/tools/migrate.hpp"
#include "qz7/version.hpp"
#include "qz7/error_line.hpp"

int main(int argc, char** argv) {
  if (qz7::print_version_if_asked(argc, argv, "qz7_migrate", std::cout)) return 0;
  qz7::tools::ensure_encode_workers_env();
  if (argc == 2 && std::strcmp(argv[1], qz7::tools::kWorkerWord) == 0) return qz7::tools::migrate_worker();
  try {
    return qz7::tools::migrate_main(std::vector<std::string>(argv, argv + argc));
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << qz7::error_line(e) << std::endl;
    return 1;
  }
}
