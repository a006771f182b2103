#include "qz7/bridges/parquet_bridge.hpp"

int main(int argc, char** argv) { return qz7::bridges::parquet_bridge_main(argc, argv); }
