// qz7_sql as a program: the query front end on one container.
#include <iostream>

#include "qz7/errors.hpp"
#include "qz7/sql.hpp"
#include "qz7/version.hpp"
#include "qz7/error_line.hpp"
#include "qz7/stdout_check.hpp"

// Passes the command line to sql::main and sends its status out through finish_stdout; an
// exception becomes an error line and status 1.
int main(int argc, char** argv) {
  qz7::keep_standard_streams_open();
  if (qz7::print_version_if_asked(argc, argv, "qz7_sql", std::cout)) return qz7::finish_stdout(0, std::cout, stdout);
  std::vector<std::string> words(argv, argv + argc);
  try {
    return qz7::finish_stdout(qz7::sql::main(words, std::cout, std::cerr), std::cout, stdout);
  } catch (const std::exception& e) {
    // Flushed first, so that output already written comes before the error line.
    std::cout.flush();
    std::cerr << qz7::error_line(e) << std::endl;
    return 1;
  }
}
