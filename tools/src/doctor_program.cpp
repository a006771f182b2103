// The savings scanner as a program.
#include <string>
#include <vector>

#include "qz7/tools/doctor.hpp"

int main(int argc, char** argv) { return qz7::tools::doctor_main(std::vector<std::string>(argv + 1, argv + argc)); }
