// MultiTemplateJSON (domain "qjson2", codec id 11): heterogeneous NDJSON
// grouped by JSON template. Each of at most MAX_TEMPLATES frequent templates
// (at least MIN_ROWS lines each) becomes an independent QueryableJSON
// sub-encoding under the stream prefix "t<i>:"; "line_map" records where each
// line went and "verbatim" keeps the rest. Layout: docs/qjson2-streams.md.
//
// Loaded on demand by the registry through the exported qz7_create_qjson2_codec.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qz7/codec.hpp"
#include "qz7/predicate.hpp"

namespace qz7 {

class MultiTemplateJSON : public Codec {
 public:
  static constexpr size_t MAX_TEMPLATES = 32;
  static constexpr size_t MIN_ROWS = 8;

  // block_backend: the sub-encodings' (as QueryableJSON's).
  explicit MultiTemplateJSON(std::optional<int64_t> row_group = std::nullopt,
                             BlockBackend block_backend = BlockBackend::Auto);

  // Encodes the file (its first max_lines lines when given; a negative value
  // -m drops the last m). row_group, when given and not 0, replaces the
  // object's for this call. On success stored_streams() becomes the names
  // "t<i>:blocks" of the kept templates. Stats: rows, templates, verbatim,
  // structured, coverage. Fails with the file error or the sub-encoder's.
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines = std::nullopt) override;
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines, std::optional<int64_t> row_group);

  // Restores the encoded bytes from the stream set alone. KeyError for a
  // missing stream, IndexError for counts and line-map entries that point
  // past what the streams hold, the sub-codec's failure for a bad template.
  Bytes decode(const StreamSet& streams) override;

  std::vector<std::string> stored_streams() const override { return stored_; }
  BlockBackend block_backend() const { return block_backend_; }
  const std::optional<int64_t>& row_group() const { return row_group_; }

  struct TemplateInfo {
    int64_t index;
    std::vector<std::string> field_names;
    int64_t rows;  // structured rows of the template
    bool operator==(const TemplateInfo&) const = default;
  };
  // One entry per kept template, in index order.
  std::vector<TemplateInfo> templates(const StreamSet& streams) const;

  // A predicate/projection query inside one template, answered by the
  // single-template engine (zone maps and bloom filters apply). An index
  // without streams reaches that engine as an empty stream set.
  QueryResult query(const StreamSet& streams, int64_t template_index, const PredicateMap& predicates = {},
                    const std::optional<Projection>& projection = std::nullopt) const;

  struct Meta {
    uint64_t rows;      // N
    uint8_t trailing;   // non-zero: the input ended with a newline
    uint64_t templates; // K
  };
  // Reads "meta": KeyError when absent, IndexError when cut off.
  static Meta split_meta(const StreamSet& streams);
  // The streams of template i with their "t<i>:" prefix removed, in order.
  static StreamSet sub_streams(const StreamSet& streams, int64_t template_index);

 private:
  std::optional<int64_t> row_group_;
  BlockBackend block_backend_;
  std::vector<std::string> stored_;
};

}  // namespace qz7

extern "C" __attribute__((visibility("default"))) qz7::Codec* qz7_create_qjson2_codec(const qz7::CodecOptions* opts);
