// Stand-in for components that qz7 opens on demand.
//  - qz7_plugin_main: echoes its argument vector, one word per line in
//    brackets, and returns the status named by QZ7_TEST_ENGINE_STATUS (3
//    when unset).
//  - qz7_sql_run: answers every query with fixed rows; a path containing
//    "notq" is refused as not queryable, a query containing "none" matches
//    nothing and one containing "nonames" reports no column names.
//  - qz7_arrow_write_ipc / _feather: write a marker file and return its size;
//    a path containing "fail" fails with OSError instead.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "qz7/errors.hpp"
#include "qz7/plugin_api.hpp"

extern "C" int qz7_plugin_main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) std::printf("[%s]\n", argv[i]);
  std::fflush(stdout);
  const char* s = std::getenv("QZ7_TEST_ENGINE_STATUS");
  return s ? std::atoi(s) : 3;
}
QZ7_PLUGIN_EXPORT(qz7_plugin_main, qz7::PluginMainFn);

extern "C" void qz7_sql_run(const std::string& path, const std::string& query, qz7::SqlAnswer& out,
                            qz7::PluginFault* fault) {
  qz7::plugin_guard(fault, [&] {
    if (path.find("notq") != std::string::npos) throw qz7::NotQueryable(path + " is not a queryable container");
    if (query.find("none") == std::string::npos) {
      out.rows.push_back({"1", "a", std::nullopt});
      out.rows.push_back({"2", "b,c", "x"});
    }
    if (query.find("nonames") == std::string::npos) out.column_names = {"price", "qty", "note", "extra"};
    out.stats = {{"matched", out.rows.size()}};
  });
}
QZ7_PLUGIN_EXPORT(qz7_sql_run, qz7::SqlRunFn);

namespace {
uint64_t write_marker(const std::string& out_path, const std::string& text) {
  if (text.find("fail") != std::string::npos) throw qz7::OSError("cannot write " + out_path + ": disk on fire");
  std::ofstream f(out_path, std::ios::binary);
  f << text;
  return text.size();
}
}  // namespace

extern "C" uint64_t qz7_arrow_write_ipc(const std::string& path, const std::string& out_path,
                                        qz7::PluginFault* fault) {
  return qz7::plugin_guard(fault, [&] { return write_marker(out_path, "ipc of " + path + std::string(1500, '.')); });
}
QZ7_PLUGIN_EXPORT(qz7_arrow_write_ipc, qz7::ArrowWriteFn);

extern "C" uint64_t qz7_arrow_write_feather(const std::string& path, const std::string& out_path,
                                            qz7::PluginFault* fault) {
  return qz7::plugin_guard(fault, [&] { return write_marker(out_path, "feather of " + path); });
}
QZ7_PLUGIN_EXPORT(qz7_arrow_write_feather, qz7::ArrowWriteFn);
