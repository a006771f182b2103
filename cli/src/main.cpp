#include <string>
#include <vector>

#include "qz7/cli/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  return qz7::cli::run(words);
}
