#include "qz7/bridges/qz7_arrow.hpp"

int main(int argc, char** argv) { return qz7::bridges::qz7_arrow_main(argc, argv); }
