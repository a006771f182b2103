// The archiver's pieces without database servers: URLs, identifiers, the
// watermark order, the export format, the ledger cursor, and the command
// line over SQLite.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/ledger.hpp"
#include "qz7/process.hpp"
#include "qz7/sql_archiver/archiver.hpp"
#include "qz7/testkit.hpp"

namespace qz7::sqlarch {
namespace {

using O = std::optional<std::string>;

// One table drives the split: each row gives a URL and the five parts it must yield. The host
// comes back in lower case and a URL without a port, or with port 0, gets 3306, while percent
// escapes stay as written.
TEST(ArchiverMysqlUrl, SplitsWithoutDecoding) {
  struct Case {
    std::string url;
    O host;
    unsigned port;
    O user, password;
    std::string db;
  } cases[] = {
      {"mysql://u:p@Db.Example:3307/sales", "db.example", 3307, "u", "p", "sales"},
      {"mysql://u@h/sales", "h", 3306, "u", std::nullopt, "sales"},
      {"mysql://u:@h:0//sales?x=1#f", "h", 3306, "u", "", "sales"},
      {"mysql://a%40b:p%2F@[::1]:4000", "::1", 4000, "a%40b", "p%2F", ""},
      {"mysql://h", "h", 3306, std::nullopt, std::nullopt, ""},
      {"mysql://u:p:q@x@h/d", "h", 3306, "u", "p:q@x", "d"},
  };
  // The last row shows where the cuts fall. In "u:p:q@x@h/d" the credentials end at the last "@"
  // and the user at the first colon, so the password is "p:q@x" and the host is "h".
  for (const auto& c : cases) {
    MysqlSettings m = split_mysql_url(c.url);
    EXPECT_EQ(m.host, c.host) << c.url;
    EXPECT_EQ(m.port, c.port) << c.url;
    EXPECT_EQ(m.user, c.user) << c.url;
    EXPECT_EQ(m.password, c.password) << c.url;
    EXPECT_EQ(m.database, c.db) << c.url;
  }
  // Each of these must throw rather than fall back to a default: a port above 65535, a port that
  // is not all digits, a bracket never closed and one never opened.
  for (std::string bad : {"mysql://h:99999/d", "mysql://h:x1/d", "mysql://[::1/d", "mysql://h]/d"})
    EXPECT_THROW(split_mysql_url(bad), ValueError) << bad;
}

TEST(ArchiverDsn, SqlitePathsAndRedaction) {
  EXPECT_EQ(sqlite_path("sqlite:///abs/db.sqlite"), "/abs/db.sqlite");
  EXPECT_EQ(sqlite_path("sqlite://rel.db"), "rel.db");
  EXPECT_EQ(sqlite_path("POSTGRES://x"), "POSTGRES://x");
  EXPECT_EQ(redact_dsn("postgresql://u:secret@h:5432/db"), "postgresql://u:***@h:5432/db");
  // The mask must run to the last "@": stopping at the first would leave "ss", the tail of the
  // password, in the printed text.
  EXPECT_EQ(redact_dsn("mysql://u:p@ss@h/db"), "mysql://u:***@h/db");
  // A password can also stand in the query part. There the mask ends at the next "&", so the
  // parameters after it survive.
  EXPECT_EQ(redact_dsn("postgresql://u@h/db?password=secret&x=1"), "postgresql://u@h/db?password=***&x=1");
  EXPECT_EQ(redact_dsn("postgresql://h/db"), "postgresql://h/db");
}

TEST(ArchiverDialect, PlaceholdersAndIdentifiers) {
  EXPECT_EQ(Dialect(std::optional<std::string>("format")).ph, "%s");
  EXPECT_EQ(Dialect(std::optional<std::string>("pyformat")).ph, "%s");
  for (const char* s : {"qmark", "numeric", "named"}) EXPECT_EQ(Dialect(std::optional<std::string>(s)).ph, "?");
  EXPECT_EQ(Dialect(std::nullopt).ph, "?");
  // The second argument is the quote character that ident puts around a name. It is also the
  // character that ident refuses inside one.
  Dialect pg(std::nullopt, '"'), my(std::nullopt, '`');
  // Only the dialect's own quote matters: a backtick is plain text between double quotes. The dot
  // does not split the name into two identifiers either.
  EXPECT_EQ(pg.ident("a.b`c"), "\"a.b`c\"");
  EXPECT_EQ(pg.ident(""), "\"\"");
  EXPECT_EQ(my.ident("x\"y"), "`x\"y`");
  try {
    // A quote inside the name would close the identifier early and let the rest run as SQL. The
    // name is refused, not repaired by doubling the quote.
    pg.ident("a\"; DROP TABLE t; --");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid identifier: 'a\"; DROP TABLE t; --'");
  }
  EXPECT_THROW(my.ident("a`b"), ValueError);
  try {
    // The length 6 is needed because the text holds a NUL; built from the bare literal it would
    // end after "it's" and hold no double quote to refuse. With both kinds of quote in the name,
    // the message escapes the apostrophe and writes the NUL as \x00.
    pg.ident(std::string("it's\0\"", 6));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid identifier: 'it\\'s\\x00\"'");
  }
}

// The cursor is the high end of the latest range of the table and column:
// every run exports only rows above it as the database orders them, so the
// database, never a text or number order of this program, decides.
TEST(ArchiverLedger, CursorIsTheLatestRangeOfItsTableAndColumn) {
  testkit::Scratch dir("sqlarch_unit");
  const std::string out = dir.dir.string();
  // Before the first run there is no ledger file, and that means no cursor, not an error.
  EXPECT_FALSE(last_watermark(out, "t", "id"));
  auto rec = [](const std::string& t, const std::string& w, Json high) {
    Json r = Json::object();
    r["table"] = t;
    r["watermark"] = w;
    r["action"] = "archived";
    r["wm_high"] = high;
    return r;
  };
  // The order of the appends matters: 10 is the answer because it was written last. As text "10"
  // would sort before "9", and the two records that follow must not count, since "ID" differs from
  // "id" by case and "u" is another table.
  append_ledger(out, rec("t", "id", 9));
  append_ledger(out, rec("t", "id", 10));
  append_ledger(out, rec("t", "ID", 99));
  append_ledger(out, rec("u", "id", 50));
  {
    // Written past append_ledger on purpose, to put a line of blanks into the file that the reader
    // has to skip.
    std::FILE* f = std::fopen(ledger_path(out).c_str(), "ab");
    std::fputs("   \n", f);
    std::fclose(f);
  }
  std::optional<Json> c = last_watermark(out, "t", "id");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, Json(10));
  append_ledger(out, rec("t", "id", Json("b")));
  append_ledger(out, rec("t", "id", Json("Da")));  // after "b" in a case-blind collation
  // By byte value "D" (0x44) comes before "b" (0x62), so a reader that took the greatest text
  // would answer "b" and the next run would export rows a second time.
  EXPECT_EQ(*last_watermark(out, "t", "id"), Json("Da"));
  // A non-finite real is written as the writer's bare word and read back.
  append_ledger(out, rec("t", "id", -std::numeric_limits<double>::infinity()));
  c = last_watermark(out, "t", "id");
  ASSERT_TRUE(c && c->is_number_float());
  EXPECT_EQ(c->get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_NE(std::string(read_file(ledger_path(out))).find("\"wm_high\": -Infinity"), std::string::npos);
  // A line cut short by an interrupted write is passed over.
  {
    std::FILE* f = std::fopen(ledger_path(out).c_str(), "ab");
    // No closing brace and no line feed, as when a write stops halfway. Its 7 must not become the
    // cursor, so the answer stays at the record before it.
    std::fputs("{\"table\": \"t\", \"watermark\": \"id\", \"action\": \"archived\", \"wm_high\": 7", f);
    std::fclose(f);
  }
  EXPECT_EQ(last_watermark(out, "t", "id")->get<double>(), -std::numeric_limits<double>::infinity());
  // The fragment above has no line feed, so the new record must not be joined to it; reading 11
  // back shows that it stands as a line of its own.
  append_ledger(out, rec("t", "id", 11));
  EXPECT_EQ(*last_watermark(out, "t", "id"), Json(11));
  EXPECT_EQ(ledger_path(out + "/"), ledger_path(out));
  // An empty directory gives the bare file name with no leading separator, which would otherwise
  // point at the root directory.
  EXPECT_EQ(ledger_path(""), LEDGER);
  // The chain continues over the blank line and verifies.
  EXPECT_TRUE(ledger::verify_chain(ledger_path(out)).intact);
  // A record that matches table and column but lacks wm_high raises KeyError. Falling back to the
  // older 11 would hide a damaged ledger and could export rows twice.
  Json broken = rec("t", "id", 1);
  broken.erase("wm_high");
  append_ledger(out, broken);
  EXPECT_THROW(last_watermark(out, "t", "id"), KeyError);
  {
    std::FILE* f = std::fopen(ledger_path(out).c_str(), "ab");
    std::fputs("{cut off\n", f);
    std::fclose(f);
  }
  // Asking for table "u" keeps the record without wm_high, which belongs to "t", out of play, so
  // the error comes from the unparsable line. That line ends with a line feed, so it is not passed
  // over like the unfinished tail above.
  EXPECT_THROW(last_watermark(out, "u", "id"), ValueError);
}

TEST(ArchiverExport, CsvLinesAndSidecar) {
  struct Case {
    Row row;
    std::string line;
  } cases[] = {
      {{Value::integer(-3), Value::real(2.0), Value::boolean(true), Value::text("x")}, "-3,2.0,True,x\n"},
      {{Value::null(), Value::text("")}, ",\"\"\n"},
      {{Value::text("a,b"), Value::text("say \"hi\""), Value::text("l1\nl2"), Value::text("cr\r")},
       "\"a,b\",\"say \"\"hi\"\"\",\"l1\nl2\",\"cr\r\"\n"},
      {{Value::text("")}, "\"\"\n"},
      {{Value::real(1e-5), Value::real(1.5e16), Value::real(-INFINITY), Value::other("12.50")},
       "1e-05,1.5e+16,-inf,12.50\n"},
  };
  // NULL becomes an empty field and empty text becomes a quoted one, which is all that keeps them
  // apart in the file. Commas, quotes, line feeds and a lone carriage return force quoting, with
  // inner quotes doubled; a whole real keeps its ".0".
  for (const auto& c : cases) {
    std::string out;
    append_csv_line(out, c.row);
    EXPECT_EQ(out, c.line);
  }
  EXPECT_EQ(sidecar_text({"id", "ts"}, 3),
            "{\"columns\": [{\"name\": \"id\"}, {\"name\": \"ts\"}], \"rows\": 3, \"header\": false}");
  EXPECT_EQ(sidecar_text({"\xc3\xa9"}, 0), "{\"columns\": [{\"name\": \"\\u00e9\"}], \"rows\": 0, \"header\": false}");
}

// ---- the program over SQLite ------------------------------------------------------

class ArchiverProgram : public ::testing::Test {
 protected:
  ProcessResult run(const std::vector<std::string>& words) {
    return run_process(std::string(QZ7_BIN_DIR) + "/sql_archiver", words);
  }
  // Goes through the sqlite3 shell, so tables are set up and checked independently of the
  // archiver. The shell ends its output with a line feed, hence expected texts such as "11\n".
  std::string sql(const std::string& q) {
    ProcessResult r = run_process("/usr/bin/sqlite3", {"-batch", db, q});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // Must stay declared before db and out, whose initialisers call it; members are initialised in
  // declaration order. The framework builds a new fixture for each test, so no test sees another's
  // database or ledger.
  testkit::Scratch dir{"sqlarch_cli"};
  std::string db = dir("db.sqlite");
  std::string out = dir("arch");
};

TEST_F(ArchiverProgram, UsageAndStatus) {
  struct Case {
    std::vector<std::string> words;
    int status;
    // out is compared whole, err_part only as a substring; an empty err_part matches whatever was
    // written to standard error.
    std::string out, err_part;
  } cases[] = {
      {{}, 2, "", "usage:"},
      {{"archive", "--dsn", "x"}, 2, "", "required"},
      {{"archive", "--dsn", "x", "--table", "t", "--watermark", "id", "--before", "1", "--out", "o", "--batch", "x"},
       2, "", "usage:"},
      {{"status", "--out", "/nonexistent/dir"}, 0, "no archives yet\n", ""},
      {{"query", "--out", "/nonexistent/dir", "--table", "t", "--select", "a,b"}, 0, "a,b\n", "-- 0 rows from 0 archive(s)"},
      {{"query", "--out", "o", "--table", "t", "--where", "path=a..b"}, 1, "", "error: invalid literal"},
      {{"archive", "--dsn", "/nonexistent/dir/db", "--table", "t", "--watermark", "id", "--before", "1", "--out", "o2"},
       1, "", "error: unable to open database file '/nonexistent/dir/db'"},
  };
  // The rows fix the exit statuses: 2 for a wrong command line, 1 for a request that fails when
  // carried out, and 0 for an empty answer, even when the archive directory does not exist.
  for (const auto& c : cases) {
    ProcessResult r = run(c.words);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
  // A database that cannot be opened must fail the run before the output directory is created.
  EXPECT_FALSE(path_exists("o2"));
  ProcessResult h = run({"archive", "--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("monotonic cold-cut column (ts / id)"), std::string::npos);
  // status lines, and a blank line in the middle ends it with status 1.
  std::filesystem::create_directories(out);
  Json r = Json::object();
  r["table"] = "events";
  r["watermark"] = "id";
  r["action"] = "archived";
  r["rows"] = 9;
  r["wm_low"] = 1;
  r["wm_high"] = 9;
  r["ratio"] = 2.5;
  r["qz7"] = "events__a436152e309b.qz7";
  append_ledger(out, r);
  r["rows"] = 1234567;
  append_ledger(out, r);
  ProcessResult st = run({"status", "--out", out});
  EXPECT_EQ(st.status, 0);
  EXPECT_EQ(st.out,
            "events               [1..9]         9 rows  2.5x  events__a436152e309b.qz7\n"
            "events               [1..9]  1,234,567 rows  2.5x  events__a436152e309b.qz7\n");
  std::FILE* f = std::fopen(ledger_path(out).c_str(), "ab");
  std::fputs("\n", f);
  std::fclose(f);
  append_ledger(out, r);
  st = run({"status", "--out", out});
  EXPECT_EQ(st.status, 1);
  // The two records ahead of the blank line are already printed when status fails; the third,
  // though valid, is not reached. last_watermark differs here, as it skips a blank line.
  EXPECT_EQ(std::count(st.out.begin(), st.out.end(), '\n'), 2);
}

TEST_F(ArchiverProgram, ACutComparesWithTheColumnsOwnType) {
  // A column without a declared type holds numbers; the cut arrives as text.
  sql("CREATE TABLE t (id, msg); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
      "INSERT INTO t SELECT i, 'm' || i FROM n;");
  ProcessResult r = run({"archive", "--dsn", db, "--table", "t", "--watermark", "id", "--before", "10", "--out", out,
                         "--delete"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  archived 9 rows of t [1..9]"), std::string::npos) << r.out;
  // The cut is exclusive: "--before 10" takes 1 to 9, and --delete leaves 11 of the 20 rows.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM t"), "11\n");
  // The next run starts above 9 as a number (10 would sort before 9 as text).
  r = run({"archive", "--dsn", db, "--table", "t", "--watermark", "id", "--before", "15", "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // The ledger's cursor 9 is the exclusive lower end and 15 the exclusive upper one, which gives
  // 10 to 14. Without --delete the table keeps its 11 rows.
  EXPECT_NE(r.out.find("  archived 5 rows of t [10..14]"), std::string::npos) << r.out;
  // A cut that is no finite number, or that the database compares as text
  // (SQLite ranks text above every number, "inf" above every finite
  // value), never passes against numbers.
  for (const char* cut : {"abc", "nan", "inf", "Infinity", "NaN", "20.00", " 20"}) {
    // Run with --delete because that is where a wrong comparison costs data: if a text cut ranked
    // above the numbers, rows 15 to 20 would pass it and be removed. The count after the loop
    // shows that none were.
    r = run({"archive", "--dsn", db, "--table", "t", "--watermark", "id", "--before", cut, "--out", out, "--delete"});
    EXPECT_EQ(r.status, 1) << cut;
    EXPECT_NE(r.err.find("but watermark column 'id' holds numbers"), std::string::npos) << cut << ": " << r.err;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM t"), "11\n");
  // Queries: a range, an equality, a projection, the limit.
  r = run({"query", "--out", out, "--table", "t", "--where", "id=3..6", "--select", "msg,id"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Both ends of a range are included, and the columns follow the order of --select, not that of
  // the table.
  EXPECT_EQ(r.out, "msg,id\nm3,3\nm4,4\nm5,5\nm6,6\n");
  // Counts both archives, although the four rows all come from the one holding 1 to 9.
  EXPECT_EQ(r.err, "-- 4 rows from 2 archive(s)\n");
  r = run({"query", "--out", out, "--table", "t", "--where", "id=..100", "--limit", "3"});
  // Four lines are the header and three rows. The next check stops after "from ", so it does not
  // fix how many archives are opened before the limit ends the query.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4);
  EXPECT_EQ(r.err.substr(0, 15), "-- 3 rows from ");
}

TEST_F(ArchiverProgram, WhereTextsBecomeRangesAndEqualities) {
  sql("CREATE TABLE t (id INTEGER, msg TEXT); INSERT INTO t VALUES (-3, 'a=b'), (-1, 'x'), (2, ''), (5, NULL), (9, 'z');");
  ASSERT_EQ(run({"archive", "--dsn", db, "--table", "t", "--watermark", "id", "--before", "99", "--out", out}).status, 0);
  struct Case {
    std::vector<std::string> where;
    std::string rows;
  } cases[] = {
      {{"id=5.."}, "5,None\n9,z\n"},
      {{"id=..-1"}, "-3,a=b\n-1,x\n"},
      {{"id=.."}, "-3,a=b\n-1,x\n2,\n5,None\n9,z\n"},
      {{"id= -3 .. -1 "}, "-3,a=b\n-1,x\n"},
      {{"msg=a=b"}, "-3,a=b\n"},
      {{"id=1..5", "id=9"}, "9,z\n"},
  };
  // A value with ".." is a range, open where a side is empty; otherwise it is an equality. The
  // split is at the first "=", so "msg=a=b" looks for "a=b". A later condition on a column
  // replaces the earlier one: "id=1..5" and "id=9" together would match nothing, yet row 9 is
  // returned.
  for (const auto& c : cases) {
    std::vector<std::string> words{"query", "--out", out, "--table", "t"};
    for (const auto& w : c.where) words.insert(words.end(), {"--where", w});
    ProcessResult r = run(words);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "id,msg\n" + c.rows) << c.where[0];
  }
  EXPECT_EQ(run({"query", "--out", out, "--table", "t", "--select", "a,,b"}).status, 1);
  // An unknown column is an error, not an empty answer, so a mistyped name cannot pass for "no
  // such rows".
  EXPECT_EQ(run({"query", "--out", out, "--table", "t", "--where", "nope=1"}).status, 1);
}

// A projection is printed under the names asked for, also when the limit is
// reached in an archive whose columns lie elsewhere (a column was dropped
// between two runs; this table's archives sort in the order they were made).
TEST_F(ArchiverProgram, AProjectionKeepsItsNamesOverArchivesOfAnotherLayout) {
  sql("CREATE TABLE s (id INTEGER, a TEXT, b TEXT, c TEXT); "
      "INSERT INTO s VALUES (1, 'a1', 'b1', 'c1'), (2, 'a2', 'b2', 'c2');");
  ASSERT_EQ(run({"archive", "--dsn", db, "--table", "s", "--watermark", "id", "--before", "3", "--out", out}).status, 0);
  // Dropping "a" moves "c" from the fourth place to the third, so a projection that reused the
  // first archive's positions would print the wrong column for rows 3 and 4.
  sql("ALTER TABLE s DROP COLUMN a; INSERT INTO s VALUES (3, 'b3', 'c3'), (4, 'b4', 'c4');");
  ASSERT_EQ(run({"archive", "--dsn", db, "--table", "s", "--watermark", "id", "--before", "5", "--out", out}).status, 0);
  // The first archive holds two rows, so limit 3 is reached after one row of the second, in the
  // other layout; 100 is never reached.
  for (const char* limit : {"3", "100"}) {
    ProcessResult r = run({"query", "--out", out, "--table", "s", "--select", "id,c", "--limit", limit});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("id,c\n1,c1\n2,c2\n3,c3\n") + (limit[0] == '3' ? "" : "4,c4\n")) << limit;
  }
}

// Whole-number bounds beyond 64 bits (unsigned and numeric columns hold
// such values) are numbers too, not refused as no integer.
TEST_F(ArchiverProgram, RangeBoundsOfAnySize) {
  // The values are 2^63, one above the largest signed 64-bit number, then 2^64-1, and 5, kept in a
  // text column. Compared as text, the second would sort below the first and be lost from the
  // first case.
  sql("CREATE TABLE t (id INTEGER, big TEXT); "
      "INSERT INTO t VALUES (1, '9223372036854775808'), (2, '18446744073709551615'), (3, '5');");
  ASSERT_EQ(run({"archive", "--dsn", db, "--table", "t", "--watermark", "id", "--before", "9", "--out", out}).status, 0);
  struct Case {
    const char* where;
    std::string ids;
  } cases[] = {
      {"big=9223372036854775808..", "1\n2\n"},
      {"big=..9223372036854775808", "1\n3\n"},
      {"big=-99999999999999999999..18446744073709551614", "1\n3\n"},
      {"big=18446744073709551616..", ""},
  };
  // The third case needs exact arithmetic: its upper bound 2^64-2 must leave out row 2, which
  // holds 2^64-1, though both round to the same double.
  for (const auto& c : cases) {
    ProcessResult r = run({"query", "--out", out, "--table", "t", "--select", "id", "--where", c.where});
    EXPECT_EQ(r.status, 0) << c.where << ": " << r.err;
    EXPECT_EQ(r.out, "id\n" + c.ids) << c.where;
  }
}

TEST_F(ArchiverProgram, ASecondArchiveOfTheSameRangeNeverReplacesTheFirst) {
  sql("CREATE TABLE t (id INTEGER, msg TEXT); INSERT INTO t VALUES (1, 'a'), (2, NULL), (3, '');");
  ASSERT_EQ(run({"archive", "--dsn", db, "--table", "t", "--watermark", "id", "--before", "9", "--out", out}).status, 0);
  std::vector<std::string> first;
  for (const auto& e : std::filesystem::directory_iterator(out))
    if (e.path().extension() == ".qz7") first.push_back(e.path().string());
  // Has to be an assertion that stops the test, since first[0] is read on the next line.
  ASSERT_EQ(first.size(), 1u);
  Bytes original = read_file(first[0]);
  // Same range again, same rows: the archive is recognised, not rewritten.
  std::filesystem::remove(ledger_path(out));
  // With the ledger removed there is no cursor, so the run covers 1 to 3 again; with it, nothing
  // would lie above 3 to export.
  ASSERT_EQ(run({"archive", "--dsn", db, "--table", "t", "--watermark", "id", "--before", "9", "--out", out}).status, 0);
  // NULL and the empty text stay apart through the archive and the query.
  ProcessResult q = run({"query", "--out", out, "--table", "t", "--where", "id=2", "--limit", "1"});
  EXPECT_EQ(q.out, "id,msg\n2,None\n");
  QueryAnswer a = query(out, "t", {{"id", Condition{true, Json("3"), Json(), Json()}}});
  ASSERT_EQ(a.rows.size(), 1u);
  // The empty text comes back as a present, empty value, not as nullopt, while the NULL of row 2
  // printed as None above.
  EXPECT_EQ(a.rows[0], (std::vector<O>{O("3"), O("")}));
  // Same range, other content: a new archive beside the first.
  std::filesystem::remove(ledger_path(out));
  sql("UPDATE t SET msg = 'changed' WHERE id = 2");
  ProcessResult r = run({"archive", "--dsn", db, "--table", "t", "--watermark", "id", "--before", "9", "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(first[0]), original);
  // The first 15 characters are the name's stem: "t", two underscores and twelve more characters.
  // The second archive of the range keeps that stem and adds "-2", so neither file overwrites the
  // other.
  EXPECT_NE(r.out.find(basename_of(first[0]).substr(0, 15) + "-2.qz7"), std::string::npos) << r.out;
  // Three runs left two archives, which also shows that the repeat with equal rows added none.
  EXPECT_EQ(query(out, "t").stats.size(), 2u);
}

}  // namespace
}  // namespace qz7::sqlarch
