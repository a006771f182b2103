// delta_tiering: stores the active data files of a Delta Lake table as
// verified containers beside them, records each conversion in the table's
// hash-chained ledger (qz7/ledger.hpp), rehydrates Parquet from the
// containers and lists which form each active file is held in. The table's
// transaction log is only ever read.
//
// Failures pass through unchanged (ValueError, OSError, FileNotFoundError,
// Arrow errors, QZ7Error, GateRefusal); only delta_tiering_main turns them
// into messages and exit statuses.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qz7/ledger.hpp"
#include "qz7/text.hpp"

namespace qz7::delta {

// A data file's container is its full path followed by this suffix.
inline constexpr const char* QZ7_SUFFIX = ".qz7";
inline constexpr const char* LEDGER_NAME = ledger::DELTA_LEDGER_NAME;

// Receives one report line (no line feed).
using LogSink = std::function<void(const std::string&)>;
// Writes the line and a line feed to standard output.
void print_line(const std::string& line);

// "%XX" escapes decoded; a "%" not followed by two hex digits, an escape
// that decodes to NUL, or a result that is not UTF-8 fails with ValueError.
std::string percent_decode(const std::string& text);

// The absolute paths of the table's active data files: those of the newest
// checkpoint (read with the Parquet reader), then the JSON commits after
// it, each file in the order it was first added (a file removed and added
// again moves to the end). A checkpoint that cannot be read draws a warning
// on standard error and the JSON commits alone are replayed. Paths from the
// log are percent-decoded and must name a place inside the table directory
// (relative paths, or absolute paths and "file://" URIs inside it): a path
// leading out of it (also by a ".." component or a symbolic link) is a
// ValueError, added to *refused and left out when refused is given, else
// thrown before any path is returned. No "_delta_log" directory:
// FileNotFoundError "not a Delta table (no _delta_log): <root>".
std::vector<std::string> active_data_files(const std::string& table_path, std::vector<std::string>* refused = nullptr);

// The replay behind active_data_files, for an already absolute root.
std::vector<std::string> active_from_log(const std::string& root, std::vector<std::string>* refused = nullptr);

// parquet_bytes / max(qz7_bytes, 1) rounded to 3 decimals, ties to even.
double tier_ratio(uint64_t parquet_bytes, uint64_t qz7_bytes);

struct TierOptions {
  bool delete_original = false;
  bool dry_run = false;
  std::optional<int64_t> row_group;  // rows per row group of the containers
  LogSink log = print_line;
  // Called at each durable step of one file ("converted", "verified",
  // "renamed", "ledgered", "deleted", "deletion-ledgered") with the data
  // file's path; lets tests stop a run at a chosen point. Empty: nothing is
  // called.
  std::function<void(const std::string& step, const std::string& path)> step_hook;
};

// Tiers every active data file that has no container yet: converts it into
// a temporary container beside it (the data file's mode), reads that back
// and compares it with the Parquet table, and only then renames it to
// <file>.qz7 (the sidecar to <file>.qz7.schema.json). The "tiered" line of
// each file is appended and synced at once, before its original is deleted
// (delete_original, only while the file is the one that was checked: same
// device, inode, size and time); the deletion gets an "original_deleted"
// line after it. Runs on one table take turns (a lock beside the ledger).
// A file that cannot be converted or read back is refused alone ("!! cannot
// convert"); a refusal of the verification gate ends the run. A container
// found without its ledger line (a run killed in between) is checked
// against its Parquet file and recorded; a deletion done but not recorded
// is recorded. Returns the records ("tiered", "would_tier",
// "verify_failed") in visiting order. A run stopped at any point leaves
// either no container or a verified one for each file.
std::vector<Json> tier_table(const std::string& table_path, const TierOptions& options = {});

// Writes <file> back (temporary name, then rename) from <file>.qz7 for every
// active data file whose Parquet file is absent; returns how many it wrote.
// A container without its schema sidecar is refused (nothing is written at
// the data file's path); after the others are done, RuntimeError says how
// many were refused.
int64_t rehydrate(const std::string& table_path, const LogSink& log = print_line,
                  const std::function<void(const std::string& step, const std::string& path)>& step_hook = {});

// One "[qz7] <path>" or "[pq ] <path>" line per active data file.
void list_table(const std::string& table_path, const LogSink& log = print_line);

// The command line "delta-tiering tier|rehydrate|list TABLE"; words exclude
// the program name. Returns the exit status: 0 done, 2 usage error or a
// refusal of the verification gate, 1 any other failure.
int delta_tiering_main(const std::vector<std::string>& words,
                       const std::function<void(const std::string& step, const std::string& path)>& step_hook = {});

}  // namespace qz7::delta
