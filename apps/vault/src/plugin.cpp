// Entry of the vault plug-in that `qz7 vault` opens with dlopen.
#include <iostream>
#include <string>
#include <vector>

#include "qz7/vault/vault.hpp"
#include "qz7/plugin_api.hpp"

// argv[0] is a program name; argv[1..] are the words after "vault".
// Failures (a port that cannot be bound) are reported here, as the qz7
// program reports its own, and end in their exit status.
extern "C" __attribute__((visibility("default"))) int qz7_plugin_main(int argc, char** argv) {
  return qz7::guarded_plugin_main(std::cout, std::cerr, [&] {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return qz7::vault::cli(words);
  });
}
QZ7_PLUGIN_EXPORT(qz7_plugin_main, qz7::PluginMainFn);
