// The SQL plug-in's entry points for the qz7 program (libqz7_sql.so, opened
// for the sql subcommand: the front end needs ICU).
#include <iostream>
#include <string>
#include <vector>

#include "qz7/errors.hpp"
#include "qz7/plugin_api.hpp"
#include "qz7/sql.hpp"

// A file that is not queryable is explained by the caller, which knows how to
// tell the user what to do with it.
extern "C" int qz7_plugin_main(int argc, char** argv) {
  return qz7::guarded_plugin_main([&] {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
    try {
      return qz7::sql::main(words);
    } catch (const qz7::NotQueryable&) {
      std::cout.flush();
      return qz7::kSqlNotQueryableStatus;
    }
  });
}
QZ7_PLUGIN_EXPORT(qz7_plugin_main, qz7::PluginMainFn);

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
