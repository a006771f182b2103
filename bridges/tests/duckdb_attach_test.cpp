// attach_qz7: containers attached to a real DuckDB connection answer SQL the
// system's own front end cannot (aggregates, ordering, joins) exactly as
// sqlite3 answers it on the same CSVs, and a WHERE reads fewer row groups.
#include "qz7/bridges/duckdb_attach.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "bridge_test_util.hpp"
#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/errors.hpp"
#include "qz7/text.hpp"

namespace qz7::bridges {
namespace {

using testing::fixtures;
using testing::run;
using testing::ScratchDir;
using testing::shq;

using Rows = std::vector<std::vector<std::optional<std::string>>>;

class DuckDBAttachTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    fixtures("duck " + shq(dir_->path));
    // 100-row groups: 20 groups, each holding a few consecutive days.
    to_qz7(*dir_ / "flights.parquet", *dir_ / "flights.qz7", 100);
    to_qz7(*dir_ / "carriers.parquet", *dir_ / "carriers.qz7");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string path(const std::string& name) { return *dir_ / name; }

  // sqlite3's answer on the CSVs, one row per line, fields split on '|'.
  static Rows sqlite(const std::string& sql) {
    std::string script =
        "CREATE TABLE flights(id INTEGER, day INTEGER, carrier TEXT, delay REAL, dist INTEGER);\n"
        "CREATE TABLE carriers(code TEXT, name TEXT);\n"
        ".import --csv --skip 1 " + path("flights.csv") + " flights\n"
        ".import --csv --skip 1 " + path("carriers.csv") + " carriers\n"
        "UPDATE flights SET delay = NULL WHERE delay = '';\n"
        "UPDATE flights SET dist = NULL WHERE dist = '';\n"
        ".nullvalue NULL\n" + sql + ";\n";
    ProcessOptions po;
    po.input = script;
    auto r = run_process("/usr/bin/env", {"sqlite3", "-batch"}, po);
    EXPECT_EQ(r.status, 0) << r.err;
    Rows rows;
    for (const auto& line : split(r.out, '\n')) {
      if (line.empty()) continue;
      std::vector<std::optional<std::string>> row;
      for (const auto& f : split(line, '|')) row.push_back(f == "NULL" ? std::nullopt : std::optional(f));
      rows.push_back(row);
    }
    return rows;
  }

  static ScratchDir* dir_;
};
ScratchDir* DuckDBAttachTest::dir_ = nullptr;

// Values compare as numbers where both read as numbers (the two engines
// print reals differently), else as text.
void expect_same(const Rows& got, const Rows& want, const std::string& sql) {
  SCOPED_TRACE(sql);
  ASSERT_EQ(got.size(), want.size());
  for (size_t r = 0; r < got.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size()) << "row " << r;
    for (size_t c = 0; c < got[r].size(); ++c) {
      ASSERT_EQ(got[r][c].has_value(), want[r][c].has_value()) << "row " << r << " col " << c;
      if (!got[r][c]) continue;
      char *e1 = nullptr, *e2 = nullptr;
      double a = std::strtod(got[r][c]->c_str(), &e1), b = std::strtod(want[r][c]->c_str(), &e2);
      if (*e1 == '\0' && *e2 == '\0' && !got[r][c]->empty())
        EXPECT_NEAR(a, b, 1e-9 * std::max(1.0, std::fabs(b))) << "row " << r << " col " << c;
      else
        EXPECT_EQ(*got[r][c], *want[r][c]) << "row " << r << " col " << c;
    }
  }
}

TEST_F(DuckDBAttachTest, SqlBeyondTheFrontEndEqualsSqlite) {
  DuckDB db;
  attach_qz7(db.connection(), "flights", path("flights.qz7"));
  attach_qz7(db.connection(), "carriers", path("carriers.qz7"));
  const std::vector<std::string> queries = {
      "SELECT count(*), count(delay), count(dist), sum(dist) FROM flights",
      "SELECT carrier, count(*), round(avg(delay), 6), min(delay), max(dist) FROM flights GROUP BY carrier "
      "ORDER BY carrier",
      "SELECT id, day, delay FROM flights WHERE delay IS NOT NULL ORDER BY delay DESC, id LIMIT 7",
      "SELECT c.name, count(*) AS n FROM flights f JOIN carriers c ON f.carrier = c.code WHERE f.day BETWEEN 10 AND 12 "
      "GROUP BY c.name ORDER BY n DESC, c.name",
      "SELECT day, count(*) FROM flights WHERE dist IS NULL OR delay IS NULL GROUP BY day HAVING count(*) > 1 "
      "ORDER BY day",
      "SELECT id, dist FROM flights WHERE dist > 2590 ORDER BY id",
  };
  for (const auto& q : queries) expect_same(db.query(q), sqlite(q), q);
}

TEST_F(DuckDBAttachTest, WhereReadsFewerRowGroupsThanAFullScan) {
  DuckDB db;
  auto k = attach_qz7(db.connection(), "flights", path("flights.qz7"));
  ASSERT_EQ(k->total_groups, 20u);
  EXPECT_EQ(k->branches, 20u);
  db.query("SELECT sum(dist) FROM flights");
  EXPECT_EQ(k->groups_read.load(), 20u);  // the full scan reads every group

  struct Case {
    std::string where;
    uint64_t most_groups;
  } cases[] = {
      {"day = 17", 2},              // days are sorted: 40 rows a day, 100 rows a group
      {"day BETWEEN 3 AND 5", 3},
      {"day > 49", 1},
      {"id < 150", 2},
      {"day = 17 AND carrier = 'UA'", 2},
  };
  for (const auto& c : cases) {
    std::string sql = "SELECT count(*), sum(dist) FROM flights WHERE " + c.where;
    k->groups_read = 0;
    expect_same(db.query(sql), sqlite(sql), sql);
    EXPECT_LE(k->groups_read.load(), c.most_groups) << c.where;
    EXPECT_GE(k->groups_read.load(), 1u) << c.where;
  }
  // A group holding an empty cell is never bounded by that column, so the
  // row with the null distance (id 150, group 1) is still found.
  std::string sql = "SELECT id FROM flights WHERE dist IS NULL ORDER BY id";
  expect_same(db.query(sql), sqlite(sql), sql);
}

TEST_F(DuckDBAttachTest, ManyGroupsShareBranchesAndEmptyTablesAttach) {
  ScratchDir d;
  to_qz7(path("flights.parquet"), d / "tiny_groups.qz7", 3);  // 667 groups
  DuckDB db;
  auto k = attach_qz7(db.connection(), "f", d / "tiny_groups.qz7");
  EXPECT_EQ(k->total_groups, 667u);
  EXPECT_LE(k->branches, 256u);
  std::string sql = "SELECT count(*), sum(dist), sum(delay) FROM flights WHERE day BETWEEN 20 AND 21";
  k->groups_read = 0;
  auto got = db.query("SELECT count(*), sum(dist), sum(delay) FROM f WHERE day BETWEEN 20 AND 21");
  expect_same(got, sqlite(sql), sql);
  EXPECT_LT(k->groups_read.load(), 667u / 10);

  fixtures("edges " + shq(d.path));
  to_qz7(d / "zero.parquet", d / "zero.qz7");
  attach_qz7(db.connection(), "z", d / "zero.qz7");
  EXPECT_EQ(db.query("SELECT count(*) FROM z"), Rows({{std::optional<std::string>("0")}}));
  EXPECT_THROW(attach_qz7(db.connection(), "m", d / "missing.qz7"), FileNotFoundError);
  EXPECT_THROW(db.query("SELECT nope FROM f"), RuntimeError);
}

}  // namespace
}  // namespace qz7::bridges
