#include "qz7/bridges/parquet_bridge.hpp"

#include <arrow/adapters/orc/adapter.h>
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/initialize.h>
#include <arrow/csv/api.h>
#include <arrow/io/api.h>
#include <arrow/util/float16.h>
#include <arrow/util/key_value_metadata.h>
#include <fcntl.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <mutex>

#include "qz7/bridges/arrow_errors.hpp"
#include "qz7/bridges/csv_table.hpp"
#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/output_checks.hpp"

namespace qz7::bridges {

namespace {

// A JSON text that does not parse (a kind of value error).
class JSONDecodeError : public ValueError {
 public:
  explicit JSONDecodeError(const std::string& m) : ValueError("JSONDecodeError", m) {}
};

void init_compute() {
  static std::once_flag once;
  std::call_once(once, [] { check(arrow::compute::Initialize()); });
}

std::string py_list_of_texts(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) s += ", ";
    // Python's repr of a text: single quotes unless the text holds one.
    const std::string& t = items[i];
    char q = (t.find('\'') != std::string::npos && t.find('"') == std::string::npos) ? '"' : '\'';
    s += q;
    for (char c : t) {
      if (c == '\\') s += "\\\\";
      else if (c == q) s += std::string("\\") + q;
      else if (c == '\n') s += "\\n";
      else if (c == '\r') s += "\\r";
      else if (c == '\t') s += "\\t";
      else s += c;
    }
    s += q;
  }
  return s + "]";
}

std::string sidecar_path(const std::string& qz7_path) { return qz7_path + SIDECAR_SUFFIX; }

// Decodes one UTF-8 sequence at s[i]; a bad byte reads as U+FFFD.
uint32_t next_code_point(const std::string& s, size_t& i, bool& ok) {
  auto b = static_cast<unsigned char>(s[i]);
  ok = true;
  int n = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
  if (n < 0 || i + n >= s.size() + (n == 0 ? 1 : 0)) {
    if (n != 0) {
      ok = false;
      i++;
      return 0xFFFD;
    }
  }
  uint32_t cp = n == 0 ? b : (b & (0x3F >> n));
  for (int k = 1; k <= n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ok = false;
      i++;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  static const uint32_t min_cp[] = {0, 0x80, 0x800, 0x10000};
  if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ok = false;
    i++;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

void append_json_string(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  auto u16 = [&](uint32_t u) {
    out += "\\u";
    for (int sh = 12; sh >= 0; sh -= 4) out += hex[(u >> sh) & 0xF];
  };
  out += '"';
  for (size_t i = 0; i < s.size();) {
    bool ok;
    uint32_t cp = next_code_point(s, i, ok);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      u16(cp);
    } else {
      cp -= 0x10000;
      u16(0xD800 + (cp >> 10));
      u16(0xDC00 + (cp & 0x3FF));
    }
  }
  out += '"';
}

void append_json(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      out += std::isnan(d) ? "NaN" : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity") : repr_double(d);
      break;
    }
    case Json::value_t::string: append_json_string(out, v.get<std::string>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_json(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_json_string(out, key);
        out += ": ";
        append_json(out, item);
      }
      out += '}';
      break;
    }
    default: throw ValueError("value cannot be written as JSON");
  }
}

// Arrow reads INT96 timestamps as nanoseconds and silently wraps those
// outside the years 1677 to 2262 (such as 9999-12-31); the same file read in
// seconds tells them apart.
void refuse_wrapped_int96(const std::string& path, const arrow::Table& ns) {
  parquet::ArrowReaderProperties props;
  props.set_coerce_int96_timestamp_unit(arrow::TimeUnit::SECOND);
  parquet::arrow::FileReaderBuilder builder;
  check(builder.OpenFile(path));
  builder.properties(props);
  std::shared_ptr<arrow::Table> secs = unwrap(unwrap(builder.Build())->ReadTable());
  for (int c = 0; c < ns.num_columns() && c < secs->num_columns(); ++c) {
    const auto* unit_ns = dynamic_cast<const arrow::TimestampType*>(ns.field(c)->type().get());
    const auto* unit_s = dynamic_cast<const arrow::TimestampType*>(secs->field(c)->type().get());
    if (!unit_ns || !unit_s || unit_ns->unit() != arrow::TimeUnit::NANO || unit_s->unit() != arrow::TimeUnit::SECOND)
      continue;
    auto a = std::static_pointer_cast<arrow::TimestampArray>(unwrap(arrow::Concatenate(ns.column(c)->chunks())));
    auto b = std::static_pointer_cast<arrow::TimestampArray>(unwrap(arrow::Concatenate(secs->column(c)->chunks())));
    for (int64_t i = 0; i < a->length(); ++i) {
      if (a->IsNull(i)) continue;
      const int64_t v = a->Value(i), whole = v / 1000000000 - (v % 1000000000 < 0 ? 1 : 0);
      if (whole != b->Value(i))
        throw ValueError("column '" + ns.field(c)->name() +
                         "' holds INT96 timestamps outside the years 1677 to 2262, which cannot be read exactly: " +
                         path);
    }
  }
}

}  // namespace

std::string table_extension(const std::string& path) {
  std::string base = basename_of(path);
  size_t start = base.find_first_not_of('.');
  if (start == std::string::npos) return "";
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot < start) return "";
  return base.substr(dot);
}

std::shared_ptr<arrow::Table> read_table(const std::string& path) {
  auto input = unwrap(arrow::io::ReadableFile::Open(path));
  if (lower(table_extension(path)) == ".orc") {
    auto reader = unwrap(arrow::adapters::orc::ORCFileReader::Open(input, arrow::default_memory_pool()));
    return unwrap(reader->Read());
  }
  auto reader = unwrap(parquet::arrow::OpenFile(input, arrow::default_memory_pool()));
  std::shared_ptr<arrow::Table> table = unwrap(reader->ReadTable());
  const parquet::SchemaDescriptor& schema = *reader->parquet_reader()->metadata()->schema();
  for (int i = 0; i < schema.num_columns(); ++i)
    if (schema.Column(i)->physical_type() == parquet::Type::INT96) {
      refuse_wrapped_int96(path, *table);
      break;
    }
  return table;
}

void write_table_csv(const arrow::Table& table, const std::string& path) {
  auto out = unwrap(arrow::io::FileOutputStream::Open(path));
  auto options = arrow::csv::WriteOptions::Defaults();
  options.include_header = false;
  arrow::Status st = arrow::csv::WriteCSV(table, options, out.get());
  arrow::Status closed = out->Close();
  check(st);
  check(closed);
}

namespace {

// Whether values of the type have no text form the CSV and its typed read
// give back exactly: nested values and raw bytes.
bool uncarried(const arrow::DataType& type) {
  if (type.id() == arrow::Type::DICTIONARY)
    return uncarried(*static_cast<const arrow::DictionaryType&>(type).value_type());
  switch (type.id()) {
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::FIXED_SIZE_BINARY:
    case arrow::Type::BINARY_VIEW: return true;
    default: return arrow::is_nested(type.id());
  }
}

// Days and instants whose text the CSV reader takes back: years 0000 to
// 9999, and for nanoseconds only whole seconds whose count of nanoseconds
// fits in 64 bits. Nothing for other types.
std::optional<std::pair<int64_t, int64_t>> text_range(const arrow::DataType& type) {
  static constexpr int64_t kPerSecond[] = {1, 1000, 1000000, 1000000000};
  constexpr int64_t first_day = -719528, days = 2932896 + 1 - first_day;  // 0000-01-01 .. 9999-12-31
  switch (type.id()) {
    case arrow::Type::DATE32: return std::pair{first_day, first_day + days - 1};
    case arrow::Type::DATE64: return std::pair{first_day * 86400000, (first_day + days) * 86400000 - 1};
    case arrow::Type::TIMESTAMP: {
      const auto unit = static_cast<const arrow::TimestampType&>(type).unit();
      if (unit == arrow::TimeUnit::NANO)
        return std::pair{int64_t{-9223372036} * 1000000000, std::numeric_limits<int64_t>::max()};
      const int64_t per = kPerSecond[static_cast<int>(unit)];
      return std::pair{first_day * 86400 * per, (first_day + days) * 86400 * per - 1};
    }
    default: return std::nullopt;
  }
}

int64_t temporal_value(const arrow::Array& chunk, int64_t i) {
  return chunk.type_id() == arrow::Type::DATE32 ? static_cast<const arrow::Date32Array&>(chunk).Value(i)
                                                : chunk.data()->GetValues<int64_t>(1)[i];
}

bool outside(const arrow::ChunkedArray& column, std::pair<int64_t, int64_t> range) {
  for (const auto& chunk : column.chunks())
    for (int64_t i = 0; i < chunk->length(); ++i)
      if (chunk->IsValid(i)) {
        const int64_t v = temporal_value(*chunk, i);
        if (v < range.first || v > range.second) return true;
      }
  return false;
}

// Whether the writer's text of a zoned timestamp column, local time and
// offset, would not give every instant back: where the offset holds seconds
// (local mean time before standard zones, such as Amsterdam's +00:19:32
// until 1937) the writer drops them, and near the ends of the type's range
// the local time overflows or leaves the reader's range. Also when the
// zone's local times cannot be worked out at all.
bool local_text_loses(const arrow::ChunkedArray& column, const arrow::TimestampType& type) {
  static constexpr int64_t kPerSecond[] = {1, 1000, 1000000, 1000000000};
  const int64_t minute = 60 * kPerSecond[static_cast<int>(type.unit())];
  const auto range = *text_range(type);
  init_compute();
  auto local = arrow::compute::CallFunction("local_timestamp", {arrow::Datum(column)});
  if (!local.ok()) return true;
  const auto& wall = *local->chunked_array();
  for (int c = 0; c < column.num_chunks(); ++c) {
    const auto& at = static_cast<const arrow::TimestampArray&>(*column.chunk(c));
    const auto& shown = static_cast<const arrow::TimestampArray&>(*wall.chunk(c));
    for (int64_t i = 0; i < at.length(); ++i) {
      if (!at.IsValid(i)) continue;
      int64_t offset;
      // Local time is computed with wrap-around: a wrapped one is far off.
      if (__builtin_sub_overflow(shown.Value(i), at.Value(i), &offset) || offset % minute != 0 ||
          offset / minute > 48 * 60 || offset / minute < -48 * 60)
        return true;
      if (shown.Value(i) < range.first || shown.Value(i) > range.second) return true;
    }
  }
  return false;
}

bool utf8_text(const arrow::DataType& type) {
  if (type.id() == arrow::Type::DICTIONARY)
    return utf8_text(*static_cast<const arrow::DictionaryType&>(type).value_type());
  return arrow::is_string(type.id()) || type.id() == arrow::Type::STRING_VIEW;
}

// The table as the CSV writer takes it: string_view columns as strings, and
// zoned timestamps whose offsets hold seconds in UTC (the sidecar keeps
// both types). Refuses columns whose values would not come back, before
// anything is written.
std::shared_ptr<arrow::Table> table_for_csv(const std::shared_ptr<arrow::Table>& table) {
  std::vector<std::string> refused;
  for (const auto& field : table->schema()->fields())
    if (uncarried(*field->type())) refused.push_back("'" + field->name() + "' (" + field->type()->ToString() + ")");
  // The kind the CSV writer gives such columns, so callers that refuse one
  // file for it (Delta tiering) go on doing so, now with the column named.
  if (!refused.empty())
    throw ArrowError("ArrowNotImplementedError",
                     "cannot store column " + join(refused, ", ") +
                         ": list, struct, map and binary columns have no exact text form in the container");
  // Values the CSV writer renders but the typed read cannot take back.
  std::vector<std::string> unreadable;
  for (int i = 0; i < table->num_columns(); i++) {
    const auto& field = table->schema()->field(i);
    const auto range = text_range(*field->type());
    if (range && outside(*table->column(i), *range)) {
      const bool nanos = range->second == std::numeric_limits<int64_t>::max();
      unreadable.push_back("'" + field->name() + "' (" + field->type()->ToString() + "): a value lies " +
                           (nanos ? "before 1677-09-21 00:12:44" : "outside the years 0000 to 9999"));
    } else if (utf8_text(*field->type())) {
      for (const auto& chunk : table->column(i)->chunks())
        if (!chunk->ValidateFull().ok()) {
          unreadable.push_back("'" + field->name() + "' (" + field->type()->ToString() +
                               "): it holds text that is not valid UTF-8");
          break;
        }
    }
  }
  if (!unreadable.empty())
    throw ArrowError("ArrowInvalid", "cannot store column " + join(unreadable, ", ") +
                                         ": no text form in the container reads back to that value");
  std::shared_ptr<arrow::Table> out = table;
  for (int i = 0; i < out->num_columns(); i++) {
    std::shared_ptr<arrow::DataType> as;
    const auto& type = out->field(i)->type();
    if (type->id() == arrow::Type::STRING_VIEW) {
      as = arrow::utf8();
    } else if (type->id() == arrow::Type::TIMESTAMP) {
      // Written in UTC where its own zone's local text would lose instants;
      // the sidecar keeps the zone, and the typed read brings it back.
      const auto& ts = static_cast<const arrow::TimestampType&>(*type);
      if (ts.timezone().empty() || ts.timezone() == "UTC" || !local_text_loses(*out->column(i), ts)) continue;
      as = arrow::timestamp(ts.unit(), "UTC");
    } else {
      continue;
    }
    init_compute();
    auto cast = unwrap(arrow::compute::Cast(arrow::Datum(out->column(i)), as)).chunked_array();
    out = unwrap(out->SetColumn(i, out->field(i)->WithType(as), cast));
  }
  return out;
}

}  // namespace

Json ToQz7Result::to_json() const {
  Json j = Json::object();
  j["rows"] = rows;
  j["cols"] = cols;
  j["source_bytes"] = source_bytes;
  j["qz7"] = qz7;
  if (qz7 == 0) j["ratio"] = 0;
  else j["ratio"] = ratio;
  j["out"] = out;
  j["schema_path"] = schema_path;
  return j;
}

ToQz7Result to_qz7(const std::string& src, const std::optional<std::string>& out_arg, std::optional<int64_t> row_group,
                   const std::optional<std::vector<std::string>>& cluster_by, const ReportLines& report) {
  std::string out = out_arg ? *out_arg : src.substr(0, src.size() - table_extension(src).size()) + ".qz7";
  // The container or its sidecar written over the source would replace the
  // table the user gave: refused before anything is read.
  check_not_same_file(src, out);
  check_not_same_file(src, sidecar_path(out));
  auto table = read_table(src);

  if (cluster_by && !cluster_by->empty()) {
    std::vector<std::string> missing;
    for (const auto& name : *cluster_by)
      if (table->schema()->GetFieldIndex(name) < 0 && table->schema()->GetAllFieldIndices(name).empty())
        missing.push_back(name);
    if (!missing.empty()) throw ValueError("cluster_by columns not in table: " + py_list_of_texts(missing));
    init_compute();
    std::vector<arrow::compute::SortKey> keys;
    for (const auto& name : *cluster_by)
      keys.emplace_back(name, arrow::compute::SortOrder::Ascending, arrow::compute::NullPlacement::AtEnd);
    auto indices = unwrap(arrow::compute::SortIndices(arrow::Datum(table), arrow::compute::SortOptions(keys)));
    table = unwrap(arrow::compute::Take(arrow::Datum(table), arrow::Datum(indices))).table();
  }

  Json columns = Json::array();
  for (const auto& field : table->schema()->fields()) {
    Json entry = Json::object();
    entry["name"] = field->name();
    entry["type"] = field->type()->ToString();
    columns.push_back(entry);
  }
  Json sidecar = Json::object();
  sidecar["columns"] = columns;
  sidecar["rows"] = table->num_rows();
  sidecar["header"] = false;
  if (cluster_by && !cluster_by->empty()) sidecar["cluster_by"] = *cluster_by;
  else sidecar["cluster_by"] = nullptr;
  // The typed read finds types by name: two columns of one name and
  // different types would both be read as the last one.
  std::map<std::string, std::string> type_of;
  for (const auto& field : table->schema()->fields()) {
    auto [at, fresh] = type_of.emplace(field->name(), field->type()->ToString());
    if (!fresh && at->second != field->type()->ToString())
      throw ValueError("cannot store two columns named '" + field->name() + "' with different types (" + at->second +
                       ", " + field->type()->ToString() + "): the schema sidecar keeps one type per name");
  }
  // Readers parse only the first SIDECAR_MAX_CHARS characters of a sidecar
  // (its text is ASCII): a longer one would leave the container unreadable.
  const std::string sidecar_json = sidecar_text(sidecar);
  if (sidecar_json.size() > SIDECAR_MAX_CHARS)
    throw ValueError("the schema sidecar of " + std::to_string(table->num_columns()) + " columns would be " +
                     std::to_string(sidecar_json.size()) + " characters, more than the " +
                     std::to_string(SIDECAR_MAX_CHARS) + " its readers take");

  {
    TempFile csv(".parqcsv");
    write_table_csv(*table_for_csv(table), csv.path());
    CompressOptions options;
    options.preset = 9;
    options.row_group = row_group;
    options.keep_queryable = true;
    // Text values are quoted and may hold commas and line breaks: the
    // container must split records and cells the way the CSV does.
    options.quote_aware = true;
    // The report names the table the user gave, not the scratch CSV.
    options.label = basename_of(src);
    const CompressReport made = compress("qcolumnar", csv.path(), out, options);
    if (report) report(made.text());
  }

  ToQz7Result result;
  result.schema_path = sidecar_path(out);
  {
    AtomicOutput writer(result.schema_path);
    writer.write(sidecar_json);
    writer.commit();
  }

  result.rows = table->num_rows();
  result.cols = table->num_columns();
  result.source_bytes = file_size(src);
  result.qz7 = file_size(out);
  result.ratio = result.qz7 ? static_cast<double>(result.source_bytes) / static_cast<double>(result.qz7) : 0.0;
  result.out = out;
  return result;
}

namespace {
// The CSV written over the container or its sidecar would replace the only
// copy of the table, or its types.
void refuse_csv_over_container(const std::string& qz7_path, const std::string& csv) {
  check_not_same_file(qz7_path, csv);
  check_not_same_file(sidecar_path(qz7_path), csv);
}
}  // namespace

std::string from_qz7(const std::string& qz7_path, const std::optional<std::string>& out, const ReportLines& report) {
  std::string csv = out ? *out : qz7_path + ".csv";
  refuse_csv_over_container(qz7_path, csv);
  const DecompressReport restored = decompress(qz7_path, csv);
  if (report) report(restored.text());
  return csv;
}

namespace {
// What the CSV reader reads for a column of the given type: itself, or a
// type it can read from the same text and that converts exactly.
std::shared_ptr<arrow::DataType> csv_read_type(const std::shared_ptr<arrow::DataType>& type) {
  switch (type->id()) {
    case arrow::Type::TIMESTAMP: {
      // The writer renders a zoned timestamp with its offset, which a
      // timestamp without zone refuses to parse; UTC reads every offset.
      const auto& ts = static_cast<const arrow::TimestampType&>(*type);
      return ts.timezone().empty() ? type : arrow::timestamp(ts.unit(), "UTC");
    }
    case arrow::Type::HALF_FLOAT: return arrow::float32();  // no half-float conversion
    // Nor a 32-, 64- or 256-bit decimal one: the exact texts are cast.
    case arrow::Type::DECIMAL32: case arrow::Type::DECIMAL64: case arrow::Type::DECIMAL256: return arrow::utf8();
    case arrow::Type::STRING_VIEW: return arrow::utf8();
    case arrow::Type::DICTIONARY:
      return csv_read_type(static_cast<const arrow::DictionaryType&>(*type).value_type());
    default: return type;
  }
}
}  // namespace

void plan_set_type(CsvReadPlan& plan, const std::string& name, const std::string& text) {
  auto type = type_from_str(text);
  if (!type) return;
  plan.relabel.erase(name);
  plan.types[name] = csv_read_type(type);
  if (!plan.types[name]->Equals(*type)) plan.relabel[name] = type;
  plan.convert.column_types[name] = plan.types[name];
}

namespace {
void use_bridge_csv_options(CsvReadPlan& plan) {
  // The bridge's writer marks a null only by an empty unquoted field:
  // "nan", "NULL" and the like are values, and so is a quoted empty text,
  // in text columns too. An empty line is a row (one null in a one-column
  // table).
  plan.convert.null_values = {""};
  plan.convert.strings_can_be_null = true;
  plan.convert.quoted_strings_can_be_null = false;
  plan.parse.ignore_empty_lines = false;
}
}  // namespace

namespace {
std::shared_ptr<arrow::Array> cast_exactly(const std::shared_ptr<arrow::Array>& chunk,
                                           const std::shared_ptr<arrow::DataType>& type) {
  auto cast = arrow::compute::Cast(*chunk, type, arrow::compute::CastOptions::Safe());
  if (cast.ok()) return *cast;
  if (type->id() != arrow::Type::DICTIONARY) check(cast.status());
  // Values without a direct cast to a dictionary: encoded, then the
  // indices of the recorded width.
  auto encoded = unwrap(arrow::compute::DictionaryEncode(chunk));
  return unwrap(arrow::compute::Cast(*encoded.make_array(), type, arrow::compute::CastOptions::Safe()));
}
}  // namespace

CsvReadPlan plan_for_sidecar(const std::optional<Json>& schema, bool require_types) {
  CsvReadPlan plan;
  // Quoted text may hold line breaks; the CSV has them inside quotes only.
  plan.parse.newlines_in_values = true;
  bool applies = schema && !schema->is_null() && !(schema->is_object() && schema->empty());
  if (!applies) return plan;
  if (!schema->is_object()) throw ValueError("schema sidecar is not a JSON object");
  auto header = schema->find("header");
  plan.headerless = header != schema->end() && header->is_boolean() && !header->get<bool>();
  auto columns = schema->find("columns");
  if (columns == schema->end()) throw KeyError("'columns'");
  if (plan.headerless) {
    for (const auto& entry : *columns) {
      if (!entry.is_object() || !entry.contains("name")) throw KeyError("'name'");
      plan.names.push_back(entry.at("name").get<std::string>());
    }
    plan.read.column_names = plan.names;
    use_bridge_csv_options(plan);
  }
  for (const auto& entry : *columns) {
    if (!entry.is_object() || !entry.contains("type")) {
      if (!require_types) continue;
      throw KeyError("'type'");
    }
    const std::string text = entry.at("type").get<std::string>();
    if (!type_from_str(text)) continue;
    if (!entry.contains("name")) throw KeyError("'name'");
    plan_set_type(plan, entry.at("name").get<std::string>(), text);
  }
  return plan;
}

CsvReadPlan plan_for_columns(const std::vector<std::string>& names, const CsvReadPlan& typed, bool bridge_csv) {
  CsvReadPlan plan;
  plan.parse.newlines_in_values = true;
  plan.headerless = true;
  plan.names = names;
  plan.read.column_names = names;
  if (bridge_csv) use_bridge_csv_options(plan);
  for (const auto& name : names) {
    if (auto it = typed.types.find(name); it != typed.types.end()) plan.types[name] = it->second;
    if (auto it = typed.relabel.find(name); it != typed.relabel.end()) plan.relabel[name] = it->second;
  }
  for (const auto& [name, type] : plan.types) plan.convert.column_types[name] = type;
  return plan;
}

std::shared_ptr<arrow::Table> read_csv_table(const std::shared_ptr<arrow::io::InputStream>& input,
                                             const CsvReadPlan& plan, bool empty_input) {
  // The reader refuses an empty CSV, which is how a table of no rows is
  // written: build that table from the names and types instead.
  if (plan.headerless && empty_input) {
    arrow::FieldVector fields;
    std::vector<std::shared_ptr<arrow::Array>> empty;
    for (const auto& name : plan.names) {
      auto it = plan.types.find(name);
      auto type = it == plan.types.end() ? arrow::null() : it->second;
      if (auto r = plan.relabel.find(name); r != plan.relabel.end()) type = r->second;
      fields.push_back(arrow::field(name, type));
      empty.push_back(unwrap(arrow::MakeEmptyArray(type)));
    }
    return arrow::Table::Make(arrow::schema(fields), empty, 0);
  }
  auto reader = unwrap(arrow::csv::TableReader::Make(arrow::io::default_io_context(), input, plan.read, plan.parse,
                                                     plan.convert));
  auto table = unwrap(reader->Read());
  if (plan.relabel.empty()) return table;
  arrow::FieldVector fields = table->schema()->fields();
  std::vector<std::shared_ptr<arrow::ChunkedArray>> columns = table->columns();
  for (size_t i = 0; i < fields.size(); i++) {
    auto r = plan.relabel.find(fields[i]->name());
    if (r == plan.relabel.end()) continue;
    arrow::ArrayVector chunks;
    if (fields[i]->type()->id() == arrow::Type::TIMESTAMP && r->second->id() == arrow::Type::TIMESTAMP) {
      // Same stored instants, the type with its own zone: a relabelling,
      // no copy.
      for (const auto& chunk : columns[i]->chunks()) {
        auto data = chunk->data()->Copy();
        data->type = r->second;
        chunks.push_back(arrow::MakeArray(data));
      }
    } else if (fields[i]->type()->id() == arrow::Type::FLOAT && r->second->id() == arrow::Type::HALF_FLOAT) {
      // The text is the shortest form of a half value, so the float read
      // from it narrows back exactly.
      for (const auto& chunk : columns[i]->chunks()) {
        const auto& f = static_cast<const arrow::FloatArray&>(*chunk);
        arrow::HalfFloatBuilder b;
        check(b.Reserve(f.length()));
        for (int64_t k = 0; k < f.length(); k++) {
          if (f.IsNull(k)) b.UnsafeAppendNull();
          else b.UnsafeAppend(arrow::util::Float16::FromFloat(f.Value(k)).bits());
        }
        chunks.push_back(unwrap(b.Finish()));
      }
    } else {
      // Text to string_view, values to their dictionary: exact casts.
      init_compute();
      for (const auto& chunk : columns[i]->chunks()) chunks.push_back(cast_exactly(chunk, r->second));
    }
    columns[i] = std::make_shared<arrow::ChunkedArray>(chunks, r->second);
    fields[i] = fields[i]->WithType(r->second);
  }
  return arrow::Table::Make(arrow::schema(fields, table->schema()->metadata()), columns, table->num_rows());
}

std::shared_ptr<arrow::Table> from_qz7_table(const std::string& qz7_path, const std::optional<std::string>& out,
                                             const ReportLines& report) {
  std::optional<TempFile> temp;
  if (!out) temp.emplace(".qz7csv");
  const std::string csv = out ? *out : temp->path();
  refuse_csv_over_container(qz7_path, csv);
  const DecompressReport restored = decompress(qz7_path, csv);
  if (report) report(restored.text());
  CsvReadPlan plan = plan_for_sidecar(load_schema(qz7_path));
  auto input = unwrap(arrow::io::ReadableFile::Open(csv));
  bool empty = unwrap(input->GetSize()) == 0;
  auto table = read_csv_table(input, plan, empty);
  check(input->Close());
  return table;
}

std::optional<Json> load_schema(const std::string& qz7_path) {
  const std::string path = sidecar_path(qz7_path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw OSError(errno_message(errno, path));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OSError(errno_message(errno, path));
  // At most 4 bytes per character: read just enough for the character cap.
  const size_t cap = SIDECAR_MAX_CHARS * 4;
  std::string raw;
  char buf[65536];
  while (raw.size() < cap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - raw.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw OSError(errno_message(err, path));
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t i = 0, chars = 0;
  while (i < raw.size() && chars < SIDECAR_MAX_CHARS) {
    bool ok;
    size_t at = i;
    next_code_point(raw, i, ok);
    if (!ok) {
      // A sequence cut by the read limit is not an error of the text.
      if (raw.size() >= cap && raw.size() - at < 4) break;
      throw UnicodeDecodeError("'utf-8' codec can't decode byte at position " + std::to_string(at) +
                               ": invalid UTF-8");
    }
    chars++;
  }
  raw.resize(i);
  try {
    return Json::parse(raw);
  } catch (const nlohmann::json::parse_error& e) {
    throw JSONDecodeError(e.what());
  }
}

namespace {

std::optional<int32_t> small_int(const std::string& text) {
  std::string t = strip(text);
  if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<int32_t>(std::stol(t));
}

// "decimal32(9, 2)" to "decimal256(40, 10)": precision and scale.
std::shared_ptr<arrow::DataType> decimal_from_str(const std::string& s) {
  for (const std::string head : {"decimal32(", "decimal64(", "decimal128(", "decimal256("}) {
    if (s.size() <= head.size() || s.compare(0, head.size(), head) != 0 || s.back() != ')') continue;
    std::string inner = s.substr(head.size(), s.size() - head.size() - 1);
    size_t comma = inner.find(',');
    if (comma == std::string::npos) return nullptr;
    auto precision = small_int(inner.substr(0, comma)), scale = small_int(inner.substr(comma + 1));
    if (!precision || !scale) return nullptr;
    auto type = head == "decimal32("  ? arrow::Decimal32Type::Make(*precision, *scale)
                : head == "decimal64("  ? arrow::Decimal64Type::Make(*precision, *scale)
                : head == "decimal128(" ? arrow::Decimal128Type::Make(*precision, *scale)
                                        : arrow::Decimal256Type::Make(*precision, *scale);
    return type.ok() ? *type : nullptr;
  }
  return nullptr;
}

// "dictionary<values=string, indices=int32, ordered=0>": a dictionary of a
// value type that maps itself.
std::shared_ptr<arrow::DataType> dictionary_from_str(const std::string& s) {
  const std::string head = "dictionary<values=";
  if (s.size() <= head.size() || s.compare(0, head.size(), head) != 0 || s.back() != '>') return nullptr;
  std::string inner = s.substr(head.size(), s.size() - head.size() - 1);
  size_t at_indices = inner.rfind(", indices=");
  if (at_indices == std::string::npos) return nullptr;
  std::string values = inner.substr(0, at_indices);
  std::string rest = inner.substr(at_indices + 10);
  size_t at_ordered = rest.find(", ordered=");
  if (at_ordered == std::string::npos) return nullptr;
  std::string indices = rest.substr(0, at_ordered), ordered = rest.substr(at_ordered + 10);
  if (ordered != "0" && ordered != "1") return nullptr;
  auto value_type = type_from_str(values);
  auto index_type = type_from_str(indices);
  if (!value_type || !index_type || !arrow::is_integer(index_type->id()) ||
      value_type->id() == arrow::Type::DICTIONARY)
    return nullptr;
  auto type = arrow::DictionaryType::Make(index_type, value_type, ordered == "1");
  return type.ok() ? *type : nullptr;
}

}  // namespace

std::shared_ptr<arrow::DataType> type_from_str(const std::string& s) {
  const std::map<std::string, std::shared_ptr<arrow::DataType>> table = {
      {"int8", arrow::int8()},         {"int16", arrow::int16()},
      {"int32", arrow::int32()},       {"int64", arrow::int64()},
      {"uint8", arrow::uint8()},       {"uint16", arrow::uint16()},
      {"uint32", arrow::uint32()},     {"uint64", arrow::uint64()},
      {"float", arrow::float32()},     {"double", arrow::float64()},
      {"halffloat", arrow::float16()}, {"string", arrow::utf8()},
      {"large_string", arrow::large_utf8()}, {"bool", arrow::boolean()},
      {"date32[day]", arrow::date32()}, {"date64[ms]", arrow::date64()},
      {"string_view", arrow::utf8_view()},
  };
  auto it = table.find(s);
  if (it != table.end()) return it->second;
  const std::string head = "timestamp[";
  if (s.size() >= head.size() + 1 && s.compare(0, head.size(), head) == 0 && s.back() == ']') {
    std::string inner = s.substr(head.size(), s.size() - head.size() - 1);
    size_t comma = inner.find(',');
    std::string unit = strip(inner.substr(0, comma));
    // The zone stays: the same instants shown in the same zone.
    std::string zone;
    if (comma != std::string::npos) {
      std::string rest = strip(inner.substr(comma + 1));
      if (rest.rfind("tz=", 0) == 0) zone = rest.substr(3);
    }
    if (unit == "s") return arrow::timestamp(arrow::TimeUnit::SECOND, zone);
    if (unit == "ms") return arrow::timestamp(arrow::TimeUnit::MILLI, zone);
    if (unit == "us") return arrow::timestamp(arrow::TimeUnit::MICRO, zone);
    if (unit == "ns") return arrow::timestamp(arrow::TimeUnit::NANO, zone);
    return nullptr;
  }
  if (auto d = decimal_from_str(s)) return d;
  return dictionary_from_str(s);
}

std::string sidecar_text(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

std::string table_to_parquet(const arrow::Table& table, std::optional<int64_t> row_group_rows) {
  auto sink = unwrap(arrow::io::BufferOutputStream::Create());
  // With the Arrow schema stored, as pyarrow writes it, so that types such
  // as large_string and zoned timestamps read back as they were.
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  // Compressed, with min/max statistics per column chunk, so that engines
  // fetch and prune as they would on a Parquet file written by a producer.
  auto props = parquet::WriterProperties::Builder()
                   .compression(parquet::Compression::ZSTD)
                   ->enable_statistics()
                   ->build();
  const int64_t chunk = row_group_rows && *row_group_rows > 0 ? *row_group_rows : parquet::DEFAULT_MAX_ROW_GROUP_LENGTH;
  check(parquet::arrow::WriteTable(table, arrow::default_memory_pool(), sink, chunk, props, arrow_props));
  return unwrap(sink->Finish())->ToString();
}

bool tables_equal(const arrow::Table& a, const arrow::Table& b) {
  return a.Equals(b, arrow::EqualOptions::Defaults().nans_equal(true));
}

std::optional<std::string> lost_field_id(const arrow::Table& want, const arrow::Table& got) {
  auto field_id = [](const std::shared_ptr<arrow::Field>& f) -> std::string {
    if (!f || !f->metadata()) return "";
    auto id = f->metadata()->Get("PARQUET:field_id");
    return id.ok() ? *id : "";
  };
  for (int i = 0; i < want.num_columns(); ++i) {
    const std::string id = field_id(want.schema()->field(i));
    if (!id.empty() && (i >= got.num_columns() || field_id(got.schema()->field(i)) != id))
      return "the container cannot keep the Parquet field id " + id + " of column '" + want.schema()->field(i)->name() +
             "'";
  }
  return std::nullopt;
}

}  // namespace qz7::bridges
