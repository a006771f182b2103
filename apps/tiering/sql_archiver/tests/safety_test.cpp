// The archiver over SQLite where data could be lost, duplicated or shown
// wrongly: commits whose answer is lost or refused, the order in which the
// archive is made durable and the rows deleted, file modes and leftovers of
// killed runs, concurrent runs, non-finite watermarks, and queries that must
// keep NULL apart from the empty text and one table's archives apart from
// another's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include "flaky_commit.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/ledger.hpp"
#include "qz7/process.hpp"
#include "qz7/sql_archiver/archiver.hpp"
#include "qz7/testkit.hpp"

namespace qz7::sqlarch {
namespace {

namespace fs = std::filesystem;
using O = std::optional<std::string>;
using testing::FlakyCommit;

const std::string kArchiver = std::string(QZ7_BIN_DIR) + "/sql_archiver";

class ArchiverSafety : public ::testing::Test {
 protected:
  ProcessResult run(const std::vector<std::string>& words) { return run_process(kArchiver, words); }
  std::string sql(const std::string& q) {
    ProcessResult r = run_process("/usr/bin/sqlite3", {"-batch", db, q});
    EXPECT_EQ(r.status, 0) << q << "\n" << r.err;
    return r.out;
  }
  // n rows (id, msg) with ids from..from+n-1.
  void rows(int from, int n) {
    sql("CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, msg TEXT); WITH RECURSIVE k(i) AS (SELECT " +
        std::to_string(from) + " UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(from + n - 1) +
        ") INSERT INTO t SELECT i, 'message ' || i FROM k;");
  }
  std::vector<std::string> archive_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(out_dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::multiset<std::string> archived(const std::string& table = "t") {
    std::multiset<std::string> ids;
    for (const auto& r : query(out_dir, table, {}, std::nullopt, 1 << 30).rows) ids.insert(*r[0]);
    return ids;
  }
  std::vector<Json> ledger_records() { return ledger::read_records(ledger_path(out_dir)); }
  testkit::Scratch dir{"sqlarch_safe"};
  std::string db = dir("db.sqlite");
  std::string out_dir = dir("arch");
};

TEST_F(ArchiverSafety, ACommitWhoseAnswerIsLostOrRefusedNeverLosesTheArchive) {
  struct Case {
    const char* name;
    bool commits;
    int64_t rows_left;
    const char* outcome;  // the ledger line after the archive's, or none
  } cases[] = {
      {"answer lost after the commit", true, 0, nullptr},
      {"commit refused", false, 4, "delete-rolled-back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_dir);
    sql("DROP TABLE IF EXISTS t");
    rows(1, 4);
    FlakyCommit conn(connect(db), c.commits);
    ArchiveOptions o;
    o.delete_rows = true;
    o.log = [](const std::string&) {};
    EXPECT_THROW(archive(conn, "t", "id", Value::text("100"), out_dir, o), Failure);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM t"), std::to_string(c.rows_left) + "\n");
    // Container, sidecar and ledger line stay; the archive restores every row.
    std::vector<std::string> files = archive_files();
    ASSERT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.ends_with(".qz7"); }), 1);
    EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.ends_with(".schema.json"); }), 1);
    EXPECT_EQ(archived(), (std::multiset<std::string>{"1", "2", "3", "4"}));
    std::vector<Json> recs = ledger_records();
    ASSERT_EQ(recs.size(), c.outcome ? 2u : 1u);
    EXPECT_EQ(recs[0]["action"], "archived");
    if (c.outcome) {
      EXPECT_EQ(recs[1]["action"], c.outcome);
    }
    EXPECT_TRUE(ledger::verify_chain(ledger_path(out_dir)).intact);
    // The next deleting run looks at the source again: it records the
    // deletion that went through, or deletes the rows that are still there
    // exactly as archived; no row is archived twice.
    ConnectionPtr plain = connect(db);
    EXPECT_EQ(archive(*plain, "t", "id", Value::text("100"), out_dir, o)["action"], "noop");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM t"), "0\n");
    EXPECT_EQ(archived(), (std::multiset<std::string>{"1", "2", "3", "4"}));
    recs = ledger_records();
    EXPECT_EQ(recs.back()["action"], "deleted");
    EXPECT_EQ(recs.back()["deleted_from_source"], Json(4));
    EXPECT_EQ(archive(*plain, "t", "id", Value::text("100"), out_dir, o)["action"], "noop");
    EXPECT_EQ(ledger_records().size(), recs.size());
  }
}

// A deletion left pending by an earlier run goes through only while the
// archive still restores the rows: a container damaged before its integrity
// trailer keeps them in the source.
TEST_F(ArchiverSafety, APendingDeletionWaitsForAnArchiveThatStillRestores) {
  rows(1, 40);
  ArchiveOptions o;
  o.delete_rows = true;
  o.log = [](const std::string&) {};
  {
    FlakyCommit refused(connect(db), false);
    EXPECT_THROW(archive(refused, "t", "id", Value::text("100"), out_dir, o), Failure);
  }
  ASSERT_EQ(sql("SELECT COUNT(*) FROM t"), "40\n");
  const std::string container = out_dir + "/" + ledger_records()[0]["qz7"].get<std::string>();
  std::string bytes = read_file(container);
  ASSERT_GT(bytes.size(), 100u);
  // The first half only: the integrity trailer at the end stays as written.
  for (size_t i = 8; i < bytes.size() / 2; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  write_file(container, bytes);

  ConnectionPtr plain = connect(db);
  EXPECT_EQ(archive(*plain, "t", "id", Value::text("100"), out_dir, o)["action"], "noop");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM t"), "40\n");
  for (const Json& r : ledger_records()) EXPECT_NE(r["action"], "deleted");
}

// The archive, its directory entry and its ledger line are on stable storage
// before the DELETE is committed (SQLite commits by removing its journal).
TEST_F(ArchiverSafety, TheArchiveIsDurableBeforeTheDeletionIsCommitted) {
  rows(1, 200);
  testkit::Traced t = testkit::run_traced(
      kArchiver, {"archive", "--dsn", db, "--table", "t", "--watermark", "id", "--before", "1000", "--out", out_dir, "--delete"},
      "fsync,fdatasync,rename,renameat,renameat2,link,unlink,unlinkat");
  ASSERT_EQ(t.run.status, 0) << t.run.err;
  ASSERT_EQ(sql("SELECT COUNT(*) FROM t"), "0\n");
  const long synced = t.find({"fsync(", ".qz7.", ".part>"});
  const long named = t.find({"rename", ".part\", ", ".qz7\""}, synced);
  const long dir_synced = t.find({"fsync(", "arch>"}, named);
  const long ledgered = t.find({"fsync(", ".sql_archiver_ledger.jsonl>"});
  const long committed = t.find({"unlink", "db.sqlite-journal"});
  EXPECT_GE(synced, 0);
  EXPECT_GT(named, synced);
  EXPECT_GT(dir_synced, named);
  EXPECT_GE(ledgered, 0);
  EXPECT_GT(committed, dir_synced) << "the deletion was committed before the archive was durable";
  EXPECT_GT(committed, ledgered) << "the deletion was committed before its ledger line was durable";
}

// The archive and its sidecar get the usual mode of a new file; the plain
// text export is owner-only while it exists; what a killed run left behind
// is removed by the next run.
TEST_F(ArchiverSafety, ModesAndLeftoversOfKilledRuns) {
  rows(1, 10);
  fs::create_directories(out_dir);
  const std::vector<std::string> stale = {"t__0123456789ab.csv", "t__0123456789ab.chk", ".t__0123456789ab.qz7.Ab12Cd.part",
                                          ".t__0123456789ab.qz7.schema.json.Zz99yY.part"};
  for (const auto& f : stale) write_file(dir("arch/" + f), "left by a killed run");
  write_file(dir("arch/t__notes.csv"), "not ours");
  const mode_t old_mask = ::umask(027);
  ConnectionPtr conn = connect(db);
  ArchiveOptions o;
  o.log = [](const std::string&) {};
  mode_t export_mode = 0;
  o.on_step = [&](Step s) {
    if (s != Step::Exported) return;
    for (const auto& e : fs::directory_iterator(out_dir))
      if (e.path().extension() == ".csv" && e.path().filename() != "t__notes.csv") {
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        export_mode = st.st_mode & 0777;
      }
  };
  Json rec = archive(*conn, "t", "id", Value::text("100"), out_dir, o);
  ::umask(old_mask);
  EXPECT_EQ(export_mode, 0600u);
  const std::string container = out_dir + "/" + rec["qz7"].get<std::string>();
  struct stat st {};
  ASSERT_EQ(::stat(container.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((container + ".schema.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::vector<std::string> files = archive_files();
  for (const auto& f : stale) EXPECT_EQ(std::count(files.begin(), files.end(), f), 0) << f;
  EXPECT_EQ(std::count(files.begin(), files.end(), "t__notes.csv"), 1);
}

// A run killed after its ledger line and before its container took its name
// leaves the verified container under its temporary name: the next run puts
// it in place, and no range is archived twice.
TEST_F(ArchiverSafety, ARecordedArchiveIsPutInPlaceByTheNextRun) {
  rows(1, 6);
  ConnectionPtr conn = connect(db);
  ArchiveOptions o;
  o.log = [](const std::string&) {};
  std::string hidden;
  o.on_step = [&](Step s) {
    if (s != Step::Ledgered) return;
    for (const auto& e : fs::directory_iterator(out_dir))
      if (e.path().filename().string().ends_with(".part")) hidden = e.path().string();
    fs::copy_file(hidden, hidden + ".keep");
    throw std::runtime_error("killed");
  };
  EXPECT_THROW(archive(*conn, "t", "id", Value::text("4"), out_dir, o), std::runtime_error);
  fs::rename(hidden + ".keep", hidden);  // what SIGKILL would have left
  EXPECT_TRUE(archived().empty());
  rows(7, 2);
  o.on_step = nullptr;
  Json rec = archive(*conn, "t", "id", Value::text("100"), out_dir, o);
  EXPECT_EQ(rec["wm_low"], Json(4));
  EXPECT_EQ(archived(), (std::multiset<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  for (const auto& f : archive_files()) EXPECT_FALSE(f.ends_with(".part")) << f;
}

// A run stopped by a signal once its ledger line is written: the signal's
// clean-up of temporary files must spare the verified container, which the
// next run puts in place; no recorded range is left without its archive.
TEST_F(ArchiverSafety, ARunStoppedBySignalAfterItsLedgerLineKeepsTheArchive) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(sig));
    fs::remove_all(out_dir);
    fs::remove(db);
    rows(1, 6);
    pid_t pid = ::fork();
    if (pid == 0) {
      try {
        ConnectionPtr conn = connect(db);
        ArchiveOptions o;
        o.log = [](const std::string&) {};
        o.on_step = [&](Step s) {
          if (s == Step::Ledgered) ::raise(sig);
        };
        archive(*conn, "t", "id", Value::text("4"), out_dir, o);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
    ASSERT_EQ(ledger_records().size(), 1u);
    ProcessResult r = run({"archive", "--dsn", db, "--table", "t", "--watermark", "id", "--out", out_dir, "--before",
                           "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(fs::path(out_dir) / ledger_records()[0]["qz7"].get<std::string>()));
    EXPECT_EQ(archived(), (std::multiset<std::string>{"1", "2", "3", "4", "5", "6"}));
    for (const auto& f : archive_files()) EXPECT_FALSE(f.ends_with(".part")) << f;
  }
}

// The ledger's sync fails after its line reached the file, and the line
// cannot be taken back: the run fails, and the next one puts the recorded
// archive in place; no range stays in the ledger that no archive holds.
TEST_F(ArchiverSafety, AnArchiveWhoseLedgerSyncFailedIsPutInPlaceByTheNextRun) {
  rows(1, 6);
  fs::create_directories(out_dir);
  const std::vector<std::string> words{"archive", "--dsn", db, "--table", "t", "--watermark", "id", "--out", out_dir, "--before"};
  std::vector<std::string> failing{"-f", "-qq", "-o", "/dev/null", "-P", ledger_path(out_dir), "-e", "trace=fsync,ftruncate",
                                   "-e", "inject=fsync,ftruncate:error=EIO", kArchiver};
  failing.insert(failing.end(), words.begin(), words.end());
  failing.push_back("4");
  ProcessResult r = run_process("/usr/bin/strace", failing);
  ASSERT_NE(r.status, 0);
  EXPECT_NE(r.err.find("cannot sync ledger"), std::string::npos) << r.err;
  ASSERT_EQ(ledger_records().size(), 1u);
  rows(7, 2);
  std::vector<std::string> next = words;
  next.push_back("100");
  r = run(next);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(archived(), (std::multiset<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  for (const auto& f : archive_files()) EXPECT_FALSE(f.ends_with(".part")) << f;
}

// Two runs at once into one directory take turns: each range once, the
// chain whole. Both start while the lock is held here, so both must wait.
TEST_F(ArchiverSafety, ConcurrentRunsTakeTurns) {
  rows(1, 3000);
  fs::create_directories(out_dir);
  std::vector<std::string> words{kArchiver, "archive", "--dsn", db, "--table", "t", "--watermark", "id", "--before",
                                 "100000", "--out", out_dir, "--delete"};
  ProcessResult a, b;
  std::optional<FileLock> held;
  held.emplace(ledger::lock_path(ledger_path(out_dir)));
  std::thread first([&] { a = run_process("/usr/bin/env", words); });
  std::thread second([&] { b = run_process("/usr/bin/env", words); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(archived().empty());
  held.reset();
  first.join();
  second.join();
  for (const ProcessResult* r : {&a, &b}) {
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_NE(r->err.find("waiting for another archive run into " + out_dir), std::string::npos) << r->err;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM t"), "0\n");
  std::multiset<std::string> ids = archived();
  EXPECT_EQ(ids.size(), 3000u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3000u);
  EXPECT_EQ(ledger_records().size(), 2u);  // one archive and its deletion
  EXPECT_TRUE(ledger::verify_chain(ledger_path(out_dir)).intact);
}

// A REAL watermark of -inf is written as -Infinity and read back: later
// runs and the listing go on; NaN and infinite cuts are refused.
TEST_F(ArchiverSafety, NonFiniteWatermarksDoNotStopLaterRuns) {
  sql("CREATE TABLE m (id INTEGER, w REAL); INSERT INTO m VALUES (1, -9e999), (2, -9e999), (3, 0.5), (4, 2.5);");
  ASSERT_EQ(run({"archive", "--dsn", db, "--table", "m", "--watermark", "w", "--before", "-1", "--out", out_dir}).status, 0);
  EXPECT_NE(std::string(read_file(ledger_path(out_dir))).find("\"wm_high\": -Infinity"), std::string::npos);
  ProcessResult r = run({"archive", "--dsn", db, "--table", "m", "--watermark", "w", "--before", "1", "--out", out_dir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  archived 1 rows of m [0.5..0.5]"), std::string::npos) << r.out;
  ProcessResult st = run({"status", "--out", out_dir});
  ASSERT_EQ(st.status, 0) << st.err;
  EXPECT_NE(st.out.find("m                    [-inf..-inf]         2 rows  "), std::string::npos) << st.out;
  for (const char* cut : {"nan", "inf"}) {
    r = run({"archive", "--dsn", db, "--table", "m", "--watermark", "w", "--before", cut, "--out", out_dir, "--delete"});
    EXPECT_EQ(r.status, 1) << cut;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM m"), "4\n");
  EXPECT_TRUE(ledger::verify_chain(ledger_path(out_dir)).intact);
}

// "--where col=" matches the empty text only, never NULL; a table's archives
// are its own, not those of a table whose name begins the same; the status
// listing pads names by characters.
TEST_F(ArchiverSafety, QueriesKeepNullApartFromEmptyAndTablesApart) {
  sql("CREATE TABLE t (id INTEGER, msg TEXT, n INTEGER); "
      "INSERT INTO t VALUES (1, '', 10), (2, NULL, 20), (3, '', NULL), (4, 'x', 40), (5, NULL, 50);"
      "CREATE TABLE t__audit (id INTEGER, who TEXT); INSERT INTO t__audit VALUES (1, 'root'), (9, '');"
      "CREATE TABLE \"caf\u00e9\" (id INTEGER); INSERT INTO \"caf\u00e9\" VALUES (1);");
  for (const char* table : {"t", "t__audit", "caf\u00e9"})
    ASSERT_EQ(run({"archive", "--dsn", db, "--table", table, "--watermark", "id", "--before", "99", "--out", out_dir}).status, 0);
  struct Case {
    std::vector<std::string> words;
    std::string out, err;
  } cases[] = {
      {{"--where", "msg="}, "id,msg,n\n1,,10\n3,,None\n", "-- 2 rows from 1 archive(s)\n"},
      {{"--where", "msg=", "--select", "id"}, "id\n1\n3\n", "-- 2 rows from 1 archive(s)\n"},
      {{"--where", "msg=", "--select", "n,msg"}, "n,msg\n10,\nNone,\n", "-- 2 rows from 1 archive(s)\n"},
      {{"--where", "msg", "--where", "n=0..30"}, "id,msg,n\n1,,10\n", "-- 1 rows from 1 archive(s)\n"},
      {{"--where", "msg=x"}, "id,msg,n\n4,x,40\n", "-- 1 rows from 1 archive(s)\n"},
      {{"--select", "id"}, "id\n1\n2\n3\n4\n5\n", "-- 5 rows from 1 archive(s)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"query", "--out", out_dir, "--table", "t"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    ProcessResult r = run(words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << join(c.words, " ");
    EXPECT_EQ(r.err, c.err) << join(c.words, " ");
  }
  QueryAnswer a = query(out_dir, "t", {{"msg", Condition{true, Json(""), Json(), Json()}}});
  ASSERT_EQ(a.stats.size(), 1u);
  EXPECT_EQ(a.stats[0].matched, Json(2));
  ProcessResult audit = run({"query", "--out", out_dir, "--table", "t__audit", "--where", "who="});
  EXPECT_EQ(audit.out, "id,who\n9,\n");
  ProcessResult st = run({"status", "--out", out_dir});
  EXPECT_NE(st.out.find("\ncaf\u00e9                 [1..1]  "), std::string::npos) << st.out;
}

}  // namespace
}  // namespace qz7::sqlarch
