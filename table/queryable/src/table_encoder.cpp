#include "table_internal.hpp"
#include "table_predicate.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <list>

#include "column_choice.hpp"
#include "table_parallel.hpp"
#include "qz7/files.hpp"

namespace qz7::qtable {
using namespace table_detail;

// ---- encoder ----------------------------------------------------------------------

void ColumnTyper::add(std::string_view cell) {
  if (cell.empty()) return;
  any = true;
  int64_t v;
  uint32_t s = 0;
  if (all_int && !canon_int(cell, v)) all_int = false;
  else if (all_int && v == INT64_MIN) int_only = true;
  if (!all_int && all_dec && (int_only || !canon_dec(cell, v, s))) all_dec = false;
  if (all_int || all_dec) {
    static constexpr double kTens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
    const double x = double(v) / (s < std::size(kTens) ? kTens[s] : std::pow(10.0, double(s)));
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
}

void ColumnTyper::add_json_string(std::string_view cell) {
  if (!cell.empty()) return add(cell);
  any = true;
  all_int = all_dec = false;
}

int ColumnTyper::type() const {
  if (!any) return T_STR;
  if (all_int) return T_INT;
  if (all_dec) return T_DEC;
  return T_STR;
}

std::vector<ColumnTyper> type_pass(const RowModel& model, RecordInput& input, size_t skip,
                                   std::optional<std::vector<std::string>>* first_cells) {
  std::vector<ColumnTyper> t(model.ncols());
  std::vector<std::string_view> cells;
  std::vector<uint8_t> quoted;
  CellArena arena;  // one record's at a time
  size_t i = 0;
  input.walk([&](Record&& r) {
    arena.clear();
    bool ok = model.fit(r.text, cells, quoted, arena);
    if (i == 0 && first_cells && ok) *first_cells = std::vector<std::string>(cells.begin(), cells.end());
    if (i >= skip && ok)
      for (size_t c = 0; c < t.size(); ++c) {
        // A shaped table's absent cell is missing.
        if (model.json_string(c) && !(model.marks_absent() && quoted[c])) t[c].add_json_string(cells[c]);
        else t[c].add(cells[c]);
      }
    ++i;
    return true;
  });
  return t;
}

namespace {

// Zone map and bloom keys of one column of a group, as views of the
// group's cells (or of texts the row model holds).
struct ColumnStats {
  bool zone = false;
  long double zmin = 0, zmax = 0;
  int64_t imin = 0, imax = 0;
  double dmin = 0, dmax = 0;
  std::string_view smin, smax;
  std::vector<std::string_view> keys;
  std::list<std::string> owned_keys;  // keys that are no cell's text

  void widen(long double v, int64_t iv, double dv) {
    if (!zone || v < zmin) zmin = v, imin = iv, dmin = dv;
    if (!zone || v > zmax) zmax = v, imax = iv, dmax = dv;
    zone = true;
  }
  void widen_text(std::string_view t) {
    if (!zone || t < smin) smin = t;
    if (!zone || t > smax) smax = t;
    zone = true;
  }
};

// A number an int column's type does not hold (5.5, 1e5, -0, digits past
// 64 bits), in a line kept verbatim: queries compare it by value, so the
// zone takes the integers around it (the 64-bit limits standing for what
// lies past them) and the bloom filter its value when it is whole.
void widen_other_int(ColumnStats& st, std::string_view v, bool bloom) {
  if (!json_number(v)) return;
  const auto b = Bound::of(std::string(v));
  if (!b) return;
  auto clamp = [](__int128 x) { return static_cast<int64_t>(std::clamp<__int128>(x, INT64_MIN, INT64_MAX)); };
  const int64_t lo = clamp(b->fl[0]), hi = clamp(b->fl[0] + (b->exact[0] ? 0 : 1));
  st.widen(static_cast<long double>(lo), lo, 0);
  st.widen(static_cast<long double>(hi), hi, 0);
  if (bloom && b->exact[0] && b->fl[0] >= INT64_MIN && b->fl[0] <= INT64_MAX)
    st.keys.emplace_back(st.owned_keys.emplace_back(std::to_string(lo)));
}

// A text zone keeps this many bytes past the prefix its least and greatest
// cells share: enough to tell most values apart, where whole cells cost
// their length on every group.
constexpr size_t kZoneBytesPastCommon = 8;

// Cells below which a group's columns are chosen on one thread.
constexpr size_t kSmallGroupCells = 16384;
// Groups of at most this many bytes of records are coded beside the next.
constexpr uint64_t kOverlappedGroupBytes = uint64_t(4) << 20;
// A group holds at most this many cells, whatever its row count: coding
// takes some 60 bytes a cell (its view, its parsed value, its column's
// buffers) however short the cells are, and a 300-column table of 8 MB in
// one group of 16,384 rows peaked at 127 MB against its 88 MB goal. Tables
// of up to 32 columns fill their groups as before.
constexpr uint64_t kMaxGroupCells = uint64_t(1) << 19;

struct GroupWriter {
  const RowModel& model;
  const std::vector<int>& types;
  const EncodeSettings& s;
  TableIndex& idx;
  Bytes& blocks;
  uint64_t off = 0;

  // Cells of one group, split by the row model: views of the records'
  // texts, or of arena.
  struct Split {
    std::vector<std::vector<std::string_view>> cols;
    CellArena arena;
    std::vector<uint8_t> qbits;
    bool any_quote = false;
    std::vector<std::pair<uint64_t, const std::string*>> excs;
    std::vector<std::vector<Cell>> views;  // of the verbatim rows
  };

  BlockRef put_stored(const Bytes& b) {
    BlockRef r{off, 0, block_hash({})};
    if (b.empty()) return r;
    r.len = b.size();
    r.hash = block_hash(b);
    blocks += b;
    off += b.size();
    return r;
  }

  static void put_presence(const std::vector<uint8_t>& present, size_t npresent, Bytes& raw) {
    size_t n = present.size();
    if (npresent == n) {
      raw.push_back(0);
    } else if (npresent == 0) {
      raw.push_back(2);
    } else {
      raw.push_back(1);
      Bytes bm((n + 7) / 8, '\0');
      for (size_t i = 0; i < n; ++i)
        if (present[i]) bm[i / 8] = static_cast<char>(bm[i / 8] | (1 << (i % 8)));
      raw += bm;
    }
  }

  Split split_rows(const std::vector<Record>& recs) const {
    const size_t ncols = model.ncols();
    Split sp;
    sp.cols.resize(ncols);
    for (auto& c : sp.cols) c.reserve(recs.size());
    std::vector<std::string_view> cells;
    std::vector<uint8_t> quoted;
    for (size_t r = 0; r < recs.size(); ++r) {
      if (model.fit(recs[r].text, cells, quoted, sp.arena)) {
        for (size_t c = 0; c < ncols; ++c) sp.cols[c].push_back(cells[c]);
        if (model.has_cell_flags())
          for (uint8_t q : quoted) {
            sp.qbits.push_back(q);
            sp.any_quote |= q != 0;
          }
      } else {
        sp.excs.emplace_back(r, &recs[r].text);
        sp.views.push_back(model.view(recs[r].text));
      }
    }
    return sp;
  }

  // Terminators other than the usual one, and quote flags; empty when
  // every terminator is LF and nothing is quoted.
  Bytes layout_block(const std::vector<Record>& recs, const Split& sp) const {
    const size_t ncols = model.ncols();
    uint64_t counts[3] = {0, 0, 0};
    for (const auto& r : recs) counts[r.term]++;
    uint8_t dflt = counts[TERM_CRLF] > counts[TERM_LF] ? TERM_CRLF : TERM_LF;
    if (dflt == TERM_LF && counts[TERM_LF] == recs.size() && !sp.any_quote) return {};
    Bytes lay(1, char(dflt));
    encode_varint(recs.size() - counts[dflt], lay);
    uint64_t prev = 0;
    for (size_t r = 0; r < recs.size(); ++r)
      if (recs[r].term != dflt) {
        encode_varint(r - prev, lay);
        lay.push_back(static_cast<char>(recs[r].term));
        prev = r;
      }
    lay.push_back(sp.any_quote ? 1 : 0);
    if (sp.any_quote) {
      size_t per = (ncols + 7) / 8;
      size_t nfit = ncols ? sp.qbits.size() / ncols : 0;
      Bytes bm(nfit * per, '\0');
      for (size_t i = 0; i < nfit; ++i)
        for (size_t c = 0; c < ncols; ++c)
          if (sp.qbits[i * ncols + c]) bm[i * per + c / 8] = static_cast<char>(bm[i * per + c / 8] | (1 << (c % 8)));
      lay += bm;
    }
    return lay;
  }

  static Bytes exceptions_block(const Split& sp) {
    if (sp.excs.empty()) return {};
    Bytes ex;
    encode_varint(sp.excs.size(), ex);
    uint64_t prev = 0;
    bool first = true;
    for (const auto& [r, text] : sp.excs) {
      encode_varint(first ? r : r - prev - 1, ex);
      first = false;
      prev = r;
      encode_varint(text->size(), ex);
      ex += *text;
    }
    return ex;
  }

  // The block of a column in the untyped layout (containers without typed
  // blocks are no longer written, but the layout is the typed text block's).
  Bytes plain_column(size_t c, const std::vector<std::string_view>& vals) const {
    Bytes raw;
    encode_varint(vals.size(), raw);
    if (types[c] == T_STR) {
      for (const auto& v : vals) encode_varint(v.size(), raw);
      for (const auto& v : vals) raw += v;
      return raw;
    }
    std::vector<uint8_t> present(vals.size());
    size_t np = 0;
    for (size_t i = 0; i < vals.size(); ++i) np += (present[i] = !vals[i].empty());
    put_presence(present, np, raw);
    std::vector<int64_t> mant;
    for (const auto& v : vals) {
      if (v.empty()) continue;
      int64_t m = 0;
      uint32_t sc = 0;
      if (types[c] == T_INT) canon_int(v, m);
      else canon_dec(v, m, sc), encode_varint(sc, raw);
      mant.push_back(m);
    }
    uint64_t prev = 0;
    for (int64_t m : mant) {
      encode_varint(zigzag(static_cast<int64_t>(uint64_t(m) - prev)), raw);
      prev = uint64_t(m);
    }
    return raw;
  }

  // Zone map and bloom keys over every cell of the column, verbatim rows
  // included (they count like any other row).
  ColumnStats column_stats(size_t c, const Split& sp) const {
    ColumnStats st;
    const int t = types[c];
    auto add = [&](std::string_view v, bool fitting) {
      if (t == T_STR) {
        // Zones and keys hold the texts a query compares.
        const std::string_view shown = fitting ? model.display_view(c, v) : v;
        if (idx.typed) st.widen_text(shown);
        if (s.bloom) st.keys.push_back(shown);
        return;
      }
      if (v.empty()) return;
      int64_t m;
      uint32_t sc;
      if (t == T_INT) {
        if (canon_int(v, m)) {
          st.widen(static_cast<long double>(m), m, 0);
          if (s.bloom) st.keys.emplace_back(v);
        } else if (!fitting) {
          widen_other_int(st, v, s.bloom);
        }
      } else if (canon_dec(v, m, sc)) {
        double d = text_double(v);
        st.widen(static_cast<long double>(d), 0, d);
      } else if (!fitting && json_number(v)) {
        // Queries compare such a number by value (1e5, -0, 30 digits).
        double d = Bound::of(std::string(v))->approx;
        st.widen(static_cast<long double>(d), 0, d);
      }
    };
    // A field a row lacks is no value of it.
    const bool absent_marks = model.marks_absent() && sp.any_quote;
    for (size_t i = 0; i < sp.cols[c].size(); ++i)
      if (!absent_marks || !sp.qbits[i * model.ncols() + c]) add(sp.cols[c][i], true);
    for (const auto& v : sp.views)
      if (v[c]) add(*v[c], false);
    return st;
  }

  // A group coded: its index entry but for its blocks' places, and its
  // blocks (no view of its cells outlives the coding).
  struct Coded {
    GroupInfo g;
    Bytes layout, excs;
    std::vector<Bytes> data, blooms;
  };

  Coded code(const std::vector<Record>& recs) const {
    const size_t ncols = model.ncols();
    Coded out;
    GroupInfo& g = out.g;
    g.nrows = recs.size();
    Split sp = split_rows(recs);
    g.nexc = sp.excs.size();
    // The layout, the exceptions and the columns are encoded and compressed
    // on the cores, then laid out in that order.
    Bytes layout = layout_block(recs, sp);
    Bytes excs = exceptions_block(sp);
    std::vector<Bytes> data(ncols);
    std::vector<ColumnStats> stats(ncols);
    // Model blocks are entropy coded already; the zstd profile keeps to
    // blocks that zstd alone decodes.
    std::vector<std::optional<Bytes>> lzma(ncols);
    if (idx.typed)
      data = choose_column_blocks(
          types, sp.cols, s.backend == BlockBackend::Auto,
          [&](size_t n, const std::function<void(size_t)>& fn) {
            // Small groups are not worth a thread each.
            parallel_for(n, fn, recs.size() * ncols < kSmallGroupCells ? 1 : 0);
          },
          true, &lzma);
    parallel_for(ncols + 2, [&](size_t task) {
      if (task < 2) {
        Bytes& b = task == 0 ? layout : excs;
        if (!b.empty()) b = compress_block(b, s.backend, s.trial, std::nullopt, s.brotli);
        return;
      }
      const size_t c = task - 2;
      Bytes raw = idx.typed ? std::move(data[c]) : plain_column(c, sp.cols[c]);
      data[c] = compress_block(raw, s.backend, s.trial, std::move(lzma[c]), s.brotli);
      stats[c] = column_stats(c, sp);
    });
    out.layout = std::move(layout);
    out.excs = std::move(excs);
    out.data = std::move(data);
    out.blooms.resize(ncols);
    g.cols.resize(ncols);
    for (size_t c = 0; c < ncols; ++c) {
      auto& cb = g.cols[c];
      const ColumnStats& st = stats[c];
      cb.has_zone = st.zone && (types[c] != T_STR || idx.typed);
      cb.zmin = st.zmin;
      cb.zmax = st.zmax;
      cb.imin = st.imin;
      cb.imax = st.imax;
      cb.dmin = st.dmin;
      cb.dmax = st.dmax;
      if (types[c] == T_STR && cb.has_zone) {
        size_t common = 0;
        while (common < st.smin.size() && common < st.smax.size() && st.smin[common] == st.smax[common]) ++common;
        const size_t cut = std::min(MAX_TEXT_ZONE, common + kZoneBytesPastCommon);
        cb.smin = std::string(st.smin.substr(0, cut));
        cb.smax = std::string(st.smax.substr(0, cut));
        cb.smax_cut = st.smax.size() > cut;
      }
      if (has_bloom(idx, c)) out.blooms[c] = build_bloom(st.keys);
    }
    return out;
  }

  void write(Coded& coded) {
    GroupInfo& g = coded.g;
    g.first_row = idx.nrows;
    g.layout = put_stored(coded.layout);
    g.exc = put_stored(coded.excs);
    for (size_t c = 0; c < g.cols.size(); ++c) {
      g.cols[c].data = put_stored(coded.data[c]);
      if (has_bloom(idx, c)) g.cols[c].bloom = put_stored(coded.blooms[c]);
    }
    idx.nrows += g.nrows;
    idx.nstruct += g.nrows - g.nexc;
    idx.groups.push_back(std::move(g));
  }

  // A group is coded while the next one is read and begun: the cores a
  // group's last columns leave idle code the next group's first. Groups of
  // long rows are coded one at a time, as each of their long blocks' encoders
  // takes tens of MB (two such groups at once took a 10 MB table of 500-byte
  // rows from 140 to 190 MiB).
  Task<Coded> pending{};

  void flush(std::vector<Record>& recs) {
    uint64_t bytes = 0;
    for (const Record& r : recs) bytes += r.text.size();
    const bool alone = bytes > kOverlappedGroupBytes;
    if (alone) finish();
    auto taken = std::make_shared<std::vector<Record>>(std::move(recs));
    recs.clear();
    Task<Coded> next = Executor::shared().submit([this, taken]() mutable {
      Coded coded = code(*taken);
      taken.reset();
      return coded;
    });
    finish();  // the group before, while this one is coded
    pending = std::move(next);
    if (alone) finish();
  }

  // Writes the group still being coded, if any.
  void finish() {
    if (!pending.valid()) return;
    Coded coded = pending.get();
    write(coded);
  }
};

}  // namespace

TableOutput write_pass(const RowModel& model, TableKind kind, const std::vector<std::string>& names,
                       const std::vector<int>& types, RecordInput& input, size_t skip, const EncodeSettings& s) {
  TableIndex idx;
  idx.kind = kind;
  idx.bloom = s.bloom;
  idx.model_blob = model.serialize();
  idx.names = names;
  idx.types = types;
  const auto implied = model.implied_names();
  idx.names_implied = implied && *implied == names;
  uint64_t rg = s.row_group <= 0 ? uint64_t(DEFAULT_ROW_GROUP) : uint64_t(s.row_group);
  idx.row_group = std::min(rg, uint64_t(MAX_ROW_GROUP));
  TableOutput out;
  GroupWriter w{model, types, s, idx, out.blocks};
  const uint64_t per_row = std::max<size_t>(1, model.ncols());
  const uint64_t rows = std::clamp<uint64_t>(kMaxGroupCells / per_row, 1, idx.row_group);
  std::vector<Record> recs;
  size_t i = 0;
  input.walk([&](Record&& r) {
    if (i++ < skip) return true;
    recs.push_back(std::move(r));
    if (recs.size() >= rows) w.flush(recs);
    return true;
  });
  if (!recs.empty()) w.flush(recs);
  w.finish();
  out.meta = write_index(idx);
  out.rows = idx.nrows;
  out.structured = idx.nstruct;
  out.groups = idx.groups.size();
  return out;
}

bool brotli_weighed(BlockBackend bb, uint64_t whole_size, const std::string& path, std::optional<BytesView> data) {
  const uint64_t size = whole_size ? whole_size : data ? data->size() : file_size(path);
  return bb == BlockBackend::Auto && size <= kBrotliInputMax;
}

EncodeResult encode_table(const RowModel& model, TableKind kind, const std::vector<std::string>& names,
                          const std::vector<int>& types, RecordInput& input, size_t skip, EncodeSettings s,
                          std::optional<bool> header) {
  s.row_group = s.row_group <= 0 ? DEFAULT_ROW_GROUP : std::min(s.row_group, MAX_ROW_GROUP);
  TableOutput t = write_pass(model, kind, names, types, input, skip, s);
  EncodeResult res;
  res.streams.set("meta", std::move(t.meta));
  res.streams.set("blocks", std::move(t.blocks));
  StatValue::List coltypes;
  for (int ty : types) coltypes.emplace_back(type_name(ty));
  res.stats["rows"] = t.rows;
  res.stats["structured"] = t.structured;
  res.stats["verbatim"] = t.rows - t.structured;
  res.stats["columns"] = types.size();
  res.stats["row_groups"] = t.groups;
  res.stats["row_group"] = s.row_group;
  if (header) res.stats["header"] = *header;
  res.stats["coltypes"] = std::move(coltypes);
  return res;
}

}  // namespace qz7::qtable
