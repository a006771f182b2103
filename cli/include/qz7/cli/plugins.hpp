// Entry points of the components that qz7 loads on demand (lib<name>.so from
// the program's own directory). Every symbol has C linkage so that its name
// is stable; C++ types cross the boundary because all components are built
// with the same compiler and share libqz7_common (failures travel as the
// qz7 exception types).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qz7/text.hpp"

namespace qz7::cli {

// Word-passing components (qz7_optimize, qz7_video, qz7_vault, qz7_migrate,
// qz7_sql and the outside engines) export
//   extern "C" int qz7_plugin_main(int argc, char** argv);
// argv[0] is a program name ("qz7 <subcommand>", "qz7_migrate", "qz7_sql"),
// then the words, unchanged; the result is the exit status.
inline constexpr const char* kPluginMain = "qz7_plugin_main";
using PluginMainFn = int (*)(int argc, char** argv);

// qz7_sql: runs a query on one container.
//   extern "C" void qz7_sql_run(const std::string& path, const std::string& query, qz7::cli::SqlAnswer& out);
// Fills rows (values as text, nothing for a missing value), stats ("matched",
// "groups_scanned", "total_groups", "file_bytes_read", "file_size") and the
// container's column names in column order (possibly empty). Raises
// NotQueryable for a file that is not a queryable container and ValueError
// for a query it cannot compile.
struct SqlAnswer {
  std::vector<std::vector<std::optional<std::string>>> rows;
  Json stats = Json::object();
  std::vector<std::string> column_names;
};
inline constexpr const char* kSqlRun = "qz7_sql_run";
using SqlRunFn = void (*)(const std::string& path, const std::string& query, SqlAnswer& out);

// qz7_arrow: writes a whole queryable container as an Arrow IPC stream file
// or a Feather file; returns the size of the written file in bytes.
//   extern "C" uint64_t qz7_arrow_write_ipc(const std::string& path, const std::string& out_path);
//   extern "C" uint64_t qz7_arrow_write_feather(const std::string& path, const std::string& out_path);
inline constexpr const char* kArrowWriteIpc = "qz7_arrow_write_ipc";
inline constexpr const char* kArrowWriteFeather = "qz7_arrow_write_feather";
using ArrowWriteFn = uint64_t (*)(const std::string& path, const std::string& out_path);

// qz7_page and qz7_bundle: see qz7/page.hpp and qz7/bundle.hpp
// (qz7_page_build, qz7_bundle_create, qz7_bundle_extract).

}  // namespace qz7::cli

namespace qz7::cli {

// qz7_page: writes one self-contained HTML page at out and fills result with
// "html_bytes", "archive_bytes", "cols", "name".
inline constexpr const char* kPageBuild = "qz7_page_build";
using PageBuildFn = void (*)(const std::string& src, const std::string& out, const std::optional<std::string>& title,
                             const std::optional<std::string>& subtitle, Json& result);

// qz7_bundle: writes a bundle container of inputs at out; returns the number
// of entries written.
inline constexpr const char* kBundleCreate = "qz7_bundle_create";
using BundleCreateFn = size_t (*)(const std::string& out, const std::vector<std::string>& inputs);

}  // namespace qz7::cli
