#include "qz7/bridges/qz7_duckdb.hpp"

#include <arrow/api.h>
#include <arrow/io/api.h>

#include "qz7/bridges/arrow_errors.hpp"
#include "qz7/bridges/csv_table.hpp"
#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/errors.hpp"
#include "qz7/json.hpp"
#include "qz7/qz7reader.hpp"
#include "qz7/typed_groups.hpp"

namespace qz7::bridges {

namespace {

std::vector<std::string> container_names(const QZ7Reader& reader, const ReadOptions& options,
                                         const CsvReadPlan& typed) {
  size_t ncols = reader.schema().value("columns", size_t{0});
  // A table of no rows leaves the container without columns; its sidecar
  // still names them.
  if (ncols == 0 && typed.headerless) ncols = typed.names.size();
  if (options.names) {
    if (options.names->size() != ncols)
      throw ValueError("names: " + std::to_string(options.names->size()) + " given for " + std::to_string(ncols) +
                       " columns");
    return *options.names;
  }
  std::vector<std::string> names = reader.column_names();
  if (names.size() == ncols) return names;
  if (typed.headerless && typed.names.size() == ncols) return typed.names;
  names.clear();
  for (size_t i = 0; i < ncols; i++) names.push_back("c" + std::to_string(i));
  return names;
}

// The sidecar's types (entries without a type are skipped here), then the
// caller's.
CsvReadPlan typed_plan(const std::string& path, const ReadOptions& options) {
  CsvReadPlan plan = plan_for_sidecar(load_schema(path), /*require_types=*/false);
  if (options.types)
    for (const auto& [name, text] : *options.types) plan_set_type(plan, name, text);
  return plan;
}

// A column of a container without rows, by name or index text.
int64_t resolve_in(const std::vector<std::string>& names, const std::string& key) {
  for (size_t i = 0; i < names.size(); i++)
    if (names[i] == key) return static_cast<int64_t>(i);
  throw KeyError("no such column: " + key);
}

void append_quoted(std::string& csv, std::string_view v) {
  csv += '"';
  for (char c : v) {
    if (c == '"') csv += '"';
    csv += c;
  }
  csv += '"';
}

void append_cell(std::string& csv, const Cell& cell) {
  if (!cell || cell->empty()) return;
  if (cell->find_first_of(",\"\r\n") == std::string::npos) csv += *cell;
  else append_quoted(csv, *cell);
}

}  // namespace

ReadResult read_qz7(const std::string& path, const ReadOptions& options) {
  QZ7Reader reader(path);
  // A table split with CSV quoting keeps a null (an empty field written
  // bare) apart from an empty text ('""'), and "NA" written bare apart from
  // "NA" quoted: its cells come back as the CSV fields they were, for the
  // CSV reading below to tell.
  const bool fields = reader.unquotes_cells();
  if (fields) reader.set_cells_as_fields(true);
  // A JSON null (in a line that fits no template too) is a missing cell.
  const bool missing_apart = fields || reader.kind() == "qjson";
  if (missing_apart) reader.set_unquoted_empty_missing(true);
  CsvReadPlan typed = typed_plan(path, options);
  const std::vector<std::string> names = container_names(reader, options, typed);

  std::optional<Projection> select;
  std::vector<std::string> out_names;
  std::vector<int64_t> out_cols;
  // A container of no rows has no columns to project: its names come from
  // the sidecar, and the scan runs without a projection.
  const bool no_columns = names.size() > reader.column_names().size() && reader.schema().value("columns", 0) == 0;
  if (options.columns) {
    if (!no_columns) select.emplace();
    for (const auto& key : *options.columns) {
      int64_t index = no_columns ? resolve_in(names, key) : reader.resolve(ColumnKey(key));
      if (select) select->push_back(ColumnKey(index));
      out_names.push_back(names.at(static_cast<size_t>(index)));
      out_cols.push_back(index);
    }
  } else {
    out_names = names;
    for (size_t i = 0; i < names.size(); ++i) out_cols.push_back(static_cast<int64_t>(i));
  }
  // JSON strings go in as quoted fields of their values, so that an empty
  // text or "null" stays a text apart from a missing value.
  std::vector<uint8_t> json_text(out_cols.size());
  for (size_t i = 0; i < out_cols.size(); ++i) json_text[i] = reader.json_string_column(out_cols[i]);
  if (options.row_groups && options.where && !options.where->empty())
    throw ValueError("row_groups and where cannot be combined");
  QueryResult result = options.row_groups
                           ? reader.scan_groups(options.row_groups->first, options.row_groups->second, select)
                           : reader.scan(options.where ? *options.where : PredicateMap{}, select);

  ReadResult out;
  out.stats = result.stats;
  if (out_names.empty()) {
    out.table = arrow::Table::Make(arrow::schema(arrow::FieldVector{}), arrow::ChunkedArrayVector{},
                                   static_cast<int64_t>(result.rows.size()));
    return out;
  }
  // The rows go through the same CSV reading as the bridge's typed read, so
  // both give the same values and types.
  std::string csv, value;
  for (const Row& row : result.rows) {
    for (size_t i = 0; i < out_names.size(); i++) {
      if (i) csv += ',';
      const Cell& cell = i < row.size() ? row[i] : Cell();
      if (fields) {
        if (cell) csv += *cell;
      } else if (json_text[i] && cell) {
        append_quoted(csv, json_string_value(*cell, value));
      } else {
        append_cell(csv, cell);
      }
    }
    csv += '\n';
  }
  result.rows.clear();
  CsvReadPlan plan = plan_for_columns(out_names, typed, typed.headerless);
  if (missing_apart) {
    plan.convert.strings_can_be_null = true;
    plan.convert.quoted_strings_can_be_null = false;
    plan.parse.ignore_empty_lines = false;  // a null in a one-column row
  }
  const bool qjson = reader.kind() == "qjson";
  // JSON's booleans are true and false alone: a 1 or 0 beside them is a
  // number, and such a column text.
  if (qjson) {
    plan.convert.true_values = {"true"};
    plan.convert.false_values = {"false"};
  }
  const std::shared_ptr<arrow::Buffer> text = arrow::Buffer::FromString(std::move(csv));
  auto read = [&] {
    return read_csv_table(std::make_shared<arrow::io::BufferReader>(text), plan, text->size() == 0);
  };
  auto table = read();
  // A column of JSON strings that are not all plain numbers stays text
  // ("02134" is no number) unless it reads as time stamps, as a JSON reader
  // would take it (and as the attached table has it); so does a column of
  // JSON numbers with some other value in a line that fits no template.
  const Json& stored = reader.schema().at("coltypes");
  std::optional<std::vector<std::string>> kinds;  // over every row
  bool again = false;
  for (size_t i = 0; i < out_names.size() && static_cast<int>(i) < table->num_columns(); ++i) {
    const auto id = table->field(static_cast<int>(i))->type()->id();
    const size_t col = static_cast<size_t>(out_cols[i]);
    const bool numbers = col < stored.size() && stored[col] != "str";
    if (!(json_text[i] || (qjson && numbers)) || id == arrow::Type::STRING || id == arrow::Type::TIMESTAMP ||
        plan.convert.column_types.count(out_names[i]))
      continue;
    if (!kinds) kinds = TypedGroups(reader).kinds_over_all_rows();
    if (col >= kinds->size() || (*kinds)[col] == "str") {
      plan.convert.column_types[out_names[i]] = arrow::utf8();
      again = true;
    }
  }
  if (again) table = read();
  out.table = unwrap(table->CombineChunks());
  return out;
}

std::shared_ptr<arrow::Schema> schema_of(const std::string& path) {
  QZ7Reader reader(path);
  CsvReadPlan typed = typed_plan(path, {});
  const std::vector<std::string> names = container_names(reader, {}, typed);
  // The container's kinds, widened by the rows they do not cover (kept
  // verbatim, a header row made data) as a fitting row would widen them.
  const std::vector<std::string> kinds = TypedGroups(reader).kinds_over_all_rows();
  arrow::FieldVector fields;
  for (size_t i = 0; i < names.size(); i++) {
    std::shared_ptr<arrow::DataType> type;
    if (auto r = typed.relabel.find(names[i]); r != typed.relabel.end()) type = r->second;
    else if (auto t = typed.types.find(names[i]); t != typed.types.end()) type = t->second;
    else {
      const std::string kind = i < kinds.size() ? kinds[i] : "str";
      type = kind == "int" ? arrow::int64() : kind == "dec" ? arrow::float64() : arrow::utf8();
    }
    fields.push_back(arrow::field(names[i], type));
  }
  return arrow::schema(fields);
}

}  // namespace qz7::bridges
