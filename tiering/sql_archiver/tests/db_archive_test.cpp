// The archiver against real PostgreSQL, MariaDB and SQLite: column types
// round-trip, deletion takes exactly the archived rows, a concurrent writer
// loses nothing, and a run killed at any step never deletes an unverified row.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "db_servers.hpp"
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
    } else if (db.name == "mariadb") {
      const auto* s = testing::mariadb_server(&why);
      if (!s) GTEST_SKIP() << why;
      db.url = s->url;
      db.sql = [](const std::string& q) { return mariadb_cli(q); };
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
  // A simple event table with ids 1..n (step 2 from `from` when gaps).
  void events(const std::vector<int>& ids) {
    db.sql("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY, msg VARCHAR(40))");
    std::string ins = "INSERT INTO " + table + " VALUES ";
    for (size_t i = 0; i < ids.size(); ++i)
      ins += (i ? "," : "") + std::string("(") + std::to_string(ids[i]) + ",'m" + std::to_string(ids[i]) + "')";
    db.sql(ins);
  }
  Db db;
  std::string table;
  testkit::Scratch dir{"sqlarch"};
};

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

TEST_P(ArchiverDb, DeleteRemovesExactlyTheArchivedRowsAndTheNextRunTakesOnlyNewOnes) {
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

TEST_P(ArchiverDb, AWriterBetweenExportAndDeleteLosesNothing) {
  events({1, 3, 5});
  ConnectionPtr conn = connect(db.url);
  ArchiveOptions o;
  o.delete_rows = true;
  o.log = [](const std::string&) {};
  // Above the exported maximum but below the cut: must stay in the source.
  o.on_step = [&](Step s) {
    if (s == Step::Published) db.sql("INSERT INTO " + table + " VALUES (50, 'late')");
  };
  Json rec = archive(*conn, table, "id", Value::text("100"), out(), o);
  EXPECT_EQ(rec["deleted_from_source"], Json(3));
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(count("id = 50"), 1);
  // Inside the exported range: the deletion must not go through.
  db.sql("INSERT INTO " + table + " VALUES (60, 'a'), (70, 'b')");
  o.on_step = [&](Step s) {
    if (s == Step::Published) db.sql("INSERT INTO " + table + " VALUES (65, 'inside')");
  };
  EXPECT_THROW(archive(*conn, table, "id", Value::text("100"), out(), o), RuntimeError);
  EXPECT_EQ(count(), 4);
  EXPECT_EQ(archived_ids(), (std::multiset<int64_t>{1, 3, 5}));
  // The next run takes everything now present, exactly once.
  o.on_step = nullptr;
  rec = archive(*conn, table, "id", Value::text("100"), out(), o);
  EXPECT_EQ(rec["rows"], Json(4));
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(archived_ids(), (std::multiset<int64_t>{1, 3, 5, 50, 60, 65, 70}));
  conn->close();
}

TEST_P(ArchiverDb, ARunKilledAtAnyStepNeverDeletesAnUnverifiedRow) {
  events({1, 2, 3, 4});
  const std::vector<Step> steps{Step::Exported, Step::Compressed, Step::Verified, Step::Published, Step::Deleted};
  for (Step kill_at : steps) {
    pid_t pid = ::fork();
    if (pid == 0) {
      try {
        ConnectionPtr conn = connect(db.url);
        ArchiveOptions o;
        o.delete_rows = true;
        o.log = [](const std::string&) {};
        o.on_step = [&](Step s) {
          if (s == kill_at) ::raise(SIGKILL);
        };
        archive(*conn, table, "id", Value::text("100"), out(), o);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << step_name(kill_at);
    EXPECT_EQ(count(), 4) << "killed after " << step_name(kill_at);
    EXPECT_FALSE(path_exists(ledger_path(out()))) << step_name(kill_at);
  }
  // Killed after the commit: the rows are gone only because a verified
  // archive holds them.
  pid_t pid = ::fork();
  if (pid == 0) {
    ConnectionPtr conn = connect(db.url);
    ArchiveOptions o;
    o.delete_rows = true;
    o.log = [](const std::string&) {};
    o.on_step = [&](Step s) {
      if (s == Step::Committed) ::raise(SIGKILL);
    };
    archive(*conn, table, "id", Value::text("100"), out(), o);
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(archived_ids(), (std::multiset<int64_t>{1, 2, 3, 4}));
}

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

}  // namespace
}  // namespace qz7::sqlarch
