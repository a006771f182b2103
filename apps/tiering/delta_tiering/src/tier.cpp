// Verified tiering of a Delta table's active data files.
#include <arrow/table.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "delta_internal.hpp"
#include "qz7/bridges/arrow_errors.hpp"
#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/delta_tiering.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/progress.hpp"

namespace qz7::delta {

void rename_or_throw(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw OSError("cannot rename " + from + " to " + to + ": " + std::strerror(errno));
}

void publish_file(const std::string& from, const std::string& to) {
  PublishOptions o;
  o.failure = "cannot rename " + from + " to " + to;
  publish_durable(from, to, o);
}

void remove_stale_partials(const std::string& src, const std::string& tag) {
  const std::string dir = dirname_of(src);
  const std::string prefix = basename_of(src) + tag;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    // Also the temporary files that the core and the bridge write beside a
    // partial output (one more dot in front).
    const std::string n = e->d_name;
    const size_t dots = n.find_first_not_of('.');
    if (dots >= 1 && dots != std::string::npos && n.compare(dots, prefix.size(), prefix) == 0 &&
        n.find(PARTIAL_SUFFIX) != std::string::npos)
      stale.push_back(dir + "/" + n);
  }
  ::closedir(d);
  for (const auto& p : stale) remove_quietly(p);
}

double tier_ratio(uint64_t parquet_bytes, uint64_t qz7_bytes) {
  double r = static_cast<double>(parquet_bytes) / static_cast<double>(qz7_bytes > 1 ? qz7_bytes : 1);
  // printf rounds the exact binary value, ties to even; reading the text
  // back gives the nearest double to that decimal.
  return std::strtod(fixed(r, 3).c_str(), nullptr);
}

namespace {

// The temporary container of one conversion and its sidecar, removed unless
// kept.
struct PartialContainer {
  explicit PartialContainer(const std::string& src)
      : file(TempFile::in_dir(dirname_of(src), "." + basename_of(src) + CONTAINER_TAG, PARTIAL_SUFFIX)) {}
  ~PartialContainer() {
    if (!released) remove_quietly(sidecar());
  }
  std::string path() const { return file.path(); }
  std::string sidecar() const { return file.path() + bridges::SIDECAR_SUFFIX; }
  TempFile file;
  bool released = false;
};

void step(const TierOptions& o, const char* name, const std::string& src) {
  if (o.step_hook) o.step_hook(name, src);
}

// A file's identity; OSError when it cannot be had.
FileIdentity identity_at(const std::string& path) {
  const std::optional<FileIdentity> id = identity_of(path);
  if (!id) throw OSError("cannot stat " + path + ": no such regular file");
  return *id;
}

// The container read back as a table equals the Parquet file's table:
// schema (names, types, null-ability) and every value; metadata aside.
bool same_tables(const std::string& container, const std::string& src, const LogSink& log) {
  std::shared_ptr<arrow::Table> got = bridges::from_qz7_table(container, std::nullopt, report_to(log));
  std::shared_ptr<arrow::Table> want = bridges::read_table(src);
  // A file rehydrated without its field ids is lost to readers that find
  // columns by id: it stays as it is.
  if (auto lost = bridges::lost_field_id(*want, *got)) throw ValueError(*lost);
  return got->num_rows() == want->num_rows() && got->Equals(*want);
}

// The Parquet file reads as a table from end to end.
bool table_reads(const std::string& src) {
  try {
    bridges::read_table(src);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// What the ledger says of each container: recorded as tiered, and whether
// its original was recorded as deleted.
struct Recorded {
  std::set<std::string> tiered, deleted;
  std::map<std::string, std::string> sha;  // of the Parquet file, by container
};

Recorded recorded_in(const std::string& ledger_file) {
  Recorded r;
  for (const std::string& line : ledger::file_lines(ledger_file)) {
    // A line that is not a record hides nothing here: its file is checked
    // again like one never recorded.
    Json rec;
    try {
      rec = ledger::parse_line(line);
    } catch (const ValueError&) {
      continue;
    }
    if (!rec.is_object()) continue;
    const Json path = rec.value("qz7_path", Json()), action = rec.value("action", Json());
    if (!path.is_string()) continue;
    if (action == "tiered") {
      r.tiered.insert(path.get<std::string>());
      if (rec.value("sha256_parquet", Json()).is_string()) r.sha[path] = rec["sha256_parquet"].get<std::string>();
    }
    if (action == "original_deleted" || (action == "tiered" && rec.value("original_deleted", Json()) == true))
      r.deleted.insert(path.get<std::string>());
  }
  return r;
}

// The record of an original deleted after its "tiered" record.
Json deletion_record(const std::string& src, const std::string& qz7_path, const std::string& sha) {
  Json rec = Json::object();
  rec["path"] = src;
  rec["qz7_path"] = qz7_path;
  rec["action"] = "original_deleted";
  rec["sha256_parquet"] = sha;
  rec["ts"] = static_cast<int64_t>(std::time(nullptr));
  return rec;
}

Json short_record(const std::string& src, const char* action) {
  Json rec = Json::object();
  rec["path"] = src;
  rec["action"] = action;
  return rec;
}

}  // namespace

std::vector<Json> tier_table(const std::string& table_path, const TierOptions& o) {
  const LogSink& sink = o.log ? o.log : LogSink(print_line);
  // A progress line (on a terminal, for a long run) is erased before each
  // line of the log, so the two never share a line.
  std::optional<Progress> progress;
  const LogSink log = [&](const std::string& line) {
    if (progress) progress->finish();
    sink(line);
  };
  std::vector<std::string> refused;
  std::vector<std::string> files = active_data_files(table_path, &refused);
  for (const std::string& why : refused) log("  !! " + why);
  const std::string ledger_file = ledger::delta_ledger_path(table_path);
  // One run at a time per table: the ledger's chain and the files are shared.
  std::optional<FileLock> lock;
  Recorded recorded;
  if (!o.dry_run) {
    lock.emplace(ledger::lock_path(ledger_file), FileLock::Mode::exclusive, [&] {
      std::cerr << "waiting for another tiering run of " << dirname_of(ledger_file) << " to finish" << std::endl;
    });
    // A ledger that cannot be continued stops the run before anything changes.
    ledger::previous_chain(ledger_file);
    recorded = recorded_in(ledger_file);
  }

  std::vector<Json> records;
  int64_t tiered = 0, reclaimed = 0;
  uint64_t all_bytes = 0, done_bytes = 0;
  for (const std::string& src : files) {
    struct stat st {};
    if (::stat(src.c_str(), &st) == 0) all_bytes += uint64_t(st.st_size);
  }
  progress.emplace("tiering " + basename_of(table_path), all_bytes);
  for (const std::string& src : files) {
    // Counted in whole files: bytes of the active files already handled.
    progress->set(done_bytes);
    if (struct stat st {}; ::stat(src.c_str(), &st) == 0) done_bytes += uint64_t(st.st_size);
    const std::string name = basename_of(src);
    const std::string qz7_path = src + QZ7_SUFFIX;
    const bool have_container = is_regular_file(qz7_path);
    if (!is_regular_file(src)) {
      // An original removed by a run killed before it recorded the deletion.
      if (have_container && recorded.tiered.count(qz7_path) && !recorded.deleted.count(qz7_path)) {
        ledger::append_records(ledger_file, {deletion_record(src, qz7_path, recorded.sha[qz7_path])});
        recorded.deleted.insert(qz7_path);
      }
      log(have_container ? "  skip (already tiered): " + name : "  !! active file missing entirely: " + src);
      continue;
    }
    // A container without its ledger record (a run killed in between) is
    // checked again below and recorded, never taken on trust.
    if (have_container && (o.dry_run || recorded.tiered.count(qz7_path))) {
      log("  skip (already tiered): " + name);
      continue;
    }
    if (o.dry_run) {
      log("  would tier: " + name);
      records.push_back(short_record(src, "would_tier"));
      continue;
    }

    const FileIdentity before = identity_at(src);
    const uint64_t parquet_bytes = static_cast<uint64_t>(before.size);
    std::optional<PartialContainer> part;
    bool same = false;
    try {
      if (have_container) {
        same = same_tables(qz7_path, src, log);
      } else {
        remove_stale_partials(src, CONTAINER_TAG);
        part.emplace(src);
        bridges::to_qz7(src, part->path(), o.row_group, std::nullopt, report_to(log));
        step(o, "converted", src);
        same = same_tables(part->path(), src, log);
      }
    } catch (const GateRefusal&) {
      throw;
    } catch (const std::exception& e) {
      // A full disk or a folder that cannot be written would fail every
      // file alike: the run ends with an error rather than status 0. Arrow
      // also calls a corrupt page an I/O error, hence the second read.
      if (dynamic_cast<const OSError*>(&e) && table_reads(src)) throw;
      // A file that cannot be read, converted or read back (an unsupported
      // type, text that is not UTF-8, a damaged file, a codec failure) is
      // refused alone; the run goes on.
      log("  !! cannot convert " + name + ": " + kind_of(e) + ": " + e.what());
    }
    std::string sha;
    if (same) {
      step(o, "verified", src);
      sha = ledger::sha256_file_hex(src);
      if (identity_of(src) != before) {
        log("  !! " + name + " changed while it was being tiered");
        same = false;
      }
    }
    if (!same) {
      // The sidecar, when one was written, stays beside where the container
      // would be, for a look.
      if (part && path_exists(part->sidecar()) && !have_container)
        rename_or_throw(part->sidecar(), qz7_path + bridges::SIDECAR_SUFFIX);
      log("  !! VERIFY FAILED, not tiering: " + name);
      records.push_back(short_record(src, "verify_failed"));
      continue;
    }

    if (part) {
      // Readable by whoever can read the file it stands for, and named only
      // once checked and synced.
      ::chmod(part->path().c_str(), before.mode & 0777);
      ::chmod(part->sidecar().c_str(), before.mode & 0777);
      // The sidecar first: a container is never in place without it.
      publish_file(part->sidecar(), qz7_path + bridges::SIDECAR_SUFFIX);
      publish_file(part->path(), qz7_path);
      part->file.release();
      part->released = true;
    }
    step(o, "renamed", src);

    const uint64_t qz7_bytes = file_size(qz7_path);
    const double ratio = tier_ratio(parquet_bytes, qz7_bytes);
    Json rec = Json::object();
    rec["path"] = src;
    rec["qz7_path"] = qz7_path;
    rec["action"] = "tiered";
    rec["parquet_bytes"] = parquet_bytes;
    rec["qz7_bytes"] = qz7_bytes;
    rec["ratio"] = ratio;
    rec["sha256_parquet"] = sha;
    rec["ts"] = static_cast<int64_t>(std::time(nullptr));

    // Recorded and synced before the original can go; the deletion gets a
    // record of its own once done, so the ledger never claims one that did
    // not happen.
    ledger::append_records(ledger_file, {rec});
    recorded.tiered.insert(qz7_path);
    step(o, "ledgered", src);
    bool removed = false;
    if (o.delete_original) {
      if (!remove_if_unchanged(src, before)) {
        log("  !! " + name + " changed after it was checked; original kept");
      } else {
        step(o, "deleted", src);
        ledger::append_records(ledger_file, {deletion_record(src, qz7_path, sha)});
        recorded.deleted.insert(qz7_path);
        step(o, "deletion-ledgered", src);
        removed = true;
        rec["original_deleted"] = true;
      }
    }

    log("  tiered " + name + ": " + with_commas(parquet_bytes) + " -> " + with_commas(qz7_bytes) + " (" +
        repr_double(ratio) + "x)" + (removed ? "  [original removed]" : ""));
    ++tiered;
    reclaimed += static_cast<int64_t>(parquet_bytes) - static_cast<int64_t>(qz7_bytes);
    records.push_back(std::move(rec));
  }
  progress.reset();
  log("== tiered " + std::to_string(tiered) + " data file(s); reclaimed " + with_commas(reclaimed) + " bytes ==");
  return records;
}

}  // namespace qz7::delta
