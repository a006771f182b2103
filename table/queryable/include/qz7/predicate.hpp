// Query types shared by every reader of queryable containers and by their
// callers (query command, SQL front end, catalog, gateways, desktop, vault).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qz7/json.hpp"
#include "qz7/text.hpp"

namespace qz7 {

// A column as a caller names it: an integer index, or a text that is a
// column name or an index written in decimal ("3", "-1").
using ColumnKey = std::variant<int64_t, std::string>;

// Text form of a key for messages: the index in decimal or the name.
std::string column_key_text(const ColumnKey& key);

// One condition on one column.
//  - Range: lo <= value <= hi, both inclusive. An end that is JSON null or
//    the empty text is open. Ends may be JSON integers, reals or texts.
//  - Equal: value equals `value` (a JSON text or number).
// Numeric columns compare numerically (a text end must read as a number,
// else ValueError); text columns compare texts byte by byte, numbers being
// taken in their decimal text form.
struct Predicate {
  enum class Kind { Range, Equal };
  Kind kind = Kind::Range;
  Json lo;     // Range
  Json hi;     // Range
  Json value;  // Equal

  static Predicate range(Json lo, Json hi) { return {Kind::Range, std::move(lo), std::move(hi), Json()}; }
  static Predicate equal(Json v) { return {Kind::Equal, Json(), Json(), std::move(v)}; }
};

// Ordered map column key -> predicate, one entry per key: setting a key that
// is already there replaces its predicate in place (first position kept).
class PredicateMap {
 public:
  using Item = std::pair<ColumnKey, Predicate>;
  void set(const ColumnKey& key, Predicate p);
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  std::vector<Item>::const_iterator begin() const { return items_.begin(); }
  std::vector<Item>::const_iterator end() const { return items_.end(); }

 private:
  std::vector<Item> items_;
};

// Columns to return, in order (duplicates allowed). Nothing means all
// columns; an empty list returns rows with no values.
using Projection = std::vector<ColumnKey>;

// A cell of a result row: its text, or nothing when the row has no value
// there (a short row).
using Cell = std::optional<std::string>;
using Row = std::vector<Cell>;

struct QueryResult {
  std::vector<Row> rows;
  Json stats = Json::object();  // integer counters; keys depend on the reader
};

}  // namespace qz7
