// Model blocks (TAG_MODEL): a column block whose cells are coded one by one
// with a range coder under adaptive models learnt from the block itself.
// Each cell is first tested against two predictions: the cell above it,
// and the cell this column held the last time a partner column of the
// group (any other column, chosen by trial) held the value it holds now,
// which catches values that follow from another column's. A cell neither
// prediction gives is a literal:
//  - symbols mode: the index of the cell in a dictionary of the block's
//    distinct cells in order of first appearance (a cell not seen before
//    is the next entry), the dictionary being a typed block of its own;
//  - numbers mode: the cell's kind (value, empty, raw text), its scale, and
//    its value less a prediction (nothing, the previous value, the
//    partner's value in the same row, or that value carried on by its step
//    from a second column's), coded by magnitude class and bits.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz7/bytes.hpp"
#include "typed.hpp"

namespace qz7::qtable {

// Dense ids of a column's cells: equal cells, equal ids, numbered in order
// of first appearance.
struct CellIds {
  std::vector<uint32_t> id;
  uint32_t distinct = 0;
};
CellIds cell_ids(const std::vector<std::string_view>& cells);
// The same relation over decoded cells.
CellIds cell_ids(const ColumnData& d);

// What a column offers the columns it is the partner of, alike on both
// sides: its cells' ids, which cells are empty, and the value of each cell
// that reads as a canonical decimal (integers are decimals of no places).
struct PartnerView {
  CellIds ids;
  std::vector<uint8_t> empty;
  std::vector<uint8_t> has;  // the cell has a value
  std::vector<int64_t> v;
  std::vector<uint8_t> sc;
  bool any_value = false;
};
PartnerView partner_view(const std::vector<std::string_view>& cells);
// The view of decoded cells, worked out once per column: with values
// false, only the ids and the empty cells are filled in.
const PartnerView& partner_view(const ColumnData& d, bool values);

// Model blocks of one column of a group.
class ColumnModeler {
 public:
  // Holds on to cells: they must outlive the modeller.
  ColumnModeler(int type, const std::vector<std::string_view>& cells);
  ColumnModeler(int type, std::vector<std::string_view>&& cells) = delete;
  ~ColumnModeler();
  // This column as a partner of others.
  const PartnerView& view() const { return view_; }
  // Cost in bytes of coding the first `rows` cells with a partner (nullptr:
  // none), side data excluded, for ranking partners: in symbols mode; and
  // in numbers mode predicted by the partner's values (UINT64_MAX when the
  // column has no numbers mode).
  uint64_t sample_cost(const PartnerView* partner, size_t rows) const;
  // With a second column: predicted by the partner's trend from it.
  uint64_t sample_cost_values(const PartnerView* partner, size_t rows, const PartnerView* second = nullptr) const;
  // The smallest model block with this partner (its view and column index),
  // and its size once packed by the block back-end; empty when none fits.
  // With a second column, the numbers block predicted by the trend alone.
  Bytes block(const PartnerView* partner, size_t partner_col, uint64_t& packed, const PartnerView* second = nullptr,
              size_t second_col = 0) const;

 private:
  struct Numbers;
  int type_;
  const std::vector<std::string_view>& cells_;
  PartnerView view_;
  Bytes dict_;  // nested block of the distinct cells
  uint64_t dict_packed_ = 0;
  uint64_t raws_packed_ = 0;  // the raw texts of the numbers mode, packed
  std::unique_ptr<Numbers> num_;  // cells read in a value form, when one fits
};

// Size of raw once packed by the block back-end's LZMA2 (or stored); when
// payload is given and raw is short enough for the sizing dictionary to be
// the back-end's own, the LZMA2 payload itself.
uint64_t packed_size(BytesView raw, std::optional<Bytes>* payload = nullptr);

// Decodes a TAG_MODEL block (b holds the whole block, pos is past the tag
// and the cell count); `need` gives the partner column.
ColumnData decode_model_block(int type, std::string_view b, size_t pos, uint64_t nfit, size_t col,
                              const std::function<const ColumnData&(size_t)>& need);

}  // namespace qz7::qtable
