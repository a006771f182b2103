/*
 * Runs the archiver from the command line: a version request is answered at once, otherwise the
 * arguments after the program name decide the status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "qz7/sql_archiver/archiver.hpp"
#include "qz7/stdout_check.hpp"
#include "qz7/version.hpp"

int main(int argc, char** argv) {
  qz7::keep_standard_streams_open();
  if (qz7::print_version_if_asked(argc, argv, "sql_archiver", std::cout))
    return qz7::finish_stdout(0, std::cout, stdout);
  const int status = qz7::sqlarch::sql_archiver_main(std::vector<std::string>(argv + 1, argv + argc));
  return qz7::finish_stdout(status, std::cout, stdout);
}
