// Stand-in for a delegated engine: echoes its argument vector, one word per
// line in brackets, and returns the status named by QZ7_TEST_ENGINE_STATUS
// (3 when unset).
#include <cstdio>
#include <cstdlib>

extern "C" int qz7_plugin_main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) std::printf("[%s]\n", argv[i]);
  std::fflush(stdout);
  const char* s = std::getenv("QZ7_TEST_ENGINE_STATUS");
  return s ? std::atoi(s) : 3;
}
