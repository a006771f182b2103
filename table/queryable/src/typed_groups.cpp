#include "qz7/json.hpp"
#include "qz7/typed_groups.hpp"

#include <algorithm>
#include <cstring>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/qz7reader.hpp"
#include "lzma2_block.hpp"
#include "queryable_table.hpp"
#include "table.hpp"
#include "typed.hpp"

namespace qz7 {

using qtable::ColumnData;
using qtable::TableEngine;

// ---- a column of a group ------------------------------------------------------------------

struct GroupColumn::Impl {
  std::shared_ptr<const qtable::DecodedGroup> group;
  std::shared_ptr<const ColumnData> data;
  const std::vector<Cell>* header = nullptr;  // the header row that is data, group 0 only
  size_t col = 0;
  size_t ncols = 0;
  uint64_t rows = 0;
  bool numeric = false;        // an int or dec column: an empty cell is a missing value
  bool quote_aware = false;    // an empty field is missing unless quoted
  bool json = false;           // a JSON-lines table
  bool json_raw = false;       // an empty stored cell is a JSON null
  bool absent_marks = false;   // cell flags mark fields a row lacks
  std::vector<int32_t> where;  // with verbatim rows: fitting index, or -1 - verbatim index

  // The verbatim or header cell of row r, or nullptr for a fitting row (i set).
  const Cell* other(uint64_t r, uint64_t& i) const {
    if (header) {
      if (r == 0) return &(*header)[col];
      --r;
    }
    if (where.empty()) {
      i = r;
      return nullptr;
    }
    const int32_t w = where[r];
    if (w >= 0) {
      i = static_cast<uint64_t>(w);
      return nullptr;
    }
    return &group->exc_cells[static_cast<size_t>(-1 - w)][col];
  }
  bool quoted(uint64_t i) const {
    const Bytes& q = group->quote_flags;
    if (q.empty()) return false;
    const size_t per = (ncols + 7) / 8;
    return (static_cast<uint8_t>(q[i * per + col / 8]) >> (col % 8)) & 1;
  }
  // An empty stored cell of a fitting row.
  Kind empty_kind(uint64_t i) const {
    // Quotes tell an empty text from a missing one, whatever the column's
    // stored type (a text column may look numeric to the index).
    if (quote_aware) return quoted(i) ? Kind::Text : Kind::Null;
    if (absent_marks && quoted(i)) return Kind::Null;
    if (numeric) return Kind::Null;
    // A JSON string may be empty; a plain delimited table cannot tell an
    // empty text from no value.
    if (json) return json_raw ? Kind::Null : Kind::Text;
    return Kind::Null;
  }
};

uint64_t GroupColumn::rows() const { return impl_->rows; }
bool GroupColumn::zoned() const { return impl_->data->rep == ColumnData::Num && impl_->data->form == qtable::FORM_DATETIME_TZ; }

GroupColumn::Kind GroupColumn::kind(uint64_t r) const {
  const Impl& m = *impl_;
  uint64_t i = 0;
  if (const Cell* c = m.other(r, i)) {
    if (!*c) return Kind::Null;
    // A verbatim row's empty cell is a text where quotes tell it from a
    // missing one (the header row has no such marks), and in a column of
    // JSON strings.
    const bool header_cell = m.header && r == 0;
    const bool texts = m.quote_aware || (m.json && !m.json_raw);
    return (*c)->empty() && (header_cell || !texts) ? Kind::Null : Kind::Text;
  }
  const ColumnData& d = *m.data;
  if (d.rep == ColumnData::Num) {
    const uint8_t k = d.kind.empty() ? uint8_t(ColumnData::VALUE) : d.kind[i];
    if (k == ColumnData::EMPTY) return m.empty_kind(i);
    if (k == ColumnData::RAW) return Kind::Text;
    switch (d.form) {
      case qtable::FORM_INT: return Kind::Int;
      case qtable::FORM_DEC: return Kind::Decimal;
      case qtable::FORM_DATE: return Kind::Date;
      case qtable::FORM_DATETIME: case qtable::FORM_DATETIME_T: case qtable::FORM_DATETIME_TZ: return Kind::Seconds;
      default: return Kind::Text;
    }
  }
  return d.is_empty(i) ? m.empty_kind(i) : Kind::Text;
}

int64_t GroupColumn::value(uint64_t r) const {
  uint64_t i = 0;
  if (impl_->other(r, i)) return 0;
  return impl_->data->ival[i];
}

uint32_t GroupColumn::scale(uint64_t r) const {
  uint64_t i = 0;
  if (impl_->other(r, i) || impl_->data->scale.empty()) return 0;
  return impl_->data->scale[i];
}

std::string_view GroupColumn::text(uint64_t r, std::string& buf) const {
  uint64_t i = 0;
  if (const Cell* c = impl_->other(r, i)) return *c ? std::string_view(**c) : std::string_view();
  std::string_view v;
  if (impl_->data->view(i, v)) return v;
  buf.clear();
  impl_->data->append(i, buf);
  return buf;
}

const int64_t* GroupColumn::dense_values() const {
  const Impl& m = *impl_;
  const ColumnData& d = *m.data;
  if (m.header || !m.where.empty() || d.rep != ColumnData::Num || !d.kind.empty() || d.ival.size() != m.rows ||
      (d.form != qtable::FORM_INT && d.form != qtable::FORM_DEC))
    return nullptr;
  return d.ival.data();
}

const uint8_t* GroupColumn::dense_scales() const {
  if (!dense_values() || impl_->data->form != qtable::FORM_DEC) return nullptr;
  return impl_->data->scale.data();
}

const uint32_t* GroupColumn::dense_codes(std::vector<std::string_view>& entries) const {
  const Impl& m = *impl_;
  const ColumnData& d = *m.data;
  if (m.header || !m.where.empty() || d.rep != ColumnData::Dict || d.code.size() != m.rows) return nullptr;
  // An empty entry may stand for a missing cell: such columns go row by row.
  entries.clear();
  entries.reserve(d.span.size());
  for (const auto& s : d.span) {
    if (s.second == 0) return nullptr;
    entries.push_back(std::string_view(d.raw).substr(s.first, s.second));
  }
  return d.code.data();
}

// ---- the table ------------------------------------------------------------------------------

TypedGroups::TypedGroups(const QZ7Reader& reader) : t_(reader.t_) {}
TypedGroups::~TypedGroups() = default;

uint64_t TypedGroups::groups() const { return table_engine(*t_).index().groups.size(); }

uint64_t TypedGroups::rows(uint64_t group) const {
  const TableEngine& e = table_engine(*t_);
  if (group >= e.index().groups.size()) throw IndexError("row group out of range");
  return e.index().groups[group].nrows + (group == 0 && e.header_row() ? 1 : 0);
}

size_t TypedGroups::columns() const { return table_engine(*t_).index().ncols(); }

std::string TypedGroups::type(size_t col) const {
  const auto& types = table_engine(*t_).index().types;
  if (col >= types.size()) throw IndexError("column out of range");
  return qtable::type_name(types[col]);
}

bool TypedGroups::zone(uint64_t group, size_t col, Zone& out) const {
  const qtable::TableIndex& idx = table_engine(*t_).index();
  if (group >= idx.groups.size() || col >= idx.ncols()) throw IndexError("row group or column out of range");
  const qtable::ColumnBlock& cb = idx.groups[group].cols[col];
  if (!cb.has_zone || idx.types[col] == qtable::T_STR) return false;
  out = Zone{cb.imin, cb.imax, cb.dmin, cb.dmax};
  return true;
}

bool TypedGroups::all_numbers(uint64_t group, size_t col) const {
  const TableEngine& e = table_engine(*t_);
  const qtable::TableIndex& idx = e.index();
  if (group >= idx.groups.size() || col >= idx.ncols()) throw IndexError("row group or column out of range");
  const qtable::GroupInfo& g = idx.groups[group];
  // Verbatim rows and a header row that is data hold cells of any text.
  if (g.nexc || (group == 0 && e.header_row()) || idx.types[col] == qtable::T_STR) return false;
  return e.block_all_numbers(group, col);
}

std::vector<std::string> TypedGroups::kinds_over_all_rows() const {
  const TableEngine& e = table_engine(*t_);
  const qtable::TableIndex& idx = e.index();
  const qtable::RowModel& model = e.model();
  std::vector<qtable::ColumnTyper> typers(idx.ncols());
  size_t numbers = 0;
  for (size_t c = 0; c < typers.size(); ++c) {
    typers[c].any = true;
    typers[c].all_int = idx.types[c] == qtable::T_INT;
    typers[c].all_dec = idx.types[c] != qtable::T_STR;
    numbers += typers[c].all_dec;
  }
  // The typing pass's test of a fitting row's cell.
  auto widen = [&](const std::vector<Cell>& row) {
    for (size_t c = 0; c < typers.size() && c < row.size(); ++c) {
      if (!row[c] || !typers[c].all_dec) continue;
      if (model.json_string(c)) typers[c].add_json_string(*row[c]);
      else typers[c].add(*row[c]);
      numbers -= !typers[c].all_dec;
    }
  };
  if (numbers && e.header_row()) widen(*e.header_row());
  for (size_t g = 0; g < idx.groups.size() && numbers; ++g)
    if (idx.groups[g].nexc)
      for (const auto& row : e.decode_group_columns(g, {}, false, nullptr).exc_cells) widen(row);
  std::vector<std::string> kinds;
  for (const auto& t : typers) kinds.push_back(qtable::type_name(t.type()));
  return kinds;
}

std::vector<GroupColumn> TypedGroups::read(uint64_t group, const std::vector<size_t>& cols,
                                           uint64_t* block_bytes) const {
  const TableEngine& e = table_engine(*t_);
  const qtable::TableIndex& idx = e.index();
  if (group >= idx.groups.size()) throw IndexError("row group out of range");
  const qtable::GroupInfo& g = idx.groups[group];
  qtable::ScanCounters k;
  const bool quote_aware = e.model().uses_quote_flags();
  // Quote flags tell an empty text from a missing one; absent marks, a
  // field a row lacks from an empty one.
  auto dg = std::make_shared<qtable::DecodedGroup>(e.decode_group_columns(group, cols, e.model().has_cell_flags(), &k));
  if (block_bytes) *block_bytes += k.block_bytes_read;
  std::vector<int32_t> where;
  if (!dg->exc_rows.empty()) {
    where.resize(g.nrows);
    size_t v = 0;
    int32_t fit = 0;
    for (uint64_t r = 0; r < g.nrows; ++r)
      where[r] = v < dg->exc_rows.size() && dg->exc_rows[v] == r ? -1 - static_cast<int32_t>(v++) : fit++;
  }
  const auto* header = group == 0 && e.header_row() ? &*e.header_row() : nullptr;
  std::vector<GroupColumn> out;
  for (size_t j = 0; j < cols.size(); ++j) {
    auto m = std::make_shared<GroupColumn::Impl>();
    m->group = dg;
    m->data = dg->cols[j];
    m->header = header;
    m->col = cols[j];
    m->ncols = idx.ncols();
    m->rows = g.nrows + (header ? 1 : 0);
    m->numeric = idx.types[cols[j]] != qtable::T_STR;
    m->quote_aware = quote_aware;
    m->absent_marks = e.model().marks_absent();
    m->json = idx.kind == qtable::TableKind::Json;
    m->json_raw = idx.kind == qtable::TableKind::Json && e.model().display(cols[j], "") == "null";
    m->where = where;
    out.emplace_back(std::move(m));
  }
  return out;
}

// ---- the start of a block ------------------------------------------------------------------

namespace {

struct Enough {};

// Up to `want` decoded bytes from the start of a block, given a prefix of
// its stored bytes; fewer (maybe none) when the prefix runs out first.
Bytes block_head(BytesView stored, size_t want) {
  size_t pos = 0;
  if (stored.empty()) return {};
  const uint8_t method = static_cast<uint8_t>(stored[pos++]);
  uint64_t raw_len = 0;
  try {
    raw_len = qtable::rd_varint(stored, pos);
  } catch (const QZ7Error&) {
    return {};
  }
  const BytesView payload = stored.substr(pos);
  want = static_cast<size_t>(std::min<uint64_t>(want, raw_len));
  Bytes out;
  if (method == 0) return Bytes(payload.substr(0, want));
  if (method == 2) {
    size_t given = 0;
    try {
      zstd_decompress_to(
          [&](char* buf, size_t room) {
            const size_t n = std::min(room, payload.size() - given);
            std::memcpy(buf, payload.data() + given, n);
            given += n;
            return n;
          },
          [&](BytesView piece) {
            out.append(piece.substr(0, want - out.size()));
            if (out.size() >= want) throw Enough{};
          },
          raw_len);
    } catch (const Enough&) {
    } catch (const Failure&) {
      // Input cut off: what came is all there is.
    }
    return out;
  }
  if (method != 1) return {};
  qtable::Lzma2BlockDecoder dec(payload, raw_len);
  if (!dec.ready()) return {};
  lzma_stream& s = dec.stream();
  out.resize(want);
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  while (s.avail_out > 0 && s.avail_in > 0) {
    const lzma_ret r = lzma_code(&s, LZMA_RUN);
    if (r != LZMA_OK) break;
  }
  out.resize(s.total_out);
  return out;
}

// Reads a varint or a byte of a head that may be cut short; false when
// the bytes run out.
bool head_varint(BytesView b, size_t& pos, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && pos < b.size(); shift += 7) {
    const uint8_t c = static_cast<uint8_t>(b[pos++]);
    v |= uint64_t(c & 0x7f) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

bool head_byte(BytesView b, size_t& pos, uint8_t& v) {
  if (pos >= b.size()) return false;
  v = static_cast<uint8_t>(b[pos++]);
  return true;
}

// Bytes of a block's start read to tell its cells apart; a head longer
// than this (a block with very many exceptions) is left unknown.
constexpr size_t kHeadStored = size_t(64) << 10;
constexpr size_t kHeadDecoded = size_t(32) << 10;

}  // namespace

namespace {

enum class Head { Yes, No, More };

// Reads a typed block's head from pos: whether every cell is a number.
// nested: a model block's table of distinct cells (no references there).
Head typed_head(BytesView head, size_t& ref, size_t pos = 0, bool nested = false) {
  uint64_t n = 0, k = 0;
  uint8_t tag = 0;
  if (!head_byte(head, pos, tag) || !head_varint(head, pos, n)) return Head::More;
  if (tag == qtable::TAG_SAME && !nested) {
    if (!head_varint(head, pos, k)) return Head::More;
    ref = static_cast<size_t>(k);
    return Head::Yes;  // as the column it refers to
  }
  if (tag == qtable::TAG_MODEL && !nested) {
    // The partner column only predicts; what a cell may be is said here.
    uint8_t mode = 0;
    uint64_t partner = 0;
    if (!head_byte(head, pos, mode) || !head_varint(head, pos, partner)) return Head::More;
    if (mode == 1) {
      uint8_t form = 0, predictor = 0, scale = 0, kinds = 0;
      if (!head_byte(head, pos, form) || !head_byte(head, pos, predictor) || !head_byte(head, pos, scale) ||
          !head_byte(head, pos, kinds))
        return Head::More;
      if (form != qtable::FORM_INT && form != qtable::FORM_DEC) return Head::No;
      return (kinds & 3) == 0 ? Head::Yes : Head::No;  // no empty cell, no raw text
    }
    if (mode != 0 && mode != 2) return Head::No;
    // Symbols: every cell is one of the distinct cells of the nested block.
    uint64_t nd = 0, len = 0;
    if (!head_varint(head, pos, nd)) return Head::More;
    if (n == 0 || nd == 0) return Head::No;
    if (!head_varint(head, pos, len)) return Head::More;
    size_t unused = 0;
    return typed_head(head, unused, pos, true);
  }
  if (tag != qtable::TAG_NUM) return Head::No;
  uint8_t form = 0, top = 0, stored_scale = 0;
  if (!head_byte(head, pos, form)) return Head::More;
  if (form != qtable::FORM_INT && form != qtable::FORM_DEC && form != qtable::FORM_F32) return Head::No;
  if ((form == qtable::FORM_DEC || form == qtable::FORM_F32) && !head_byte(head, pos, top)) return Head::More;
  if (form == qtable::FORM_F32 && !head_byte(head, pos, stored_scale)) return Head::More;
  uint64_t nexc = 0;
  if (!head_varint(head, pos, nexc)) return Head::More;
  for (uint64_t e = 0; e < nexc; ++e) {
    uint64_t gap = 0;
    uint8_t kind = 0, scale = 0;
    if (!head_varint(head, pos, gap) || !head_byte(head, pos, kind)) return Head::More;
    if (kind != 3 && kind != 4) return Head::No;  // an empty cell, or a raw text
    if (!head_byte(head, pos, scale)) return Head::More;
  }
  return Head::Yes;
}

}  // namespace

bool TableEngine::block_all_numbers(size_t gi, size_t col) const {
  size_t c = col;
  for (int depth = 0; depth < 64; ++depth) {
    const BlockRef& ref = idx_.groups[gi].cols[c].data;
    if (ref.len == 0) return false;
    Bytes stored;
    size_t next = c;
    Head h = Head::More;
    // Most heads are a few bytes: decode little, more only when it runs out.
    for (size_t want = 64; h == Head::More && want <= kHeadDecoded; want *= 8) {
      const uint64_t take = std::min<uint64_t>(ref.len, std::max<uint64_t>(want * 2, 4096));
      if (stored.size() < take) stored = src_->read(base_ + ref.off, std::min<uint64_t>(take, kHeadStored));
      const Bytes head = block_head(stored, want);
      if (!idx_.typed) {
        // varint nfit, then the presence byte: 0 when every cell is present.
        size_t pos = 0;
        uint64_t n = 0;
        uint8_t mode = 1;
        if (head_varint(head, pos, n) && head_byte(head, pos, mode)) return mode == 0;
        continue;
      }
      h = typed_head(head, next);
      if (h == Head::More && stored.size() >= ref.len && head.size() < want) return false;  // all of it was read
    }
    if (h != Head::Yes) return false;
    if (next == c) return true;
    if (next >= c) return false;
    c = next;
  }
  return false;
}

}  // namespace qz7
