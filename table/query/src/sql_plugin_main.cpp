// The main of `qz7 sql` inside the SQL plug-in (libqz7_sql.so, opened for
// the sql subcommand: the front end needs ICU); it prints on the program's
// standard streams.
#include <iostream>
#include <string>
#include <vector>

#include "qz7/errors.hpp"
#include "qz7/plugin_api.hpp"
#include "qz7/sql.hpp"

// A file that is not queryable is explained by the caller, which knows how to
// tell the user what to do with it.
extern "C" int qz7_plugin_main(int argc, char** argv) {
  return qz7::guarded_plugin_main(std::cout, std::cerr, [&] {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
    try {
      return qz7::sql::main(words, std::cout, std::cerr);
    } catch (const qz7::NotQueryable&) {
      std::cout.flush();
      return qz7::kSqlNotQueryableStatus;
    }
  });
}
QZ7_PLUGIN_EXPORT(qz7_plugin_main, qz7::PluginMainFn);
