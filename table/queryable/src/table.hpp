// The table engine shared by the queryable codecs and readers: records and
// row models, column typing, row-group blocks with zone maps and bloom
// filters, the index ("meta") layout, and the scan over a byte source.
#pragma once
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz7/byte_source.hpp"
#include "qz7/bytes.hpp"
#include "qz7/predicate.hpp"
#include "qz7/qcolumnar_codec.hpp"
#include "cell_arena.hpp"
#include "table_block_trial.hpp"

namespace qz7::qtable {

using qz7::T_DEC;
using qz7::T_INT;
using qz7::T_STR;
inline constexpr int64_t DEFAULT_ROW_GROUP = QUERYABLE_DEFAULT_ROW_GROUP;
// Largest decoded size of one block; a header claiming more is corrupt.
// Most rows in one row group; larger requests are cut to it.
inline constexpr int64_t MAX_ROW_GROUP = int64_t(1) << 22;
inline constexpr uint64_t MAX_BLOCK_RAW = uint64_t(1) << 31;
// Largest decoded index.
inline constexpr uint64_t MAX_META_RAW = uint64_t(1) << 30;

enum class TableKind : uint8_t { Csv = 1, Json = 2 };
enum Term : uint8_t { TERM_LF = 0, TERM_CRLF = 1, TERM_NONE = 2 };

const char* type_name(int t);

// ---- records ---------------------------------------------------------------

struct Record {
  std::string text;
  uint8_t term = TERM_LF;
};
using RecordSink = std::function<bool(Record&&)>;  // false stops the walk

// Cuts a byte stream into records. Lines end at LF; with crlf a CR before
// the LF belongs to the terminator; with quotes a LF inside a quoted field
// (RFC 4180) does not end the record.
class RecordSplitter {
 public:
  RecordSplitter(bool crlf, bool quotes, std::string delimiter);
  // false when the sink asked to stop.
  bool feed(std::string_view chunk, const RecordSink& sink);
  bool finish(const RecordSink& sink);

 private:
  bool emit(const RecordSink& sink, uint8_t term);
  bool crlf_, quotes_;
  std::string delim_;
  std::string buf_;
  int state_ = 0;
};

// A repeatable walk over the records of one input (each pass starts over).
class RecordInput {
 public:
  virtual ~RecordInput() = default;
  virtual void walk(const RecordSink& sink) = 0;
};

class MemoryRecords : public RecordInput {
 public:
  MemoryRecords(BytesView data, bool crlf, bool quotes, std::string delim)
      : data_(data), crlf_(crlf), quotes_(quotes), delim_(std::move(delim)) {}
  void walk(const RecordSink& sink) override;

 private:
  BytesView data_;
  bool crlf_, quotes_;
  std::string delim_;
};

class FileRecords : public RecordInput {
 public:
  FileRecords(std::string path, bool crlf, bool quotes, std::string delim)
      : path_(std::move(path)), crlf_(crlf), quotes_(quotes), delim_(std::move(delim)) {}
  void walk(const RecordSink& sink) override;

 private:
  std::string path_;
  bool crlf_, quotes_;
  std::string delim_;
};

// ---- row models --------------------------------------------------------------

// How a record's text becomes cells and back. A record "fits" when it
// parses into exactly ncols cells that rebuild its exact text.
class RowModel {
 public:
  virtual ~RowModel() = default;
  virtual TableKind kind() const = 0;
  virtual size_t ncols() const = 0;
  // The cells are views of text, or of arena where a cell's text is not
  // text's own (an unescaped quoted field): both must outlive them.
  virtual bool fit(std::string_view text, std::vector<std::string_view>& cells, std::vector<uint8_t>& quoted,
                   CellArena& arena) const = 0;
  virtual void rebuild(const std::vector<std::string_view>& cells, const std::vector<uint8_t>& quoted,
                       std::string& out) const = 0;
  // The text a query sees for a stored cell of a fitting row.
  std::string display(size_t col, std::string_view stored) const { return std::string(display_view(col, stored)); }
  // The same text as a view: of stored, or of text the model holds.
  virtual std::string_view display_view(size_t col, std::string_view stored) const {
    (void)col;
    return stored;
  }
  // The cells a query sees for a record kept verbatim (ncols entries).
  virtual std::vector<Cell> view(std::string_view text) const = 0;
  // As view, but a model that keeps quote flags tells a missing cell (an
  // unquoted empty field: nullopt) from an empty text (a quoted one).
  virtual std::vector<Cell> view_missing_apart(std::string_view text) const { return view(text); }
  // Bytes written before the first row when decoding (a header record).
  virtual Bytes prefix() const { return {}; }
  virtual Bytes serialize() const = 0;
  virtual bool uses_quote_flags() const { return false; }
  // The field delimiter of a delimited table; empty for other tables.
  virtual std::string delimiter() const { return {}; }
  // Whether a column's cells are the contents of JSON strings, escapes
  // kept as the line wrote them.
  virtual bool json_string(size_t col) const {
    (void)col;
    return false;
  }
  // Whether a row's cell flags mark the fields the row lacks (such a cell
  // is stored empty and read as missing).
  virtual bool marks_absent() const { return false; }
  // Whether rows carry cell flags at all (quote flags or absent marks).
  bool has_cell_flags() const { return uses_quote_flags() || marks_absent(); }
  // The ncols + 1 texts before, between and after the cells when a row
  // without quote flags is rebuilt by joining its cells as they are;
  // nothing when the model rebuilds rows in some other way.
  virtual std::optional<std::vector<std::string>> plain_join() const { return std::nullopt; }
  // Whether the table carries column names (a header row, JSON keys).
  virtual bool has_names() const { return true; }
  // The raw text of a header record, when the table has one.
  virtual std::optional<std::string> header_record() const { return std::nullopt; }
  // The column names the model itself holds (a header's fields, a JSON
  // template's keys), so an index need not repeat them; nothing when it
  // cannot tell.
  virtual std::optional<std::vector<std::string>> implied_names() const { return std::nullopt; }
};

using ModelPtr = std::unique_ptr<RowModel>;
// Implemented by the codecs.
ModelPtr read_csv_model(BytesView blob);
ModelPtr read_json_model(BytesView blob, const std::vector<std::string>& names);
ModelPtr read_model(TableKind kind, BytesView blob, const std::vector<std::string>& names);

// ---- values ----------------------------------------------------------------------

// "0", "-12": no sign on zero, no leading zeros, fits int64.
bool canon_int(std::string_view s, int64_t& v);
// Canonical decimal: optional "-", integer digits without leading zeros, an
// optional "." and 1-18 fraction digits; all digits fit int64; not "-0...".
bool canon_dec(std::string_view s, int64_t& mant, uint32_t& scale);
std::string format_dec(int64_t mant, uint32_t scale);
// Numeric value of a cell of a numeric column, or nothing.
bool cell_number(int type, std::string_view text, long double& v);

// ---- blocks -----------------------------------------------------------------------

using qz7::BlockBackend;
// With a trial, blocks of the "auto" back-end are made as it says.
// lzma_made: raw's LZMA2 payload as the "auto" back-end makes it, when
// already at hand. brotli: the "auto" back-end also weighs brotli at its
// strongest, which codes at about a tenth of LZMA2's pace (tables of short
// inputs only).
Bytes compress_block(BytesView raw, BlockBackend bb, TableBlockTrial* trial = nullptr,
                     std::optional<Bytes> lzma_made = std::nullopt, bool brotli = false);
// The "auto" back-end's block of raw given its LZMA2 payload (nothing when
// LZMA2 failed) and its zstd payload.
Bytes auto_block(BytesView raw, std::optional<Bytes> lzma, Bytes zstd);
// brotli's block of raw where it is smaller than block, else block.
Bytes or_brotli(BytesView raw, Bytes block);
Bytes decompress_block(BytesView blk);

// ---- index ------------------------------------------------------------------------

struct BlockRef {
  uint64_t off = 0, len = 0;
  uint64_t hash = 0;  // XXH64 of the stored bytes, when the index has checksums
};

// XXH64 (seed 0) of a block or of the index.
uint64_t block_hash(BytesView b);


struct ColumnBlock {
  BlockRef data;
  BlockRef bloom;
  bool has_zone = false;
  long double zmin = 0, zmax = 0;  // exact for int64 and double values
  int64_t imin = 0, imax = 0;      // integer columns
  double dmin = 0, dmax = 0;       // decimal columns
  // Text columns (typed indexes): least and greatest cell, each at most
  // MAX_TEXT_ZONE bytes; a longer least cell is cut (still a lower bound),
  // a longer greatest one is cut and smax_cut set.
  std::string smin, smax;
  bool smax_cut = false;
};
inline constexpr size_t MAX_TEXT_ZONE = 64;

struct GroupInfo {
  uint64_t nrows = 0, nexc = 0, first_row = 0;
  BlockRef layout, exc;
  std::vector<ColumnBlock> cols;
};

struct TableIndex {
  TableKind kind = TableKind::Csv;
  bool bloom = false;
  bool checksums = true;  // flags bit 1: per-block and index checksums
  bool typed = true;      // flags bit 2: typed column blocks, text zone maps
  bool compact = true;    // flags bit 3: 32-bit block checksums, decimal zones as shortest decimals
  bool names_implied = false;  // flags bit 4: the names are the row model's own, not listed
  Bytes model_blob;
  std::vector<std::string> names;
  std::vector<int> types;
  uint64_t nrows = 0, nstruct = 0, row_group = 0;
  std::vector<GroupInfo> groups;
  uint64_t blocks_len = 0;
  size_t ncols() const { return types.size(); }
};

Bytes write_index(const TableIndex& idx);
// Whether a block's bytes match the checksum its index holds for it (the
// low 32 bits of block_hash in a compact index).
bool block_hash_matches(const TableIndex& idx, BytesView b, uint64_t hash);
// QZ7Error on anything malformed; every count bounded by the bytes present.
// blocks_len, when known, is the size of the block area: every block must
// lie inside it, which bounds the blocks an index may list by the bytes that
// hold them (an index decodes from far fewer bytes than it describes).
TableIndex read_index(BytesView meta, uint64_t blocks_len = UINT64_MAX);

// ---- encoder ----------------------------------------------------------------------

struct EncodeSettings {
  int64_t row_group = DEFAULT_ROW_GROUP;
  bool bloom = false;
  BlockBackend backend = BlockBackend::Auto;
  TableBlockTrial* trial = nullptr;
  bool brotli = false;  // see compress_block
};
// Whether a table's blocks weigh brotli: the "auto" back-end's, of an
// input (the file at path, or data; a trial's whole_size where set) of at
// most kBrotliInputMax bytes, the container's limit for its streams.
constexpr uint64_t kBrotliInputMax = 1000000;
bool brotli_weighed(BlockBackend bb, uint64_t whole_size, const std::string& path, std::optional<BytesView> data);

struct ColumnTyper {
  bool any = false, all_int = true, all_dec = true;
  // An integer seen that no decimal mantissa holds (the least int64): the
  // column may be int, never dec.
  bool int_only = false;
  // The least and greatest value seen while the column is numeric.
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  void add(std::string_view cell);
  // A JSON string's contents: empty, it is a text, not a missing number.
  void add_json_string(std::string_view cell);
  int type() const;
};

struct TableOutput {
  Bytes meta;
  Bytes blocks;
  uint64_t rows = 0, structured = 0, groups = 0;
};

// Typing pass: types of the columns over the records after the first
// `skip`; the cells of record 0 (when it fits) go to first_cells.
std::vector<ColumnTyper> type_pass(const RowModel& model, RecordInput& input, size_t skip,
                                   std::optional<std::vector<std::string>>* first_cells);
// Writing pass: row groups of the records after the first `skip`.
TableOutput write_pass(const RowModel& model, TableKind kind, const std::vector<std::string>& names,
                       const std::vector<int>& types, RecordInput& input, size_t skip, const EncodeSettings& s);

// The encode tail both codecs share: the settings (row-group size clamped,
// block back-end "auto" or "zstd"), the writing pass, the two streams and
// the stats map (with "header" when given).
EncodeResult encode_table(const RowModel& model, TableKind kind, const std::vector<std::string>& names,
                          const std::vector<int>& types, RecordInput& input, size_t skip, EncodeSettings s,
                          std::optional<bool> header);

// ---- engine -----------------------------------------------------------------------

struct ScanCounters {
  uint64_t matched = 0, groups_scanned = 0, total_groups = 0, block_bytes_read = 0, total_block_bytes = 0,
           requests = 0;
  // A scan with a row limit stops once it has the rows: matched then counts
  // the matching rows it took (at most the limit), groups ruled out by zone
  // maps or blooms are told apart from groups left unread at the limit, and
  // limit_reached says that more rows matched than the limit.
  bool limited = false;
  uint64_t groups_pruned = 0, groups_unread = 0;
  bool limit_reached = false;
};

// The statistics map of a scan over a table read in place (the local reader
// and the codecs' own queries report the same keys).
Json scan_stats(const ScanCounters& k);

struct Compiled;
struct ColumnData;

// One row group's column blocks decoded for typed readers, with what a row
// of text would need besides: the verbatim rows and the quote flags.
struct DecodedGroup {
  std::vector<uint64_t> exc_rows;            // group rows kept verbatim, ascending
  std::vector<std::vector<Cell>> exc_cells;  // their cells as a query sees them
  Bytes quote_flags;                         // nfit x ceil(ncols/8) bytes, or empty
  std::vector<std::shared_ptr<const ColumnData>> cols;  // fitting rows, per asked column
};

// Reads one table whose blocks lie in `source` from `base` on. Immutable
// after construction: scans may run on several threads at once.
class TableEngine {
 public:
  TableEngine(TableIndex idx, ByteSourcePtr source, uint64_t base);
  const TableIndex& index() const { return idx_; }
  const RowModel& model() const { return *model_; }
  // Column names, empty when the table has none.
  std::vector<std::string> names() const { return names_known_ ? idx_.names : std::vector<std::string>(); }
  // The source's first record names the columns (no header row, or one a
  // sidecar made data again: it does not).
  bool first_record_is_header() const { return model_->has_names() && !header_row_; }
  // Names from elsewhere (a schema sidecar); call before any scan. With
  // header_is_data the record taken as a header row is a data row after all
  // (it is then the first row of every scan).
  void set_names(std::vector<std::string> names, bool header_is_data = false);
  uint64_t rows() const { return idx_.nrows + (header_row_ ? 1 : 0); }
  // Scans report an empty field that was written without quotes as a
  // missing cell, so a quote-aware table keeps NULL ("") apart from the
  // empty text ('""'). Call before any scan.
  void set_unquoted_empty_missing(bool on) { unquoted_empty_missing_ = on; }
  // Scans of a quote-aware table hand out each cell as a CSV field: a
  // quoted cell with its quotes as stored (inner quotes doubled), another
  // one as is, quoted only where it must be. Call before any scan.
  void set_cells_as_fields(bool on) { cells_as_fields_ = on; }
  // Column index of a key; KeyError naming it when there is no such column.
  size_t resolve(const ColumnKey& key) const;
  // only_groups: row groups [first, last] alone (the header row, when it is
  // data, belongs to group 0).
  std::vector<Row> scan(const PredicateMap& where, const std::optional<Projection>& select,
                        std::optional<int64_t> limit, ScanCounters& counters,
                        std::optional<std::pair<uint64_t, uint64_t>> only_groups = std::nullopt) const;
  // The matching rows as lines of text, in file order: the cells in
  // projection order joined by ",", a missing cell as the empty text, each
  // row ended by LF. At most `limit` rows are written (nothing or negative:
  // all), yet every group is filtered, so counters.matched counts every
  // matching row. Groups are decoded on the cores while `sink` receives the
  // text, in order and in pieces of whole rows, on the calling thread.
  void scan_text(const PredicateMap& where, const std::optional<Projection>& select, std::optional<int64_t> limit,
                 ScanCounters& counters, const std::function<void(std::string_view)>& sink) const;
  // The exact bytes the table was encoded from.
  Bytes decode_all() const;
  void decode_to(const std::function<void(BytesView)>& sink) const;
  // The header row a sidecar made data (nothing otherwise).
  const std::optional<std::vector<Cell>>& header_row() const { return header_row_; }
  // Decodes the blocks of columns `cols` of group gi (checksums checked);
  // quote flags only when asked and kept.
  DecodedGroup decode_group_columns(size_t gi, const std::vector<size_t>& cols, bool want_quote_flags,
                                    ScanCounters* counters) const;
  // Whether the start of the column's block in group gi alone shows that
  // every fitting row holds a number (no empty or other cell). False when
  // it cannot be told from the first bytes. Reads and unpacks only a
  // prefix of the block.
  bool block_all_numbers(size_t gi, size_t col) const;
  // Reads every block (bloom filters included) and checks its checksum;
  // QZ7Error on the first mismatch. Nothing to check in an index without.
  void verify_blocks() const;

 private:
  using Compiled_ = std::shared_ptr<const Compiled>;
  struct GroupResult {
    std::vector<Row> rows;  // at most the row cap given
    std::string text;       // as text instead: the rows' lines
    std::vector<size_t> ends;  // as text with a row cap: where each line ends
    uint64_t matched = 0;
    bool scanned = false;  // false when zone maps or blooms ruled it out
    ScanCounters counters;
  };
  // The scan's steps: predicates compiled to exact bounds; a group ruled
  // out by its zone maps and bloom filters; one group filtered on its
  // decoded column arrays, with only the matching rows formatted.
  std::vector<Compiled_> compile(const PredicateMap& where) const;
  bool group_ruled_out(const GroupInfo& g, const std::vector<Compiled_>& preds, ScanCounters& k) const;
  bool header_row_matches(const std::vector<Compiled_>& preds) const;
  // col_threads: threads that may unpack the group's column blocks at once.
  GroupResult scan_group(size_t gi, const std::vector<Compiled_>& preds, const std::vector<size_t>& proj,
                         uint64_t row_cap, bool as_text = false, size_t col_threads = 1) const;
  std::vector<size_t> projection(const std::optional<Projection>& select) const;
  std::vector<size_t> groups_to_scan(std::optional<std::pair<uint64_t, uint64_t>> only_groups) const;
  // The exact bytes of one group's rows, after head, in pieces to be
  // written in order. col_threads: threads that may decode the group's
  // columns at once.
  std::vector<Bytes> decode_group(const GroupInfo& g, size_t col_threads, BytesView head) const;
  Bytes fetch(const BlockRef& ref, ScanCounters* counters) const;
  // Quote flags of a group's fitting rows (nfit x ceil(ncols/8) bytes), or
  // empty when the group kept none.
  Bytes quote_flags(const GroupInfo& g, uint64_t nfit, ScanCounters* counters) const;
  bool unquoted_empty_missing_ = false;
  bool cells_as_fields_ = false;
  TableIndex idx_;
  ModelPtr model_;
  ByteSourcePtr src_;
  uint64_t base_;
  bool names_known_ = true;
  std::optional<std::vector<Cell>> header_row_;
};

// An engine over a codec's own stream set ("meta" and "blocks"); QZ7Error
// naming `what` when the table is of another kind.
std::unique_ptr<TableEngine> engine_from_streams(const StreamSet& streams, TableKind kind, const std::string& what);

// Varint helpers that fail with QZ7Error instead of IndexError/ValueError.
uint64_t rd_varint(BytesView buf, size_t& pos);
BytesView rd_bytes(BytesView buf, size_t& pos, uint64_t n);

}  // namespace qz7::qtable
