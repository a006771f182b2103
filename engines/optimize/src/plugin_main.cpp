// Entry of the optimize plug-in that the qz7 program opens with dlopen: the
// main of `qz7 optimize`, so it prints on the program's standard streams.
#include <iostream>
#include <string>
#include <vector>

#include "qz7/optimize/optimize.hpp"
#include "qz7/plugin_api.hpp"

// argv[0] is a program name; argv[1..] are the words after "optimize".
// Failures are reported here, as the qz7 program reports its own, and end in
// their exit status.
extern "C" __attribute__((visibility("default"))) int qz7_plugin_main(int argc, char** argv) {
  return qz7::guarded_plugin_main(std::cout, std::cerr, [&] {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return qz7::optimize::optimize_main(words, std::cout);
  });
}
QZ7_PLUGIN_EXPORT(qz7_plugin_main, qz7::PluginMainFn);
