// Helpers of the Delta tool's tests: the programs, the python fixtures and
// oracles, hand-written commit logs and small Parquet files.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qz7/delta_tiering.hpp"
#include "qz7/files.hpp"
#include "qz7/testkit.hpp"

namespace qz7::delta::testsupport {

namespace fs = std::filesystem;
using testkit::Scratch;

inline const std::string kTool = std::string(QZ7_BIN_DIR) + "/delta_tiering";
inline const std::string kKiller = std::string(QZ7_BIN_DIR) + "/delta_tiering_killer";

// Going through env finds python3 on the PATH. A caller's words follow the interpreter name, so
// they start with a script path or with "-c" and its code.
inline ProcessResult python(const std::vector<std::string>& words) {
  std::vector<std::string> w{"python3"};
  w.insert(w.end(), words.begin(), words.end());
  return run_process("/usr/bin/env", w);
}

inline ProcessResult fixture(const std::vector<std::string>& words) {
  std::vector<std::string> w{QZ7_DELTA_FIXTURES_PY};
  w.insert(w.end(), words.begin(), words.end());
  return python(w);
}

// The static runs the check once per test process; later calls reuse its result.
inline bool have_deltalake() {
  static const bool ok = fixture({"check"}).status == 0;
  return ok;
}

// This has to be a macro: GTEST_SKIP returns from the function it is expanded in, so it must stand
// directly in the test body, ahead of the work that needs the package.
#define REQUIRE_DELTALAKE() \
  if (!have_deltalake()) GTEST_SKIP() << "the deltalake package is not installed (scripts/setup.sh installs it)"

inline ProcessResult tool(const std::vector<std::string>& words) { return run_process(kTool, words); }

// Each table's rows as the deltalake reader resolves them (canonical JSON),
// one python run for all of them.
inline std::vector<std::string> read_rows(const std::vector<std::string>& tables) {
  std::vector<std::string> words{"read"};
  words.insert(words.end(), tables.begin(), tables.end());
  ProcessResult r = fixture(words);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = split(r.out, '\n');
  // Makes the result one entry per table: surplus pieces are cut and missing ones become empty
  // strings, so the single-table overload can take [0] even after a failed run.
  out.resize(tables.size());
  return out;
}

inline std::string read_rows(const std::string& table) { return read_rows(std::vector<std::string>{table})[0]; }

// Gives the script's raw output, newline included, as in "intact 4\n"; the exit status is not
// checked here.
inline std::string ledger_verdict(const std::string& table) {
  return python({QZ7_LEDGER_CHAIN_PY, "verify", table + "/" + LEDGER_NAME}).out;
}

inline void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  write_file(path, BytesView(text));
}

// The path goes into the JSON unescaped, so it must hold no quote or backslash. The size is a
// fixed 1, whatever the file's real length.
inline std::string add(const std::string& p) { return R"({"add": {"path": ")" + p + R"(", "size": 1}})"; }
inline std::string remove_(const std::string& p) { return R"({"remove": {"path": ")" + p + R"("}})"; }

// Commit files 0, 1, ... of a hand-written log.
inline void write_log(const std::string& root, const std::vector<std::string>& commits) {
  for (size_t i = 0; i < commits.size(); ++i) {
    char name[32];
    // Delta names commits by version, zero-padded to 20 digits: i = 1 gives
    // 00000000000000000001.json, 25 characters that fit the buffer with their terminator.
    std::snprintf(name, sizeof name, "%020zu.json", i);
    put(root + "/_delta_log/" + name, commits[i]);
  }
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v = split(text, '\n');
  // Drops just the one empty piece after a final newline; blank lines elsewhere stay.
  if (!v.empty() && v.back().empty()) v.pop_back();
  return v;
}

inline size_t count_partials(const std::string& root) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().find(".partial") != std::string::npos) {
      // Each leftover fails the test here by name, even if the caller ignores the count.
      ADD_FAILURE() << "left behind: " << e.path();
      ++n;
    }
  return n;
}

// Small Parquet files (id, s: three rows) at the paths.
inline void parquet_files(const std::vector<std::string>& paths) {
  // Ids start at the file's position in the list, so files of one call differ: the second holds 1,
  // 2, 3.
  std::vector<std::string> words{"-c",
                                 "import sys, pyarrow as pa, pyarrow.parquet as pq\n"
                                 "for i, p in enumerate(sys.argv[1:]):\n"
                                 "    pq.write_table(pa.table({'id': [i, i + 1, i + 2], 's': ['a', '', 'c,d']}), p)\n"};
  for (const auto& p : paths) fs::create_directories(fs::path(p).parent_path());
  words.insert(words.end(), paths.begin(), paths.end());
  // A failed ASSERT leaves only this helper, which must therefore return void; the calling test
  // runs on.
  ASSERT_EQ(python(words).status, 0);
}

}  // namespace qz7::delta::testsupport
