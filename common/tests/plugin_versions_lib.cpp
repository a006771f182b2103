// Test-only plug-in: one export at the current interface version, one built
// for another version and one without a version at all.
#include "qz7/plugin_api.hpp"

extern "C" __attribute__((visibility("default"))) int qz7_test_current(int argc, char**) { return argc + 1; }
QZ7_PLUGIN_EXPORT(qz7_test_current, qz7::PluginMainFn);

extern "C" __attribute__((visibility("default"))) int qz7_test_other(int, char**) { return 0; }
extern "C" __attribute__((visibility("default"))) const uint32_t qz7_test_other_abi = qz7::kPluginAbi + 41;

extern "C" __attribute__((visibility("default"))) int qz7_test_bare(int, char**) { return 0; }
