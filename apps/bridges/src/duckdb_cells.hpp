// How the attachment's columns are typed in DuckDB and how the typed cells
// of a row group become DuckDB vectors: numbers, dates and times straight
// from the container's typed blocks, texts as they are, other cells parsed
// exactly (a cell that does not fit its column's type fails the query).
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <string>

#include "duckdb_capi.hpp"
#include "qz7/typed_groups.hpp"

namespace qz7::bridges::duck {

struct ColumnPlan {
  std::string name;
  int type = T_VARCHAR;
  uint8_t width = 0, scale = 0;  // DECIMAL
  int64_t per_second = 0;        // timestamps: units per second
  bool json_string = false;      // cells are JSON strings' contents (escapes kept)
};

// The DuckDB type of an Arrow field of the attachment's schema.
ColumnPlan plan_column(const arrow::Field& field);
// A new logical type handle (the caller destroys it).
Handle logical_type(const Api& a, const ColumnPlan& p);
// The type as DuckDB's SQL writes it ("BIGINT", "DECIMAL(12,2)").
std::string type_sql(const ColumnPlan& p);

// Writes rows [from, from + n) of a group's column into a vector of a data
// chunk of DuckDB's own making. ValueError for a cell the type cannot hold.
void fill_vector(const Api& a, Handle vec, const GroupColumn& col, uint64_t from, idx_t n, const ColumnPlan& p);

// A text column of a group whose rows are codes into a few distinct texts:
// those texts in one DuckDB vector that each chunk's vector selects from,
// instead of a copy of the text in every row.
class TextDictionary {
 public:
  // usable() is false unless the column is such and the engine can slice.
  TextDictionary(const Api& a, const GroupColumn& col, const ColumnPlan& p);
  ~TextDictionary();
  TextDictionary(const TextDictionary&) = delete;
  TextDictionary& operator=(const TextDictionary&) = delete;
  bool usable() const { return texts_ != nullptr; }
  // Rows [from, from + n) into vec, a vector of a data chunk.
  void fill(Handle vec, uint64_t from, idx_t n) const;

 private:
  const Api& a_;
  Handle texts_ = nullptr;
  const uint32_t* codes_ = nullptr;
  size_t size_ = 0;
};

}  // namespace qz7::bridges::duck
