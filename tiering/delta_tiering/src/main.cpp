#include "qz7/delta_tiering.hpp"

int main(int argc, char** argv) { return qz7::delta::delta_tiering_main(std::vector<std::string>(argv + 1, argv + argc)); }
