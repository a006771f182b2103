// One archive run: export a watermark range as CSV, make a verified
// queryable container of it, and only then (on request) delete exactly the
// exported rows in one transaction whose count must match the export.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/json_text.hpp"
#include "qz7/sql_archiver/archiver.hpp"

namespace qz7::sqlarch {

const char* step_name(Step s) {
  switch (s) {
    case Step::Exported: return "exported";
    case Step::Compressed: return "compressed";
    case Step::Verified: return "verified";
    case Step::Published: return "published";
    case Step::Deleted: return "deleted";
    case Step::Committed: return "committed";
    case Step::Ledgered: return "ledgered";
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

Clause range_condition(const Dialect& d, const std::string& wq, const std::optional<Json>& low,
                          const Value& upper, const char* upper_op) {
  Clause c;
  if (low) {
    c.sql = wq + " > " + d.ph + " AND ";
    c.params.push_back(json_value(*low));
  }
  c.sql += wq + " " + upper_op + " " + d.ph;
  c.params.push_back(upper);
  return c;
}

// Removes the named files when the run ends, however it ends.
struct Cleanup {
  std::vector<std::string> files;
  ~Cleanup() {
    for (const auto& f : files) remove_quietly(f);
  }
};

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool is_number_text(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  std::strtold(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

// Publishes tmp under target without ever replacing a file there.
void link_no_replace(const std::string& tmp, const std::string& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return;
  // File systems without the no-replace rename still offer hard links.
  if ((errno == EINVAL || errno == ENOSYS) && ::link(tmp.c_str(), target.c_str()) == 0) return;
  throw OSError("cannot publish archive " + target + ": " + std::strerror(errno));
}

// The SHA-256 an existing container's integrity trailer holds ("" if none).
std::string trailer_digest(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  Bytes tail(INTEG_LEN, '\0');
  bool ok = std::fseek(f, -static_cast<long>(INTEG_LEN), SEEK_END) == 0 &&
            std::fread(tail.data(), 1, tail.size(), f) == tail.size();
  std::fclose(f);
  if (!ok) return "";
  auto [body, digest] = split_integrity(tail);
  (void)body;
  return digest ? to_hex(*digest) : "";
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
  std::filesystem::create_directories(out_dir.empty() ? "." : out_dir);

  const Dialect d = dialect_for(conn);
  const std::string tq = d.ident(table);
  const std::string wq = d.ident(watermark);
  const std::optional<Json> low = last_watermark(out_dir, table, watermark);

  auto cur = conn.cursor();
  Clause sel = range_condition(d, wq, low, before, "<");
  cur->execute("SELECT * FROM " + tq + " WHERE " + sel.sql + " ORDER BY " + wq, sel.params);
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
  // A text cut against numbers would compare as text in some databases.
  if ((wm_high.kind == Value::Kind::Int || wm_high.kind == Value::Kind::Real) &&
      (before.kind == Value::Kind::Text || before.kind == Value::Kind::Other) && !is_number_text(before.s))
    throw ValueError("cut " + quoted_literal(before.s) + " is not a number, but watermark column " +
                     quoted_literal(watermark) + " holds numbers");

  const std::string csv_sha = sha256_hex(csv);
  const std::string stamp =
      to_hex(sha1(table + ":" + value_text(wm_low) + ":" + value_text(wm_high))).substr(0, 12);
  std::string stem = table + "__" + stamp;

  // An archive already at this stem is never replaced: when it holds exactly
  // these bytes it is this archive (checked again below), otherwise the new
  // one takes a free name beside it.
  bool reuse = false;
  for (int k = 2;; ++k) {
    const std::string existing = join_path(out_dir, stem + ".qz7");
    if (!path_exists(existing)) break;
    if (trailer_digest(existing) == csv_sha) {
      reuse = true;
      break;
    }
    stem = table + "__" + stamp + "-" + std::to_string(k);
  }
  const std::string base = join_path(out_dir, stem);
  const std::string container = base + ".qz7";

  Cleanup cleanup;
  cleanup.files = {base + ".csv", base + ".chk"};
  write_file(base + ".csv", csv);
  step(Step::Exported);

  std::optional<TempFile> fresh;
  std::string made = container;
  if (!reuse) {
    fresh.emplace(TempFile::in_dir(out_dir.empty() ? "." : out_dir, "." + stem + ".qz7.", ".part"));
    made = fresh->path();
    CompressOptions co;
    co.preset = 9;
    co.delimiter = ",";
    co.quote_aware = true;
    co.backend = B_XZ;
    co.keep_queryable = true;
    co.quiet = true;
    compress("qcolumnar", base + ".csv", made, co);
  }
  step(Step::Compressed);

  decompress(made, base + ".chk");
  if (to_hex(sha256_file(base + ".chk")) != csv_sha) {
    if (fresh) remove_quietly(made);
    throw RuntimeError("archive failed byte-exact verification; source left intact");
  }
  step(Step::Verified);

  const std::string sidecar = container + ".schema.json";
  if (!reuse || !path_exists(sidecar)) {
    AtomicOutput out(sidecar);
    out.write(sidecar_text(columns, n));
    out.commit();
  }
  if (fresh) link_no_replace(made, container);
  fresh.reset();
  step(Step::Published);

  int64_t deleted = 0;
  if (options.delete_rows) {
    // Bounded by the exported maximum, so rows written after the export
    // above it stay; a count that differs from the export rolls back.
    auto unpublish = [&] {
      if (!reuse) {
        remove_quietly(container);
        remove_quietly(sidecar);
      }
    };
    Clause del = range_condition(d, wq, low, wm_high, "<=");
    try {
      conn.begin();
      auto counter = conn.cursor();
      counter->execute("SELECT COUNT(*) FROM " + tq + " WHERE " + del.sql, del.params);
      auto got = counter->fetchmany(2);
      counter.reset();
      int64_t present = (!got.empty() && !got[0].empty()) ? std::stoll(value_text(got[0][0])) : -1;
      if (present != static_cast<int64_t>(n))
        throw RuntimeError("the source now holds " + std::to_string(present) + " rows in the archived range but " +
                           std::to_string(n) + " were exported; nothing deleted, source left intact");
      auto dc = conn.cursor();
      dc->execute("DELETE FROM " + tq + " WHERE " + del.sql, del.params);
      deleted = dc->rowcount();
      step(Step::Deleted);
      if (deleted != static_cast<int64_t>(n))
        throw RuntimeError("delete affected " + std::to_string(deleted) + " rows but " + std::to_string(n) +
                           " were exported; rolled back, source left intact");
      conn.commit();
    } catch (...) {
      try {
        conn.rollback();
      } catch (...) {
      }
      unpublish();
      throw;
    }
    step(Step::Committed);
  }

  const uint64_t csv_bytes = csv.size();
  const uint64_t qz7_bytes = file_size(container);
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
  rec["qz7"] = basename_of(container);
  rec["deleted_from_source"] = deleted;
  rec["sha256"] = csv_sha;
  rec["ts"] = static_cast<int64_t>(std::time(nullptr));
  append_ledger(out_dir, rec);
  step(Step::Ledgered);

  std::string line = "  archived " + with_commas(n) + " rows of " + table + " [" + value_text(wm_low) + ".." +
                     value_text(wm_high) + "] -> " + basename_of(container) + " (" + repr_double(ratio) + "x)";
  if (options.delete_rows) line += "  [deleted " + std::to_string(deleted) + " from source]";
  log(line);
  return rec;
}

}  // namespace qz7::sqlarch
