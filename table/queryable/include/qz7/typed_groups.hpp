// Row groups of a queryable container decoded to typed cells, for engines
// that take columns of values (such as an attached SQL engine) rather than
// rows of text: integers, decimals (mantissa and scale), dates and times as
// offsets, texts as views, and missing cells told apart from empty texts.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qz7 {

class QZ7Reader;
struct QueryableTable;

// One column of one row group, rows in file order (group 0 begins with the
// header row that a schema sidecar made data, when there is one).
class GroupColumn {
 public:
  enum class Kind : uint8_t {
    Null,     // no value: a missing cell, an empty field of a numeric column,
              // an unquoted empty field, a JSON null
    Int,      // value(): the integer
    Decimal,  // value(): the mantissa at scale() places
    Date,     // value(): days since 1970-01-01
    Seconds,  // value(): seconds since 1970-01-01 00:00:00 (text ending in Z for zoned())
    Text,     // text() only
  };
  struct Impl;
  explicit GroupColumn(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  uint64_t rows() const;
  Kind kind(uint64_t r) const;
  int64_t value(uint64_t r) const;
  uint32_t scale(uint64_t r) const;
  // Seconds cells written with a trailing "Z" (UTC).
  bool zoned() const;
  // The cell's text as a query sees it, for every kind but Null (numbers,
  // dates and times in their stored form). May point into buf.
  std::string_view text(uint64_t r, std::string& buf) const;
  // When every row is a plain Int (or Decimal) cell: the values (and
  // scales) in row order; nullptr otherwise.
  const int64_t* dense_values() const;
  const uint8_t* dense_scales() const;
  // When every row is a non-empty Text cell held as codes into a table of
  // distinct texts: the codes in row order, and the texts in `entries`;
  // nullptr otherwise.
  const uint32_t* dense_codes(std::vector<std::string_view>& entries) const;

 private:
  std::shared_ptr<const Impl> impl_;
};

// The typed view of a reader's table; shares it, so it outlives the reader.
// Safe to use from several threads at once.
class TypedGroups {
 public:
  explicit TypedGroups(const QZ7Reader& reader);
  ~TypedGroups();
  uint64_t groups() const;
  // Rows of a group (group 0 counts a header row that is data).
  uint64_t rows(uint64_t group) const;
  size_t columns() const;
  // The container's own type of a column: "int", "dec" or "str".
  std::string type(size_t col) const;
  // Zone map of a numeric column's block: false without one; integer
  // columns fill imin/imax, decimal columns dmin/dmax (the values rounded to
  // the nearest double).
  struct Zone {
    int64_t imin = 0, imax = 0;
    double dmin = 0, dmax = 0;
  };
  bool zone(uint64_t group, size_t col, Zone& out) const;
  // True when every row of the group holds, in that column, a number of the
  // column's type (so within its zone map), told from the index and the
  // first bytes of the block alone; false when unknown.
  bool all_numbers(uint64_t group, size_t col) const;
  // Each column's kind ("int", "dec" or "str") over every row: type(col)
  // covers the rows that fit the table, and the cells of the others (kept
  // verbatim, a header row made data) widen it as they would in a fitting
  // row (an int column with a decimal there is "dec", with another text
  // "str"). Reads the verbatim rows alone, and only while a number column
  // is left to widen.
  std::vector<std::string> kinds_over_all_rows() const;
  // Decodes columns `cols` of a group (repeats allowed), in that order.
  // IndexError for a group or column out of range; QZ7Error for damage.
  // block_bytes (optional) grows by the block bytes read.
  std::vector<GroupColumn> read(uint64_t group, const std::vector<size_t>& cols,
                                uint64_t* block_bytes = nullptr) const;

 private:
  std::shared_ptr<QueryableTable> t_;
};

}  // namespace qz7
