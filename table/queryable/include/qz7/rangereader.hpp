// RangeReader: the range-GET reader of queryable containers. The same
// engine as QZ7Reader, exposing the index (footer facts and zone maps) for
// catalogs and counting every byte fetched from the source, index included.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz7/byte_source.hpp"
#include "qz7/errors.hpp"
#include "qz7/json.hpp"
#include "qz7/predicate.hpp"
#include "qz7/qcolumnar_codec.hpp"  // T_INT, T_DEC, T_STR

namespace qz7 {

struct QueryableTable;

class RangeReader {
 public:
  // Failures as QZ7Reader's constructor.
  explicit RangeReader(const std::string& path);
  RangeReader(ByteSourcePtr source, const std::string& label);
  ~RangeReader();
  RangeReader(const RangeReader&) = delete;
  RangeReader& operator=(const RangeReader&) = delete;

  // Footer facts: {"kind", "ncols", "coltypes": [T_* codes], "nrg" (row
  // groups), "nlines" (rows), "nstruct", "row_group", "names"}.
  const Json& footer() const;
  // Zone-map entries, indexed row group * ncols + column; each is the array
  // [group, column, min, max]: integers for T_INT, reals for T_DEC, null for
  // text columns and for blocks without values.
  const std::vector<Json>& zone_map_entries() const;
  const std::string& kind() const;
  uint64_t file_size() const;
  std::vector<std::string> column_names() const;
  // Type code of a column given as a query writes it; KeyError if unknown.
  int coltype(const ColumnKey& col) const;
  // As QZ7Reader::scan. Stats: matched, groups_scanned, total_groups,
  // file_bytes_read (bytes of the file this answer needs: container head,
  // stream headers and index, read once at opening, plus the blocks this
  // scan fetched), file_size. A scan of everything reads the whole file but
  // its integrity trailer. The source's own counters (bytes_served,
  // requests_served) tell what a transport actually moved.
  QueryResult scan(const PredicateMap& where = {}, const std::optional<Projection>& select = std::nullopt) const;
  // As scan, but the rows go to `sink` as lines of text while later row
  // groups are still being decoded (as QZ7Reader::scan_lines), at most
  // `limit` of them (nothing: all); "matched" counts every matching row.
  // Returns the stats of scan, where file_bytes_read counts the blocks
  // really fetched (groups past the limit fetch only predicate columns).
  Json scan_lines(const PredicateMap& where, const std::optional<Projection>& select, std::optional<int64_t> limit,
                  const std::function<void(std::string_view)>& sink) const;
  void close();

 private:
  std::shared_ptr<QueryableTable> t_;
  std::vector<Json> entries_;
};

}  // namespace qz7
