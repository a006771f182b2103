// qz7_catalog: QZ7Catalog keeps the footer facts and per-column bounds of
// many queryable containers (one data set split by day, shard, ...) and
// answers a query by skipping every file whose bounds cannot match, reading
// only the others through the range-GET reader.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qz7/json.hpp"
#include "qz7/predicate.hpp"
#include "qz7/text.hpp"

namespace qz7 {

struct CatalogEntry {
  std::string path;  // as listed or expanded, not normalised
  std::string kind;
  int64_t ncols = 0;
  std::vector<std::string> names;
  std::vector<int> coltypes;
  int64_t rows = 0;
  // Column index -> (minimum, maximum) as the zone maps give them: JSON
  // integers for integer columns, reals for decimal columns.
  std::map<int64_t, std::pair<Json, Json>> bounds;
  uint64_t size = 0;
};

// A predicate value as a number: an exact 64-bit integer or a double.
struct CatalogNumber {
  bool is_int = false;
  int64_t i = 0;
  double d = 0;
};

// Predicate value -> number, or nothing (absent, not a number, another
// kind). A text loses one enclosing pair of double quotes; white space
// around it and underscores between digits are ignored; inf, infinity and
// nan are numbers. Integer texts within 64 bits stay exact. Never fails.
std::optional<CatalogNumber> catalog_number(const Json& x);

class QZ7Catalog {
 public:
  // A directory (its *.qz7 files), a shell pattern, or one path; matches
  // sorted by their text. Files that are not queryable containers are left
  // out; any other failure of the reader propagates.
  explicit QZ7Catalog(const std::string& files);
  explicit QZ7Catalog(const char* files) : QZ7Catalog(std::string(files)) {}
  // Exactly these paths, in this order.
  explicit QZ7Catalog(const std::vector<std::string>& files);

  // Column index of a key in an entry: an integer as is, a decimal text
  // ("7", "-1") as its number, else the first column of that exact name.
  std::optional<int64_t> column_index(const CatalogEntry& e, const ColumnKey& col) const;
  // False only when the entry's bounds prove that no row can satisfy where
  // (or a named column is missing from the file). Bounds compare exactly.
  bool file_can_match(const CatalogEntry& e, const PredicateMap* where) const;
  // Rows of every file that can match, in catalog order; stats files_total,
  // files_scanned, files_skipped, file_bytes_read, total_size, matched.
  QueryResult scan(const PredicateMap& where = {}, const std::optional<Projection>& select = std::nullopt) const;
  // {files, kind, columns, names, total_rows} from the first entry (and the
  // row total of all); {} for an empty catalog.
  Json schema() const;

  std::vector<CatalogEntry> entries;

 private:
  void build(const std::vector<std::string>& candidates);
};

}  // namespace qz7
