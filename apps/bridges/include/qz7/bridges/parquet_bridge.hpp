// parquet_bridge: a Parquet or ORC file becomes a queryable container (domain
// "qcolumnar") holding the table as a headerless deterministic CSV, with the
// column names and Arrow types in a schema sidecar beside it; and back, as
// that CSV or as a typed Arrow table. Values round-trip, file bytes do not.
//
// Failures pass through unchanged: Arrow errors (see arrow_errors.hpp),
// GateRefusal and QZ7Error from the core, file errors. Temporary files are
// owner-only in the system temporary directory and removed on every path.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qz7/text.hpp"

namespace qz7::bridges {

// Name suffix of the sidecar, appended to the whole container path.
inline constexpr const char* SIDECAR_SUFFIX = ".schema.json";
// Most characters of a sidecar that are parsed; a longer one fails to parse.
inline constexpr size_t SIDECAR_MAX_CHARS = 1048576;

// Receives the core's report lines (compress, restore) for a program to
// show; an empty one drops them.
using ReportLines = std::function<void(const std::string&)>;

// Last dot-suffix of the final path component, leading dots not counting
// ("a.tar.parquet" -> ".parquet", ".hidden" -> "", "noext" -> "").
std::string table_extension(const std::string& path);

// The whole table of a file: ORC when the lower-cased extension is ".orc",
// Parquet otherwise (all columns, all row groups).
std::shared_ptr<arrow::Table> read_table(const std::string& path);

// The deterministic CSV of a table: no header, "\n" line ends, text quoted
// with inner quotes doubled, a null as an empty unquoted field.
void write_table_csv(const arrow::Table& table, const std::string& path);

struct ToQz7Result {
  int64_t rows = 0;
  int64_t cols = 0;
  uint64_t source_bytes = 0;
  uint64_t qz7 = 0;
  double ratio = 0;  // source_bytes / qz7, 0 when the container is empty
  std::string out;
  std::string schema_path;
  // {"rows", "cols", "source_bytes", "qz7", "ratio", "out", "schema_path"}
  Json to_json() const;
};

// Reads src whole (a list, struct, map or binary column is refused with an
// ArrowError "ArrowNotImplementedError" naming it, before anything is
// written), optionally sorts it (stable, ascending, nulls last, NaN
// before nulls) by cluster_by, writes its CSV to a temporary file, compresses
// it as "qcolumnar" (preset 9, quote-aware, queryable encoding kept) into
// out (default: src with its extension replaced by ".qz7"), then writes the
// sidecar at out + ".schema.json". Missing cluster columns fail with
// ValueError "cluster_by columns not in table: ['a', 'b']" before anything
// is written. No sidecar is written after a failure. An out (or its
// sidecar) that is src itself, also through a link, is refused with
// SameFileError before anything is read.
ToQz7Result to_qz7(const std::string& src, const std::optional<std::string>& out = std::nullopt,
                   std::optional<int64_t> row_group = std::nullopt,
                   const std::optional<std::vector<std::string>>& cluster_by = std::nullopt,
                   const ReportLines& report = {});

// Decompresses the container's CSV to out (default qz7_path + ".csv") and
// returns that path. An out that is the container or its sidecar is refused
// with SameFileError (from_qz7_table's out too).
std::string from_qz7(const std::string& qz7_path, const std::optional<std::string>& out = std::nullopt,
                     const ReportLines& report = {});

// The typed read: the CSV (at out, or a temporary file removed before
// returning) read back with names and types from the sidecar when it
// applies, else with a header row and inferred types. With a sidecar, only
// the empty field written bare is a null (a quoted "" is the empty text),
// quoted line breaks stay in their values and an empty line is a row;
// decimals, zoned timestamps, string_view and dictionary columns come back
// with their own types. Types whose text maps to nothing are inferred.
std::shared_ptr<arrow::Table> from_qz7_table(const std::string& qz7_path,
                                             const std::optional<std::string>& out = std::nullopt,
                                             const ReportLines& report = {});

// The sidecar's parsed JSON, or nothing when no file exists at
// qz7_path + ".schema.json". File errors (OSError), invalid UTF-8
// (UnicodeDecodeError) and invalid JSON (JSONDecodeError, a ValueError)
// reach the caller; at most SIDECAR_MAX_CHARS characters are parsed.
std::optional<Json> load_schema(const std::string& qz7_path);

// Arrow type of a sidecar type text, or null (infer from the text).
std::shared_ptr<arrow::DataType> type_from_str(const std::string& s);

// The sidecar text as written: one line, ", " and ": " separators, ASCII
// only with \uXXXX escapes (surrogate pairs beyond the BMP).
std::string sidecar_text(const Json& value);

// Conveniences for the bridge's users (gateways, tiering): the table as
// Parquet bytes (zstd, column statistics, row groups of row_group_rows rows,
// else the writer's default length), and equality that treats NaN as equal
// to NaN.
std::string table_to_parquet(const arrow::Table& table, std::optional<int64_t> row_group_rows = std::nullopt);
bool tables_equal(const arrow::Table& a, const arrow::Table& b);
// "the container cannot keep the Parquet field id N of column 'c'" when a
// column of want carries a field id that got does not: readers that find
// columns by id (column mapping by id) would read nothing from got.
std::optional<std::string> lost_field_id(const arrow::Table& want, const arrow::Table& got);

// The command line: argv[0] is the program name; returns the exit status
// (0 done, 2 usage or a refusal of the verification gate, 1 other failures).
int parquet_bridge_main(int argc, char** argv);

}  // namespace qz7::bridges
