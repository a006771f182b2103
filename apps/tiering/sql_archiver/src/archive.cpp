// One archive run: export a watermark range as CSV, make a verified
// queryable container of it, record it, and only then (on request) delete
// exactly the exported rows, which stay locked from the export to the
// commit.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "archive_internal.hpp"
#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/json.hpp"
#include "qz7/json_text.hpp"
#include "qz7/ledger.hpp"
#include "qz7/sql_archiver/archiver.hpp"

namespace qz7::sqlarch {

const char* step_name(Step s) {
  switch (s) {
    case Step::Exported: return "exported";
    case Step::Compressed: return "compressed";
    case Step::Verified: return "verified";
    case Step::Ledgered: return "ledgered";
    case Step::Published: return "published";
    case Step::Deleted: return "deleted";
    case Step::Committed: return "committed";
    case Step::Settled: return "settled";
  }
  return "";
}

void append_csv_line(std::string& out, const Row& row) {
  if (row.size() == 1 && row[0].is_null()) {
    out += '\n';
    return;
  }
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) out += ',';
    const Value& v = row[i];
    if (v.is_null()) continue;
    std::string t = value_text(v);
    if (t.empty()) {
      out += "\"\"";
    } else if (t.find_first_of(",\"\n\r") != std::string::npos) {
      out += '"';
      for (char c : t) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    } else {
      out += t;
    }
  }
  out += '\n';
}

std::string sidecar_text(const std::vector<std::string>& columns, uint64_t rows) {
  Json cols = Json::array();
  for (const auto& c : columns) cols.push_back(Json{{"name", c}});
  Json s = Json::object();
  s["columns"] = cols;
  s["rows"] = rows;
  s["header"] = false;
  return json_text(s);
}

void check_table_name(const std::string& table) {
  if (table.empty() || table.find_first_of(std::string("/\\*?[]\0", 7)) != std::string::npos)
    throw ValueError("invalid table name: " + quoted_literal(table) +
                     " (a table name may not hold a path separator or a file pattern character)");
}


namespace {

struct Clause {
  std::string sql;
  std::vector<Value> params;
};

// "wq > ? AND wq < ?", the lower end only when there is a cursor. The
// DELETE uses the same condition as the export, in the same transaction.
Clause range_condition(const Dialect& d, const std::string& wq, const std::optional<Value>& low,
                       const Value& before) {
  Clause c;
  if (low) {
    c.sql = wq + " > " + d.ph + " AND ";
    c.params.push_back(*low);
  }
  c.sql += wq + " < " + d.ph;
  c.params.push_back(before);
  return c;
}

// Removes the named files when the run ends, however it ends.
struct Cleanup {
  std::vector<std::string> files;
  ~Cleanup() {
    for (const auto& f : files) remove_quietly(f);
  }
};

// The transaction of a deleting run: rolled back unless settled.
struct Transaction {
  Connection& conn;
  bool open = false;
  ~Transaction() {
    if (open) roll_back();
  }
  // True when the rollback went through.
  bool roll_back() noexcept {
    open = false;
    bool ok = true;
    try {
      conn.rollback();
    } catch (...) {
      ok = false;
    }
    release();
    return ok;
  }
  void release() noexcept {
    open = false;
    try {
      conn.end_locked();
    } catch (...) {
    }
  }
};

bool is_finite_number_text(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long double v = std::strtold(s.c_str(), &end);
  return end == s.c_str() + s.size() && std::isfinite(v);
}

// A finite number as is_finite_number accepts it.
long double as_number(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int: return static_cast<long double>(v.i);
    case Value::Kind::Real: return v.d;
    default: return std::strtold(v.s.c_str(), nullptr);
  }
}

bool is_finite_number(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int: return true;
    case Value::Kind::Real: return std::isfinite(v.d);
    case Value::Kind::Text:
    case Value::Kind::Other: return is_finite_number_text(v.s);
    default: return false;
  }
}

// The export holds the rows in plain text: only its owner may read it.
void write_private(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw OSError("cannot write " + path + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t k = ::write(fd, data.data() + off, data.size() - off);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      int e = errno;
      ::close(fd);
      throw OSError("cannot write " + path + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(k);
  }
  if (::close(fd) != 0) throw OSError("cannot write " + path + ": " + std::strerror(errno));
}

// The usual mode of a new file, so others who may read the directory can
// read the archive too (the temporary file it was written as is owner-only).
void give_new_file_mode(const std::string& path) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::chmod(path.c_str(), 0666 & ~mask) != 0)
    throw OSError("cannot set the mode of " + path + ": " + std::strerror(errno));
}

// A line after an archive's own: what became of the deletion it announced.
// The cursor and the status listing count "archived" lines only.
Json outcome(const std::string& table, const std::string& watermark, const char* action, const std::string& qz7,
             int64_t deleted, const std::string& reason = "") {
  Json r = Json::object();
  r["table"] = table;
  r["watermark"] = watermark;
  r["action"] = action;
  r["qz7"] = qz7;
  r["deleted_from_source"] = deleted;
  if (!reason.empty()) r["reason"] = reason;
  r["ts"] = static_cast<int64_t>(std::time(nullptr));
  return r;
}

std::string report_line(const std::string& table, uint64_t n, const Value& wm_low, const Value& wm_high,
                        const std::string& qz7_name, double ratio, bool deleting, int64_t deleted) {
  std::string line = "  archived " + with_commas(n) + " rows of " + table + " [" + value_text(wm_low) + ".." +
                     value_text(wm_high) + "] -> " + qz7_name + " (" + repr_double(ratio) + "x)";
  if (deleting) line += "  [deleted " + std::to_string(deleted) + " from source]";
  return line;
}

// A watermark value read back from the ledger, as a parameter compared in
// the column's own precision.
Value bound_value(Connection& conn, const std::string& tq, const std::string& wq, const Json& j) {
  Value v = json_value(j);
  if (v.kind == Value::Kind::Real) {
    auto probe = conn.cursor();
    probe->execute("SELECT " + wq + " FROM " + tq + " WHERE 1 = 0", {});
    v.single = probe->single_precision(0);
  }
  return v;
}

// Commits the deletion of the rows archived in qz7_name and records what
// became of it. A table that cannot roll back took the DELETE as it ran.
void commit_deletion(Connection& conn, Transaction& txn, const std::string& out_dir, const std::string& table,
                     const std::string& watermark, const std::string& qz7_name, int64_t deleted,
                     const std::function<void(Step)>& step) {
  if (!conn.transactional()) {
    txn.release();
  } else {
    try {
      conn.commit();
    } catch (const CommitRefused& e) {
      txn.release();
      append_ledger(out_dir, outcome(table, watermark, "delete-rolled-back", qz7_name, 0, e.what()));
      throw RuntimeError(std::string(e.what()) + ": the rows stay in the source and in " + qz7_name);
    } catch (const std::exception& e) {
      // The answer was lost: the deletion may have been committed, so the
      // archive, its sidecar and its ledger line stay; the next deleting
      // run looks at the source again.
      txn.release();
      throw DatabaseError(std::string(e.what()) + "; the deletion may have been committed: " + qz7_name +
                          ", its sidecar and its ledger line are kept");
    }
    txn.release();
  }
  step(Step::Committed);
  append_ledger(out_dir, outcome(table, watermark, "deleted", qz7_name, deleted));
  step(Step::Settled);
}

// The latest archive of the table and column whose deletion was asked for
// but never recorded as done (a run killed before its commit, an answer to
// COMMIT lost, a commit refused): when its rows are gone from the source
// the deletion is recorded; when the source still holds exactly the
// archived rows, as they were archived, they are deleted now. Rows that
// differ are left alone.
void finish_pending_deletion(Connection& conn, const Dialect& d, const std::string& table, const std::string& tq,
                             const std::string& watermark, const std::string& wq, const std::string& out_dir) {
  const std::vector<Json> recs = ledger::read_records(ledger_path(out_dir));
  auto text_of = [](const Json& r, const char* k) {
    auto it = r.find(k);
    return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  size_t last = recs.size();
  for (size_t i = 0; i < recs.size(); ++i)
    if (recs[i].is_object() && text_of(recs[i], "table") == table && text_of(recs[i], "watermark") == watermark &&
        text_of(recs[i], "action") == "archived")
      last = i;
  if (last == recs.size()) return;
  const Json& rec = recs[last];
  const std::string qz7_name = text_of(rec, "qz7");
  const Json asked = rec.value("deleted_from_source", Json(0));
  if (!asked.is_number_integer() || asked.get<int64_t>() <= 0 || !rec.contains("wm_low") || !rec.contains("wm_high"))
    return;
  for (size_t i = last + 1; i < recs.size(); ++i)
    if (text_of(recs[i], "action") == "deleted" && text_of(recs[i], "qz7") == qz7_name) return;

  Transaction txn{conn};
  txn.open = true;
  const std::string locking = conn.begin_locked(table, tq);
  Clause c;
  c.sql = wq + " >= " + d.ph + " AND " + wq + " <= " + d.ph;
  c.params = {bound_value(conn, tq, wq, rec["wm_low"]), bound_value(conn, tq, wq, rec["wm_high"])};
  auto cur = conn.cursor();
  cur->execute("SELECT * FROM " + tq + " WHERE " + c.sql + " ORDER BY " + wq + locking, c.params);
  std::string csv;
  int64_t n = 0;
  for (std::vector<Row> rows; !(rows = cur->fetchmany(10000)).empty();)
    for (const Row& r : rows) {
      append_csv_line(csv, r);
      ++n;
    }
  cur.reset();
  auto noop = [](Step) {};
  if (n == 0) {
    txn.roll_back();
    append_ledger(out_dir, outcome(table, watermark, "deleted", qz7_name, asked.get<int64_t>()));
    return;
  }
  const std::string container = detail::join_path(out_dir, qz7_name);
  // The rows go only while their archive still restores them: the trailer
  // alone says nothing of the bytes before it.
  if (!detail::restores(container, text_of(rec, "sha256"))) {
    std::cerr << "note: " << qz7_name << " no longer restores the rows archived in it: they are left in the source"
              << std::endl;
    return;
  }
  if (sha256_hex(csv) != text_of(rec, "sha256")) {
    std::cerr << "note: the source still holds rows of the range archived in " << qz7_name
              << ", and they do not read back byte for byte as archived (changed, or equal watermarks listed in "
                 "another order): they are left in the source"
              << std::endl;
    return;
  }
  auto dc = conn.cursor();
  dc->execute("DELETE FROM " + tq + " WHERE " + c.sql, c.params);
  const int64_t deleted = dc->rowcount();
  dc.reset();
  if (deleted != n) {
    if (conn.transactional()) return;  // rolled back as txn goes
    txn.release();
    append_ledger(out_dir, outcome(table, watermark, "deleted", qz7_name, deleted));
    return;
  }
  std::cerr << "note: deleted the " << deleted << " rows archived in " << qz7_name << " by an earlier run" << std::endl;
  commit_deletion(conn, txn, out_dir, table, watermark, qz7_name, deleted, noop);
}

}  // namespace

Json archive(Connection& conn, const std::string& table, const std::string& watermark, const Value& before,
             const std::string& out_dir, const ArchiveOptions& options) {
  auto log = options.log ? options.log : [](const std::string& line) { std::cout << line << '\n' << std::flush; };
  auto step = [&](Step s) {
    if (options.on_step) options.on_step(s);
  };
  check_table_name(table);
  if (options.batch < 1) throw ValueError("batch must be at least 1");
  const std::string dir = out_dir.empty() ? "." : out_dir;
  std::filesystem::create_directories(dir);

  const Dialect d = dialect_for(conn);
  const std::string tq = d.ident(table);
  const std::string wq = d.ident(watermark);

  // One run at a time per archive directory: the cursor, the file names and
  // the ledger are shared by every run into it.
  FileLock lock(ledger::lock_path(ledger_path(out_dir)), FileLock::Mode::exclusive, [&] {
    std::cerr << "waiting for another archive run into " << dir << " to finish" << std::endl;
  });
  detail::settle_interrupted_runs(out_dir);
  if (options.delete_rows) finish_pending_deletion(conn, d, table, tq, watermark, wq, out_dir);

  std::optional<Value> low;
  if (std::optional<Json> j = last_watermark(out_dir, table, watermark)) low = bound_value(conn, tq, wq, *j);

  // With deletion, the exported rows stay locked until the commit, so the
  // DELETE takes exactly the rows exported, as they were exported.
  Transaction txn{conn};
  std::string locking;
  if (options.delete_rows) {
    txn.open = true;
    locking = conn.begin_locked(table, tq);
  }
  const Clause sel = range_condition(d, wq, low, before);
  auto cur = conn.cursor();
  cur->execute("SELECT * FROM " + tq + " WHERE " + sel.sql + " ORDER BY " + wq + locking, sel.params);
  const std::vector<std::string> columns = cur->description();
  size_t wcol = columns.size();
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == watermark) {
      wcol = i;
      break;
    }
  if (wcol == columns.size())
    throw ValueError("watermark column " + quoted_literal(watermark) + " not in the result of " + table);

  // The range ends come from the database's own order (ORDER BY), so they
  // are compared in the column's kind, never as text.
  std::string csv;
  uint64_t n = 0;
  Value wm_low, wm_high;
  for (;;) {
    std::vector<Row> rows = cur->fetchmany(static_cast<size_t>(options.batch));
    if (rows.empty()) break;
    for (const Row& r : rows) {
      append_csv_line(csv, r);
      if (n == 0) wm_low = r[wcol];
      wm_high = r[wcol];
      ++n;
    }
  }
  cur.reset();
  if (n == 0) {
    log("  nothing cold to archive for " + table + " (< " + value_text(before) + ")");
    Json noop = Json::object();
    noop["table"] = table;
    noop["action"] = "noop";
    noop["rows"] = 0;
    return noop;
  }
  // A cut that is not a finite number would compare as text, or above
  // every number, in some databases; one that the database compared as
  // text shows in an exported value that is not below it.
  if (wm_high.kind == Value::Kind::Int || wm_high.kind == Value::Kind::Real) {
    if (!is_finite_number(before))
      throw ValueError("cut " + quoted_literal(value_text(before)) + " is not a finite number, but watermark column " +
                       quoted_literal(watermark) + " holds numbers");
    const long double high = wm_high.kind == Value::Kind::Int ? static_cast<long double>(wm_high.i) : wm_high.d;
    if (!(high < as_number(before)))
      throw ValueError("cut " + quoted_literal(value_text(before)) +
                       " was not compared as a number by the database, but watermark column " +
                       quoted_literal(watermark) + " holds numbers (write the cut as a plain number)");
  }

  const std::string csv_sha = sha256_hex(csv);
  const std::string stamp =
      to_hex(sha1(table + ":" + value_text(wm_low) + ":" + value_text(wm_high))).substr(0, 12);
  std::string stem = table + "__" + stamp;

  // An archive already at this stem is never replaced: when it holds exactly
  // these bytes it is this archive (checked again below), otherwise the new
  // one takes a free name beside it.
  bool reuse = false;
  for (int k = 2;; ++k) {
    const std::string existing = detail::join_path(out_dir, stem + ".qz7");
    if (!path_exists(existing)) break;
    if (detail::trailer_digest(existing) == csv_sha) {
      reuse = true;
      break;
    }
    stem = table + "__" + stamp + "-" + std::to_string(k);
  }
  const std::string base = detail::join_path(out_dir, stem);
  const std::string container = base + ".qz7";
  const std::string qz7_name = basename_of(container);

  Cleanup cleanup;
  cleanup.files = {base + ".csv", base + ".chk"};
  write_private(base + ".csv", csv);
  step(Step::Exported);

  std::optional<TempFile> fresh;
  std::string made = container;
  if (!reuse) {
    fresh.emplace(TempFile::in_dir(dir, "." + stem + ".qz7.", ".part"));
    made = fresh->path();
    CompressOptions co;
    co.preset = 9;
    co.delimiter = ",";
    co.quote_aware = true;
    co.backend = B_XZ;
    co.keep_queryable = true;
    compress("qcolumnar", base + ".csv", made, co);
    give_new_file_mode(made);
    sync_file(made);
  }
  step(Step::Compressed);

  decompress(made, base + ".chk");
  if (to_hex(sha256_file(base + ".chk")) != csv_sha)
    throw RuntimeError("archive failed byte-exact verification; source left intact");
  step(Step::Verified);

  const std::string sidecar = container + ".schema.json";
  bool wrote_sidecar = false;
  if (!reuse || !path_exists(sidecar)) {
    AtomicOutput out(sidecar);
    out.write(sidecar_text(columns, n));
    out.commit(AtomicOutput::Sync::durable);
    wrote_sidecar = !reuse;
  }
  if (options.delete_rows) {
    // The rows are locked: a count that differs from the export means the
    // engine did not lock them, and nothing may be deleted.
    auto counter = conn.cursor();
    counter->execute("SELECT COUNT(*) FROM " + tq + " WHERE " + sel.sql, sel.params);
    auto got = counter->fetchmany(2);
    counter.reset();
    const int64_t present = (!got.empty() && !got[0].empty()) ? std::stoll(value_text(got[0][0])) : -1;
    if (present != static_cast<int64_t>(n)) {
      if (wrote_sidecar) remove_quietly(sidecar);
      throw RuntimeError("the source now holds " + std::to_string(present) + " rows in the archived range but " +
                         std::to_string(n) + " were exported; nothing deleted, source left intact");
    }
  }

  // Recorded (and synced) before the container takes its name and before
  // any row is deleted: the next run finds the range in the ledger, and a
  // run killed from here on never leaves an archive without its line.
  const uint64_t csv_bytes = csv.size();
  const uint64_t qz7_bytes = file_size(made);
  const double ratio = std::stod(fixed(static_cast<double>(csv_bytes) / static_cast<double>(std::max<uint64_t>(qz7_bytes, 1)), 3));
  Json rec = Json::object();
  rec["table"] = table;
  rec["watermark"] = watermark;
  rec["action"] = "archived";
  rec["rows"] = n;
  rec["wm_low"] = value_json(wm_low);
  rec["wm_high"] = value_json(wm_high);
  rec["before"] = value_json(before);
  rec["csv_bytes"] = csv_bytes;
  rec["qz7_bytes"] = qz7_bytes;
  rec["ratio"] = ratio;
  rec["qz7"] = qz7_name;
  rec["deleted_from_source"] = options.delete_rows ? static_cast<int64_t>(n) : 0;
  rec["sha256"] = csv_sha;
  rec["ts"] = static_cast<int64_t>(std::time(nullptr));
  // From here on nothing of the archive is removed, whatever happens, nor
  // by a signal's clean-up: the line may reach the file even when its write
  // fails or the run is stopped, so the verified container stays under its
  // temporary name, and the next run puts it in place when the line is there
  // and removes it when not.
  if (fresh) fresh->release();
  append_ledger(out_dir, rec);
  step(Step::Ledgered);
  if (fresh) detail::publish_no_replace(made, container);
  step(Step::Published);

  int64_t deleted = 0;
  if (options.delete_rows) {
    const bool undoable = conn.transactional();
    try {
      auto dc = conn.cursor();
      dc->execute("DELETE FROM " + tq + " WHERE " + sel.sql, sel.params);
      deleted = dc->rowcount();
    } catch (const std::exception& e) {
      if (undoable && txn.roll_back())
        append_ledger(out_dir, outcome(table, watermark, "delete-rolled-back", qz7_name, 0, e.what()));
      throw;
    }
    step(Step::Deleted);
    if (deleted != static_cast<int64_t>(n)) {
      const std::string why = "delete affected " + std::to_string(deleted) + " rows but " + std::to_string(n) +
                              " were exported";
      if (undoable && txn.roll_back()) {
        append_ledger(out_dir, outcome(table, watermark, "delete-rolled-back", qz7_name, 0, why));
        throw RuntimeError(why + "; rolled back: the rows stay in the source and in " + qz7_name);
      }
      txn.release();
      append_ledger(out_dir, outcome(table, watermark, "deleted", qz7_name, deleted, why));
      throw RuntimeError(why + ", and the table cannot roll back; " + qz7_name + " is kept");
    }
    commit_deletion(conn, txn, out_dir, table, watermark, qz7_name, deleted, step);
  }

  log(report_line(table, n, wm_low, wm_high, qz7_name, ratio, options.delete_rows, deleted));
  return rec;
}

}  // namespace qz7::sqlarch
