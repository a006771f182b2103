// Split blocks (TAG_SPLIT): text cells cut into runs of digits (or of
// letters and digits) and runs of other bytes. When most cells of a block
// have the same sequence of runs (timestamps with fractions, codes like
// "N14228", addresses, dates like "1/1/85", keyed identifiers with
// hexadecimal counters), each run position becomes a part, a column of its
// own written as any typed block (runs that read as decimal or hexadecimal
// integers as integers, zero-padded to a fixed width where they all are),
// so the parts find their own encodings and predict one another. Cells
// wrapped in the same punctuation ("4.82", $12.50, (3)%) are cut into the
// wrapper's two ends and the rest, typed as a column's cells are. Other
// cells are kept whole.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qz7/bytes.hpp"
#include "typed.hpp"

namespace qz7::qtable {

// Chooses the blocks of a set of columns of equal length (types, cells),
// with model blocks or without; see column_choice.hpp.
using BlockChooser = std::function<std::vector<Bytes>(const std::vector<int>&,
                                                      const std::vector<std::vector<std::string_view>>&)>;

// The smaller (by `size`) of the split blocks of a text column's cells cut
// either way, its parts' blocks chosen by `choose`; empty when no sequence
// of runs fits enough of the cells.
Bytes encode_split_block(const std::vector<std::string_view>& cells, const BlockChooser& choose,
                         const std::function<uint64_t(const Bytes&)>& size);

// Decodes a TAG_SPLIT block (b holds the whole block, pos is past the tag
// and the cell count).
ColumnData decode_split_block(std::string_view b, size_t pos, uint64_t nfit, size_t col);

}  // namespace qz7::qtable
