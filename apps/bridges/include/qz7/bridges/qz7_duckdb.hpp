// qz7_duckdb: the Arrow reader of queryable containers. read_qz7 decodes a
// container straight into an Arrow table through the queryable reader, so
// projection and predicates are pushed down: only the row groups and column
// blocks a query touches are decoded. Names come from the container (its
// header row, or the schema sidecar of a headerless table); types from the
// sidecar's type texts where they map, else inferred from the text as the
// parquet_bridge typed read does, so a whole container read here gives the
// same table as from_qz7_table.
#pragma once
#include <arrow/type_fwd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qz7/json.hpp"
#include "qz7/predicate.hpp"
#include "qz7/text.hpp"

namespace qz7::bridges {

struct ReadOptions {
  // Projection by name or index text, in this order; nothing: all columns;
  // an empty list: a table of no columns with the matching row count.
  std::optional<std::vector<std::string>> columns;
  // Predicates pushed into the container.
  std::optional<PredicateMap> where;
  // Column names to use instead of the container's (one per column).
  std::optional<std::vector<std::string>> names;
  // Type texts by column name, over those of the sidecar.
  std::optional<std::map<std::string, std::string>> types;
  // Row groups first..last alone (no predicates then).
  std::optional<std::pair<uint64_t, uint64_t>> row_groups;
};

struct ReadResult {
  std::shared_ptr<arrow::Table> table;  // one chunk per column
  // The reader's scan counters: matched, groups_scanned, total_groups,
  // groups_skipped, bytes_read, total_block_bytes.
  Json stats;
};

// FileNotFoundError / OSError for an unreadable file, NotQueryable for a
// file that is not a queryable container, QZ7Error for a damaged one,
// KeyError for an unknown column, ValueError for a bad predicate or a
// `names` list of the wrong length; Arrow errors when a value does not fit
// its type.
ReadResult read_qz7(const std::string& path, const ReadOptions& options = {});

// The Arrow schema of the container's columns, reading no rows but those
// kept verbatim: sidecar types where they map, else int64 / double /
// string from the container's column kinds, widened by the verbatim rows'
// cells as TypedGroups::kinds_over_all_rows gives them.
std::shared_ptr<arrow::Schema> schema_of(const std::string& path);

}  // namespace qz7::bridges
