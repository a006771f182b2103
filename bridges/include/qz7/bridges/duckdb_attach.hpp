// A queryable container attached to a DuckDB connection as a view, so that
// DuckDB's full SQL (GROUP BY, ORDER BY, joins) runs over it while only the
// row groups a query can touch are decoded.
//
// The engine is the one inside DuckDB's Python wheel (its extension module
// exports DuckDB's C API once libpython is loaded globally); it is loaded on
// the first use, never when this library is. The view is a UNION ALL of one
// table-function scan per row group (or per run of neighbouring groups), each
// bounded by its zone maps: DuckDB drops every branch whose bounds contradict
// the query's WHERE, so those groups are never read.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz7::bridges {

// An in-memory DuckDB database with one connection.
class DuckDB {
 public:
  // BindingError with the loader's reason when the engine is missing.
  DuckDB();
  ~DuckDB();
  DuckDB(const DuckDB&) = delete;
  DuckDB& operator=(const DuckDB&) = delete;
  // The duckdb_connection handle.
  void* connection() const { return con_; }
  // Runs SQL; every value as DuckDB's text form, NULL as nothing.
  // RuntimeError with DuckDB's message when the statement fails.
  std::vector<std::vector<std::optional<std::string>>> query(const std::string& sql);

 private:
  void* db_ = nullptr;
  void* con_ = nullptr;
};

// What one attachment has read since it was made.
struct AttachCounters {
  std::atomic<uint64_t> groups_read{0};  // row groups decoded by scans of the view
  uint64_t total_groups = 0;
  uint64_t branches = 0;  // table-function scans the view is made of
};

// Registers the container at `path` as the view `name` on `connection` (a
// duckdb_connection, as DuckDB::connection gives). Column names and types
// are those of read_qz7 (the schema sidecar's where present). To bound a
// branch by a column's zone map without hiding rows, attaching reads the
// zone-mapped columns once to learn which groups hold empty cells there.
// Failures: those of the reader; RuntimeError with DuckDB's message when
// DuckDB refuses the view; BindingError when the engine is missing.
std::shared_ptr<AttachCounters> attach_qz7(void* connection, const std::string& name, const std::string& path);

}  // namespace qz7::bridges
