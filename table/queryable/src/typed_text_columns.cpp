#include "typed.hpp"
#include "qz7/typed_columns.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <map>
#include <unordered_map>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/varint.hpp"
#include "model_block.hpp"
#include "split_block.hpp"
#include "table.hpp"
#include "typed_internal.hpp"

// Typed text columns for other codecs.

namespace qz7 {

using qtable::ColumnData;

struct TypedTextColumns::State {
  Role role;
  // The caller's own columns written so far (null once let go).
  std::vector<const std::vector<std::string_view>*> encoded;
  std::vector<ColumnData> decoded;                // columns read so far
  // A decoded column written in some other way: the caller's cells, copied
  // into decoded only when a later column refers to it (few do, and the
  // copy would double the column).
  std::vector<const std::vector<std::string_view>*> waiting;
};

TypedTextColumns::TypedTextColumns(Role role) : s_(std::make_unique<State>()) { s_->role = role; }
TypedTextColumns::~TypedTextColumns() = default;

Bytes TypedTextColumns::encode(const std::vector<std::string_view>& cells) {
  // Only columns of the same length line up cell for cell.
  std::vector<const std::vector<std::string_view>*> earlier;
  std::vector<size_t> index;
  for (size_t k = 0; k < s_->encoded.size(); ++k)
    if (s_->encoded[k] && !s_->encoded[k]->empty() && s_->encoded[k]->size() == cells.size()) {
      earlier.push_back(s_->encoded[k]);
      index.push_back(k);
    }
  Bytes out;
  encode_varint(cells.size(), out);
  out += qtable::encode_typed_column(qtable::T_STR, cells, earlier, index);
  keep(cells);
  return out;
}

void TypedTextColumns::keep(const std::vector<std::string_view>& cells) {
  // Only the nearest earlier columns are offered for references, so older
  // ones are let go (a decoder still accepts a reference to any of them).
  s_->encoded.push_back(&cells);
  if (s_->encoded.size() > kNearest) s_->encoded[s_->encoded.size() - 1 - kNearest] = nullptr;
}

void TypedTextColumns::remember(const std::vector<std::string_view>& cells) {
  if (s_->role == Role::Encode) {
    keep(cells);
    return;
  }
  ColumnData d;
  d.n = cells.size();
  s_->decoded.push_back(std::move(d));
  s_->waiting.push_back(&cells);
}

void TypedTextColumns::copy_waiting(size_t k) {
  const std::vector<std::string_view>* cells = s_->waiting[k];
  if (!cells) return;
  s_->waiting[k] = nullptr;
  ColumnData d;
  d.type = qtable::T_STR;
  d.rep = ColumnData::Text;
  d.n = cells->size();
  d.span.reserve(cells->size());
  for (auto c : *cells) {
    // Too large to be referred to: a reference to it is refused as damage.
    if (d.raw.size() + c.size() > UINT32_MAX) {
      d = ColumnData();
      d.n = UINT64_MAX;
      break;
    }
    d.span.emplace_back(static_cast<uint32_t>(d.raw.size()), static_cast<uint32_t>(c.size()));
    d.raw += c;
  }
  s_->decoded[k] = std::move(d);
}

void TypedTextColumns::decode(std::string_view block, uint64_t max_cells, std::string& arena,
                              std::vector<uint64_t>& ends) {
  size_t pos = 0;
  const uint64_t n = qtable::typed_detail::get_varint(block, pos);
  if (n > max_cells) qtable::typed_detail::corrupt("column holds more cells than the output can");
  const size_t col = s_->decoded.size();
  auto need = [&](size_t k) -> const ColumnData& {
    if (k >= col || s_->decoded[k].n != n) qtable::typed_detail::corrupt("bad column reference");
    copy_waiting(k);
    if (s_->decoded[k].n != n) qtable::typed_detail::corrupt("bad column reference");
    return s_->decoded[k];
  };
  ColumnData d = qtable::decode_typed_column(qtable::T_STR, block.substr(pos), n, col, need);
  if (d.n != n) qtable::typed_detail::corrupt("column holds a different number of cells");
  ends.reserve(ends.size() + n);
  for (uint64_t i = 0; i < n; ++i) {
    d.append(i, arena);
    ends.push_back(arena.size());
  }
  s_->decoded.push_back(std::move(d));
  s_->waiting.push_back(nullptr);
}

}  // namespace qz7
