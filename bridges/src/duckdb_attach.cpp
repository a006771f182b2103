#include "qz7/bridges/duckdb_attach.hpp"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <mutex>

#include "qz7/bridges/arrow_errors.hpp"
#include "qz7/bridges/qz7_duckdb.hpp"
#include "qz7/errors.hpp"
#include "qz7/qz7reader.hpp"
#include "qz7/rangereader.hpp"
#include "qz7/text.hpp"

namespace qz7::bridges {

namespace {

// ---- the few entry points of DuckDB's C API used here ------------------------------
// Handles are opaque pointers; the result struct is only ever passed by
// address, so room for it is enough.
using Handle = void*;
using idx_t = uint64_t;
struct Result {
  alignas(8) unsigned char bytes[128];
};
enum Type : int {
  T_BOOLEAN = 1, T_BIGINT = 5, T_UBIGINT = 9, T_DOUBLE = 11, T_TIMESTAMP = 12, T_DATE = 13, T_VARCHAR = 17,
  T_TIMESTAMP_S = 20, T_TIMESTAMP_MS = 21, T_TIMESTAMP_NS = 22,
};
using DeleteFn = void (*)(void*);
using CallbackFn = void (*)(Handle info);
using ScanFn = void (*)(Handle info, Handle chunk);

struct Api {
  int (*open)(const char*, Handle*);
  int (*connect)(Handle, Handle*);
  void (*disconnect)(Handle*);
  void (*close)(Handle*);
  int (*query)(Handle, const char*, Result*);
  void (*destroy_result)(Result*);
  const char* (*result_error)(Result*);
  idx_t (*row_count)(Result*);
  idx_t (*column_count)(Result*);
  char* (*value_varchar)(Result*, idx_t, idx_t);
  bool (*value_is_null)(Result*, idx_t, idx_t);
  void (*free)(void*);
  Handle (*create_logical_type)(int);
  void (*destroy_logical_type)(Handle*);
  int64_t (*get_int64)(Handle);
  void (*destroy_value)(Handle*);
  Handle (*create_table_function)();
  void (*destroy_table_function)(Handle*);
  void (*tf_set_name)(Handle, const char*);
  void (*tf_add_parameter)(Handle, Handle);
  void (*tf_set_extra_info)(Handle, void*, DeleteFn);
  void (*tf_set_bind)(Handle, CallbackFn);
  void (*tf_set_init)(Handle, CallbackFn);
  void (*tf_set_function)(Handle, ScanFn);
  void (*tf_supports_projection_pushdown)(Handle, bool);
  int (*register_table_function)(Handle, Handle);
  void* (*bind_get_extra_info)(Handle);
  Handle (*bind_get_parameter)(Handle, idx_t);
  void (*bind_add_result_column)(Handle, const char*, Handle);
  void (*bind_set_bind_data)(Handle, void*, DeleteFn);
  void (*bind_set_error)(Handle, const char*);
  void* (*init_get_bind_data)(Handle);
  void* (*init_get_extra_info)(Handle);
  idx_t (*init_get_column_count)(Handle);
  idx_t (*init_get_column_index)(Handle, idx_t);
  void (*init_set_init_data)(Handle, void*, DeleteFn);
  void (*init_set_error)(Handle, const char*);
  void* (*function_get_extra_info)(Handle);
  void* (*function_get_bind_data)(Handle);
  void* (*function_get_init_data)(Handle);
  void (*function_set_error)(Handle, const char*);
  Handle (*chunk_get_vector)(Handle, idx_t);
  void (*chunk_set_size)(Handle, idx_t);
  void* (*vector_get_data)(Handle);
  void (*vector_ensure_validity_writable)(Handle);
  uint64_t* (*vector_get_validity)(Handle);
  void (*validity_set_row_invalid)(uint64_t*, idx_t);
  void (*vector_assign_string_element_len)(Handle, idx_t, const char*, idx_t);
  idx_t (*vector_size)();
};

const Api& api() {
  static std::once_flag once;
  static Api a;
  static std::string failure;
  std::call_once(once, [] {
    if (std::strlen(QZ7_DUCKDB_MODULE) == 0) {
      failure = "DuckDB's engine was not found when this program was built (install the duckdb Python package)";
      return;
    }
    // The wheel's module resolves the interpreter's symbols globally.
    if (!dlopen(QZ7_LIBPYTHON, RTLD_NOW | RTLD_GLOBAL)) {
      failure = dlerror();
      return;
    }
    void* h = dlopen(QZ7_DUCKDB_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      failure = dlerror();
      return;
    }
    auto bind = [&](auto& fn, const char* name) {
      void* p = dlsym(h, name);
      if (!p && failure.empty()) failure = std::string(QZ7_DUCKDB_MODULE) + ": undefined symbol: " + name;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    bind(a.open, "duckdb_open");
    bind(a.connect, "duckdb_connect");
    bind(a.disconnect, "duckdb_disconnect");
    bind(a.close, "duckdb_close");
    bind(a.query, "duckdb_query");
    bind(a.destroy_result, "duckdb_destroy_result");
    bind(a.result_error, "duckdb_result_error");
    bind(a.row_count, "duckdb_row_count");
    bind(a.column_count, "duckdb_column_count");
    bind(a.value_varchar, "duckdb_value_varchar");
    bind(a.value_is_null, "duckdb_value_is_null");
    bind(a.free, "duckdb_free");
    bind(a.create_logical_type, "duckdb_create_logical_type");
    bind(a.destroy_logical_type, "duckdb_destroy_logical_type");
    bind(a.get_int64, "duckdb_get_int64");
    bind(a.destroy_value, "duckdb_destroy_value");
    bind(a.create_table_function, "duckdb_create_table_function");
    bind(a.destroy_table_function, "duckdb_destroy_table_function");
    bind(a.tf_set_name, "duckdb_table_function_set_name");
    bind(a.tf_add_parameter, "duckdb_table_function_add_parameter");
    bind(a.tf_set_extra_info, "duckdb_table_function_set_extra_info");
    bind(a.tf_set_bind, "duckdb_table_function_set_bind");
    bind(a.tf_set_init, "duckdb_table_function_set_init");
    bind(a.tf_set_function, "duckdb_table_function_set_function");
    bind(a.tf_supports_projection_pushdown, "duckdb_table_function_supports_projection_pushdown");
    bind(a.register_table_function, "duckdb_register_table_function");
    bind(a.bind_get_extra_info, "duckdb_bind_get_extra_info");
    bind(a.bind_get_parameter, "duckdb_bind_get_parameter");
    bind(a.bind_add_result_column, "duckdb_bind_add_result_column");
    bind(a.bind_set_bind_data, "duckdb_bind_set_bind_data");
    bind(a.bind_set_error, "duckdb_bind_set_error");
    bind(a.init_get_bind_data, "duckdb_init_get_bind_data");
    bind(a.init_get_extra_info, "duckdb_init_get_extra_info");
    bind(a.init_get_column_count, "duckdb_init_get_column_count");
    bind(a.init_get_column_index, "duckdb_init_get_column_index");
    bind(a.init_set_init_data, "duckdb_init_set_init_data");
    bind(a.init_set_error, "duckdb_init_set_error");
    bind(a.function_get_extra_info, "duckdb_function_get_extra_info");
    bind(a.function_get_bind_data, "duckdb_function_get_bind_data");
    bind(a.function_get_init_data, "duckdb_function_get_init_data");
    bind(a.function_set_error, "duckdb_function_set_error");
    bind(a.chunk_get_vector, "duckdb_data_chunk_get_vector");
    bind(a.chunk_set_size, "duckdb_data_chunk_set_size");
    bind(a.vector_get_data, "duckdb_vector_get_data");
    bind(a.vector_ensure_validity_writable, "duckdb_vector_ensure_validity_writable");
    bind(a.vector_get_validity, "duckdb_vector_get_validity");
    bind(a.validity_set_row_invalid, "duckdb_validity_set_row_invalid");
    bind(a.vector_assign_string_element_len, "duckdb_vector_assign_string_element_len");
    bind(a.vector_size, "duckdb_vector_size");
  });
  if (!failure.empty()) throw BindingError(failure);
  return a;
}

std::string quote_ident(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// ---- the attachment ------------------------------------------------------------------

// A column as DuckDB sees it: the Arrow type the values are cast to and the
// DuckDB type that holds them.
struct ColumnPlan {
  std::string name;
  std::shared_ptr<arrow::DataType> arrow_type;
  int duck_type;
};

ColumnPlan plan_column(const std::shared_ptr<arrow::Field>& f) {
  const auto& t = f->type();
  switch (t->id()) {
    case arrow::Type::BOOL: return {f->name(), arrow::boolean(), T_BOOLEAN};
    case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::INT32: case arrow::Type::INT64:
    case arrow::Type::UINT8: case arrow::Type::UINT16: case arrow::Type::UINT32:
      return {f->name(), arrow::int64(), T_BIGINT};
    case arrow::Type::UINT64: return {f->name(), arrow::uint64(), T_UBIGINT};
    case arrow::Type::HALF_FLOAT: case arrow::Type::FLOAT: case arrow::Type::DOUBLE:
      return {f->name(), arrow::float64(), T_DOUBLE};
    case arrow::Type::DATE32: case arrow::Type::DATE64: return {f->name(), arrow::date32(), T_DATE};
    case arrow::Type::TIMESTAMP: {
      auto unit = std::static_pointer_cast<arrow::TimestampType>(t)->unit();
      int duck = unit == arrow::TimeUnit::SECOND ? T_TIMESTAMP_S
                 : unit == arrow::TimeUnit::MILLI ? T_TIMESTAMP_MS
                 : unit == arrow::TimeUnit::MICRO ? T_TIMESTAMP : T_TIMESTAMP_NS;
      return {f->name(), arrow::timestamp(unit), duck};
    }
    default: return {f->name(), arrow::utf8(), T_VARCHAR};
  }
}

struct Attachment {
  std::string path;
  std::vector<ColumnPlan> columns;
  std::shared_ptr<AttachCounters> counters = std::make_shared<AttachCounters>();
};

struct BindData {
  uint64_t first = 0, last = 0;
};

// A projected column that is none of the table's (DuckDB's row identifier).
constexpr size_t kNoColumn = static_cast<size_t>(-1);

struct ScanState {
  std::vector<size_t> cols;  // projected columns, in output order (kNoColumn: row id)
  std::shared_ptr<arrow::Table> table;
  int64_t offset = 0;
  bool loaded = false;
};

void delete_attachment(void* p) { delete static_cast<std::shared_ptr<Attachment>*>(p); }
void delete_bind(void* p) { delete static_cast<BindData*>(p); }
void delete_state(void* p) { delete static_cast<ScanState*>(p); }

void on_bind(Handle info) {
  const Api& a = api();
  try {
    auto& att = **static_cast<std::shared_ptr<Attachment>*>(a.bind_get_extra_info(info));
    auto bd = std::make_unique<BindData>();
    for (idx_t i = 0; i < 2; ++i) {
      Handle v = a.bind_get_parameter(info, i);
      int64_t n = a.get_int64(v);
      a.destroy_value(&v);
      if (n < 0) throw ValueError("row group numbers are not negative");
      (i == 0 ? bd->first : bd->last) = static_cast<uint64_t>(n);
    }
    for (const auto& c : att.columns) {
      Handle type = a.create_logical_type(c.duck_type);
      a.bind_add_result_column(info, c.name.c_str(), type);
      a.destroy_logical_type(&type);
    }
    a.bind_set_bind_data(info, bd.release(), delete_bind);
  } catch (const std::exception& e) {
    a.bind_set_error(info, e.what());
  }
}

void on_init(Handle info) {
  const Api& a = api();
  try {
    auto st = std::make_unique<ScanState>();
    idx_t n = a.init_get_column_count(info);
    auto& att = **static_cast<std::shared_ptr<Attachment>*>(a.init_get_extra_info(info));
    for (idx_t i = 0; i < n; ++i) {
      idx_t c = a.init_get_column_index(info, i);
      st->cols.push_back(c < att.columns.size() ? static_cast<size_t>(c) : kNoColumn);
    }
    a.init_set_init_data(info, st.release(), delete_state);
  } catch (const std::exception& e) {
    a.init_set_error(info, e.what());
  }
}

void init_compute() {
  static std::once_flag once;
  std::call_once(once, [] { check(arrow::compute::Initialize()); });
}

// The projected columns of the branch's row groups, each cast to its plan's
// type (a group's own inference may differ from the whole table's).
std::shared_ptr<arrow::Table> load(const Attachment& att, const BindData& bd, const ScanState& st) {
  ReadOptions o;
  o.row_groups = std::make_pair(bd.first, bd.last);
  std::vector<std::string> names;
  for (size_t c : st.cols)
    if (c != kNoColumn) names.push_back(att.columns[c].name);
  o.columns = names;
  // A table of no rows has no columns in its container, only in its sidecar.
  auto table = att.counters->total_groups == 0
                   ? arrow::Table::Make(arrow::schema(arrow::FieldVector{}), arrow::ChunkedArrayVector{}, 0)
                   : read_qz7(att.path, o).table;
  init_compute();
  arrow::ArrayVector arrays;
  arrow::FieldVector fields;
  int k = 0;
  for (size_t c : st.cols) {
    std::shared_ptr<arrow::Array> col;
    if (c == kNoColumn) {
      // Row identifiers are asked for only to count rows; zeros serve.
      col = unwrap(arrow::MakeArrayFromScalar(arrow::Int64Scalar(0), table->num_rows()));
    } else {
      auto chunks = table->num_columns() > k ? table->column(k)->chunks() : arrow::ArrayVector{};
      ++k;
      const auto& want = att.columns[c].arrow_type;
      col = chunks.empty() ? unwrap(arrow::MakeEmptyArray(want)) : unwrap(arrow::Concatenate(chunks));
      if (!col->type()->Equals(*want))
        col = unwrap(arrow::compute::Cast(*col, want, arrow::compute::CastOptions::Safe(want)));
    }
    fields.push_back(arrow::field("c" + std::to_string(fields.size()), col->type()));
    arrays.push_back(col);
  }
  return arrow::Table::Make(arrow::schema(fields), arrays, table->num_rows());
}

template <typename T>
void copy_fixed(const Api& a, Handle vec, const arrow::Array& arr, int64_t from, idx_t n) {
  auto* out = static_cast<T*>(a.vector_get_data(vec));
  const auto* in = reinterpret_cast<const T*>(arr.data()->buffers[1]->data()) + arr.offset();
  std::memcpy(out, in + from, n * sizeof(T));
}

void fill(const Api& a, Handle vec, const arrow::Array& arr, int duck, int64_t from, idx_t n) {
  if (arr.null_count() > 0) {
    a.vector_ensure_validity_writable(vec);
    uint64_t* validity = a.vector_get_validity(vec);
    for (idx_t r = 0; r < n; ++r)
      if (arr.IsNull(from + static_cast<int64_t>(r))) a.validity_set_row_invalid(validity, r);
  }
  switch (duck) {
    case T_BOOLEAN: {
      auto* out = static_cast<bool*>(a.vector_get_data(vec));
      const auto& b = static_cast<const arrow::BooleanArray&>(arr);
      for (idx_t r = 0; r < n; ++r) out[r] = b.Value(from + static_cast<int64_t>(r));
      break;
    }
    case T_BIGINT: case T_UBIGINT: case T_DOUBLE: case T_TIMESTAMP: case T_TIMESTAMP_S: case T_TIMESTAMP_MS:
    case T_TIMESTAMP_NS:
      copy_fixed<int64_t>(a, vec, arr, from, n);
      break;
    case T_DATE: copy_fixed<int32_t>(a, vec, arr, from, n); break;
    default: {
      const auto& s = static_cast<const arrow::StringArray&>(arr);
      for (idx_t r = 0; r < n; ++r) {
        int64_t i = from + static_cast<int64_t>(r);
        if (s.IsNull(i)) continue;
        std::string_view v = s.GetView(i);
        a.vector_assign_string_element_len(vec, r, v.data(), v.size());
      }
    }
  }
}

void on_scan(Handle info, Handle chunk) {
  const Api& a = api();
  try {
    auto& att = **static_cast<std::shared_ptr<Attachment>*>(a.function_get_extra_info(info));
    auto& bd = *static_cast<BindData*>(a.function_get_bind_data(info));
    auto& st = *static_cast<ScanState*>(a.function_get_init_data(info));
    if (!st.loaded) {
      st.table = load(att, bd, st);
      st.loaded = true;
      uint64_t groups = bd.last >= bd.first ? std::min(bd.last, att.counters->total_groups - 1) - bd.first + 1 : 0;
      if (bd.first < att.counters->total_groups) att.counters->groups_read += groups;
    }
    int64_t left = st.table->num_rows() - st.offset;
    idx_t n = static_cast<idx_t>(std::min<int64_t>(left, static_cast<int64_t>(a.vector_size())));
    for (size_t j = 0; j < st.cols.size(); ++j) {
      const auto& arr = *st.table->column(static_cast<int>(j))->chunk(0);
      int duck = st.cols[j] == kNoColumn ? T_BIGINT : att.columns[st.cols[j]].duck_type;
      fill(a, a.chunk_get_vector(chunk, j), arr, duck, st.offset, n);
    }
    st.offset += static_cast<int64_t>(n);
    a.chunk_set_size(chunk, n);
    if (n == 0) st.table.reset();
  } catch (const std::exception& e) {
    a.function_set_error(info, e.what());
  }
}

// A literal DuckDB compares with the column exactly.
std::optional<std::string> literal(const Json& v, int duck) {
  if (duck == T_BIGINT && v.is_number_integer()) return std::to_string(v.get<int64_t>()) + "::BIGINT";
  if (duck == T_DOUBLE && v.is_number()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return "'" + repr_double(d) + "'::DOUBLE";
  }
  return std::nullopt;
}

// A cell that the bounds admit: present, and a number inside them (a value
// the zone map did not see, such as a header row read as data, fails).
bool within(const Cell& cell, const std::pair<Json, Json>& zone) {
  if (!cell || cell->empty()) return false;
  if (zone.first.is_number_integer()) {
    int64_t v = 0;
    const char* b = cell->data();
    const char* e = b + cell->size();
    if (*b == '+') ++b;
    auto r = std::from_chars(b, e, v);
    return r.ec == std::errc() && r.ptr == e && v >= zone.first.get<int64_t>() && v <= zone.second.get<int64_t>();
  }
  char* end = nullptr;
  double d = std::strtod(cell->c_str(), &end);
  return end && *end == '\0' && d >= zone.first.get<double>() && d <= zone.second.get<double>();
}

// Zone bounds of each (group, column) where they may bound the branch: the
// column is zone-mapped, DuckDB holds it as the number the zone map
// compares, and the group has no empty cell in it (an empty cell is NULL
// in DuckDB, which a bound would hide).
std::vector<std::vector<std::optional<std::pair<Json, Json>>>> usable_zones(const Attachment& att) {
  RangeReader rr(att.path);
  QZ7Reader reader(att.path);
  const uint64_t groups = att.counters->total_groups;
  std::vector<std::vector<std::optional<std::pair<Json, Json>>>> zones(
      groups, std::vector<std::optional<std::pair<Json, Json>>>(att.columns.size()));
  std::vector<int64_t> zoned;
  for (const Json& e : rr._entries()) {
    uint64_t g = e[0].get<uint64_t>(), c = e[1].get<uint64_t>();
    if (g >= groups || c >= att.columns.size() || e[2].is_null()) continue;
    int duck = att.columns[c].duck_type;
    if (!literal(e[2], duck) || !literal(e[3], duck)) continue;
    zones[g][c] = std::make_pair(e[2], e[3]);
    if (std::find(zoned.begin(), zoned.end(), static_cast<int64_t>(c)) == zoned.end())
      zoned.push_back(static_cast<int64_t>(c));
  }
  if (zoned.empty()) return zones;
  std::sort(zoned.begin(), zoned.end());
  Projection select;
  for (int64_t c : zoned) select.push_back(ColumnKey(c));
  for (uint64_t g = 0; g < groups; ++g) {
    QueryResult r = reader.scan_groups(g, g, select);
    for (const Row& row : r.rows)
      for (size_t j = 0; j < zoned.size(); ++j) {
        auto& zone = zones[g][static_cast<size_t>(zoned[j])];
        if (zone && !within(row[j], *zone)) zone.reset();
      }
  }
  return zones;
}

// Branches stay few enough for DuckDB's planner: neighbouring groups share
// a branch (its bounds the union of theirs) past this many.
constexpr uint64_t kMaxBranches = 256;

}  // namespace

DuckDB::DuckDB() {
  const Api& a = api();
  if (a.open(nullptr, &db_) != 0) throw RuntimeError("cannot open a DuckDB database");
  if (a.connect(db_, &con_) != 0) {
    a.close(&db_);
    throw RuntimeError("cannot connect to the DuckDB database");
  }
}

DuckDB::~DuckDB() {
  const Api& a = api();
  a.disconnect(&con_);
  a.close(&db_);
}

std::vector<std::vector<std::optional<std::string>>> DuckDB::query(const std::string& sql) {
  const Api& a = api();
  Result res{};
  if (a.query(con_, sql.c_str(), &res) != 0) {
    const char* err = a.result_error(&res);
    std::string msg = err ? err : "query failed";
    a.destroy_result(&res);
    throw RuntimeError(msg);
  }
  std::vector<std::vector<std::optional<std::string>>> rows;
  idx_t nrows = a.row_count(&res), ncols = a.column_count(&res);
  for (idx_t r = 0; r < nrows; ++r) {
    std::vector<std::optional<std::string>> row;
    for (idx_t c = 0; c < ncols; ++c) {
      if (a.value_is_null(&res, c, r)) {
        row.emplace_back();
        continue;
      }
      char* v = a.value_varchar(&res, c, r);
      row.emplace_back(v ? std::string(v) : std::string());
      a.free(v);
    }
    rows.push_back(std::move(row));
  }
  a.destroy_result(&res);
  return rows;
}

std::shared_ptr<AttachCounters> attach_qz7(void* connection, const std::string& name, const std::string& path) {
  const Api& a = api();
  auto att = std::make_shared<Attachment>();
  att->path = path;
  auto schema = schema_of(path);
  for (const auto& f : schema->fields()) att->columns.push_back(plan_column(f));
  {
    QZ7Reader reader(path);
    att->counters->total_groups = reader.schema().value("row_groups", uint64_t{0});
  }
  const uint64_t groups = att->counters->total_groups;
  auto zones = usable_zones(*att);

  // Branches: runs of neighbouring groups, bounds merged per column.
  const uint64_t per = std::max<uint64_t>(1, (groups + kMaxBranches - 1) / kMaxBranches);
  const std::string fn = "__qz7_scan_" + name;
  std::string sql = "CREATE OR REPLACE VIEW " + quote_ident(name) + " AS ";
  uint64_t branches = 0;
  for (uint64_t first = 0; first < std::max<uint64_t>(groups, 1); first += per) {
    uint64_t last = std::min(first + per, std::max<uint64_t>(groups, 1)) - 1;
    if (branches++) sql += " UNION ALL ";
    sql += "SELECT * FROM " + quote_ident(fn) + "(" + std::to_string(first) + ", " + std::to_string(last) + ")";
    std::vector<std::string> bounds;
    for (size_t c = 0; c < att->columns.size() && groups > 0; ++c) {
      std::optional<std::pair<Json, Json>> merged;
      bool usable = true;
      for (uint64_t g = first; g <= last && usable; ++g) {
        if (!zones[g][c]) {
          usable = false;
          break;
        }
        const auto& [lo, hi] = *zones[g][c];
        if (!merged) merged = zones[g][c];
        else {
          if (lo.get<double>() < merged->first.get<double>()) merged->first = lo;
          if (hi.get<double>() > merged->second.get<double>()) merged->second = hi;
        }
      }
      if (!usable || !merged) continue;
      int duck = att->columns[c].duck_type;
      std::string col = quote_ident(att->columns[c].name);
      bounds.push_back(col + " >= " + *literal(merged->first, duck) + " AND " + col + " <= " +
                       *literal(merged->second, duck));
    }
    if (!bounds.empty()) sql += " WHERE " + join(bounds, " AND ");
  }
  att->counters->branches = branches;

  Handle tf = a.create_table_function();
  a.tf_set_name(tf, fn.c_str());
  for (int i = 0; i < 2; ++i) {
    Handle t = a.create_logical_type(T_BIGINT);
    a.tf_add_parameter(tf, t);
    a.destroy_logical_type(&t);
  }
  a.tf_set_extra_info(tf, new std::shared_ptr<Attachment>(att), delete_attachment);
  a.tf_set_bind(tf, on_bind);
  a.tf_set_init(tf, on_init);
  a.tf_set_function(tf, on_scan);
  a.tf_supports_projection_pushdown(tf, true);
  int rc = a.register_table_function(connection, tf);
  a.destroy_table_function(&tf);
  if (rc != 0) throw RuntimeError("DuckDB refused the table function " + fn);

  Result res{};
  if (a.query(connection, sql.c_str(), &res) != 0) {
    const char* err = a.result_error(&res);
    std::string msg = err ? err : "cannot create the view";
    a.destroy_result(&res);
    throw RuntimeError(msg);
  }
  a.destroy_result(&res);
  return att->counters;
}

}  // namespace qz7::bridges
