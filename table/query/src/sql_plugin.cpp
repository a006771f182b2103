// The SQL plug-in's value entry point for the qz7 program (libqz7_sql.so,
// opened for the sql subcommand: the front end needs ICU); its word-passing
// main is in sql_plugin_main.cpp.
#include <string>
#include <utility>

#include "qz7/plugin_api.hpp"
#include "qz7/sql.hpp"

extern "C" void qz7_sql_run(const std::string& path, const std::string& query, qz7::SqlAnswer& out,
                            qz7::PluginFault* fault) {
  qz7::plugin_guard(fault, [&] {
    qz7::sql::SqlResult r = qz7::sql::run_sql(path, query);
    out.rows = std::move(r.result.rows);
    out.stats = std::move(r.result.stats);
    out.column_names = r.reader->column_names();
    r.reader->close();
  });
}
QZ7_PLUGIN_EXPORT(qz7_sql_run, qz7::SqlRunFn);
