#include <string>
#include <vector>

#include "qz7/sql_archiver/archiver.hpp"

int main(int argc, char** argv) {
  return qz7::sqlarch::sql_archiver_main(std::vector<std::string>(argv + 1, argv + argc));
}
