// The Delta tool where data could be lost, recorded wrongly or left
// unreadable: files that cannot be converted among good ones, paths of the
// log, checkpointed tables, rehydration without a sidecar, file modes, the
// order in which containers become durable and originals go, files replaced
// while they are tiered, concurrent runs, and runs killed at random points.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <arrow/table.h>

#include "delta_test_support.hpp"
#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/errors.hpp"
#include "qz7/json.hpp"
#include "qz7/ledger.hpp"

namespace qz7::delta {
namespace {

using namespace testsupport;

// A table of three small Parquet files a, b, c added by one commit.
std::string abc_table(const Scratch& s, const std::string& name = "t") {
  std::string t = s / name;
  parquet_files({t + "/a.parquet", t + "/b.parquet", t + "/c.parquet"});
  write_log(t, {add("a.parquet") + "\n" + add("b.parquet") + "\n" + add("c.parquet")});
  return t;
}

std::vector<Json> ledger_of(const std::string& table) { return ledger::read_records(table + "/" + LEDGER_NAME); }

// Records of one action, by container.
std::map<std::string, int> count_actions(const std::vector<Json>& recs, const std::string& action) {
  std::map<std::string, int> n;
  for (const Json& r : recs)
    if (r.value("action", Json()) == action) ++n[r["qz7_path"].get<std::string>()];
  return n;
}

mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// One file that cannot be converted does not stop the others: a damaged
// Parquet file, a column type the table bridge cannot carry, and a failure
// of the codec itself (raised here at the conversion step). A refusal of
// the verification gate still ends the run, after the files before it.
TEST(DeltaSafety, AFileThatCannotBeConvertedIsRefusedAlone) {
  Scratch s("delta_safe");
  struct Case {
    const char* name;
    std::function<void(const std::string& table)> spoil;  // spoils b.parquet
    std::function<void(const std::string&, const std::string&)> hook;
    std::string why;
  } cases[] = {
      {"damaged Parquet file", [](const std::string& t) { put(t + "/b.parquet", "PAR1" + std::string(300, 'x') + "PAR1"); },
       nullptr, "ArrowInvalid"},
      {"unsupported column type",
       [](const std::string& t) {
         ASSERT_EQ(python({"-c",
                           "import sys, pyarrow as pa, pyarrow.parquet as pq\n"
                           "pq.write_table(pa.table({'m': pa.array([[('k', 1)]], pa.map_(pa.string(), pa.int64()))}), "
                           "sys.argv[1])\n",
                           t + "/b.parquet"})
                       .status,
                   0);
       },
       nullptr, "ArrowNotImplementedError: cannot store column 'm'"},
      {"Parquet field ids",
       [](const std::string& t) {
         ASSERT_EQ(python({"-c",
                           "import sys, pyarrow as pa, pyarrow.parquet as pq\n"
                           "f = pa.field('k', pa.int64(), metadata={'PARQUET:field_id': '7'})\n"
                           "pq.write_table(pa.table({'k': [1, 2]}, schema=pa.schema([f])), sys.argv[1])\n",
                           t + "/b.parquet"})
                       .status,
                   0);
       },
       nullptr, "ValueError: the container cannot keep the Parquet field id 7 of column 'k'"},
      {"INT96 timestamps beyond the nanosecond range",
       [](const std::string& t) {
         ASSERT_EQ(python({"-c",
                           "import sys, datetime, pyarrow as pa, pyarrow.parquet as pq\n"
                           "d = [datetime.datetime(2020, 1, 1), datetime.datetime(9999, 12, 31)]\n"
                           "pq.write_table(pa.table({'t': pa.array(d, pa.timestamp('us'))}), sys.argv[1], "
                           "use_deprecated_int96_timestamps=True)\n",
                           t + "/b.parquet"})
                       .status,
                   0);
       },
       nullptr, "ValueError: column 't' holds INT96 timestamps outside the years 1677 to 2262"},
      {"corrupt page (an I/O error to Arrow)",
       [](const std::string& t) {
         ASSERT_EQ(python({"-c",
                           "import sys, pyarrow as pa, pyarrow.parquet as pq\n"
                           "pq.write_table(pa.table({'id': list(range(2000))}), sys.argv[1], compression='snappy')\n"
                           "b = bytearray(open(sys.argv[1], 'rb').read())\n"
                           "for i in range(100, 132): b[i] ^= 0x5a\n"
                           "open(sys.argv[1], 'wb').write(b)\n",
                           t + "/b.parquet"})
                       .status,
                   0);
       },
       nullptr, "OSError: Corrupt snappy compressed data"},
      {"codec failure", nullptr,
       [](const std::string& step, const std::string& src) {
         if (step == "converted" && src.ends_with("/b.parquet")) throw QZ7Error("corrupt backend stream (LZMAError)");
       },
       "QZ7Error: corrupt backend stream (LZMAError)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = abc_table(s, std::string("t_") + std::to_string(&c - cases));
    if (c.spoil) c.spoil(t);
    const std::string b_digest = ledger::sha256_file_hex(t + "/b.parquet");
    TierOptions o;
    o.delete_original = true;
    o.step_hook = c.hook;
    std::vector<std::string> lines;
    o.log = [&](const std::string& l) { lines.push_back(l); };
    std::vector<Json> recs = tier_table(t, o);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0]["action"], "tiered");
    EXPECT_EQ(recs[1]["action"], "verify_failed");
    EXPECT_EQ(recs[2]["action"], "tiered");
    const std::string all = join(lines, "\n");
    EXPECT_NE(all.find("  !! cannot convert b.parquet: " + c.why), std::string::npos) << all;
    EXPECT_NE(all.find("  !! VERIFY FAILED, not tiering: b.parquet"), std::string::npos);
    EXPECT_EQ(lines.back().rfind("== tiered 2 data file(s); reclaimed ", 0), 0u) << lines.back();
    EXPECT_EQ(ledger::sha256_file_hex(t + "/b.parquet"), b_digest);
    EXPECT_FALSE(path_exists(t + "/b.parquet.qz7"));
    EXPECT_FALSE(path_exists(t + "/a.parquet") || path_exists(t + "/c.parquet"));
    EXPECT_EQ(ledger_verdict(t), "intact 4\n");
    EXPECT_EQ(count_partials(t), 0u);
  }
  // The gate's refusal ends the run: a was tiered and recorded before it.
  const std::string t = abc_table(s, "gate");
  TierOptions o;
  o.log = [](const std::string&) {};
  o.step_hook = [](const std::string& step, const std::string& src) {
    if (step == "converted" && src.ends_with("/b.parquet")) throw GateRefusal("reconstruction mismatch");
  };
  EXPECT_THROW(tier_table(t, o), GateRefusal);
  EXPECT_EQ(count_actions(ledger_of(t), "tiered"), (std::map<std::string, int>{{t + "/a.parquet.qz7", 1}}));
  EXPECT_FALSE(path_exists(t + "/c.parquet.qz7"));
}

// A disk that takes no more data fails the run, unlike a file that cannot
// be converted: status 1 with an error line, every original as it was, and
// neither a container, a sidecar nor a ledger line claiming one.
TEST(DeltaSafety, AFullDiskEndsTheRunWithEveryOriginalKept) {
  Scratch s("delta_safe");
  const std::string t = abc_table(s);
  std::map<std::string, std::string> digests;
  for (const char* n : {"a", "b", "c"}) digests[n] = ledger::sha256_file_hex(t + "/" + n + ".parquet");
  // No file of the tool may grow at all (its report goes through a pipe);
  // SIGXFSZ is ignored so the writes fail.
  ProcessResult r = run_process(
      "/bin/bash", {"-c", "(trap '' XFSZ; ulimit -f 0; exec \"$0\" tier \"$1\" --delete-original) 2>&1 | cat; "
                          "exit ${PIPESTATUS[0]}",
                    kTool, t});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(("\n" + r.out).find("\nerror: "), std::string::npos) << r.out;
  for (const auto& [n, digest] : digests) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ledger::sha256_file_hex(t + "/" + n + ".parquet"), digest);
    EXPECT_FALSE(path_exists(t + "/" + n + ".parquet.qz7"));
    EXPECT_FALSE(path_exists(t + "/" + n + ".parquet.qz7.schema.json"));
  }
  EXPECT_FALSE(path_exists(t + "/" + LEDGER_NAME));
  EXPECT_EQ(count_partials(t), 0u);
  // With room again the same table tiers whole.
  ASSERT_EQ(tool({"tier", t, "--delete-original"}).status, 0);
  EXPECT_EQ(count_actions(ledger_of(t), "tiered").size(), 3u);
}

// Absolute paths and "file://" URIs in the log that name files inside the
// table are ordinary paths for tier, list and rehydrate.
TEST(DeltaSafety, AbsolutePathsInsideTheTable) {
  Scratch s("delta_safe");
  const std::string t = s / "t";
  parquet_files({t + "/a.parquet", t + "/p=1/b.parquet", t + "/c.parquet"});
  write_log(t, {add(t + "/a.parquet") + "\n" + add("file://" + t + "/p%3D1/b.parquet") + "\n" + add("c.parquet")});
  const std::vector<std::string> want{t + "/a.parquet", t + "/p=1/b.parquet", t + "/c.parquet"};
  EXPECT_EQ(active_data_files(t), want);
  ProcessResult r = tool({"tier", t, "--delete-original"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("== tiered 3 data file(s); "), std::string::npos) << r.out;
  ProcessResult listed = tool({"list", t});
  EXPECT_EQ(listed.out, "[qz7] " + want[0] + "\n[qz7] " + want[1] + "\n[qz7] " + want[2] + "\n");
  ProcessResult re = tool({"rehydrate", t});
  ASSERT_EQ(re.status, 0) << re.err;
  EXPECT_NE(re.out.find("== rehydrated 3 data file(s) =="), std::string::npos);
  for (const auto& p : want) EXPECT_TRUE(is_regular_file(p)) << p;
}

// A table whose JSON commits before its checkpoint were cleaned up: every
// active file is found, as the deltalake reader finds them.
TEST(DeltaSafety, ACheckpointedTableCountsEveryActiveFile) {
  REQUIRE_DELTALAKE();
  Scratch s("delta_safe");
  const std::string t = s / "t";
  ProcessResult made = fixture({"checkpoint", t});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<std::string> want = Json::parse(made.out).get<std::vector<std::string>>();
  ASSERT_EQ(want.size(), 4u);
  testing::internal::CaptureStderr();
  std::vector<std::string> got = active_data_files(t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  const std::string before = read_rows(t);
  ProcessResult r = tool({"tier", t, "--delete-original"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("== tiered 4 data file(s); "), std::string::npos) << r.out;
  for (const auto& p : want) EXPECT_FALSE(path_exists(p));
  ASSERT_EQ(tool({"rehydrate", t}).status, 0);
  EXPECT_EQ(read_rows(t), before);
}

// Without its schema sidecar a container cannot give back the column names
// and types: rehydrate writes nothing in that file's place and ends with 1;
// the other files are rehydrated.
TEST(DeltaSafety, RehydrateRefusesAContainerWithoutItsSidecar) {
  Scratch s("delta_safe");
  const std::string t = abc_table(s);
  ASSERT_EQ(tool({"tier", t, "--delete-original"}).status, 0);
  fs::remove(t + "/b.parquet.qz7.schema.json");
  ProcessResult re = tool({"rehydrate", t});
  EXPECT_EQ(re.status, 1);
  EXPECT_NE(re.out.find("  !! not rehydrating b.parquet: its schema sidecar " + t +
                        "/b.parquet.qz7.schema.json is missing"),
            std::string::npos)
      << re.out;
  EXPECT_NE(re.out.find("== rehydrated 2 data file(s) =="), std::string::npos);
  EXPECT_NE(re.err.find("1 data file(s) not rehydrated"), std::string::npos) << re.err;
  EXPECT_FALSE(path_exists(t + "/b.parquet"));
  EXPECT_TRUE(is_regular_file(t + "/a.parquet") && is_regular_file(t + "/c.parquet"));
  EXPECT_EQ(lines_of(tool({"list", t}).out)[1], "[qz7] " + t + "/b.parquet");
  EXPECT_EQ(count_partials(t), 0u);
}

// Containers and sidecars are readable by whoever could read the data file.
TEST(DeltaSafety, ContainersTakeTheDataFilesMode) {
  Scratch s("delta_safe");
  const std::string t = abc_table(s);
  ::chmod((t + "/a.parquet").c_str(), 0644);
  ::chmod((t + "/b.parquet").c_str(), 0640);
  ::chmod((t + "/c.parquet").c_str(), 0600);
  ASSERT_EQ(tool({"tier", t, "--delete-original"}).status, 0);
  for (auto [name, mode] : std::vector<std::pair<std::string, mode_t>>{{"a", 0644}, {"b", 0640}, {"c", 0600}}) {
    EXPECT_EQ(mode_of(t + "/" + name + ".parquet.qz7"), mode) << name;
    EXPECT_EQ(mode_of(t + "/" + name + ".parquet.qz7.schema.json"), mode) << name;
  }
}

// Each original is removed only after its container was synced, named,
// its directory synced and its ledger line synced.
TEST(DeltaSafety, TheContainerIsDurableBeforeTheOriginalGoes) {
  Scratch s("delta_safe");
  const std::string t = abc_table(s);
  testkit::Traced tr = testkit::run_traced(kTool, {"tier", t, "--delete-original"},
                                           "fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat");
  ASSERT_EQ(tr.run.status, 0) << tr.run.err;
  for (const char* name : {"a", "b", "c"}) {
    SCOPED_TRACE(name);
    const std::string data = t + "/" + name + ".parquet";
    const long synced = tr.find({"fsync(", "/." + std::string(name) + ".parquet.qz7-", ".partial>"});
    const long named = tr.find({"rename", ".partial\", ", data + ".qz7\""}, synced);
    const long dir_synced = tr.find({"fsync(", "<" + t + ">"}, named);
    const long ledgered = tr.find({"fsync(", LEDGER_NAME}, dir_synced);
    // The deletion starts by moving the original aside.
    const long removed = tr.find({"rename", "\"" + data + "\", ", "/.qz7-deleting."});
    EXPECT_GE(synced, 0);
    EXPECT_GT(named, synced);
    EXPECT_GT(dir_synced, named);
    EXPECT_GT(ledgered, dir_synced);
    EXPECT_GT(removed, ledgered) << "the original went before its container and line were durable";
  }
}

// A Parquet file replaced while it is tiered is never deleted: replaced
// before its check ended, it is not tiered; replaced after, it is kept.
TEST(DeltaSafety, AFileReplacedWhileTieredIsKept) {
  Scratch s("delta_safe");
  struct Case {
    const char* step;
    bool tiered;
    std::string line;
  } cases[] = {
      {"verified", false, "  !! b.parquet changed while it was being tiered"},
      {"ledgered", true, "  !! b.parquet changed after it was checked; original kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string t = abc_table(s, c.step);
    const std::string other = s / (std::string("other_") + c.step + ".parquet");
    parquet_files({other});
    const std::string other_digest = ledger::sha256_file_hex(other);
    TierOptions o;
    o.delete_original = true;
    std::vector<std::string> lines;
    o.log = [&](const std::string& l) { lines.push_back(l); };
    o.step_hook = [&](const std::string& step, const std::string& src) {
      if (step == c.step && src == t + "/b.parquet") fs::rename(other, src);  // a new inode under the name
    };
    std::vector<Json> recs = tier_table(t, o);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << join(lines, "\n");
    EXPECT_EQ(ledger::sha256_file_hex(t + "/b.parquet"), other_digest);
    EXPECT_EQ(recs[1]["action"], c.tiered ? "tiered" : "verify_failed");
    EXPECT_FALSE(recs[1].contains("original_deleted"));
    EXPECT_EQ(path_exists(t + "/b.parquet.qz7"), c.tiered);
    EXPECT_EQ(count_actions(ledger_of(t), "original_deleted").count(t + "/b.parquet.qz7"), 0u);
    EXPECT_FALSE(path_exists(t + "/a.parquet") || path_exists(t + "/c.parquet"));
  }
}

// Two runs at once on one table take turns: each file is tiered and
// recorded once, the chain stays whole.
TEST(DeltaSafety, ConcurrentRunsTakeTurns) {
  Scratch s("delta_safe");
  const std::string t = abc_table(s);
  std::optional<FileLock> held;
  held.emplace(ledger::lock_path(ledger::delta_ledger_path(t)));
  ProcessResult a, b;
  std::thread first([&] { a = tool({"tier", t, "--delete-original"}); });
  std::thread second([&] { b = tool({"tier", t, "--delete-original"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(path_exists(t + "/a.parquet.qz7"));
  held.reset();
  first.join();
  second.join();
  for (const ProcessResult* r : {&a, &b}) {
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_NE(r->err.find("waiting for another tiering run of " + t), std::string::npos) << r->err;
  }
  std::vector<Json> recs = ledger_of(t);
  std::map<std::string, int> once{{t + "/a.parquet.qz7", 1}, {t + "/b.parquet.qz7", 1}, {t + "/c.parquet.qz7", 1}};
  EXPECT_EQ(count_actions(recs, "tiered"), once);
  EXPECT_EQ(count_actions(recs, "original_deleted"), once);
  EXPECT_EQ(ledger_verdict(t), "intact 6\n");
}

// Runs killed (SIGKILL, no clean-up) at random steps and random moments,
// each followed by an ordinary run: every file ends up in a container that
// restores it exactly, recorded once as tiered, and once as deleted exactly
// when its original is gone; the chain verifies. QZ7_KILL_TRIALS sets the number of trials (the stress
// bench runs 60).
TEST(DeltaSafety, RunsKilledAtRandomPointsLoseNothing) {
  REQUIRE_DELTALAKE();
  const char* env = std::getenv("QZ7_KILL_TRIALS");
  const int trials = env ? std::atoi(env) : 6;
  Scratch s("delta_safe");
  const std::string seed = s / "seed";
  ASSERT_EQ(fixture({"history", seed}).status, 0);
  std::map<std::string, std::shared_ptr<arrow::Table>> originals;
  for (const auto& p : active_data_files(seed)) originals[p.substr(seed.size())] = bridges::read_table(p);
  const std::vector<std::string> steps{"converted", "verified", "renamed", "ledgered", "deleted", "deletion-ledgered"};
  std::mt19937 rng(11);
  double typical = 1.0;
  std::vector<std::string> tables;
  for (int trial = 0; trial < trials; ++trial) {
    const std::string t = s / ("t" + std::to_string(trial));
    fs::copy(seed, t, fs::copy_options::recursive);
    std::string how;
    if (trial % 2 == 0) {
      const std::string step = steps[rng() % steps.size()];
      const std::string nth = std::to_string(1 + rng() % originals.size());
      how = "at " + step + " #" + nth;
      ProcessResult k = run_process(kKiller, {step, nth, "tier", t, "--delete-original"});
      EXPECT_EQ(k.status, 128 + SIGKILL) << how;
    } else {
      const auto delay = std::chrono::microseconds(static_cast<int64_t>(typical * 1e6 * (rng() % 1000) / 1000.0));
      how = "after " + std::to_string(delay.count()) + " us";
      pid_t pid = ::fork();
      if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execl(kTool.c_str(), kTool.c_str(), "tier", t.c_str(), "--delete-original", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    SCOPED_TRACE("trial " + std::to_string(trial) + ", killed " + how);
    const auto t0 = std::chrono::steady_clock::now();
    ProcessResult r = tool({"tier", t, "--delete-original"});
    typical = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(r.status, 0) << r.err;
    // A run killed between a file's "tiered" line and its deletion leaves
    // the original in place (as after a rehydration, the next run skips it).
    std::vector<Json> recs = ledger_of(t);
    std::map<std::string, int> once, deleted;
    for (const auto& [rel, table] : originals) {
      const std::string p = t + rel;
      once[p + ".qz7"] = 1;
      ASSERT_TRUE(is_regular_file(p + ".qz7")) << p;
      EXPECT_TRUE(bridges::from_qz7_table(p + ".qz7")->Equals(*table)) << p;
      if (path_exists(p))
        EXPECT_EQ(ledger::sha256_file_hex(p), ledger::sha256_file_hex(seed + rel)) << p;
      else
        deleted[p + ".qz7"] = 1;
    }
    EXPECT_EQ(count_actions(recs, "tiered"), once);
    EXPECT_EQ(count_actions(recs, "original_deleted"), deleted);
    EXPECT_EQ(ledger_verdict(t).rfind("intact ", 0), 0u);
    EXPECT_EQ(count_partials(t), 0u);
    tables.push_back(t);
  }
  // Rehydrated, every table reads as the seed does (deltalake's reader).
  for (const auto& t : tables) ASSERT_EQ(tool({"rehydrate", t}).status, 0) << t;
  const std::string want = read_rows(seed);
  for (const std::string& rows : read_rows(tables)) EXPECT_EQ(rows, want);
}

}  // namespace
}  // namespace qz7::delta
