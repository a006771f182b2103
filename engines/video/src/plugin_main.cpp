// Entry used by `qz7 video`: argv[0] is a program name, the rest are the
// words after the subcommand. It is that command's main, so it prints on the
// program's standard streams. Failures are reported here, as the qz7 program
// reports any other uncaught one, and end in their exit status.
#include <iostream>
#include <string>
#include <vector>

#include "qz7/video/cli.hpp"
#include "qz7/plugin_api.hpp"

extern "C" __attribute__((visibility("default"))) int qz7_plugin_main(int argc, char** argv) {
  return qz7::guarded_plugin_main(std::cout, std::cerr, [&] {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return qz7::video::main(words, std::cout);
  });
}
QZ7_PLUGIN_EXPORT(qz7_plugin_main, qz7::PluginMainFn);
