// QZ7Reader: the local reader of queryable containers (codec ids 7 and 8).
// It reads the container's index once, then per scan only the row groups
// whose zone maps and bloom filters can match and, within them, only the
// column blocks the predicates and the projection need. One reader may serve
// concurrent scans from several threads.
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
#include "qz7/predicate.hpp"

namespace qz7 {

// The opened index of a queryable container over a byte source; shared by
// QZ7Reader and RangeReader.
struct QueryableTable;

class QZ7Reader {
 public:
  // Opens a container file. FileNotFoundError / OSError when it cannot be
  // read; NotQueryable for a file that is not a queryable container (not a
  // container, a streaming or raw container, another codec); QZ7Error for a
  // damaged one. A schema sidecar <path>.schema.json with "header": false
  // and ncols named "columns" names a delimited table's columns, and a first
  // row the encoder took for a header is then data again.
  explicit QZ7Reader(const std::string& path);
  // The same over any byte source (memory, HTTP ranges); label names it in
  // messages.
  QZ7Reader(ByteSourcePtr source, const std::string& label);
  ~QZ7Reader();
  QZ7Reader(const QZ7Reader&) = delete;
  QZ7Reader& operator=(const QZ7Reader&) = delete;

  // {"kind": "qcolumnar"|"qjson", "rows", "structured", "verbatim",
  //  "columns", "row_groups", "row_group", "coltypes": ["int"|"dec"|"str"...],
  //  "names": [...] (invalid UTF-8 replaced)}.
  const Json& schema() const;
  // Column names in order; empty for a table without a header row.
  std::vector<std::string> column_names() const;
  // Whether the source's first record is the header that names the columns
  // (not for a table without one, nor when a sidecar made it data).
  bool first_record_is_header() const;
  // Column index of a name, an index text ("2", "-1") or an integer index
  // (negative counts from the end). KeyError "no such column: ..." otherwise.
  int64_t resolve(const ColumnKey& col) const;
  // Rows matching every predicate (in file order), cells in projection
  // order (all columns when select is nothing). limit stops after that many
  // rows (nothing: all). KeyError for an unknown column, ValueError for a
  // range bound that a numeric column cannot compare, QZ7Error for damage.
  // Stats: matched, groups_scanned, total_groups, groups_skipped (ruled
  // out by zone maps or blooms), bytes_read (block bytes fetched),
  // total_block_bytes. With a limit the scan stops once it has the rows:
  // matched counts the rows returned, and groups_unread_at_limit (groups
  // not read because the limit was reached) and limit_reached (more rows
  // matched than the limit) are added.
  QueryResult scan(const PredicateMap& where = {}, const std::optional<Projection>& select = std::nullopt,
                   std::optional<int64_t> limit = std::nullopt) const;
  // As scan, but the rows go to `sink` as lines of text while later row
  // groups are still being decoded: cells joined by ",", a missing cell as
  // the empty text, each row ended by LF, in pieces of whole rows. At most
  // `limit` rows are written (nothing: all), yet "matched" counts every
  // matching row. Returns the stats.
  Json scan_lines(const PredicateMap& where, const std::optional<Projection>& select, std::optional<int64_t> limit,
                  const std::function<void(std::string_view)>& sink) const;
  // The rows of row groups first..last alone (in file order), cells in
  // projection order; the same failures as scan. Groups past the end give
  // no rows.
  QueryResult scan_groups(uint64_t first, uint64_t last, const std::optional<Projection>& select = std::nullopt) const;
  // From now on an empty field written without quotes in a quote-aware
  // table scans as a missing cell (nothing), apart from a quoted empty text.
  void set_unquoted_empty_missing(bool on);
  // From now on a quote-aware table hands out each cell as a CSV field: a
  // cell that was quoted comes back quoted as stored (inner quotes
  // doubled), so that a CSV reader tells "NA" or "" from what was written
  // bare; any other cell as is, quoted only where it holds a delimiter,
  // a quote or a line break. Tables without quoting are not affected.
  void set_cells_as_fields(bool on);
  const std::string& kind() const;
  // True when cells come back unquoted: a delimited table split with CSV
  // quoting. Otherwise a quoted cell keeps its quotes as stored.
  bool unquotes_cells() const;
  // The field delimiter of a delimited table (qcolumnar); empty for qjson.
  std::string delimiter() const;
  // True when column col (an index) holds the contents of JSON strings,
  // escapes kept as the lines wrote them (\" for a quote).
  bool json_string_column(int64_t col) const;
  uint64_t file_size() const;
  // Releases the file; later scans fail.
  void close();

 private:
  friend class TypedGroups;
  std::shared_ptr<QueryableTable> t_;
};

// The value of a JSON string from the contents its line wrote (escapes
// undone): contents itself when it holds no escape or no valid one, else
// a view of buf, which holds the value.
std::string_view json_string_value(std::string_view contents, std::string& buf);

}  // namespace qz7
