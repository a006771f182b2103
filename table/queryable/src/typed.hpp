// Typed column blocks: each column block of a row group is written in the
// smallest of several exact encodings (integer streams, scaled decimals,
// dates as offsets, dictionaries, a copy of an earlier column, plain text),
// chosen per block by trying them. Every cell restores to its exact bytes.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7::qtable {

// Leading byte of a typed column block.
enum BlockTag : uint8_t {
  TAG_TEXT = 0,   // lengths then bytes (the layout of untyped text blocks)
  TAG_NUM = 1,    // values of one form (int, scaled decimal, date) + exceptions
  TAG_DICT = 2,   // sorted distinct texts + codes
  TAG_SAME = 3,   // the same cells as an earlier column of the group
  TAG_LINES = 4,  // each cell followed by LF (no cell holds one)
  TAG_WORDS = 5,  // cells that are a run of space-separated words of an earlier text column's
                  // cell in the same row, by reference; the others as text
  TAG_MODEL = 6,  // cells coded one by one under an adaptive model of the column (and of
                  // another column of the group), see model_block.hpp
  TAG_SPLIT = 7,  // text cells cut into runs of digits and of other bytes, each run
                  // position a column of its own, see split_block.hpp
};

// Cell forms of TAG_NUM blocks.
enum NumForm : uint8_t {
  FORM_INT = 0,       // canonical int64 text
  FORM_DEC = 1,       // canonical decimal, mantissa at a fixed scale
  FORM_DATE = 2,      // YYYY-MM-DD, days since 1970-01-01
  FORM_DATETIME = 3,  // YYYY-MM-DD HH:MM:SS, seconds since 1970
  FORM_DATETIME_T = 4,  // YYYY-MM-DDTHH:MM:SS
  FORM_DATETIME_TZ = 5,  // YYYY-MM-DDTHH:MM:SSZ
  FORM_F32 = 6,  // decimal at a fixed scale printed from a 32-bit float: the float's shortest
                 // decimal is stored, at its own fixed scale
  FORM_LAST = 6,
};

// The canonical decimal (mant at `scale` places) of a FORM_F32 value: the
// float read from its shortest decimal m at scale `stored`, printed at
// `shown` places, worked out in integers. False where it cannot be told that
// way (a tie, an overflow, a non-finite or negative-zero result); the
// printed text decides those.
bool f32_cell_fast(int64_t m, uint32_t stored, uint32_t shown, int64_t& mant, uint32_t& scale);
// The same text as the float printed by to_chars (false when it cannot be).
bool f32_text(int64_t m, uint32_t stored, uint32_t shown, std::string& out);

// The value of a cell in a date form (FORM_DATE to FORM_DATETIME_TZ); false
// when the value would not format back to the cell's exact bytes.
bool date_value(uint8_t form, std::string_view s, int64_t& v);
// A TAG_LINES block of the cells (TAG_TEXT when some cell holds a LF).
Bytes text_cells_block(const std::vector<std::string_view>& cells);

// Integer stream methods.
enum IntMethod : uint8_t {
  INT_DELTA_VARINT = 0,  // zigzag deltas (first from 0) in varints
  INT_FOR_VARINT = 1,    // svarint base, then value - base in varints
  INT_FOR_PLANES = 2,    // svarint base, u8 width, width byte planes of value - base
  INT_DELTA_PLANES = 3,  // u8 width, width byte planes of zigzag deltas
  INT_RLE = 4,           // varint runs, per run svarint delta of the value, varint length - 1
  INT_FOR_BITS = 5,      // svarint base, u8 bits, value - base packed LSB first
  INT_POW10 = 0x80,      // flag: u8 k follows the method; the stream holds value / 10^k
};

void put_int_stream(const std::vector<int64_t>& v, Bytes& out);
// Exactly n values; QZ7Error on malformed input.
void get_int_stream(std::string_view b, size_t& pos, uint64_t n, std::vector<int64_t>& out);

// What blocks that refer to a column work out from its cells, kept with
// them so that it is worked out once (see model_block.hpp).
struct ColumnMemo;
std::shared_ptr<ColumnMemo> new_column_memo();

// The decoded cells of one column block.
struct ColumnData {
  enum Rep : uint8_t { Text, Dict, Num };
  enum Kind : uint8_t { EMPTY = 0, VALUE = 1, RAW = 2 };
  int type = 0;  // the column's type (T_INT / T_DEC / T_STR)
  Rep rep = Text;
  uint8_t form = FORM_INT;
  uint64_t n = 0;
  Bytes raw;                                      // text bytes (Text, Dict entries, Num exceptions)
  std::vector<std::pair<uint32_t, uint32_t>> span;  // Text: per cell; Dict: per entry; Num: per RAW cell
  std::vector<uint32_t> code;                     // Dict
  std::vector<uint8_t> kind;                      // Num (empty = all VALUE)
  std::vector<int64_t> ival;                      // Num: value (int, mantissa, offset)
  std::vector<uint8_t> scale;                     // Num FORM_DEC: per cell
  std::shared_ptr<ColumnMemo> memo = new_column_memo();

  bool is_value(size_t i) const { return rep == Num && (kind.empty() || kind[i] == VALUE); }
  bool is_empty(size_t i) const;
  // Appends the cell's stored text.
  void append(size_t i, std::string& out) const {
    if (rep == Text) {
      out.append(raw.data() + span[i].first, span[i].second);
    } else if (rep == Dict) {
      const auto& s = span[code[i]];
      out.append(raw.data() + s.first, s.second);
    } else {
      append_num(i, out);
    }
  }
  std::string text(size_t i) const {
    std::string s;
    append(i, s);
    return s;
  }
  // The cell's text without a copy, when it is held as text.
  bool view(size_t i, std::string_view& out) const;

 private:
  void append_num(size_t i, std::string& out) const;
};

// The column a typed block (before the back-end) refers to (TAG_SAME,
// TAG_WORDS, a TAG_MODEL partner), or SIZE_MAX; QZ7Error when cut off.
size_t block_reference(std::string_view raw);
// The second column a TAG_MODEL block's trend predictor refers to, or
// SIZE_MAX; QZ7Error when cut off.
size_t block_second_reference(std::string_view raw);

// The text of every cell of d, one after the other in text, and where each
// lies.
void format_cells(const ColumnData& d, Bytes& text, std::vector<std::pair<uint32_t, uint32_t>>& at);

// Encodes one column of a group (the stored cells of its fitting rows).
// earlier: the cells of the group's earlier columns of the same type, for
// TAG_SAME. The result is the block before the back-end.
Bytes encode_typed_column(int type, const std::vector<std::string_view>& cells,
                          const std::vector<const std::vector<std::string_view>*>& earlier_same_type,
                          const std::vector<size_t>& earlier_index);
// Decodes a typed block; `cols` holds the group's earlier decoded columns
// (for TAG_SAME; entries not yet decoded are fetched through `need`).
ColumnData decode_typed_column(int type, std::string_view blk, uint64_t nfit, size_t col,
                               const std::function<const ColumnData&(size_t)>& need);
// Decodes a block of a container without typed blocks.
ColumnData decode_plain_column(int type, std::string_view blk, uint64_t nfit);

}  // namespace qz7::qtable
