// The archiver against real PostgreSQL, MariaDB and SQLite: column types
// round-trip, deletion takes exactly the archived rows, a concurrent writer
// loses nothing, and a run killed at any step never deletes an unverified row.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "db_servers.hpp"
#include "flaky_commit.hpp"
#include "qz7/json.hpp"
#include "qz7/ledger.hpp"
#include "qz7/files.hpp"
#include "qz7/process.hpp"
#include "qz7/sql_archiver/archiver.hpp"
#include "qz7/testkit.hpp"

namespace qz7::sqlarch {
namespace {

using testing::mariadb_cli;
using testing::psql;
using Cells = std::vector<std::optional<std::string>>;

struct Db {
  std::string name;
  std::string url;
  std::function<std::string(const std::string&)> sql;  // through the database's own client
};

std::string sqlite_cli(const std::string& file, const std::string& sql) {
  ProcessResult r = run_process("/usr/bin/sqlite3", {"-batch", file, sql});
  EXPECT_EQ(r.status, 0) << sql << "\n" << r.err;
  return r.out;
}

class ArchiverDb : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    db.name = GetParam();
    if (db.name == "postgres") {
      const auto* s = testing::postgres_server(&why);
      if (!s) GTEST_SKIP() << why;
      db.url = s->url;
      db.sql = [](const std::string& q) { return psql(q); };
    } else if (db.name == "mariadb" || db.name == "myisam") {
      const auto* s = testing::mariadb_server(&why);
      if (!s) GTEST_SKIP() << why;
      db.url = s->url;
      db.sql = [](const std::string& q) { return mariadb_cli(q); };
      if (db.name == "myisam") engine = " ENGINE=MyISAM";
    } else {
      std::string file = dir("db.sqlite");
      db.url = "sqlite://" + file;
      db.sql = [file](const std::string& q) { return sqlite_cli(file, q); };
    }
    // Short and lower case: every database keeps it as written.
    static const char* hx = "0123456789abcdef";
    size_t h = std::hash<std::string>()(testkit::current_test_name());
    table = "t_";
    for (int i = 0; i < 10; ++i, h >>= 4) table += hx[h & 15];
    db.sql("DROP TABLE IF EXISTS " + table);
  }
  int64_t count(const std::string& where = "") {
    std::string out = db.sql("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
    return std::stoll(out);
  }
  // The ids found across every archive of the table.
  std::multiset<int64_t> archived_ids() {
    Conditions none;
    QueryAnswer a = query(out(), table, none, std::vector<std::string>{"id"}, 1 << 30);
    std::multiset<int64_t> ids;
    for (const auto& r : a.rows) ids.insert(std::stoll(*r[0]));
    return ids;
  }
  ProcessResult run(const std::vector<std::string>& words) {
    return run_process(std::string(QZ7_BIN_DIR) + "/sql_archiver", words);
  }
  std::string out() { return dir("arch"); }
  // A simple event table with the given ids (msg "m<id>").
  void events(const std::vector<int>& ids) {
    db.sql("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, msg VARCHAR(40))" + engine);
    insert(ids);
  }
  void insert(const std::vector<int>& ids) {
    if (ids.empty()) return;
    std::string ins = "INSERT INTO " + table + " VALUES ";
    for (size_t i = 0; i < ids.size(); ++i)
      ins += (i ? "," : "") + std::string("(") + std::to_string(ids[i]) + ",'m" + std::to_string(ids[i]) + "')";
    db.sql(ins);
  }
  // A statement run by another client that gives up on locks at once (or
  // after a second): whether it went through.
  bool try_sql(const std::string& q) {
    if (db.name == "postgres") return testing::psql_run("SET lock_timeout = '300ms'; " + q).status == 0;
    if (db.name == "sqlite") return run_process("/usr/bin/sqlite3", {"-batch", dir("db.sqlite"), q}).status == 0;
    return testing::mariadb_run("SET SESSION innodb_lock_wait_timeout = 1; SET SESSION lock_wait_timeout = 1; " + q)
               .status == 0;
  }
  // "id|msg" of every row in the source, and in the archives.
  std::multiset<std::string> source_rows() {
    std::multiset<std::string> rows;
    for (std::string line : split(db.sql("SELECT id, msg FROM " + table), '\n')) {
      if (line.empty()) continue;
      std::replace(line.begin(), line.end(), '\t', '|');
      rows.insert(line);
    }
    return rows;
  }
  std::multiset<std::string> archived_rows() {
    std::multiset<std::string> rows;
    for (const auto& r : query(out(), table, {}, std::vector<std::string>{"id", "msg"}, 1 << 30).rows)
      rows.insert(*r[0] + "|" + r[1].value_or("None"));
    return rows;
  }
  Db db;
  std::string table;
  std::string engine;
  testkit::Scratch dir{"sqlarch"};
};

// The deleting runs, also on a MariaDB table of an engine that cannot roll
// back (MyISAM), where the whole table is locked instead of its rows.
class ArchiverDelete : public ArchiverDb {};

struct TypeCase {
  std::string create, insert;
  std::vector<Cells> expected;
};

TypeCase types_for(const std::string& db, const std::string& t) {
  using S = std::optional<std::string>;
  const S N;
  if (db == "postgres")
    return {"CREATE TABLE " + t + " (id int PRIMARY KEY, i bigint, f double precision, b boolean, s text, "
            "n numeric(30,5), ts timestamp, tz timestamptz, by bytea)",
            "INSERT INTO " + t + " VALUES "
            "(1, -9223372036854775808, 'NaN', true, 'comma, \"quote\"', 12.5, '2024-01-01 10:00:00', "
            "'2024-01-01 10:00:00+02', '\\x00ff'),"
            "(2, 9223372036854775807, 'Infinity', false, E'line\\nbreak \u00e9 \u65e5\u672c', -0.001, "
            "'2024-02-29 23:59:59.123456', '2024-06-01 00:00:00Z', ''),"
            "(3, 0, '-Infinity', NULL, '', NULL, NULL, NULL, NULL),"
            "(4, NULL, 0.1, true, NULL, 100000000000000000000, NULL, NULL, NULL),"
            "(5, 7, 1e-05, false, 'None', 0, NULL, NULL, NULL)",
            {{S("1"), S("-9223372036854775808"), S("nan"), S("True"), S("comma, \"quote\""), S("12.50000"),
              S("2024-01-01 10:00:00"), S("2024-01-01 08:00:00+00"), S("\\x00ff")},
             {S("2"), S("9223372036854775807"), S("inf"), S("False"), S("line\nbreak \u00e9 \u65e5\u672c"),
              S("-0.00100"), S("2024-02-29 23:59:59.123456"), S("2024-06-01 00:00:00+00"), S("\\x")},
             {S("3"), S("0"), S("-inf"), N, S(""), N, N, N, N},
             {S("4"), N, S("0.1"), S("True"), N, S("100000000000000000000.00000"), N, N, N},
             {S("5"), S("7"), S("1e-05"), S("False"), S("None"), S("0.00000"), N, N, N}}};
  if (db == "mariadb")
    return {"CREATE TABLE " + t + " (id int PRIMARY KEY, i bigint, f double, b boolean, s text, "
            "n decimal(30,5), ts datetime(6), tz timestamp NULL, by_ blob) ENGINE=InnoDB",
            "INSERT INTO " + t + " VALUES "
            "(1, -9223372036854775808, -2.5e300, true, 'comma, \"quote\"', 12.5, '2024-01-01 10:00:00', "
            "'2024-01-01 10:00:00', x'00ff'),"
            "(2, 9223372036854775807, 1e-300, false, 'line\\nbreak \u00e9 \u65e5\u672c', -0.001, "
            "'2024-02-29 23:59:59.123456', '2024-06-01 00:00:00', ''),"
            "(3, 0, 0, NULL, '', NULL, NULL, NULL, NULL),"
            "(4, NULL, 0.1, true, NULL, 100000000000000000000, NULL, NULL, NULL),"
            "(5, 7, 1e-05, false, 'None', 0, NULL, NULL, NULL)",
            {{S("1"), S("-9223372036854775808"), S("-2.5e+300"), S("1"), S("comma, \"quote\""), S("12.50000"),
              S("2024-01-01 10:00:00.000000"), S("2024-01-01 10:00:00"), S("\\x00ff")},
             {S("2"), S("9223372036854775807"), S("1e-300"), S("0"), S("line\nbreak \u00e9 \u65e5\u672c"),
              S("-0.00100"), S("2024-02-29 23:59:59.123456"), S("2024-06-01 00:00:00"), S("\\x")},
             {S("3"), S("0"), S("0.0"), N, S(""), N, N, N, N},
             {S("4"), N, S("0.1"), S("1"), N, S("100000000000000000000.00000"), N, N, N},
             {S("5"), S("7"), S("1e-05"), S("0"), S("None"), S("0.00000"), N, N, N}}};
  return {"CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, i INTEGER, f REAL, b BOOLEAN, s TEXT, n NUMERIC, "
          "ts TIMESTAMP, tz TEXT, by BLOB)",
          "INSERT INTO " + t + " VALUES "
          "(1, -9223372036854775808, 9e999, 1, 'comma, \"quote\"', 12.5, '2024-01-01 10:00:00', "
          "'2024-01-01 10:00:00+02:00', x'00ff'),"
          "(2, 9223372036854775807, -9e999, 0, 'line' || char(10) || 'break \u00e9 \u65e5\u672c', -0.001, "
          "'2024-02-29 23:59:59.123456', '2024-06-01T00:00:00Z', x''),"
          "(3, 0, 0.0, NULL, '', NULL, NULL, NULL, NULL),"
          "(4, NULL, 0.1, 1, NULL, 100000000000000000000, NULL, NULL, NULL),"
          "(5, 7, 1e-05, 0, 'None', 0, NULL, NULL, NULL)",
          {{S("1"), S("-9223372036854775808"), S("inf"), S("1"), S("comma, \"quote\""), S("12.5"),
            S("2024-01-01 10:00:00"), S("2024-01-01 10:00:00+02:00"), S("\\x00ff")},
           {S("2"), S("9223372036854775807"), S("-inf"), S("0"), S("line\nbreak \u00e9 \u65e5\u672c"), S("-0.001"),
            S("2024-02-29 23:59:59.123456"), S("2024-06-01T00:00:00Z"), S("\\x")},
           {S("3"), S("0"), S("0.0"), N, S(""), N, N, N, N},
           {S("4"), N, S("0.1"), S("1"), N, S("1e+20"), N, N, N},
           {S("5"), S("7"), S("1e-05"), S("0"), S("None"), S("0"), N, N, N}}};
}

TEST_P(ArchiverDb, ColumnTypesArchiveAndQueryBackExactly) {
  TypeCase tc = types_for(db.name, table);
  db.sql(tc.create);
  db.sql(tc.insert);
  ProcessResult r = run({"archive", "--dsn", db.url, "--table", table, "--watermark", "id", "--before", "100",
                         "--out", out()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  archived 5 rows of " + table + " [1..5] -> " + table + "__"), std::string::npos) << r.out;
  QueryAnswer a = query(out(), table);
  ASSERT_EQ(a.rows.size(), tc.expected.size());
  for (size_t i = 0; i < a.rows.size(); ++i) EXPECT_EQ(a.rows[i], tc.expected[i]) << "row " << i;
  EXPECT_EQ(a.columns.size(), 9u);
  // The watermark range is recorded in its own kind.
  Json line = Json::parse(split(read_file(ledger_path(out())), '\n')[0]);
  EXPECT_EQ(line["wm_low"], Json(1));
  EXPECT_EQ(line["wm_high"], Json(5));
  EXPECT_EQ(line["rows"], Json(5));
  // A predicate over the archive.
  Conditions eq{{"id", Condition{true, Json("3"), Json(), Json()}}};
  QueryAnswer b = query(out(), table, eq, std::vector<std::string>{"s", "id"});
  ASSERT_EQ(b.rows.size(), 1u);
  EXPECT_EQ(b.rows[0], (Cells{std::string(""), std::string("3")}));
}

// A session that rounds reals to 15 digits (a role or database setting, or
// the default of older servers) must not make the archive, and so the only
// copy left after the deletion, hold rounded values.
TEST_P(ArchiverDb, RealsKeepEveryDigitWhateverTheSessionRounding) {
  if (db.name != "postgres") GTEST_SKIP() << "a PostgreSQL session setting";
  using S = std::optional<std::string>;
  db.sql("CREATE TABLE " + table + " (id int PRIMARY KEY, d double precision, r real)");
  db.sql("INSERT INTO " + table + " VALUES (1, 0.30000000000000004, 16777216), (2, 2.2250738585072014e-308, 0.1)");
  const std::string url = db.url + "?options=-c%20extra_float_digits%3D0";
  ProcessResult r = run({"archive", "--dsn", url, "--table", table, "--watermark", "id", "--before", "100", "--out",
                         out(), "--delete"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  QueryAnswer a = query(out(), table);
  ASSERT_EQ(a.rows.size(), 2u);
  EXPECT_EQ(a.rows[0], (Cells{S("1"), S("0.30000000000000004"), S("16777216.0")}));
  EXPECT_EQ(a.rows[1], (Cells{S("2"), S("2.2250738585072014e-308"), S("0.1")}));
}

// Values longer than the client's first buffer in several columns of one
// row: each is read again at its length, and none of them may come back
// as zeros (the archive would be the only copy left after the deletion).
TEST_P(ArchiverDb, LongValuesInSeveralColumnsOfOneRowArchiveWhole) {
  using S = std::optional<std::string>;
  const std::string a(300, 'a'), b(1000, 'b');
  std::string hex;
  for (int i = 0; i < 400; ++i) hex += "01";
  const bool pg = db.name == "postgres";
  const std::string blob = pg ? "'\\x" + hex + "'" : "x'" + hex + "'";
  db.sql("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, a TEXT, b TEXT, c " + (pg ? "bytea" : "BLOB") + ")");
  db.sql("INSERT INTO " + table + " VALUES (1, '" + a + "', '" + b + "', " + blob + "), (2, 'short', '" + b +
         "', NULL), (3, '" + a + "', 'x', " + blob + ")");
  ProcessResult r = run({"archive", "--dsn", db.url, "--table", table, "--watermark", "id", "--before", "100",
                         "--out", out(), "--delete"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  QueryAnswer q = query(out(), table);
  const S c("\\x" + hex);
  ASSERT_EQ(q.rows.size(), 3u);
  EXPECT_EQ(q.rows[0], (Cells{S("1"), S(a), S(b), c}));
  EXPECT_EQ(q.rows[1], (Cells{S("2"), S("short"), S(b), std::nullopt}));
  EXPECT_EQ(q.rows[2], (Cells{S("3"), S(a), S("x"), c}));
}

TEST_P(ArchiverDelete, DeleteRemovesExactlyTheArchivedRowsAndTheNextRunTakesOnlyNewOnes) {
  events({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  ProcessResult r = run({"archive", "--dsn", db.url, "--table", table, "--watermark", "id", "--before", "6", "--out",
                         out(), "--delete", "--batch", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  [deleted 5 from source]"), std::string::npos) << r.out;
  EXPECT_EQ(count(), 5);
  EXPECT_EQ(count("id < 6"), 0);
  db.sql("INSERT INTO " + table + " VALUES (11, 'm11'), (12, 'm12')");
  r = run({"archive", "--dsn", db.url, "--table", table, "--watermark", "id", "--before", "100", "--out", out(),
           "--delete"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  archived 7 rows of " + table + " [6..12]"), std::string::npos) << r.out;
  EXPECT_EQ(count(), 0);
  std::multiset<int64_t> want{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(archived_ids(), want);
  // Nothing cold any more: no file, no ledger line.
  size_t lines = split(read_file(ledger_path(out())), '\n').size();
  r = run({"archive", "--dsn", db.url, "--table", table, "--watermark", "id", "--before", "100", "--out", out()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "  nothing cold to archive for " + table + " (< 100)\n");
  EXPECT_EQ(split(read_file(ledger_path(out())), '\n').size(), lines);
  ProcessResult st = run({"status", "--out", out()});
  EXPECT_EQ(st.status, 0);
  EXPECT_NE(st.out.find("[1..5]         5 rows  "), std::string::npos) << st.out;
}

// Another client changes the range between the export and the deletion: a
// change either waits for the run (the rows are locked) and fails here, or
// stays in the source; no row is ever deleted that the archive does not
// hold as it is now, and the archive holds the rows as they were exported.
TEST_P(ArchiverDelete, RowsChangedBetweenExportAndDeleteAreNeverDeletedUnarchived) {
  struct Case {
    const char* name;
    std::vector<std::string> change;  // statements, applied together or not at all
    std::function<void(std::multiset<std::string>&)> effect;
  } cases[] = {
      {"a row of the range updated", {"UPDATE # SET msg = 'changed' WHERE id = 3"},
       [](auto& rows) {
         rows.erase("3|m3");
         rows.insert("3|changed");
       }},
      {"a row deleted and one inserted inside the range",
       {"DELETE FROM # WHERE id = 3", "INSERT INTO # VALUES (4, 'new')"},
       [](auto& rows) {
         rows.erase("3|m3");
         rows.insert("4|new");
       }},
      {"a row inserted above the exported ones", {"INSERT INTO # VALUES (50, 'late')"},
       [](auto& rows) { rows.insert("50|late"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.sql("DROP TABLE IF EXISTS " + table);
    std::filesystem::remove_all(out());
    events({1, 3, 5});
    const std::multiset<std::string> exported{"1|m1", "3|m3", "5|m5"};
    std::multiset<std::string> expected = exported;
    ConnectionPtr conn = connect(db.url);
    ArchiveOptions o;
    o.delete_rows = true;
    o.log = [](const std::string&) {};
    bool changed = false;
    o.on_step = [&](Step s) {
      if (s != Step::Verified) return;
      std::string stmt = (db.name == "sqlite" || db.name == "postgres") ? "BEGIN; " : "START TRANSACTION; ";
      for (std::string q : c.change) stmt += q.replace(q.find('#'), 1, table) + "; ";
      changed = try_sql(stmt + "COMMIT;");
    };
    try {
      archive(*conn, table, "id", Value::text("100"), out(), o);
    } catch (const Failure&) {
    }
    conn->close();
    if (changed) c.effect(expected);
    const std::multiset<std::string> source = source_rows(), kept = archived_rows();
    for (const auto& row : expected) EXPECT_TRUE(source.count(row) || kept.count(row)) << row << " was lost";
    for (const auto& row : kept) EXPECT_EQ(exported.count(row), 1u) << row << " archived but never exported";
    EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()).size(), kept.size());
    for (const auto& row : source) EXPECT_TRUE(expected.count(row)) << row;
  }
}

// COMMIT whose answer is lost after it went through: the archive, its
// sidecar and its ledger line stay. On a table that cannot roll back, the
// DELETE is final as it runs: the outcome is recorded, the archive kept.
TEST_P(ArchiverDelete, ACommitWhoseAnswerIsLostKeepsTheArchive) {
  events({1, 2, 3});
  testing::FlakyCommit conn(connect(db.url), true);
  ArchiveOptions o;
  o.delete_rows = true;
  o.log = [](const std::string&) {};
  if (db.name == "myisam") {
    Json rec = archive(conn, table, "id", Value::text("100"), out(), o);
    EXPECT_EQ(rec["deleted_from_source"], Json(3));
    EXPECT_EQ(conn.commits_seen, 0);
  } else {
    EXPECT_THROW(archive(conn, table, "id", Value::text("100"), out(), o), DatabaseError);
  }
  conn.close();
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(archived_ids(), (std::multiset<int64_t>{1, 2, 3}));
  size_t sidecars = 0;
  for (const auto& e : std::filesystem::directory_iterator(out()))
    sidecars += e.path().string().ends_with(".qz7.schema.json");
  EXPECT_EQ(sidecars, 1u);
  std::vector<Json> recs = ledger::read_records(ledger_path(out()));
  ASSERT_GE(recs.size(), 1u);
  EXPECT_EQ(recs[0]["action"], "archived");
  if (db.name == "myisam") {
    EXPECT_EQ(recs.at(1)["action"], "deleted");
  }
}

// Runs killed (SIGKILL, no clean-up at all) at random points, each followed
// by an ordinary run, while new rows keep arriving: every row stays in the
// source or in an archive that restores it, none is archived twice, and the
// ledger chain verifies. QZ7_KILL_TRIALS sets the number of trials (the
// stress bench runs 60).
TEST_P(ArchiverDelete, KilledRunsLoseNothingAndArchiveNothingTwice) {
  const char* env = std::getenv("QZ7_KILL_TRIALS");
  const int trials = env ? std::atoi(env) : 6;
  std::mt19937 rng(static_cast<unsigned>(std::hash<std::string>()(db.name)) + 7u);
  events({});
  int next = 1;
  std::set<int64_t> all;
  auto more = [&](int n) {
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) ids.push_back(next++);
    insert(ids);
    all.insert(ids.begin(), ids.end());
  };
  const std::vector<std::string> words{"archive", "--dsn", db.url, "--table", table, "--watermark", "id", "--before",
                                       "1000000000", "--out", out(), "--delete", "--batch", "97"};
  const std::vector<Step> steps{Step::Exported, Step::Compressed, Step::Verified, Step::Ledgered,
                                Step::Published, Step::Deleted,   Step::Committed, Step::Settled};
  double typical = 0.2;
  for (int trial = 0; trial < trials; ++trial) {
    more(1 + static_cast<int>(rng() % 400));
    if (trial % 2 == 0) {
      // At one of the run's steps, in a child that raises SIGKILL there.
      const Step at = steps[rng() % steps.size()];
      SCOPED_TRACE(std::string("killed at ") + step_name(at));
      pid_t pid = ::fork();
      if (pid == 0) {
        try {
          ConnectionPtr conn = connect(db.url);
          ArchiveOptions o;
          o.delete_rows = true;
          o.batch = 97;
          o.log = [](const std::string&) {};
          o.on_step = [&](Step s) {
            if (s == at) ::raise(SIGKILL);
          };
          archive(*conn, table, "id", Value::text("1000000000"), out(), o);
        } catch (...) {
          ::_exit(3);
        }
        ::_exit(0);
      }
      int st = 0;
      ::waitpid(pid, &st, 0);
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    } else {
      // At a random moment of the real program.
      std::vector<std::string> argv{std::string(QZ7_BIN_DIR) + "/sql_archiver"};
      argv.insert(argv.end(), words.begin(), words.end());
      std::vector<char*> cargv;
      for (auto& w : argv) cargv.push_back(w.data());
      cargv.push_back(nullptr);
      const auto delay = std::chrono::microseconds(static_cast<int64_t>(typical * 1e6 * (rng() % 1000) / 1000.0));
      pid_t pid = ::fork();
      if (pid == 0) {
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
      }
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // An ordinary run settles what the killed one left and goes on.
    more(static_cast<int>(rng() % 50));
    const auto t0 = std::chrono::steady_clock::now();
    ProcessResult r = run(words);
    typical = std::max(0.05, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_EQ(r.status, 0) << "trial " << trial << ": " << r.err;
    std::multiset<int64_t> ids = archived_ids();
    std::set<int64_t> present;
    for (const auto& row : source_rows()) present.insert(std::stoll(row.substr(0, row.find('|'))));
    for (int64_t id : ids) EXPECT_EQ(ids.count(id), 1u) << "trial " << trial << ": id " << id << " archived twice";
    for (int64_t id : all)
      ASSERT_TRUE(present.count(id) || ids.count(id)) << "trial " << trial << ": id " << id << " was lost";
    EXPECT_EQ(count(), 0) << "trial " << trial;
    ledger::Verification v = ledger::verify_chain(ledger_path(out()));
    ASSERT_TRUE(v.intact) << "trial " << trial << ": " << v.reason;
    for (const auto& e : std::filesystem::directory_iterator(out())) {
      const std::string n = e.path().filename().string();
      EXPECT_FALSE(n.ends_with(".part") || n.ends_with(".csv") || n.ends_with(".chk")) << n;
    }
  }
}

// MariaDB watermarks that a client cannot order by itself: a FLOAT column
// holds 0.3f and 1.1f, which no double of the same text equals, and a text
// column compares by its case-blind collation. Repeated runs archive every
// row exactly once and delete what they archived.
class ArchiverMariadb : public ArchiverDb {};

TEST_P(ArchiverMariadb, FloatAndCollationWatermarksArchiveEachRowOnce) {
  struct Case {
    const char* name;
    std::string column;
    std::string values;  // (id, w) rows
    std::vector<std::string> cuts;
    std::vector<std::string> ranges;  // the archived ranges, in order
  } cases[] = {
      {"float", "FLOAT", "(1, 0.1), (2, 0.2), (3, 0.3), (4, 0.5), (5, 1.1), (6, 2.5)",
       {"0.35", "1.2", "1.2", "3"}, {"[0.1..0.3]", "[0.5..1.1]", "[2.5..2.5]"}},
      {"case-blind text", "VARCHAR(10)", "(1, 'a'), (2, 'b'), (3, 'C'), (4, 'D'), (5, 'Da')",
       {"C", "E", "E", "E"}, {"[a..b]", "[C..Da]"}},
  };
  for (const auto& c : cases)
    for (bool del : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (del ? ", deleting" : ", keeping"));
      db.sql("DROP TABLE IF EXISTS " + table);
      std::filesystem::remove_all(out());
      db.sql("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, w " + c.column + ") ENGINE=InnoDB");
      db.sql("INSERT INTO " + table + " VALUES " + c.values);
      const int64_t total = count();
      std::vector<std::string> got;
      for (const auto& cut : c.cuts) {
        std::vector<std::string> words{"archive", "--dsn", db.url, "--table", table, "--watermark", "w",
                                       "--before", cut, "--out", out()};
        if (del) words.push_back("--delete");
        ProcessResult r = run(words);
        ASSERT_EQ(r.status, 0) << cut << ": " << r.out << r.err;
        const size_t at = r.out.find("  archived ");
        if (at == std::string::npos) continue;
        const size_t open = r.out.find('[', at);
        got.push_back(r.out.substr(open, r.out.find(']', open) - open + 1));
      }
      EXPECT_EQ(got, c.ranges);
      std::multiset<int64_t> ids = archived_ids();
      EXPECT_EQ(static_cast<int64_t>(ids.size()), total);
      EXPECT_EQ(static_cast<int64_t>(std::set<int64_t>(ids.begin(), ids.end()).size()), total);
      EXPECT_EQ(count(), del ? 0 : total);
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, ArchiverMariadb, ::testing::Values("mariadb"),
                         [](const auto& info) { return info.param; });

TEST_P(ArchiverDb, RefusedNamesAndHiddenPasswords) {
  events({1});
  // A table name that leaves the archive directory or is a pattern.
  for (std::string bad : {std::string("../x"), std::string("a*"), std::string("t?")}) {
    ProcessResult r = run({"archive", "--dsn", db.url, "--table", bad, "--watermark", "id", "--before", "5", "--out", out()});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("invalid table name"), std::string::npos) << r.err;
  }
  // An injected identifier is refused by the quoting, never run.
  ProcessResult r = run({"archive", "--dsn", db.url, "--table", table, "--watermark",
                         db.name == "mariadb" ? "id` < 0; DROP TABLE x; --" : "id\" < 0; DROP TABLE x; --",
                         "--before", "5", "--out", out()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid identifier"), std::string::npos) << r.err;
  // The cut travels as a parameter.
  r = run({"archive", "--dsn", db.url, "--table", table, "--watermark", "id", "--before", "5 OR 1=1", "--out", out()});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(count(), 1);
  if (db.name == "sqlite") return;
  // A wrong password is never echoed; the password may come from the environment.
  std::string url = db.url;
  std::string wrong = url;
  wrong.replace(wrong.find("s3cret-pw"), 9, "Wr0ngPw77");
  r = run({"archive", "--dsn", wrong, "--table", table, "--watermark", "id", "--before", "5", "--out", out()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("Wr0ngPw77"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Wr0ngPw77"), std::string::npos);
  EXPECT_NE(r.err.find("***"), std::string::npos) << r.err;
  std::string bare = url;
  bare.erase(bare.find(":s3cret-pw"), 10);
  ProcessOptions po;
  po.env = {std::string(PASSWORD_ENV) + "=s3cret-pw"};
  r = run_process(std::string(QZ7_BIN_DIR) + "/sql_archiver",
                  {"archive", "--dsn", bare, "--table", table, "--watermark", "id", "--before", "5", "--out", out()},
                  po);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(ledger_path(out())).find("s3cret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Databases, ArchiverDb, ::testing::Values("postgres", "mariadb", "sqlite"),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Databases, ArchiverDelete, ::testing::Values("postgres", "mariadb", "myisam", "sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qz7::sqlarch
