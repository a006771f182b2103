// libqz7_arrow.so: the Arrow writers the qz7 program opens for its arrow
// subcommand (Arrow stays out of every other run).
#include "qz7/bridges/qz7_arrow.hpp"
#include "qz7/plugin_api.hpp"

extern "C" uint64_t qz7_arrow_write_ipc(const std::string& path, const std::string& out_path,
                                        qz7::PluginFault* fault) {
  return qz7::plugin_guard(fault, [&] { return qz7::bridges::write_ipc(path, out_path); });
}
QZ7_PLUGIN_EXPORT(qz7_arrow_write_ipc, qz7::ArrowWriteFn);

extern "C" uint64_t qz7_arrow_write_feather(const std::string& path, const std::string& out_path,
                                            qz7::PluginFault* fault) {
  return qz7::plugin_guard(fault, [&] { return qz7::bridges::write_feather(path, out_path); });
}
QZ7_PLUGIN_EXPORT(qz7_arrow_write_feather, qz7::ArrowWriteFn);
