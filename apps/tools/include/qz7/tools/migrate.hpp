// The migrator qz7_migrate: compresses every matching file of a source tree
// into a mirrored destination tree in a pool of worker threads or worker
// processes, each file behind the verification gate. The same main runs as
// the program and, in process, as the `migrate` subcommand of qz7.
#pragma once
#include <string>
#include <vector>

#include "qz7/text.hpp"

namespace qz7::tools {

inline const std::vector<std::string> kDefaultExts = {".csv", ".tsv", ".log", ".json",
                                                      ".ndjson", ".jsonl", ".txt", ".vcf"};

// Exit status of a run in which some files failed or were refused.
inline constexpr int kMigrateFilesFailed = 3;

struct MigrateJob {
  std::string src, dst, codec, optimize;
  std::string root;  // the source root: links may not lead out of it
};

// The source files to migrate, sorted by whole path.
std::vector<std::string> migrate_walk(const std::string& src, const std::vector<std::string>& exts);
// One file: a success record or a failure record; never raises.
Json encode_one(const MigrateJob& job);

std::string human_bytes(double n);
std::string fmt_dur(double seconds);

// Sets QZ7_ENCODE_WORKERS=1 unless the environment already has it.
void ensure_encode_workers_env();

// argv[0] is the program name shown by the parser; the rest are the words.
// Returns the exit status: 0, 1 for an empty walk, 2 for a usage error,
// kMigrateFilesFailed when files failed or were refused.
int migrate_main(const std::vector<std::string>& argv);

// The first word that makes the program a pool worker (jobs as JSON lines on
// standard input, records as JSON lines on descriptor 3).
inline constexpr const char* kWorkerWord = "--qz7-migrate-worker";
int migrate_worker();

}  // namespace qz7::tools
