// How the bridges read their deterministic CSV back into a typed Arrow
// table. Shared by the typed read of parquet_bridge and by qz7_duckdb's
// read_qz7, so that both give the same table for the same rows.
#pragma once
#include <arrow/csv/options.h>
#include <arrow/io/type_fwd.h>
#include <arrow/type_fwd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qz7/text.hpp"

namespace qz7::bridges {

struct CsvReadPlan {
  arrow::csv::ReadOptions read = arrow::csv::ReadOptions::Defaults();
  arrow::csv::ParseOptions parse = arrow::csv::ParseOptions::Defaults();
  arrow::csv::ConvertOptions convert = arrow::csv::ConvertOptions::Defaults();
  bool headerless = false;                                        // names given, no header row
  std::vector<std::string> names;                                 // when headerless
  std::map<std::string, std::shared_ptr<arrow::DataType>> types;  // mapped type texts, as read
  // Types the reader cannot produce directly, by name: zoned timestamps
  // are read as UTC (the CSV holds them with an offset) and then relabelled
  // with their zone; half floats are read as float and narrowed exactly;
  // string_view and dictionary columns are read as their values and cast.
  std::map<std::string, std::shared_ptr<arrow::DataType>> relabel;
};

// The plan for a container's sidecar (nothing: header row, inferred types).
// KeyError for a sidecar without "columns", a "name" or (when types are
// required) a "type".
CsvReadPlan plan_for_sidecar(const std::optional<Json>& sidecar, bool require_types = true);

// Sets the type of a column from a type text (nothing happens for a text
// that maps to no type).
void plan_set_type(CsvReadPlan& plan, const std::string& name, const std::string& type_text);

// The plan for headerless CSV of the given names (the reader's own view),
// with the types of `typed` for those names; bridge_csv: the CSV follows the
// bridge's writer (only an empty field is null, an empty line is a row).
CsvReadPlan plan_for_columns(const std::vector<std::string>& names, const CsvReadPlan& typed, bool bridge_csv);

// Reads CSV text with the plan; an empty input of a headerless plan gives a
// table of no rows with the plan's names and types (null type where none).
std::shared_ptr<arrow::Table> read_csv_table(const std::shared_ptr<arrow::io::InputStream>& input,
                                             const CsvReadPlan& plan, bool empty_input);

}  // namespace qz7::bridges
