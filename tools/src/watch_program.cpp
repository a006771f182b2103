// The watcher as a program.
#include <string>
#include <vector>

#include "qz7/tools/watch.hpp"

int main(int argc, char** argv) { return qz7::tools::watch_main(std::vector<std::string>(argv + 1, argv + argc)); }
