// The directory watcher qz7_watch: tiers files that have gone cold into a
// container beside themselves, recording each action in a hash-chained
// ledger kept in the watched directory.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qz7::tools {

inline constexpr const char* kWatchLedger = ".qz7_watch_ledger.jsonl";

// "30m", "12h", "7d", "2w" or plain seconds; ValueError otherwise.
double parse_age(const std::string& s);

struct TierRecord {
  std::string file;   // relative to the watched root
  std::string codec;
  uint64_t in_bytes = 0;
  uint64_t out_bytes = 0;
  std::string sha256;
};
// The record as one line of JSON with sorted keys (the "tier" detail).
std::string tier_detail(const TierRecord& r);

// One ledger line (with its line feed) for the five members.
std::string watch_ledger_line(const std::string& op, const std::string& detail, const std::string& prev,
                              const std::string& chain, const std::string& at);
// The chain value over prev|op|detail|at.
std::string watch_chain(const std::string& prev, const std::string& op, const std::string& detail,
                        const std::string& at);

class Watcher {
 public:
  Watcher(const std::string& root, double older_than, const std::optional<std::string>& include = std::nullopt,
          bool delete_original = false, bool dry_run = false);

  std::string root;
  double older;
  std::vector<std::string> include;
  bool del;
  bool dry;
  std::map<std::string, uint64_t> sizes;
  std::string lpath;
  int failures = 0;  // files that could not be tiered, over all scans

  // Appends one ledger line, synced; a last line cut short by an
  // interrupted write is removed first, and a write that fails is cut back.
  void log(const std::string& op, const std::string& detail);
  // True when the chain is intact (or there is no ledger); a last line cut
  // short by an interrupted write is passed over; raises on any other line
  // that is not a ledger record.
  bool verify_ledger() const;
  // One scan: the files ready to be tiered, in walk order.
  std::vector<std::string> candidates();
  // Tiers one candidate; nothing in a dry run, after a refusal, or for a
  // link that now leads out of the root. The container takes the file's
  // mode and is synced before its "tier" line; the original goes only after
  // both. When the line cannot be written the container is removed again.
  std::optional<TierRecord> tier(const std::string& path);
  // One scan under the ledger's lock (another watcher of the same directory
  // waits). A file that cannot be read or encoded is reported on standard
  // error and counted in failures; a failure to write the ledger ends it.
  std::vector<TierRecord> scan_once();
  [[noreturn]] void run(int64_t interval);

  // A file whose container is already beside it (a run stopped between
  // writing the container and deleting the original): the container is
  // recorded if it is not yet and the original deleted, both only when the
  // container restores the file exactly.
  std::optional<TierRecord> resume(const std::string& path, const std::string& cpath, const std::string& digest);
  // Deletes the original once the container restores it and the file has not
  // changed since; logs either way. True when deleted.
  bool delete_verified(const std::string& path, const std::string& cpath, const TierRecord& rec,
                       const std::string& digest);
  bool recorded(const TierRecord& rec) const;
  // File and container pairs found not to match, by their stat.
  std::set<std::string> unmatched;

  // Run after the file's digest is taken and before it is encoded, and after
  // the container is written and before re-verification (tests use them to
  // change a file while it is being tiered).
  std::function<void(const std::string& path)> before_compress;
  std::function<void(const std::string& path)> after_compress;
};

// The qz7_watch program: words after the program name; the exit status.
int watch_main(const std::vector<std::string>& words);

}  // namespace qz7::tools
