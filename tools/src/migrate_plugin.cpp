// Entry of the migrator that the qz7 program opens with dlopen for its
// migrate subcommand; it runs in the qz7 process.
#include <string>
#include <vector>

#include "qz7/tools/migrate.hpp"
#include "qz7/plugin_api.hpp"

namespace {
// Set when the component is loaded, before its main can run.
const bool kEnvReady = (qz7::tools::ensure_encode_workers_env(), true);
}  // namespace

// argv[0] is "qz7_migrate", then the words. Failures are reported here, as
// the qz7 program reports its own, and end in their exit status.
extern "C" __attribute__((visibility("default"))) int qz7_plugin_main(int argc, char** argv) {
  (void)kEnvReady;
  return qz7::guarded_plugin_main(
      [&] { return qz7::tools::migrate_main(std::vector<std::string>(argv, argv + argc)); });
}
QZ7_PLUGIN_EXPORT(qz7_plugin_main, qz7::PluginMainFn);
