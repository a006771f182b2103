#include <algorithm>

#include "table_group_columns.hpp"
#include "table_parallel.hpp"
#include "table_predicate.hpp"
#include "qz7/json.hpp"

namespace qz7::qtable {
using namespace table_detail;

namespace {

std::string quote_field(std::string_view text) {
  std::string q = "\"";
  for (char ch : text) {
    if (ch == '"') q += '"';
    q += ch;
  }
  return q + '"';
}

Cell as_field(const Cell& cell) {
  // A cell known only by its text (a verbatim row, a header row that is
  // data): quoted when it holds what would end or open a field.
  if (!cell || cell->find_first_of(",\"\r\n") == std::string::npos) return cell;
  return quote_field(*cell);
}

}  // namespace

TableEngine::GroupResult TableEngine::scan_group(size_t gi, const std::vector<Compiled_>& preds,
                                                 const std::vector<size_t>& proj, uint64_t row_cap, bool as_text,
                                                 size_t col_threads) const {
  GroupResult res;
  const GroupInfo& g = idx_.groups[gi];
  ScanCounters& k = res.counters;
  if (group_ruled_out(g, preds, k)) return res;
  res.scanned = true;
  const uint64_t nfit = g.nrows - g.nexc;
  ExcRows exc;
  if (g.nexc) exc = parse_exceptions(decompress_block(fetch(g.exc, &k)), g.nexc, g.nrows);
  std::vector<std::vector<Cell>> views(exc.texts.size());
  for (size_t e = 0; e < exc.texts.size(); ++e) views[e] = model_->view(exc.texts[e]);
  GroupColumns column(idx_, g, &k, [this](const BlockRef& r, ScanCounters* c) { return fetch(r, c); });
  const bool plain_display = idx_.kind == TableKind::Csv;

  // Fitting rows and verbatim rows are filtered apart, then merged back into
  // row order.
  std::vector<uint32_t> sel(nfit);
  for (uint64_t i = 0; i < nfit; ++i) sel[i] = static_cast<uint32_t>(i);
  std::vector<uint32_t> esel(exc.rows.size());
  for (size_t e = 0; e < esel.size(); ++e) esel[e] = static_cast<uint32_t>(e);
  if (nfit && col_threads > 1) {
    std::vector<size_t> want;
    for (const auto& p : preds) want.push_back(p->col);
    column.prefetch(want, col_threads);
  }
  Bytes qbm;
  const size_t per = (idx_.ncols() + 7) / 8;
  // Fields a row lacks are stored empty and marked: no value of theirs
  // matches, and they are shown missing.
  const bool absent_marks = model_->marks_absent() && nfit && g.layout.len;
  if (absent_marks) qbm = quote_flags(g, nfit, &k);
  // A cell's flag: a field the row lacks (absent marks) or a quoted one.
  auto flagged = [&](uint32_t i, size_t c) {
    return !qbm.empty() && ((static_cast<uint8_t>(qbm[i * per + c / 8]) >> (c % 8)) & 1);
  };
  // Cells shown missing (an empty field written bare, a JSON null) match no
  // predicate either: "= ''" finds empty texts, not missing cells.
  const bool missing_unmatched = unquoted_empty_missing_ && !preds.empty();
  if (missing_unmatched && nfit && qbm.empty() && model_->uses_quote_flags()) qbm = quote_flags(g, nfit, &k);
  std::vector<std::vector<Cell>> apart_views;
  if (missing_unmatched)
    for (const std::string& t : exc.texts) apart_views.push_back(model_->view_missing_apart(t));
  for (const auto& p : preds) {
    if (!sel.empty()) filter_column(*p, column(p->col), *model_, plain_display, sel);
    if (absent_marks && !sel.empty())
      sel.erase(std::remove_if(sel.begin(), sel.end(), [&](uint32_t i) { return flagged(i, p->col); }), sel.end());
    if (missing_unmatched && !sel.empty() && !model_->json_string(p->col)) {
      const ColumnData& cd = column(p->col);
      sel.erase(std::remove_if(sel.begin(), sel.end(),
                               [&](uint32_t i) { return cd.is_empty(i) && !flagged(i, p->col); }),
                sel.end());
    }
    size_t out = 0;
    for (uint32_t e : esel) {
      const Cell& cell = views[e][p->col];
      if (missing_unmatched && !apart_views[e][p->col]) continue;
      if (cell && p->match_cell(*cell)) esel[out++] = e;
    }
    esel.resize(out);
    if (sel.empty() && esel.empty()) break;
  }
  res.matched = sel.size() + esel.size();
  k.matched = res.matched;
  const uint64_t take = std::min<uint64_t>(res.matched, row_cap);
  if (take == 0) return res;

  // Text output shows a missing cell as the empty text: no quote flags needed.
  const bool fields = !as_text && cells_as_fields_ && model_->uses_quote_flags();
  if (!as_text && qbm.empty() && (unquoted_empty_missing_ || fields) && model_->uses_quote_flags())
    qbm = quote_flags(g, nfit, &k);
  std::vector<const ColumnData*> pc;
  if (!sel.empty()) {
    if (col_threads > 1) column.prefetch(proj, col_threads);
    for (size_t c : proj) pc.push_back(&column(c));
  }
  // Fitting row i lies at group row fit_row[i] (verbatim rows in between).
  // Verbatim rows given as rows keep a missing cell apart from an empty
  // text where the fitting rows do, and a JSON null apart from the text
  // null (predicates above saw them as text).
  const bool apart = fields || (unquoted_empty_missing_ && (model_->uses_quote_flags() || idx_.kind == TableKind::Json));
  if (!as_text && apart)
    for (uint32_t e : esel) views[e] = model_->view_missing_apart(exc.texts[e]);
  std::vector<uint32_t> fit_row;
  if (!esel.empty() && !sel.empty()) {
    fit_row.reserve(nfit);
    size_t e = 0;
    for (uint64_t r = 0; r < g.nrows; ++r) {
      if (e < exc.rows.size() && exc.rows[e] == r) ++e;
      else fit_row.push_back(static_cast<uint32_t>(r));
    }
  }
  size_t a = 0, b = 0;
  std::string buf;
  if (as_text) {
    std::string& out = res.text;
    const bool want_ends = row_cap != UINT64_MAX;
    if (want_ends) res.ends.reserve(take);
    for (uint64_t n = 0; n < take; ++n) {
      bool from_fit;
      if (a < sel.size() && b < esel.size()) from_fit = fit_row[sel[a]] < exc.rows[esel[b]];
      else from_fit = a < sel.size();
      if (from_fit) {
        const uint32_t i = sel[a++];
        for (size_t j = 0; j < proj.size(); ++j) {
          if (j) out += ',';
          if (absent_marks && flagged(i, proj[j])) continue;
          if (plain_display) {
            pc[j]->append(i, out);
          } else {
            buf.clear();
            pc[j]->append(i, buf);
            out += model_->display(proj[j], buf);
          }
        }
      } else {
        const uint32_t e = esel[b++];
        for (size_t j = 0; j < proj.size(); ++j) {
          if (j) out += ',';
          if (const Cell& cell = views[e][proj[j]]) out += *cell;
        }
      }
      out += '\n';
      if (want_ends) res.ends.push_back(out.size());
      // Room for all the rows at the first row's length, plus a little (a
      // long first row reserves no more than 64 MiB; past that it grows).
      if (n == 0) {
        const uint64_t guess = uint64_t(out.size()) * take + uint64_t(out.size()) * take / 8;
        out.reserve(static_cast<size_t>(std::min<uint64_t>(guess, uint64_t(64) << 20)));
      }
    }
    return res;
  }
  res.rows.reserve(take);
  while (res.rows.size() < take) {
    bool from_fit;
    if (a < sel.size() && b < esel.size()) from_fit = fit_row[sel[a]] < exc.rows[esel[b]];
    else from_fit = a < sel.size();
    Row row;
    row.reserve(proj.size());
    if (from_fit) {
      const uint32_t i = sel[a++];
      for (size_t j = 0; j < proj.size(); ++j) {
        const size_t c = proj[j];
        if (absent_marks && flagged(i, c)) {
          row.emplace_back(std::nullopt);
          continue;
        }
        buf.clear();
        pc[j]->append(i, buf);
        std::string text = plain_display ? buf : model_->display(c, buf);
        const bool quoted = !qbm.empty() && ((static_cast<uint8_t>(qbm[i * per + c / 8]) >> (c % 8)) & 1);
        // Missing: an empty field written bare, a JSON null; a JSON string's
        // empty text is a text.
        if (unquoted_empty_missing_ && buf.empty() && !quoted && !model_->json_string(c)) row.emplace_back(std::nullopt);
        else if (fields && quoted) row.emplace_back(quote_field(text));
        // A bare field of a table with another delimiter may hold a comma or
        // a CR, which would end the field or the record of the CSV handed on.
        else if (fields) row.push_back(as_field(Cell(std::move(text))));
        else row.emplace_back(std::move(text));
      }
    } else {
      const uint32_t e = esel[b++];
      for (size_t c : proj) {
        const Cell& cell = views[e][c];
        if (fields && cell && cell->empty()) row.emplace_back(quote_field(""));  // a quoted empty field
        else row.push_back(fields ? as_field(cell) : cell);
      }
    }
    res.rows.push_back(std::move(row));
  }
  return res;
}

std::vector<size_t> TableEngine::projection(const std::optional<Projection>& select) const {
  std::vector<size_t> proj;
  if (select)
    for (const auto& key : *select) proj.push_back(resolve(key));
  else
    for (size_t c = 0; c < idx_.ncols(); ++c) proj.push_back(c);
  return proj;
}

std::vector<size_t> TableEngine::groups_to_scan(std::optional<std::pair<uint64_t, uint64_t>> only_groups) const {
  std::vector<size_t> todo;
  for (size_t gi = 0; gi < idx_.groups.size(); ++gi)
    if (!only_groups || (gi >= only_groups->first && gi <= only_groups->second)) todo.push_back(gi);
  return todo;
}

// A header row that is data matches like any row, on its texts.
bool TableEngine::header_row_matches(const std::vector<Compiled_>& preds) const {
  for (const auto& p : preds) {
    const Cell& cell = (*header_row_)[p->col];
    if (!cell || !p->match_cell(*cell)) return false;
  }
  return true;
}

void TableEngine::scan_text(const PredicateMap& where, const std::optional<Projection>& select,
                            std::optional<int64_t> limit, ScanCounters& k,
                            const std::function<void(std::string_view)>& sink) const {
  const std::vector<Compiled_> preds = compile(where);
  const std::vector<size_t> proj = projection(select);
  k.total_groups = idx_.groups.size();
  k.total_block_bytes = idx_.blocks_len;
  const uint64_t cap = !limit || *limit < 0 ? UINT64_MAX : static_cast<uint64_t>(*limit);
  std::atomic<uint64_t> shown{0};
  std::string head;
  if (header_row_) {
    if (header_row_matches(preds)) {
      k.matched++;
      if (cap > 0) {
        for (size_t j = 0; j < proj.size(); ++j) {
          if (j) head += ',';
          if (const Cell& cell = (*header_row_)[proj[j]]) head += *cell;
        }
        head += '\n';
        shown = 1;
      }
    }
  }
  const std::vector<size_t> todo = groups_to_scan(std::nullopt);
  // Groups are spread over the cores; when fewer groups than cores can
  // match (by their zone maps), each unpacks its column blocks on the cores
  // left over.
  size_t live = 0;
  for (size_t gi : todo) {
    bool out = false;
    for (const auto& p : preds) out = out || zone_rules_out(*p, idx_.groups[gi].cols[p->col], idx_.typed);
    live += !out;
  }
  const size_t workers = std::min(cores(), std::max<size_t>(live, 1));
  const size_t col_threads = std::max<size_t>(1, cores() / workers);
  std::string pending = std::move(head);
  // Output leaves in pieces of about this size.
  constexpr size_t kFlush = size_t(1) << 20;
  ordered_parallel<GroupResult>(
      todo.size(), workers, 2 * workers,
      [&](size_t i) {
        // Rows already shown bound the rows this group can still add; once
        // the limit is reached groups are only counted.
        const uint64_t before = shown.load();
        const uint64_t room = cap == UINT64_MAX ? UINT64_MAX : cap - std::min(cap, before);
        return scan_group(todo[i], preds, proj, room, true, col_threads);
      },
      [&](size_t, GroupResult&& r) {
        k.block_bytes_read += r.counters.block_bytes_read;
        k.requests += r.counters.requests;
        if (!r.scanned) return true;
        k.groups_scanned++;
        k.matched += r.matched;
        if (r.text.empty()) return true;
        const uint64_t now = shown.load();
        const uint64_t room = cap == UINT64_MAX ? UINT64_MAX : cap - std::min(cap, now);
        std::string_view text = r.text;
        uint64_t rows = r.ends.size();
        if (cap != UINT64_MAX && rows > room) {
          text = text.substr(0, room ? r.ends[room - 1] : 0);
          rows = room;
        }
        if (cap != UINT64_MAX) shown = now + rows;
        if (pending.size() + text.size() < kFlush) {
          pending += text;
        } else {
          if (!pending.empty()) sink(pending);
          pending.clear();
          sink(text);
        }
        return true;
      });
  if (!pending.empty()) sink(pending);
}

std::vector<Row> TableEngine::scan(const PredicateMap& where, const std::optional<Projection>& select,
                                   std::optional<int64_t> limit, ScanCounters& k,
                                   std::optional<std::pair<uint64_t, uint64_t>> only_groups) const {
  const std::vector<Compiled_> preds = compile(where);
  const std::vector<size_t> proj = projection(select);

  k.total_groups = idx_.groups.size();
  k.total_block_bytes = idx_.blocks_len;
  std::vector<Row> out;
  const bool unlimited = !limit || *limit < 0;
  k.limited = !unlimited;
  const uint64_t cap = unlimited ? UINT64_MAX : static_cast<uint64_t>(*limit);
  // A limited scan looks for one row past the limit, to tell whether more
  // rows matched than it returns.
  const uint64_t want = unlimited ? UINT64_MAX : cap + 1;
  if (header_row_ && (!only_groups || only_groups->first == 0)) {
    if (header_row_matches(preds)) {
      k.matched++;
      if (want > 0) {
        Row row;
        for (size_t c : proj)
          row.push_back(cells_as_fields_ && model_->uses_quote_flags() ? as_field((*header_row_)[c])
                                                                       : (*header_row_)[c]);
        out.push_back(std::move(row));
      }
    }
  }
  const std::vector<size_t> todo = groups_to_scan(only_groups);

  // Groups run on the cores in waves; results are taken in group order, and
  // a group is only taken while the limit is not yet reached before it, as
  // a one-at-a-time scan would.
  const size_t wave = unlimited ? std::max<size_t>(todo.size(), 1)
                                : std::max<size_t>(2, cores());
  size_t done = 0;
  for (size_t start = 0; start < todo.size(); start += wave) {
    if (out.size() >= want) break;
    const size_t n = std::min(wave, todo.size() - start);
    std::vector<GroupResult> res(n);
    const uint64_t room = want - out.size();
    parallel_for(n, [&](size_t i) { res[i] = scan_group(todo[start + i], preds, proj, room); });
    done = start + n;
    for (auto& r : res) {
      // Bytes of every group read count, also of one read past the limit.
      k.block_bytes_read += r.counters.block_bytes_read;
      k.requests += r.counters.requests;
      if (!r.scanned) {
        k.groups_pruned++;
        continue;
      }
      k.groups_scanned++;
      if (out.size() >= want) continue;
      if (unlimited) k.matched += r.matched;
      for (auto& row : r.rows) {
        if (out.size() >= want) break;
        out.push_back(std::move(row));
      }
    }
  }
  if (!unlimited) {
    k.groups_unread = todo.size() - done;
    if (out.size() > cap) {
      out.resize(cap);
      k.limit_reached = true;
    }
    k.matched = out.size();
  }
  return out;
}

Json scan_stats(const ScanCounters& k) {
  Json j{{"matched", k.matched},
         {"groups_scanned", k.groups_scanned},
         {"total_groups", k.total_groups},
         {"groups_skipped", k.limited ? k.groups_pruned : k.total_groups - k.groups_scanned},
         {"bytes_read", k.block_bytes_read},
         {"total_block_bytes", k.total_block_bytes}};
  if (k.limited) {
    j["groups_unread_at_limit"] = k.groups_unread;
    j["limit_reached"] = k.limit_reached;
  }
  return j;
}

}  // namespace qz7::qtable
