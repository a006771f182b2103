// A queryable container attached to a DuckDB connection as a view, so that
// DuckDB's full SQL (GROUP BY, ORDER BY, joins) runs over it while only the
// columns and row groups a query touches are decoded.
//
// The engine is the one inside DuckDB's Python wheel (its extension module
// exports DuckDB's C API once libpython is loaded globally); it is loaded on
// the first use, never when this library is. The view is a table-function
// scan with projection pushdown: row groups are decoded on the machine's
// cores straight into DuckDB's typed vectors. DuckDB's C API hands a table
// function no filters, so zone maps reach DuckDB's planner instead: where a
// numeric column is sorted or clustered, the view is a UNION ALL of a few
// scans of neighbouring groups, each bounded by that column's zone maps, and
// DuckDB drops the scans a WHERE rules out. A bound is only set where every
// row of those groups holds a number (no NULL it would hide), as told by the
// index and the first bytes of each block.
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
// duckdb_connection, as DuckDB::connection gives); attaching the same name
// again replaces the view. Column names and types are schema_of's (the
// schema sidecar's where present: integers, reals, decimals, dates,
// timestamps with or without a zone, booleans; int64, double and text from
// the container's own column kinds otherwise), and every row group reads
// with them: a text column stays text in every group. A missing cell is
// NULL; in a quote-aware container an empty text written with quotes is
// the empty text. A cell that the column's type cannot hold fails the
// query naming the column. A query over a container that was replaced or
// removed after attaching fails naming the change, until it is attached
// again. Failures: those of the reader; RuntimeError with DuckDB's message
// when DuckDB refuses the view; BindingError when the engine is missing.
std::shared_ptr<AttachCounters> attach_qz7(void* connection, const std::string& name, const std::string& path);

}  // namespace qz7::bridges
