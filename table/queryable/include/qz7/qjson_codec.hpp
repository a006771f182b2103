// QueryableJSON (domain "qjson", codec id 8): NDJSON lines that share one
// template (the line's text with its scalar values cut out) stored as a
// queryable table, one column per value; lines of a few other templates
// (fields missing or added) join it where that comes out smaller, lines of
// any other one are kept verbatim. Streams "meta" (index) and "blocks"
// (stored). Layout: docs/queryable-format.md.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz7/codec.hpp"
#include "qz7/predicate.hpp"

namespace qz7 {

// Cuts one line (without its newline) into its template and values. The
// line must be one JSON object (objects nest; whitespace is kept in the
// template). Values are the scalar leaves: a string's text between its
// quotes (escapes kept as written), a number, true, false or null as
// written, an array as its whole JSON text. The template is the list of
// texts around the values (values + 1 segments). A line that is no JSON
// object gives an empty template and no values. Never throws.
std::pair<std::vector<std::string>, std::vector<std::string>> split_line(std::string_view line);

// Field names of a split line: object keys joined by "." along the path.
std::vector<std::string> split_line_names(std::string_view line);

class QueryableJSON : public Codec {
 public:
  // block_backend and whole_size as QueryableColumnar's.
  explicit QueryableJSON(std::optional<int64_t> row_group = std::nullopt,
                         BlockBackend block_backend = BlockBackend::Auto, uint64_t whole_size = 0);

  // The template is the most frequent one among the first 4096 lines
  // (ties: the earlier). Stats: rows, structured, verbatim, columns,
  // row_groups, row_group, coltypes.
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines = std::nullopt) override;
  Bytes decode(const StreamSet& streams) override;
  // Restores row group by row group.
  void decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) override;

  bool offers_encode_streaming() const override { return true; }
  EncodeResult encode_streaming(const std::string& path, std::optional<int64_t> row_group) override;

  std::vector<std::string> stored_streams() const override { return {"blocks"}; }
  BlockBackend block_backend() const { return block_backend_; }

  // The facts of a "meta" stream: "kind" ("qjson"), "rows", "n_struct",
  // "columns", "row_groups", "row_group", "names", "coltypes".
  // QZ7Error when malformed.
  static Json parse_meta(BytesView meta);
  // Field names of the template, in column order.
  std::vector<std::string> field_names(const StreamSet& streams) const;
  // Predicate and projection query over an encoded stream set (the engine
  // of the readers, with their statistics keys matched, groups_scanned,
  // total_groups, groups_skipped, bytes_read, total_block_bytes).
  QueryResult query(const StreamSet& streams, const PredicateMap& predicates = {},
                    const std::optional<Projection>& projection = std::nullopt) const;

 private:
  EncodeResult run(const std::string& path, std::optional<BytesView> data, std::optional<int64_t> row_group);
  std::optional<int64_t> row_group_;
  BlockBackend block_backend_;
  uint64_t whole_size_;
};

}  // namespace qz7
