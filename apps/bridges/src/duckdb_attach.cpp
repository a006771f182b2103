#include "qz7/bridges/duckdb_attach.hpp"

#include <arrow/api.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "duckdb_capi.hpp"
#include "duckdb_cells.hpp"
#include "qz7/bridges/qz7_duckdb.hpp"
#include "qz7/errors.hpp"
#include "qz7/executor.hpp"
#include "qz7/qz7reader.hpp"
#include "qz7/text.hpp"
#include "qz7/typed_groups.hpp"

namespace qz7::bridges {

namespace {

using namespace duck;

std::string quote_ident(const std::string& name) {
  std::string q = "\"";
  for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// ---- decoding on the machine's cores ---------------------------------------------------

// Every scan of every attachment decodes on the process's executor, so that
// scans running side by side (the branches of one query, or several
// queries) share the cores instead of each starting threads of its own.
Executor& decode_pool() { return Executor::shared(); }

// ---- the attachment ------------------------------------------------------------------------

// What identifies the file a name was attached to: a container replaced in
// place (rewritten or renamed over) differs in one of these.
struct FileId {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};

FileId file_id(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct Attachment {
  std::string name, path;
  FileId id;
  std::unique_ptr<QZ7Reader> reader;
  std::unique_ptr<TypedGroups> typed;
  std::vector<ColumnPlan> columns;
  uint64_t groups = 0;
  std::shared_ptr<AttachCounters> counters = std::make_shared<AttachCounters>();

  // The container must still be the file that was attached: its index and
  // the view's bounds describe that file alone.
  void check_unchanged() const {
    const FileId now = file_id(path);
    if (now == id) return;
    std::string what = now.ino == 0 && now.size == 0 ? "was removed"
                       : now.size != id.size         ? "was replaced (" + with_commas(id.size) + " bytes then, " +
                                                      with_commas(now.size) + " bytes now)"
                                                    : "was replaced";
    throw RuntimeError("the container " + path + " attached as '" + name + "' " + what +
                       " after it was attached; attach it again");
  }
};

// A projected column that is none of the table's (DuckDB's row identifier).
constexpr size_t kNoColumn = static_cast<size_t>(-1);

struct BindData {
  uint64_t first = 0, last = 0;  // row groups, inclusive; first > last: none
};

// One scan of a branch: its row groups are decoded on the pool, a few ahead
// of the reader, into DuckDB data chunks; DuckDB's threads take the chunks
// in group order and reference them in their output.
struct Scan {
  std::shared_ptr<const Attachment> att;
  std::vector<size_t> cols;
  std::vector<Handle> types;
  uint64_t first = 0, last = 0;
  size_t window = 1, most = 1;  // groups in flight now, and at most

  // A DuckDB thread that reads this scan for the first time: one more
  // group may be in flight, which that thread decodes rather than wait.
  void join_reader() {
    std::lock_guard<std::mutex> lock(mu);
    window = std::min(window + 1, most);
  }

  struct Ready {
    std::vector<std::pair<Handle, idx_t>> chunks;  // chunk (nullptr without columns), rows
    std::string error;
  };
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next_submit = 0, next_take = 0;
  std::deque<uint64_t> pending;  // groups let in by the window, not yet started
  std::map<uint64_t, Ready> ready;
  std::deque<std::pair<Handle, idx_t>> current;
  bool cancelled = false;

  ~Scan() {
    const Api& a = api();
    for (auto& [g, r] : ready)
      for (auto& [c, n] : r.chunks)
        if (c) a.destroy_data_chunk(&c);
    for (auto& [c, n] : current)
      if (c) a.destroy_data_chunk(&c);
    for (auto& t : types) a.destroy_logical_type(&t);
  }

  // The chunks of one row group.
  Ready decode(uint64_t g) const {
    const Api& a = api();
    Ready out;
    try {
      std::vector<size_t> real;
      for (size_t c : cols)
        if (c != kNoColumn) real.push_back(c);
      std::vector<GroupColumn> data = att->typed->read(g, real);
      att->counters->groups_read++;
      std::vector<std::unique_ptr<TextDictionary>> dicts;
      for (size_t k = 0, j = 0; j < cols.size(); ++j)
        if (cols[j] != kNoColumn) {
          auto d = std::make_unique<TextDictionary>(a, data[k], att->columns[cols[j]]);
          dicts.push_back(d->usable() ? std::move(d) : nullptr);
          ++k;
        }
      const uint64_t rows = att->typed->rows(g);
      const idx_t step = a.vector_size();
      for (uint64_t from = 0; from < rows; from += step) {
        const idx_t n = static_cast<idx_t>(std::min<uint64_t>(step, rows - from));
        if (cols.empty()) {
          out.chunks.emplace_back(nullptr, n);
          continue;
        }
        Handle chunk = a.create_data_chunk(const_cast<Handle*>(types.data()), types.size());
        out.chunks.emplace_back(chunk, n);
        size_t k = 0;
        for (size_t j = 0; j < cols.size(); ++j) {
          Handle vec = a.chunk_get_vector(chunk, j);
          if (cols[j] == kNoColumn) {
            // Row identifiers are asked for only to count rows; zeros serve.
            std::fill_n(static_cast<int64_t*>(a.vector_get_data(vec)), n, 0);
            continue;
          }
          if (dicts[k]) dicts[k]->fill(vec, from, n);
          else fill_vector(a, vec, data[k], from, n, att->columns[cols[j]]);
          ++k;
        }
        a.chunk_set_size(chunk, n);
      }
    } catch (const std::exception& e) {
      for (auto& [c, n] : out.chunks)
        if (c) a.destroy_data_chunk(&c);
      out.chunks.clear();
      out.error = e.what();
    }
    return out;
  }

  // Lets in the groups the window allows, each with a pool job that decodes
  // the oldest group not yet started; call with the lock held.
  void submit(const std::shared_ptr<Scan>& self) {
    while (next_submit <= last && next_submit < next_take + window) {
      pending.push_back(next_submit++);
      decode_pool().post([self] {
        std::unique_lock<std::mutex> lock(self->mu);
        if (!self->cancelled) self->decode_one(lock);
      });
    }
  }

  // Decodes the oldest pending group, the lock released meanwhile.
  void decode_one(std::unique_lock<std::mutex>& lock) {
    if (pending.empty()) return;
    const uint64_t g = pending.front();
    pending.pop_front();
    lock.unlock();
    Ready r = decode(g);
    lock.lock();
    ready.emplace(g, std::move(r));
    cv.notify_all();
  }

  // The next chunk and its rows; (nullptr, 0) at the end. RuntimeError with
  // the decoder's message when a group failed.
  std::pair<Handle, idx_t> next(const std::shared_ptr<Scan>& self) {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (!current.empty()) {
        auto c = current.front();
        current.pop_front();
        return c;
      }
      if (next_take > last) return {nullptr, 0};
      submit(self);
      if (!ready.count(next_take)) {
        // Rather than wait, the reader decodes a group itself; another
        // reader may take the next group meanwhile, so look again after.
        if (!pending.empty()) decode_one(lock);
        else cv.wait(lock);
        continue;
      }
      Ready r = std::move(ready[next_take]);
      ready.erase(next_take);
      ++next_take;
      submit(self);
      if (!r.error.empty()) {
        next_take = last + 1;
        throw RuntimeError(r.error);
      }
      current.assign(r.chunks.begin(), r.chunks.end());
      cv.notify_all();
    }
  }
};

struct ScanHandle {
  std::shared_ptr<Scan> scan;
  ~ScanHandle() {
    std::lock_guard<std::mutex> lock(scan->mu);
    scan->cancelled = true;
  }
};

using AttachmentRef = std::shared_ptr<const Attachment>;

void delete_attachment(void* p) { delete static_cast<AttachmentRef*>(p); }
void delete_bind(void* p) { delete static_cast<BindData*>(p); }
void delete_scan(void* p) { delete static_cast<ScanHandle*>(p); }

void on_bind(Handle info) {
  const Api& a = api();
  try {
    const Attachment& att = **static_cast<AttachmentRef*>(a.bind_get_extra_info(info));
    att.check_unchanged();
    auto bd = std::make_unique<BindData>();
    int64_t ends[2];
    for (idx_t i = 0; i < 2; ++i) {
      Handle v = a.bind_get_parameter(info, i);
      ends[i] = a.get_int64(v);
      a.destroy_value(&v);
    }
    if (ends[0] < 0 || ends[1] < 0) throw ValueError("row group numbers are not negative");
    bd->first = static_cast<uint64_t>(ends[0]);
    bd->last = std::min<uint64_t>(static_cast<uint64_t>(ends[1]), att.groups == 0 ? 0 : att.groups - 1);
    if (att.groups == 0) bd->first = 1;  // nothing to read
    for (const auto& c : att.columns) {
      Handle type = logical_type(a, c);
      a.bind_add_result_column(info, c.name.c_str(), type);
      a.destroy_logical_type(&type);
    }
    uint64_t rows = 0;
    for (uint64_t g = bd->first; g <= bd->last; ++g) rows += att.typed->rows(g);
    a.bind_set_cardinality(info, rows, true);
    a.bind_set_bind_data(info, bd.release(), delete_bind);
  } catch (const std::exception& e) {
    a.bind_set_error(info, e.what());
  }
}

void on_init(Handle info) {
  const Api& a = api();
  try {
    const AttachmentRef& att = *static_cast<AttachmentRef*>(a.init_get_extra_info(info));
    const BindData& bd = *static_cast<BindData*>(a.init_get_bind_data(info));
    auto scan = std::make_shared<Scan>();
    scan->att = att;
    const idx_t n = a.init_get_column_count(info);
    for (idx_t i = 0; i < n; ++i) {
      const idx_t c = a.init_get_column_index(info, i);
      const size_t col = c < att->columns.size() ? static_cast<size_t>(c) : kNoColumn;
      scan->cols.push_back(col);
      scan->types.push_back(col == kNoColumn ? a.create_logical_type(T_BIGINT) : logical_type(a, att->columns[col]));
    }
    scan->first = bd.first;
    scan->last = bd.last;
    scan->next_submit = scan->next_take = bd.first;
    const uint64_t groups = bd.last >= bd.first ? bd.last - bd.first + 1 : 0;
    // Groups in flight: one for each of the pool's threads and of the
    // threads DuckDB runs this scan on (as many as it starts, which for an
    // ordered result is one), and two to spare; more would only hold memory.
    const uint64_t readers = std::max<uint64_t>(1, std::min<uint64_t>(groups, decode_pool().threads()));
    scan->most = static_cast<size_t>(std::clamp<uint64_t>(groups, 1, decode_pool().threads() + readers + 2));
    scan->window = std::min<size_t>(scan->most, decode_pool().threads() + 2);
    a.init_set_max_threads(info, readers);
    a.init_set_init_data(info, new ScanHandle{std::move(scan)}, delete_scan);
  } catch (const std::exception& e) {
    a.init_set_error(info, e.what());
  }
}

// Per DuckDB thread: whether it has joined the scan's readers.
struct Reader {
  bool joined = false;
};

void delete_reader(void* p) { delete static_cast<Reader*>(p); }

void on_local_init(Handle info) { api().init_set_init_data(info, new Reader, delete_reader); }

void on_scan(Handle info, Handle out) {
  const Api& a = api();
  try {
    auto& h = *static_cast<ScanHandle*>(a.function_get_init_data(info));
    if (auto* r = static_cast<Reader*>(a.function_get_local_init_data(info)); r && !r->joined) {
      r->joined = true;
      h.scan->join_reader();
    }
    auto [chunk, n] = h.scan->next(h.scan);
    if (chunk) {
      for (size_t j = 0; j < h.scan->cols.size(); ++j)
        a.vector_reference_vector(a.chunk_get_vector(out, j), a.chunk_get_vector(chunk, j));
      a.destroy_data_chunk(&chunk);
    }
    a.chunk_set_size(out, n);
  } catch (const std::exception& e) {
    a.function_set_error(info, e.what());
  }
}

// ---- the view ------------------------------------------------------------------------------------

// Branches stay few enough for DuckDB's planner to drop the ones a WHERE
// rules out in a few milliseconds; neighbouring groups share a branch (its
// bounds the union of theirs) past this many.
constexpr uint64_t kMaxBranches = 64;

// The bound DuckDB may put on a column of one run of groups: every row holds
// a number within it (no NULL a bound would hide), and DuckDB compares the
// column's values with the literals exactly.
struct Bound {
  bool ok = false;
  bool integer = false;
  int64_t imin = 0, imax = 0;
  double dmin = 0, dmax = 0;
};

bool boundable(const ColumnPlan& p, const std::string& kind) {
  if (kind == "int")
    return p.type == T_TINYINT || p.type == T_SMALLINT || p.type == T_INTEGER || p.type == T_BIGINT ||
           p.type == T_UTINYINT || p.type == T_USMALLINT || p.type == T_UINTEGER || p.type == T_UBIGINT;
  return kind == "dec" && p.type == T_DOUBLE;
}

// Per group and column: the zone map's bound where the column can carry one
// (ok false elsewhere); whether its cells are all numbers is checked later.
std::vector<std::vector<Bound>> zone_bounds(const Attachment& att) {
  const size_t ncols = std::min(att.columns.size(), att.typed->columns());
  std::vector<std::vector<Bound>> out(att.groups, std::vector<Bound>(ncols));
  for (size_t c = 0; c < ncols; ++c) {
    const std::string kind = att.typed->type(c);
    if (!boundable(att.columns[c], kind)) continue;
    for (uint64_t g = 0; g < att.groups; ++g) {
      TypedGroups::Zone z;
      if (!att.typed->zone(g, c, z)) continue;
      Bound& b = out[g][c];
      b.integer = kind == "int";
      b.imin = z.imin;
      b.imax = z.imax;
      b.dmin = z.dmin;
      b.dmax = z.dmax;
      if (b.integer && att.columns[c].type == T_UBIGINT && b.imin < 0) continue;
      if (!b.integer && (!std::isfinite(b.dmin) || !std::isfinite(b.dmax))) continue;
      b.ok = true;
    }
  }
  return out;
}

// Drops the bounds of columns `cols` in the groups whose cells there are not
// all numbers (an empty cell would be NULL, which a bound hides). Only the
// start of each block is read, blocks side by side.
void keep_numeric_bounds(const Attachment& att, const std::vector<size_t>& cols, std::vector<std::vector<Bound>>& b) {
  std::vector<std::pair<uint64_t, size_t>> todo;
  for (size_t c : cols)
    for (uint64_t g = 0; g < att.groups; ++g)
      if (b[g][c].ok) todo.emplace_back(g, c);
  std::vector<char> all(todo.size(), 0);
  std::mutex mu;
  std::string error;
  const size_t workers = std::min<size_t>(todo.size(), decode_pool().threads());
  decode_pool().for_each(todo.size(), workers, [&](size_t i) {
    try {
      all[i] = att.typed->all_numbers(todo[i].first, todo[i].second);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mu);
      if (error.empty()) error = e.what();
    }
  });
  if (!error.empty()) throw QZ7Error(error);
  for (size_t i = 0; i < todo.size(); ++i) b[todo[i].first][todo[i].second].ok = all[i] != 0;
}

std::string bound_sql(const ColumnPlan& p, const Bound& b) {
  const std::string col = quote_ident(p.name);
  if (b.integer) return col + " >= " + std::to_string(b.imin) + " AND " + col + " <= " + std::to_string(b.imax);
  return col + " >= '" + repr_double(b.dmin) + "'::DOUBLE AND " + col + " <= '" + repr_double(b.dmax) + "'::DOUBLE";
}

std::atomic<uint64_t> g_serial{0};

}  // namespace

std::shared_ptr<AttachCounters> attach_qz7(void* connection, const std::string& name, const std::string& path) {
  const Api& a = api();
  auto att = std::make_shared<Attachment>();
  att->name = name;
  att->path = path;
  att->id = file_id(path);
  att->reader = std::make_unique<QZ7Reader>(path);
  att->typed = std::make_unique<TypedGroups>(*att->reader);
  const auto schema = schema_of(path);
  for (const auto& f : schema->fields()) {
    att->columns.push_back(plan_column(*f));
    att->columns.back().json_string = att->reader->json_string_column(int64_t(att->columns.size() - 1));
  }
  // DuckDB has no table without columns (a container of an empty file, or
  // of JSON lines without fields): refused here, not by its binder.
  if (att->columns.empty())
    throw ValueError("the container " + path + " holds no columns; a DuckDB table needs at least one");
  att->groups = att->typed->groups();
  att->counters->total_groups = att->groups;
  if (att->groups > 0 && att->typed->columns() != att->columns.size())
    throw QZ7Error("the container's columns differ from its schema (" + std::to_string(att->typed->columns()) +
                   " and " + std::to_string(att->columns.size()) + ")");

  // Branches: runs of neighbouring groups, each column's bounds merged over
  // the run's groups.
  auto bounds = zone_bounds(*att);
  const uint64_t groups = std::max<uint64_t>(att->groups, 1);
  // DuckDB reads the branches one after another, each one's groups decoded
  // side by side: a branch of many groups keeps the cores busy.
  const uint64_t threads = decode_pool().threads();
  const uint64_t per = groups <= kMaxBranches
                           ? 1
                           : std::max((groups + kMaxBranches - 1) / kMaxBranches,
                                      std::min(4 * threads, (groups + 7) / 8));
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  for (uint64_t first = 0; first < groups; first += per) runs.emplace_back(first, std::min(first + per, groups) - 1);
  const size_t ncols = att->groups > 0 ? std::min(att->columns.size(), bounds[0].size()) : 0;
  auto merge = [&] {
    std::vector<std::vector<Bound>> merged(runs.size(), std::vector<Bound>(ncols));
    for (size_t r = 0; r < runs.size(); ++r)
      for (size_t c = 0; c < ncols; ++c) {
        Bound m = bounds[runs[r].first][c];
        for (uint64_t g = runs[r].first + 1; g <= runs[r].second && m.ok; ++g) {
          const Bound& b = bounds[g][c];
          m.ok = b.ok;
          m.imin = std::min(m.imin, b.imin);
          m.imax = std::max(m.imax, b.imax);
          m.dmin = std::min(m.dmin, b.dmin);
          m.dmax = std::max(m.dmax, b.dmax);
        }
        merged[r][c] = m;
      }
    return merged;
  };
  // A bound is a filter DuckDB evaluates on every row, and it makes the
  // column be decoded for every query: it is kept only on columns whose runs
  // cover narrow, mostly apart slices of the column's range (a clustered or
  // sorted column), where it can rule branches out. The zone maps tell that
  // from the index alone; only those columns' blocks are then checked.
  auto selective = [&](const std::vector<std::vector<Bound>>& merged) {
    std::vector<char> keep(ncols, 0);
    for (size_t c = 0; c < ncols; ++c) {
      long double lo = 0, hi = 0, widths = 0;
      size_t bounded = 0;
      for (size_t r = 0; r < runs.size(); ++r) {
        const Bound& b = merged[r][c];
        if (!b.ok) continue;
        const long double blo = b.integer ? (long double)b.imin : (long double)b.dmin;
        const long double bhi = b.integer ? (long double)b.imax : (long double)b.dmax;
        lo = bounded ? std::min(lo, blo) : blo;
        hi = bounded ? std::max(hi, bhi) : bhi;
        widths += bhi - blo;
        ++bounded;
      }
      keep[c] = bounded >= 2 && hi > lo && widths <= (hi - lo) * 4;
    }
    return keep;
  };
  std::vector<char> keep = selective(merge());
  std::vector<size_t> check;
  for (size_t c = 0; c < ncols; ++c)
    if (keep[c]) check.push_back(c);
  keep_numeric_bounds(*att, check, bounds);
  const auto merged = merge();
  bool any_bound = false;
  for (size_t c : check)
    for (size_t r = 0; r < runs.size(); ++r) any_bound = any_bound || merged[r][c].ok;
  // Without a bound anywhere one branch reads every group.
  if (!any_bound) runs.assign(1, {0, groups - 1});
  const std::string fn = "__qz7_scan_" + name + "_" + std::to_string(++g_serial);
  std::string sql = "CREATE OR REPLACE VIEW " + quote_ident(name) + " AS ";
  uint64_t branches = 0;
  for (size_t r = 0; r < runs.size(); ++r) {
    if (branches++) sql += " UNION ALL ";
    sql += "SELECT * FROM " + quote_ident(fn) + "(" + std::to_string(runs[r].first) + ", " +
           std::to_string(runs[r].second) + ")";
    std::vector<std::string> conds;
    for (size_t c = 0; any_bound && c < ncols; ++c)
      if (keep[c] && merged[r][c].ok) conds.push_back(bound_sql(att->columns[c], merged[r][c]));
    if (!conds.empty()) sql += " WHERE " + join(conds, " AND ");
  }
  att->counters->branches = branches;

  Handle tf = a.create_table_function();
  a.tf_set_name(tf, fn.c_str());
  for (int i = 0; i < 2; ++i) {
    Handle t = a.create_logical_type(T_BIGINT);
    a.tf_add_parameter(tf, t);
    a.destroy_logical_type(&t);
  }
  a.tf_set_extra_info(tf, new AttachmentRef(att), delete_attachment);
  a.tf_set_bind(tf, on_bind);
  a.tf_set_init(tf, on_init);
  a.tf_set_local_init(tf, on_local_init);
  a.tf_set_function(tf, on_scan);
  a.tf_supports_projection_pushdown(tf, true);
  const int rc = a.register_table_function(connection, tf);
  a.destroy_table_function(&tf);
  if (rc != 0) throw RuntimeError("DuckDB refused the table function " + fn);

  Result res{};
  if (a.query(connection, sql.c_str(), &res) != 0) {
    const char* err = a.result_error(&res);
    std::string msg = err ? err : "cannot create the view";
    a.destroy_result(&res);
    throw RuntimeError(msg);
  }
  a.destroy_result(&res);
  return att->counters;
}

}  // namespace qz7::bridges
