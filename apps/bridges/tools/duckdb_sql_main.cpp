// qz7_duckdb_sql: attaches containers to an in-memory DuckDB database and
// runs one SQL statement over them, printing its rows (fields joined by
// "|", NULL as NULL). Used by the attachment's benchmark.
#include <iostream>
#include <string>

#include "qz7/bridges/duckdb_attach.hpp"
#include "qz7/errors.hpp"
#include "qz7/stdout_check.hpp"
#include "qz7/version.hpp"

int main(int argc, char** argv) {
  qz7::keep_standard_streams_open();
  if (qz7::print_version_if_asked(argc, argv, "qz7_duckdb_sql", std::cout))
    return qz7::finish_stdout(0, std::cout, stdout);
  if (argc < 3) {
    std::cerr << "usage: qz7_duckdb_sql NAME=CONTAINER.qz7 [NAME=CONTAINER.qz7 ...] SQL\n";
    return 2;
  }
  try {
    qz7::bridges::DuckDB db;
    for (int i = 1; i + 1 < argc; ++i) {
      const std::string word = argv[i];
      const size_t eq = word.find('=');
      if (eq == std::string::npos || eq == 0) {
        std::cerr << "error: expected NAME=CONTAINER, got '" << word << "'\n";
        return 2;
      }
      qz7::bridges::attach_qz7(db.connection(), word.substr(0, eq), word.substr(eq + 1));
    }
    std::string out;
    for (const auto& row : db.query(argv[argc - 1])) {
      for (size_t c = 0; c < row.size(); ++c) {
        if (c) out += '|';
        out += row[c] ? *row[c] : "NULL";
      }
      out += '\n';
    }
    std::cout << out;
    return qz7::finish_stdout(0, std::cout, stdout);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 1;
  }
}
