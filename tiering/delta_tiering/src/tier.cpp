// Verified tiering of a Delta table's active data files.
#include <arrow/table.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "delta_internal.hpp"
#include "qz7/bridges/arrow_errors.hpp"
#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/delta_tiering.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"

namespace qz7::delta {

void rename_or_throw(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw OSError("cannot rename " + from + " to " + to + ": " + std::strerror(errno));
}

void remove_stale_partials(const std::string& src, const std::string& tag) {
  const std::string dir = dirname_of(src);
  const std::string prefix = "." + basename_of(src) + tag;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.compare(0, prefix.size(), prefix) == 0 && n.find(PARTIAL_SUFFIX) != std::string::npos)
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

}  // namespace

std::vector<Json> tier_table(const std::string& table_path, const TierOptions& o) {
  const LogSink& log = o.log ? o.log : LogSink(print_line);
  std::vector<std::string> files = active_data_files(table_path);
  const std::string ledger_file = ledger::delta_ledger_path(table_path);
  // A ledger that cannot be continued stops the run before anything changes.
  if (!o.dry_run) ledger::previous_chain(ledger_file);

  std::vector<Json> records;
  int64_t tiered = 0, reclaimed = 0;
  for (const std::string& src : files) {
    const std::string name = basename_of(src);
    const std::string qz7_path = src + QZ7_SUFFIX;
    if (!is_regular_file(src)) {
      log(is_regular_file(qz7_path) ? "  skip (already tiered): " + name
                                    : "  !! active file missing entirely: " + src);
      continue;
    }
    if (is_regular_file(qz7_path)) {
      log("  skip (already tiered): " + name);
      continue;
    }
    if (o.dry_run) {
      log("  would tier: " + name);
      Json rec = Json::object();
      rec["path"] = src;
      rec["action"] = "would_tier";
      records.push_back(std::move(rec));
      continue;
    }

    remove_stale_partials(src, CONTAINER_TAG);
    const uint64_t parquet_bytes = file_size(src);
    PartialContainer part(src);
    bool same = false;
    try {
      bridges::to_qz7(src, part.path(), o.row_group);
      step(o, "converted", src);
      std::shared_ptr<arrow::Table> got = bridges::from_qz7_table(part.path());
      std::shared_ptr<arrow::Table> want = bridges::read_table(src);
      // Schema (names, types, null-ability) and every value; metadata aside.
      same = got->num_rows() == want->num_rows() && got->Equals(*want);
    } catch (const bridges::ArrowError& e) {
      // A column the table bridge cannot carry (an unsupported type, text
      // that is not UTF-8) refuses this file only; other failures end the run.
      log("  !! cannot convert " + name + ": " + e.kind() + ": " + e.what());
    }
    if (!same) {
      // The sidecar, when one was written, stays beside where the container
      // would be, for a look.
      if (path_exists(part.sidecar())) rename_or_throw(part.sidecar(), qz7_path + bridges::SIDECAR_SUFFIX);
      log("  !! VERIFY FAILED, not tiering: " + name);
      Json rec = Json::object();
      rec["path"] = src;
      rec["action"] = "verify_failed";
      records.push_back(std::move(rec));
      continue;
    }
    step(o, "verified", src);

    // The container name appears only for a checked, synced container.
    sync_file(part.path());
    sync_file(part.sidecar());
    rename_or_throw(part.sidecar(), qz7_path + bridges::SIDECAR_SUFFIX);
    rename_or_throw(part.path(), qz7_path);
    part.file.release();
    part.released = true;
    sync_dir(dirname_of(src));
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
    rec["sha256_parquet"] = ledger::sha256_file_hex(src);
    rec["ts"] = static_cast<int64_t>(std::time(nullptr));
    if (o.delete_original) rec["original_deleted"] = true;

    // Recorded and synced before the original can go.
    ledger::append_records(ledger_file, {rec});
    step(o, "ledgered", src);
    if (o.delete_original) {
      if (::unlink(src.c_str()) != 0) throw OSError("cannot delete " + src + ": " + std::strerror(errno));
      sync_dir(dirname_of(src));
      step(o, "deleted", src);
    }

    log("  tiered " + name + ": " + with_commas(parquet_bytes) + " -> " + with_commas(qz7_bytes) + " (" +
        repr_double(ratio) + "x)" + (o.delete_original ? "  [original removed]" : ""));
    ++tiered;
    reclaimed += static_cast<int64_t>(parquet_bytes) - static_cast<int64_t>(qz7_bytes);
    records.push_back(std::move(rec));
  }
  log("== tiered " + std::to_string(tiered) + " data file(s); reclaimed " + with_commas(reclaimed) + " bytes ==");
  return records;
}

}  // namespace qz7::delta
