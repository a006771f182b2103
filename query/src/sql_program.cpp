// qz7_sql as a program: the query front end on one container.
#include <iostream>

#include "qz7/errors.hpp"
#include "qz7/sql.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  try {
    return qz7::sql::main(words);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << qz7::kind_of(e) << ": " << e.what() << std::endl;
    return 1;
  }
}
