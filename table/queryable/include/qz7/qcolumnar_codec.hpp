// QueryableColumnar (domain "qcolumnar", codec id 7): a delimited table kept
// as row groups of independently compressed column blocks, with zone maps
// (min/max of integer and decimal columns) and optional bloom filters, so
// that readers fetch only the blocks a query touches. Lossless on any input:
// a record that does not fit the table is kept verbatim in its row group.
// Layout: docs/queryable-format.md.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qz7/block_trial.hpp"
#include "qz7/codec.hpp"
#include "qz7/predicate.hpp"

namespace qz7 {

// Column type codes (schema "coltypes" names: "str", "int", "dec").
inline constexpr int T_STR = 0;
inline constexpr int T_INT = 1;  // canonical 64-bit integers ("0", "-12")
inline constexpr int T_DEC = 2;  // canonical decimals ("12.50"), compared as doubles

// Rows per row group when none is given.
inline constexpr int64_t QUERYABLE_DEFAULT_ROW_GROUP = 16384;

class QueryableColumnar : public Codec {
 public:
  // delimiter: field separator (any non-empty text; "" means ","); row_group:
  // rows per group (nothing or <= 0: the default); bloom: equality filters
  // per block; quote_aware: RFC 4180 quoting, quoted fields may hold the
  // delimiter and line breaks and are unquoted for queries. Without it a
  // record is one line and cells keep their quotes. block_backend: Auto,
  // per block LZMA2, or zstd level 19 where that comes within 1% of LZMA2's
  // size, and on inputs up to 1,000,000 bytes (whole_size: the length of
  // the file a trial's slice stands for, 0 for the input itself) brotli at
  // quality 11 where smaller; Zstd: zstd level 19. header_row: the first
  // record names the columns; without it that is guessed from the cells.
  explicit QueryableColumnar(std::string delimiter = ",", std::optional<int64_t> row_group = std::nullopt,
                             bool bloom = false, bool quote_aware = false,
                             BlockBackend block_backend = BlockBackend::Auto, uint64_t whole_size = 0,
                             bool header_row = false);

  // Streams "meta" (the index) and "blocks" (compressed blocks, packed
  // stored). Stats: rows, structured, verbatim, columns, row_groups,
  // row_group, header, coltypes.
  EncodeResult encode(const std::string& path, std::optional<int64_t> max_lines = std::nullopt) override;
  // QZ7Error for a malformed stream set.
  Bytes decode(const StreamSet& streams) override;
  // Restores row group by row group.
  void decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) override;

  bool offers_encode_streaming() const override { return true; }
  // The same stream set as encode, reading the file in passes and holding
  // one row group at a time; `original` is left empty.
  EncodeResult encode_streaming(const std::string& path, std::optional<int64_t> row_group) override;

  std::vector<std::string> stored_streams() const override { return {"blocks"}; }
  BlockBackend block_backend() const { return block_backend_; }
  // Long blocks judged first by LZMA2 alone (their zstd candidates run
  // ahead on threads of their own); null for plain encodes.
  std::shared_ptr<BlockTrial> new_block_trial() const override;
  void set_block_trial(std::shared_ptr<BlockTrial> trial) override { trial_ = std::move(trial); }

 private:
  EncodeResult run(const std::string& path, std::optional<BytesView> data, std::optional<int64_t> row_group);
  std::string delimiter_;
  std::optional<int64_t> row_group_;
  bool bloom_;
  bool quote_aware_;
  BlockBackend block_backend_;
  uint64_t whole_size_;
  bool header_row_;
  std::shared_ptr<BlockTrial> trial_;
};

}  // namespace qz7
