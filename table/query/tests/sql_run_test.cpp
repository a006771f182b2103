// Predicate building against a real reader, the qz7_sql command line, and
// the rows of qz7_sql, `qz7 sql` and run_sql compared with sqlite3 on the
// same table.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <algorithm>
#include <regex>
#include <sstream>

#include "qz7/errors.hpp"
#include "qz7/json.hpp"
#include "qz7/sql.hpp"
#include "sql_test_util.hpp"

namespace {

using qz7::Json;
using namespace qz7::sqltest;
namespace sql = qz7::sql;

// The directory of the built programs, passed in by the build as a macro.
const std::string kBin = QZ7_BIN_DIR;
// MAX and MIN are the open ends of an integer range. In reverse order, MAX before MIN, they are
// the expected form of a range that no value can meet.
constexpr int64_t MAX = INT64_MAX;
constexpr int64_t MIN = INT64_MIN;

// Turns predicates into JSON for comparison: an equality becomes ["=", value], a range [lo, hi].
// The columns go into an array, so the order in which the map yields them is compared too.
Json where_json(const qz7::PredicateMap& m) {
  Json j = Json::array();
  for (const auto& [key, p] : m) {
    Json v = p.kind == qz7::Predicate::Kind::Equal ? Json::array({"=", p.value}) : Json::array({p.lo, p.hi});
    j.push_back(Json::array({qz7::column_key_text(key), v}));
  }
  return j;
}

// Gives one column of each kind the predicates treat differently: integers in id and n, decimals
// in p, text in name. The large n is 2^53 + 1, which a double can't represent, so a detour through
// floating point would show.
const char* kSmall =
    "id,n,p,name\n"
    "1,5,1.5,abc\n"
    "2,9007199254740993,2.25,x y\n"
    "3,-3,0.1,z\n";

// Compiles each condition and builds its predicate against the column types of an open reader. On
// integers a strict bound moves by one, so n > 5 becomes [6, MAX]. On decimals it moves by one
// unit in the 18th place, so p < 2 ends at 1.999999999999999999.
TEST(SqlBuildWhere, PredicatesByColumnType) {
  Scratch s;
  const std::string path = make_container(s, "small.qz7", kSmall);
  qz7::RangeReader reader(path);
  // Impossible conditions have a form for each column type: [MAX, MIN] for integers and text,
  // [1e300, -1e300] for decimals. A reversed BETWEEN simply keeps its ends, as [9, 1]. At the
  // 64-bit limit a strict bound can't move by one: n > 9223372036854775806 still gives [MAX, MAX],
  // while n > 9223372036854775807 gives the impossible range. Equal values written differently,
  // such as 7 and 007, keep the first text.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"n > 5", Json::array({Json::array({"n", Json::array({6, MAX})})})},
      {"n < 5", Json::array({Json::array({"n", Json::array({MIN, 4})})})},
      {"n BETWEEN 1 AND 9", Json::array({Json::array({"n", Json::array({1, 9})})})},
      {"n >= '7'", Json::array({Json::array({"n", Json::array({7, MAX})})})},
      {"n BETWEEN 9 AND 1", Json::array({Json::array({"n", Json::array({9, 1})})})},
      {"1 >= ' +12 '", Json::array({Json::array({"1", Json::array({12, MAX})})})},
      // Decimal ends stay exact texts; strict ones exclude the bound itself
      // (the next value 18 places can hold).
      {"p > 1.5", Json::array({Json::array({"p", Json::array({"1.500000000000000001", 1e300})})})},
      {"p < 2", Json::array({Json::array({"p", Json::array({-1e300, "1.999999999999999999"})})})},
      {"p > -0.1", Json::array({Json::array({"p", Json::array({"-0.099999999999999999", 1e300})})})},
      {"p >= 1.5 AND p <= 2", Json::array({Json::array({"p", Json::array({"1.5", "2"})})})},
      {"p >= 0.100000000000000001", Json::array({Json::array({"p", Json::array({"0.100000000000000001", 1e300})})})},
      {"p <= inf", Json::array({Json::array({"p", Json::array({-1e300, "inf"})})})},
      {"p = 0.1 AND p = 0.100000000000000001", Json::array({Json::array({"p", Json::array({1e300, -1e300})})})},
      {"p = 0.1 AND p <= 0.1000000000000000001", Json::array({Json::array({"p", Json::array({"=", "0.1"})})})},
      {"p = 0.1 AND p < 0.1000000000000000001", Json::array({Json::array({"p", Json::array({"=", "0.1"})})})},
      {"p = 0.100000000000000001 AND p <= 0.1", Json::array({Json::array({"p", Json::array({1e300, -1e300})})})},
      // Equalities: kept as text, and checked against the range beside them.
      {"n = 007", Json::array({Json::array({"n", Json::array({"=", "007"})})})},
      {"name = 'x y'", Json::array({Json::array({"name", Json::array({"=", "x y"})})})},
      {"n = 7 AND n > 5", Json::array({Json::array({"n", Json::array({"=", "7"})})})},
      {"n = 7 AND n > 9", Json::array({Json::array({"n", Json::array({MAX, MIN})})})},
      {"n = 7 AND n = 007", Json::array({Json::array({"n", Json::array({"=", "7"})})})},
      {"n = 1 AND n = 2", Json::array({Json::array({"n", Json::array({MAX, MIN})})})},
      {"n = abc AND n > 1", Json::array({Json::array({"n", Json::array({MAX, MIN})})})},
      {"p = 1.5 AND p = 1.50", Json::array({Json::array({"p", Json::array({"=", "1.5"})})})},
      {"p = 1.5 AND p > 1.5", Json::array({Json::array({"p", Json::array({1e300, -1e300})})})},
      {"p = 1.5 AND p >= 1.5", Json::array({Json::array({"p", Json::array({"=", "1.5"})})})},
      {"name = 'a' AND name = 'b'", Json::array({Json::array({"name", Json::array({MAX, MIN})})})},
      {"name = '7' AND name > 5", Json::array({Json::array({"name", Json::array({"=", "7"})})})},
      // Beside a range a text column's value compares as a number, as the
      // reader compares its cells then.
      {"name = '100' AND name > 80", Json::array({Json::array({"name", Json::array({"=", "100"})})})},
      {"name = 'abc' AND name > 5", Json::array({Json::array({"name", Json::array({MAX, MIN})})})},
      // Ranges on text columns: the cells compare as numbers by value, so the
      // ends are exact values, a strict one the value beside it at 18 places,
      // an open one open.
      {"name > 5", Json::array({Json::array({"name", Json::array({"5.000000000000000001", Json()})})})},
      {"name < 5", Json::array({Json::array({"name", Json::array({Json(), "4.999999999999999999"})})})},
      {"name < 10", Json::array({Json::array({"name", Json::array({Json(), "9.999999999999999999"})})})},
      {"name > -1", Json::array({Json::array({"name", Json::array({"-0.999999999999999999", Json()})})})},
      {"name < 0", Json::array({Json::array({"name", Json::array({Json(), "-0.000000000000000001"})})})},
      {"name > -0", Json::array({Json::array({"name", Json::array({"0.000000000000000001", Json()})})})},
      {"name >= ' +007 ' AND name < -3", Json::array({Json::array({"name", Json::array({"7", "-3.000000000000000001"})})})},
      {"name BETWEEN 9 AND 1", Json::array({Json::array({"name", Json::array({"9", "1"})})})},
      {"name >= 99999999999999999999", Json::array({Json::array({"name", Json::array({"99999999999999999999", Json()})})})},
      {"name = '5.5' AND name > 5", Json::array({Json::array({"name", Json::array({"=", "5.5"})})})},
      {"name = '1e20' AND name >= 0", Json::array({Json::array({"name", Json::array({"=", "1e20"})})})},
      // Repeated conditions and 64-bit ends: nothing wraps, nothing is cut at 2^62.
      {"n > 1 AND n BETWEEN 5 AND 9", Json::array({Json::array({"n", Json::array({5, 9})})})},
      {"n > 9223372036854775806", Json::array({Json::array({"n", Json::array({MAX, MAX})})})},
      {"n > 9223372036854775807", Json::array({Json::array({"n", Json::array({MAX, MIN})})})},
      {"n < -9223372036854775808", Json::array({Json::array({"n", Json::array({MAX, MIN})})})},
      {"n <= 99999999999999999999", Json::array({Json::array({"n", Json::array({MIN, MAX})})})},
      {"n >= -99999999999999999999", Json::array({Json::array({"n", Json::array({MIN, MAX})})})},
      {"n >= 99999999999999999999999999999999999999999", Json::array({Json::array({"n", Json::array({MAX, MIN})})})},
      {"id = 1 AND n > 0 AND id < 3",
       Json::array({Json::array({"id", Json::array({"=", "1"})}), Json::array({"n", Json::array({1, MAX})})})},
  };
  for (const auto& [conds, expected] : cases) {
    SCOPED_TRACE(conds);
    auto q = sql::compile_sql("SELECT * WHERE " + conds);
    EXPECT_EQ(where_json(sql::build_where(reader, q.conds)), expected);
  }
  // An integer column takes a quoted '7' but neither 3.5 nor '1e3' as a range end. The last case
  // shows that the range is checked even where an equality stands beside it.
  for (const std::string bad : {"n > 3.5", "name > 'abc'", "n >= '1e3'", "p > 'x'", "n = 7 AND n > 3.5"}) {
    SCOPED_TRACE(bad);
    // Compiled outside the assertion, so the error has to come from build_where. The compiler
    // accepts these texts because it knows nothing of column types.
    auto q = sql::compile_sql("SELECT * WHERE " + bad);
    EXPECT_THROW(sql::build_where(reader, q.conds), qz7::ValueError);
  }
  // An unknown column compiles as well and is found when the reader is asked for it. It fails with
  // a KeyError, unlike a bad value.
  auto q = sql::compile_sql("SELECT * WHERE nosuch = 1");
  EXPECT_THROW(sql::build_where(reader, q.conds), qz7::KeyError);
}

TEST(SqlRun, RangesOnATextColumnCompareItsNumbersByValue) {
  // "NA" makes t a text column; its numbers are decimals and numbers past
  // 64 bits too, which integer ends (a strict one moved by one, an open one
  // at the 64-bit limit) would drop. Row groups of two, so zones are tried.
  Scratch s;
  // Ten rows in groups of two make five groups, so a wrong zone check would lose matching rows as
  // a whole group.
  const std::string path = make_container(
      s, "text.qz7", "id,t\n1,NA\n2,5\n3,5.5\n4,6\n5,80.5\n6,99999999999999999999\n7,1e25\n8,-0.5\n9,abc\n10,-7\n", 2);
  // The ids show which cells count as numbers. For t > 5 they are 3 to 7, that is 5.5, 6, 80.5,
  // 99999999999999999999 and 1e25, while NA and abc match no range. The bound 99999999999999999999
  // lies beyond 64 bits, yet its strict form still leaves out row 6.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"t > 5", {"3", "4", "5", "6", "7"}},
      {"t >= 5", {"2", "3", "4", "5", "6", "7"}},
      {"t < 6", {"2", "3", "8", "10"}},
      {"t <= -1", {"10"}},
      {"t > -1 AND t < 1", {"8"}},
      {"t >= 99999999999999999999", {"6", "7"}},
      {"t > 99999999999999999999", {"7"}},
      {"t BETWEEN 6 AND 80", {"4"}},
      {"t > 80", {"5", "6", "7"}},
      {"t = '5.5' AND t > 5", {"3"}},
      {"t = '5.5' AND t >= 6", {}},
  };
  for (const auto& [where, ids] : cases) {
    SCOPED_TRACE(where);
    auto r = sql::run_sql(path, "SELECT id WHERE " + where);
    std::vector<std::string> got;
    for (const auto& row : r.result.rows) got.push_back(row.at(0).value_or(""));
    // The result carries its reader still open, and the caller closes it once the rows have been
    // copied out.
    r.reader->close();
    EXPECT_EQ(got, ids);
  }
}

TEST(SqlRun, FailuresAndTheReaderHandedBack) {
  Scratch s;
  const std::string path = make_container(s, "small.qz7", kSmall);
  // A column can be selected by its position, counted from zero, so 0 is id. Row 1 has p equal to
  // 1.5 and is left out by the strict bound, which leaves row 2 alone.
  auto r = sql::run_sql(path, "SELECT name, 0 WHERE p > 1.5");
  // Has to be fatal, because the next lines dereference the reader.
  ASSERT_TRUE(r.reader);
  EXPECT_EQ(r.reader->column_names(), (std::vector<std::string>{"id", "n", "p", "name"}));
  ASSERT_EQ(r.result.rows.size(), 1u);
  EXPECT_EQ(r.result.rows[0], (qz7::Row{std::string("x y"), std::string("2")}));
  for (const char* key : {"matched", "groups_scanned", "total_groups", "file_bytes_read", "file_size"})
    EXPECT_TRUE(r.result.stats.contains(key)) << key;
  r.reader->close();

  // The container is opened before the query is read.
  qz7::write_file(s.path("plain.csv"), "a,b\n1,2\n");
  // The query is itself malformed, so NotQueryable can come first only if the file is opened
  // before the text is compiled. The next line runs the same text on a real container and gets the
  // ValueError.
  EXPECT_THROW(sql::run_sql(s.path("plain.csv"), "SELECT a;"), qz7::NotQueryable);
  EXPECT_THROW(sql::run_sql(path, "SELECT a;"), qz7::ValueError);
  EXPECT_THROW(sql::run_sql(path, "SELECT nosuch"), qz7::KeyError);
}

TEST(SqlProgram, UsageRowsAndSummaryLine) {
  Scratch s;
  const std::string exe = kBin + "/qz7_sql";
  // With no argument, or with a file but no query, the program prints its usage on standard output
  // and ends with status 2.
  for (const std::vector<std::string>& words : {std::vector<std::string>{}, std::vector<std::string>{"x.qz7"}}) {
    ProgramRun r = run_program(exe, words);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, sql::USAGE);
    EXPECT_EQ(r.err, "");
  }
  std::istringstream usage(sql::USAGE);
  std::vector<std::string> lines;
  for (std::string l; std::getline(usage, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 18u);
  // The two notes must start at the same offset to stay aligned in the printed help.
  EXPECT_EQ(lines[10].find("(numeric)"), 47u);
  EXPECT_EQ(lines[11].find("(numeric or 'string')"), 47u);

  std::string csv = "k,a,b\n";
  // Row 7 gets two empty fields, to show how missing values print. There are 51 rows, one more
  // than the program prints.
  for (int i = 0; i < 51; ++i) csv += std::to_string(i) + (i == 7 ? ",," : ",x,y") + "\n";
  // Groups of 16 split the 51 rows into 16, 16, 16 and 3, which is where the 4/4 in the summary
  // line comes from.
  const std::string path = make_container(s, "rows.qz7", csv, 16);
  ProgramRun r = run_program(exe, {path, "SELECT b, a, k WHERE k >= 0"});
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> out;
  std::istringstream os(r.out);
  for (std::string l; std::getline(os, l);) out.push_back(l);
  // Fifty rows and the closing line that gives the total.
  ASSERT_EQ(out.size(), 51u);
  // Fields follow the order of the select list, b, a, k, and not that of the file.
  EXPECT_EQ(out[0], "y,x,0");
  EXPECT_EQ(out[7], ",,7");
  EXPECT_EQ(out[50], "... (51 rows total; showing 50)");
  const uint64_t size = std::filesystem::file_size(path);
  std::smatch m;
  // The summary goes to standard error, so standard output holds rows alone and can be piped. The
  // read size and the ratio are matched by shape, while the second capture is checked below
  // against the real file size.
  ASSERT_TRUE(std::regex_match(r.err, m, std::regex(R"(# matched 51 \| groups 4/4 \| read ([0-9,]+)/([0-9,]+) B \(([0-9]+)x less I/O\)\n)")))
      << r.err;
  EXPECT_EQ(m[2].str(), qz7::with_commas(size));

  // Exactly 50 matches is the edge of the limit: all are printed and no closing line follows.
  r = run_program(exe, {path, "SELECT k WHERE k < 50"});
  EXPECT_EQ(r.out.find("rows total"), std::string::npos);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 50);
  // The last group holds k from 48 to 50, so it still has matches and all four groups are read.
  EXPECT_NE(r.err.find("# matched 50 | groups 4/4 |"), std::string::npos);

  r = run_program(exe, {path, "SELECT k WHERE k > 100 OR k < 3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("unsupported 'OR'"), std::string::npos);
}

// ---- the same rows as sqlite3 ------------------------------------------------------------------

struct Table {
  std::vector<std::vector<std::string>> rows;  // id, n, p, name as text
};

// Builds 40 rows whose integers sit next to each other around 2^53, 2^62 and the 64-bit limits,
// where rounding to a double or an end moved by one too many would change the rows. The decimals
// include 1.5 and 1.50, equal in value but different in text.
Table boundary_table() {
  const std::vector<std::string> ns = {
      "0", "5", "-3", "1", "9", "9007199254740992", "9007199254740993", "9007199254740994", "9007199254740995",
      "4611686018427387903", "4611686018427387904", "4611686018427387905", "6917529027641081856",
      "9223372036854775806", "9223372036854775807", "-9223372036854775808", "-4611686018427387904",
      "-4611686018427387905", "-6917529027641081856", "2", "7", "42", "-1", "18014398509481987"};
  const std::vector<std::string> ps = {"1.5", "1.50", "2.25", "0.1", "-0.5", "1.49", "1.51", "100.125", "0",
                                       "1.5000001", "-1.5", "3"};
  const std::vector<std::string> names = {"abc", "x y", "z", "", "Abc", "q"};
  Table t;
  // The lists have different lengths and are walked in steps of 1, 7 and 5, so the columns don't
  // repeat in step. Row 13 takes n 9223372036854775806, p 100.125 and name q. Steps 7 and 5 share
  // no factor with the lengths 12 and 6, so every value is used.
  for (size_t i = 0; i < 40; ++i)
    t.rows.push_back({std::to_string(i), ns[i % ns.size()], ps[(i * 7) % ps.size()], names[(i * 5) % names.size()]});
  return t;
}

// Writes the cells without quoting, which holds as long as no value contains a comma, a quote or a
// line break.
std::string table_csv(const Table& t) {
  std::string csv = "id,n,p,name\n";
  for (const auto& r : t.rows) csv += r[0] + "," + r[1] + "," + r[2] + "," + r[3] + "\n";
  return csv;
}

// An in-memory sqlite3 table that serves as the reference. Each value is stored twice: in a typed
// column, which the conditions use, and in a text column ending in _t, which is printed. Without
// the text copy 1.50 would come back from the REAL column as 1.5 and differ from the container's
// text.
class Sqlite {
 public:
  explicit Sqlite(const Table& t) {
    sqlite3_open(":memory:", &db_);
    exec("CREATE TABLE t(id INTEGER, n INTEGER, p REAL, name TEXT, id_t TEXT, n_t TEXT, p_t TEXT, name_t TEXT)");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO t VALUES(?,?,?,?,?,?,?,?)", -1, &st, nullptr);
    for (const auto& r : t.rows) {
      sqlite3_bind_int64(st, 1, std::stoll(r[0]));
      sqlite3_bind_int64(st, 2, std::stoll(r[1]));
      sqlite3_bind_double(st, 3, std::stod(r[2]));
      // SQLITE_TRANSIENT makes sqlite3 take its own copy of the text, so the binding doesn't
      // depend on how long the string lives.
      sqlite3_bind_text(st, 4, r[3].c_str(), -1, SQLITE_TRANSIENT);
      // Parameters 5 to 8 are the text copies, in the same order as the typed columns.
      for (int c = 0; c < 4; ++c) sqlite3_bind_text(st, 5 + c, r[c].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      // A statement has to be reset before it can take new values and run for the next row.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  }
  ~Sqlite() { sqlite3_close(db_); }
  // A function of its own because a fatal assertion needs a function returning void and can't
  // stand in the constructor.
  void exec(const std::string& q) { ASSERT_EQ(sqlite3_exec(db_, q.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << q; }
  // Rows of the text columns named in cols, in id order, joined by ",".
  std::vector<std::string> lines(const std::vector<std::string>& cols, const std::string& where) {
    std::string sel;
    // Joins the text columns inside SQL, so each result row is one string. For name and id it
    // builds name_t || ',' || id_t.
    for (const auto& c : cols) sel += (sel.empty() ? "" : " || ',' || ") + c + "_t";
    // The condition names the typed columns, so sqlite3 compares numbers as numbers. Ordering by
    // id gives the row order of the container, whose ids rise from 0.
    std::string q = "SELECT " + sel + " FROM t" + (where.empty() ? "" : " WHERE " + where) + " ORDER BY id";
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, q.c_str(), -1, &st, nullptr), SQLITE_OK) << q;
    std::vector<std::string> out;
    while (st && sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    // Also right after a failed prepare, since finalizing a null statement does nothing.
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The final newline adds no empty line, and empty output gives an empty list, which equals the
// result of a query without matches.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream is(s);
  for (std::string l; std::getline(is, l);) out.push_back(l);
  return out;
}

// Runs each query through run_sql, the qz7_sql program and, where it is built, the sql subcommand
// of qz7, and compares the rows with those of sqlite3. The same condition text goes to both
// engines, so a query added here must mean the same in both.
TEST(SqlAgainstSqlite, SameRowsForEveryQuery) {
  Scratch s;
  const Table table = boundary_table();
  // Groups of 8 cut the 40 rows into five, so conditions also meet group boundaries.
  const std::string path = make_container(s, "bounds.qz7", table_csv(table), 8);
  Sqlite db(table);
  const std::vector<std::string> all = {"id", "n", "p", "name"};
  struct Q {
    std::vector<std::string> cols;  // empty: SELECT *
    std::string where;
  };
  const std::vector<Q> queries = {
      {{}, "n > 9007199254740992"},
      {{"id", "n"}, "n >= 9007199254740993 AND n < 9223372036854775807"},
      {{}, "n > 4611686018427387904"},
      {{"n"}, "n >= 4611686018427387904"},
      {{"n", "id"}, "n < -4611686018427387904"},
      {{"id"}, "n <= -4611686018427387905"},
      {{"id"}, "n >= 5 AND n >= 1"},
      {{"id"}, "n >= 1 AND n >= 5"},
      {{"id", "n"}, "n > 1 AND n BETWEEN 5 AND 9007199254740993"},
      {{"id"}, "n BETWEEN 2 AND 9 AND n BETWEEN 5 AND 42 AND n < 9"},
      {{"id"}, "n = 5 AND n > 9"},
      {{"id"}, "n = 9007199254740993 AND n >= 9007199254740993"},
      {{"id"}, "n = 9007199254740993"},
      {{"id"}, "n = 9007199254740992"},
      {{"id"}, "n = 1 AND n = 2"},
      {{"id"}, "n <= 99999999999999999999"},
      {{}, "n > 9223372036854775806"},
      {{"id"}, "n < 9007199254740995 AND n < 9007199254740994 AND n > -1"},
      {{"id"}, "n <= 18014398509481987 AND n > 18014398509481986"},
      {{"id", "p"}, "p > 1.5"},
      {{"id", "p"}, "p < 1.5 AND p >= 0.1"},
      {{"id"}, "p BETWEEN 1.49 AND 1.51 AND p < 1.51"},
      {{"id", "p"}, "p = 1.5"},
      {{"id", "p"}, "p >= 1.5 AND p > 1.5"},
      {{"name", "id"}, "name = 'x y'"},
      {{"id"}, "name = 'abc' AND name = 'Abc'"},
      {{}, "id BETWEEN 3 AND 12 AND n > 0 AND p >= 1"},
      {{"id", "name"}, ""},
  };
  // The qz7 program may be missing from a build. Its part is then skipped and the other two
  // comparisons still run.
  const bool have_qz7 = std::filesystem::exists(kBin + "/qz7");
  for (const auto& q : queries) {
    // For SELECT * the reference has to name the columns itself, in file order.
    const std::vector<std::string>& cols = q.cols.empty() ? all : q.cols;
    std::string text = "SELECT ";
    if (q.cols.empty()) text += "*";
    for (size_t i = 0; i < q.cols.size(); ++i) text += (i ? ", " : "") + q.cols[i];
    if (!q.where.empty()) text += " WHERE " + q.where;
    SCOPED_TRACE(text);
    const std::vector<std::string> expected = db.lines(cols, q.where);
    // Beyond 50 rows the programs cut their output and add a closing line, which would no longer
    // compare with the full list.
    ASSERT_LE(expected.size(), 50u);

    auto r = sql::run_sql(path, text);
    std::vector<std::string> got;
    for (const auto& row : r.result.rows) {
      std::string line;
      // A missing cell is written as an empty field, which is also how the reference table holds
      // the empty names.
      for (size_t c = 0; c < row.size(); ++c) line += (c ? "," : "") + row[c].value_or("");
      got.push_back(line);
    }
    r.reader->close();
    EXPECT_EQ(got, expected);
    // The count in the statistics is produced apart from the rows and must agree with them.
    EXPECT_EQ(r.result.stats["matched"].get<uint64_t>(), expected.size());

    ProgramRun p = run_program(kBin + "/qz7_sql", {path, text});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(split_lines(p.out), expected);
    if (have_qz7) {
      ProgramRun c = run_program(kBin + "/qz7", {"sql", path, text});
      EXPECT_EQ(c.status, 0) << c.err;
      EXPECT_EQ(split_lines(c.out), expected);
      // Both programs must print the same summary, byte for byte.
      EXPECT_EQ(c.err, p.err);
    }
  }
}

TEST(SqlSubcommand, ExtractAndNotQueryable) {
  if (!std::filesystem::exists(kBin + "/qz7")) GTEST_SKIP() << "qz7 is not built here";
  Scratch s;
  const Table table = boundary_table();
  const std::string path = make_container(s, "bounds.qz7", table_csv(table), 8);
  Sqlite db(table);
  const std::string out = s.path("big.qz7");
  // The strict bound is one below 2^62, so a row holding exactly 2^62 has to be in the extract.
  ProgramRun r = run_program(kBin + "/qz7", {"sql", path, "select name, n where n > 4611686018427387903", "--extract", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // Selects name before n, so the comparison also covers the column order of the new container.
  const auto expected = db.lines({"name", "n"}, "n > 4611686018427387903");
  // The core's compress report comes first.
  EXPECT_TRUE(qz7::ends_with(r.out, "\nextracted " + std::to_string(expected.size()) + " matching rows -> " + out +
                                        "  (a new verified, queryable .qz7)\n"))
      << r.out;
  // The new container holds the header and exactly those rows.
  auto back = sql::run_sql(out, "SELECT *");
  // The extract holds just the selected columns, in the order of the query.
  EXPECT_EQ(back.reader->column_names(), (std::vector<std::string>{"name", "n"}));
  std::vector<std::string> got;
  for (const auto& row : back.result.rows) got.push_back(row[0].value_or("") + "," + row[1].value_or(""));
  EXPECT_EQ(got, expected);

  qz7::write_file(s.path("plain.csv"), "a,b\n1,2\n");
  r = run_program(kBin + "/qz7", {"sql", s.path("plain.csv"), "SELECT a;"});
  // A file that can't be searched has its own status, 3, while a bad query or an unknown column
  // ends with 1. The trailing semicolon goes unreported because the file is opened first.
  EXPECT_EQ(r.status, 3);
  // rfind with position 0 tests for a prefix. The message gives the file's name without its
  // directory.
  EXPECT_EQ(r.err.rfind("error: plain.csv can't be searched", 0), 0u) << r.err;

  // Failures inside the component, printing or extracting, end the program
  // as its own failures do; nothing is extracted.
  const struct {
    std::string input, query;
    int status;
    std::string err;
  } failures[] = {
      {path, "SELEC name", 1, "error: query must start with SELECT\n"},
      {path, "SELECT name WHERE zz > 1", 1, "error: no such column: 'zz'\n"},
      {s.path("plain.csv"), "SELECT a", 3, "error: plain.csv can't be searched"},
  };
  const std::string never = s.path("never.qz7");
  // Each failure runs once printing and once extracting, and both must give the same status and
  // message.
  for (const auto& c : failures) {
    for (const bool extract : {false, true}) {
      std::vector<std::string> words = {"sql", c.input, c.query};
      if (extract) words.insert(words.end(), {"--extract", never});
      r = run_program(kBin + "/qz7", words);
      EXPECT_EQ(r.status, c.status) << c.query << (extract ? " --extract" : "");
      EXPECT_EQ(r.out, "") << c.query;
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.query << (extract ? " --extract" : "") << "\n" << r.err;
      // Exactly one line on standard error, so nothing else is printed beside the message.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  // Checked after all the runs, since they share this one target: a file left by any of them would
  // be found here.
  EXPECT_FALSE(std::filesystem::exists(never));
}

}  // namespace
