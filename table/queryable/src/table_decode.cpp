#include <algorithm>

#include "table_group_columns.hpp"
#include "table_parallel.hpp"

namespace qz7::qtable {
using namespace table_detail;

namespace {
constexpr uint64_t MAX_DECODED = uint64_t(1) << 34;

const char* term_text(uint8_t t) { return t == TERM_LF ? "\n" : t == TERM_CRLF ? "\r\n" : ""; }
}  // namespace

ExcRows table_detail::parse_exceptions(BytesView raw, uint64_t nexc, uint64_t nrows) {
  ExcRows e;
  size_t pos = 0;
  uint64_t n = rd_varint(raw, pos);
  if (n != nexc) corrupt("verbatim row count differs");
  uint64_t r = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t d = rd_varint(raw, pos);
    if (d >= nrows) corrupt("verbatim row out of range");
    r = i == 0 ? d : r + 1 + d;
    if (r >= nrows) corrupt("verbatim row out of range");
    e.rows.push_back(r);
    e.texts.emplace_back(rd_bytes(raw, pos, rd_varint(raw, pos)));
  }
  if (pos != raw.size()) corrupt("bytes after verbatim rows");
  return e;
}

Bytes TableEngine::quote_flags(const GroupInfo& g, uint64_t nfit, ScanCounters* counters) const {
  if (!g.layout.len) return Bytes();
  Bytes lay = decompress_block(fetch(g.layout, counters));
  size_t pos = 0;
  if (rd_byte(lay, pos) > 2) corrupt("bad terminator");
  uint64_t nother = rd_varint(lay, pos);
  if (nother > g.nrows) corrupt("bad terminator count");
  for (uint64_t i = 0; i < nother; ++i) {
    rd_varint(lay, pos);
    rd_byte(lay, pos);
  }
  if (!rd_byte(lay, pos)) return Bytes();
  return Bytes(rd_bytes(lay, pos, nfit * ((idx_.ncols() + 7) / 8)));
}

DecodedGroup TableEngine::decode_group_columns(size_t gi, const std::vector<size_t>& cols, bool want_quote_flags,
                                               ScanCounters* k) const {
  if (gi >= idx_.groups.size()) throw IndexError("row group out of range");
  const GroupInfo& g = idx_.groups[gi];
  DecodedGroup out;
  const uint64_t nfit = g.nrows - g.nexc;
  if (g.nexc) {
    ExcRows exc = parse_exceptions(decompress_block(fetch(g.exc, k)), g.nexc, g.nrows);
    out.exc_rows = std::move(exc.rows);
    for (const auto& t : exc.texts) out.exc_cells.push_back(model_->view_missing_apart(t));
  }
  if (want_quote_flags && model_->has_cell_flags() && nfit) out.quote_flags = quote_flags(g, nfit, k);
  GroupColumns column(idx_, g, k, [this](const BlockRef& r, ScanCounters* c) { return fetch(r, c); });
  for (size_t c : cols) {
    if (c >= idx_.ncols()) throw IndexError("column out of range");
    if (nfit) column(c);
  }
  std::vector<std::shared_ptr<const ColumnData>> taken(idx_.ncols());
  for (size_t c : cols) {
    if (!taken[c]) {
      if (nfit) {
        taken[c] = std::make_shared<const ColumnData>(column.take(c));
      } else {
        auto none = std::make_shared<ColumnData>();
        none->type = idx_.types[c];
        taken[c] = none;
      }
    }
    out.cols.push_back(taken[c]);
  }
  return out;
}

Bytes TableEngine::decode_all() const {
  Bytes all;
  decode_to([&](BytesView piece) { all.append(piece); });
  return all;
}

// Groups whose column blocks are smaller than this decode on one thread.
constexpr uint64_t kGroupInPlaceBytes = uint64_t(1) << 16;
// Cells of the groups decoded ahead of the output, at most: a group's
// decode holds some 20 bytes a cell, and a 1,000-column table's check held
// all its eleven groups at once.
constexpr uint64_t kDecodeAheadCells = uint64_t(1) << 21;

std::vector<Bytes> TableEngine::decode_group(const GroupInfo& g, size_t col_threads, BytesView head) const {
  const size_t ncols = idx_.ncols();
  const uint64_t nfit = g.nrows - g.nexc;
  // A small group is decoded on this thread alone: waking others for its
  // blocks would cost more than they save (a small table's whole restore).
  uint64_t block_bytes = 0;
  for (size_t c = 0; c < ncols; ++c) block_bytes += g.cols[c].data.len;
  if (block_bytes < kGroupInPlaceBytes) col_threads = 1;
  ExcRows exc;
  if (g.nexc) exc = parse_exceptions(decompress_block(fetch(g.exc, nullptr)), g.nexc, g.nrows);
  std::vector<uint8_t> terms(g.nrows, TERM_LF);
  Bytes qbm;
  const size_t per = (ncols + 7) / 8;
  if (g.layout.len) {
    Bytes lay = decompress_block(fetch(g.layout, nullptr));
    size_t pos = 0;
    uint8_t dflt = rd_byte(lay, pos);
    if (dflt > 2) corrupt("bad terminator");
    std::fill(terms.begin(), terms.end(), dflt);
    uint64_t nother = rd_varint(lay, pos);
    if (nother > g.nrows) corrupt("bad terminator count");
    uint64_t r = 0;
    for (uint64_t i = 0; i < nother; ++i) {
      r += rd_varint(lay, pos);
      uint8_t t = rd_byte(lay, pos);
      if (r >= g.nrows || t > 2) corrupt("bad terminator entry");
      terms[r] = t;
    }
    if (rd_byte(lay, pos)) {
      if (!model_->has_cell_flags()) corrupt("quote flags on a table without quoting");
      qbm = Bytes(rd_bytes(lay, pos, nfit * per));
    }
    if (pos != lay.size()) corrupt("bytes after the layout");
  }
  GroupColumns column(idx_, g, nullptr, [this](const BlockRef& r, ScanCounters* c) { return fetch(r, c); });
  if (col_threads > 1 && nfit) {
    std::vector<size_t> all(ncols);
    for (size_t c = 0; c < ncols; ++c) all[c] = c;
    column.prefetch(all, col_threads);
  }

  std::vector<const ColumnData*> cols(ncols);
  for (size_t c = 0; c < ncols; ++c) cols[c] = &column(c);
  // Cells held as numbers are written out a column at a time (a tight loop
  // each, side by side when there are threads to spare); the rows then
  // take every cell as text.
  std::vector<Bytes> shown(ncols);
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> shown_at(ncols);
  parallel_for(
      ncols,
      [&](size_t c) {
        if (cols[c]->rep != ColumnData::Num) return;
        format_cells(*cols[c], shown[c], shown_at[c]);
      },
      col_threads);
  // Where each column's cells lie as text, for rows joined as they are.
  struct Cells {
    const char* base = nullptr;
    const std::pair<uint32_t, uint32_t>* at = nullptr;
    const uint32_t* code = nullptr;
    std::string_view get(uint64_t i) const {
      const auto& s = at[code ? code[i] : i];
      return {base + s.first, s.second};
    }
  };
  std::optional<std::vector<std::string>> join;
  if (qbm.empty()) join = model_->plain_join();
  std::vector<Cells> src(ncols);
  if (join) {
    for (size_t c = 0; c < ncols; ++c) {
      const ColumnData& d = *cols[c];
      if (d.rep == ColumnData::Num) src[c] = {shown[c].data(), shown_at[c].data(), nullptr};
      else src[c] = {d.raw.data(), d.span.data(), d.rep == ColumnData::Dict ? d.code.data() : nullptr};
    }
  }
  // The same rows, sized first and then copied into place.
  auto joined = [&](uint64_t r0, uint64_t r1, size_t e, uint64_t f, Bytes& out) {
    const std::vector<std::string>& j = *join;
    uint64_t fixed = 0;
    for (const auto& t : j) fixed += t.size();
    uint64_t total = 0;
    {
      size_t e2 = e;
      uint64_t f2 = f;
      for (uint64_t r = r0; r < r1; ++r) {
        if (e2 < exc.rows.size() && exc.rows[e2] == r) {
          total += exc.texts[e2++].size();
        } else {
          total += fixed;
          for (size_t c = 0; c < ncols; ++c) total += src[c].get(f2).size();
          ++f2;
        }
        total += terms[r] == TERM_CRLF ? 2 : terms[r] == TERM_LF ? 1 : 0;
        if (total > MAX_DECODED) throw QZ7Error("decoded table exceeds the decode ceiling");
      }
    }
    const size_t at = out.size();  // after the head, if any
    out.resize(at + static_cast<size_t>(total));
    char* p = out.data() + at;
    auto put = [&p](std::string_view t) {
      std::memcpy(p, t.data(), t.size());
      p += t.size();
    };
    for (uint64_t r = r0; r < r1; ++r) {
      if (e < exc.rows.size() && exc.rows[e] == r) {
        put(exc.texts[e++]);
      } else {
        put(j[0]);
        for (size_t c = 0; c < ncols; ++c) {
          put(src[c].get(f));
          put(j[c + 1]);
        }
        ++f;
      }
      put(term_text(terms[r]));
    }
  };
  // Rows [r0, r1), the first verbatim one at e and fitting one at f.
  auto rows = [&](uint64_t r0, uint64_t r1, size_t e, uint64_t f, Bytes& out) {
    if (join) {
      joined(r0, r1, e, f, out);
      return;
    }
    // Room for short cells, so that the text is not moved as it grows
    // (pages reserved and not written cost nothing).
    out.reserve(out.size() + static_cast<size_t>(std::min<uint64_t>((r1 - r0) * (ncols + 1) * 16, MAX_DECODED)));
    std::vector<std::string_view> cells(ncols);
    std::vector<uint8_t> quoted(ncols, 0);
    for (uint64_t r = r0; r < r1; ++r) {
      if (e < exc.rows.size() && exc.rows[e] == r) {
        out += exc.texts[e++];
      } else {
        for (size_t c = 0; c < ncols; ++c) {
          if (cols[c]->rep == ColumnData::Num) cells[c] = std::string_view(shown[c]).substr(shown_at[c][f].first, shown_at[c][f].second);
          else cols[c]->view(f, cells[c]);
          quoted[c] = qbm.empty() ? 0 : (static_cast<uint8_t>(qbm[f * per + c / 8]) >> (c % 8)) & 1;
        }
        model_->rebuild(cells, quoted, out);
        ++f;
      }
      out += term_text(terms[r]);
      if (out.size() > MAX_DECODED) throw QZ7Error("decoded table exceeds the decode ceiling");
    }
  };
  // Long groups are written in pieces side by side when there are threads
  // to spare. They are handed on as they are: joining them, or putting the
  // head before them later, would copy the whole group once more.
  const size_t pieces = col_threads > 1 && g.nrows >= 8192 ? col_threads : 1;
  std::vector<Bytes> part(pieces);
  part[0].assign(head);
  parallel_for(pieces, [&](size_t p) {
    const uint64_t r0 = g.nrows * p / pieces, r1 = g.nrows * (p + 1) / pieces;
    const size_t e = static_cast<size_t>(std::lower_bound(exc.rows.begin(), exc.rows.end(), r0) - exc.rows.begin());
    rows(r0, r1, e, r0 - e, part[p]);
  });
  return part;
}

void TableEngine::decode_to(const std::function<void(BytesView)>& sink) const {
  // Handed over a row group at a time (in its pieces), so a caller that
  // checks or writes the output as it comes never holds the whole table (a
  // few groups are decoded ahead on the cores). Bloom filters play no part
  // in the output; they are checked here so that a restore (and so
  // `integrity`) proves every byte a query may rely on.
  for (const auto& g : idx_.groups)
    for (const auto& cb : g.cols) fetch(cb.bloom, nullptr);
  Bytes prefix = model_->prefix();
  uint64_t total = 0;
  if (idx_.groups.empty() && !prefix.empty()) sink(prefix);
  const size_t workers = cores();
  uint64_t most_rows = 1;
  for (const auto& g : idx_.groups) most_rows = std::max(most_rows, g.nrows);
  const uint64_t cells = most_rows * std::max<uint64_t>(1, idx_.ncols());
  const uint64_t most_ahead = std::max<size_t>(1, 2 * workers);
  const size_t ahead = static_cast<size_t>(std::clamp<uint64_t>(kDecodeAheadCells / cells, 1, most_ahead));
  const size_t group_workers = std::max<size_t>(1, std::min({workers, ahead, idx_.groups.size()}));
  // Fewer groups at once than cores: each group's columns are decoded side
  // by side.
  const size_t col_threads = std::max<size_t>(1, workers / group_workers);
  // The header goes out with the first group.
  ordered_parallel<std::vector<Bytes>>(
      idx_.groups.size(), group_workers, ahead,
      [&](size_t i) { return decode_group(idx_.groups[i], col_threads, i == 0 ? BytesView(prefix) : BytesView()); },
      [&](size_t, std::vector<Bytes>&& pieces) {
        for (const Bytes& p : pieces) {
          total += p.size();
          if (total > MAX_DECODED) throw QZ7Error("decoded table exceeds the decode ceiling");
          if (!p.empty()) sink(p);
        }
        return true;
      });
}

}  // namespace qz7::qtable
