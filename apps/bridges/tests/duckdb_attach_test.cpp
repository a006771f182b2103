// attach_qz7: containers attached to a real DuckDB connection answer SQL the
// system's own front end cannot (aggregates, ordering, joins) exactly as
// sqlite3 answers it on the same CSVs, and a WHERE reads fewer row groups.
#include "qz7/bridges/duckdb_attach.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>

#include "bridge_test_util.hpp"
#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/bridges/qz7_duckdb.hpp"
#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/qz7reader.hpp"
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
  // Containers without columns (an empty file, JSON lines without fields)
  // are refused by name; the connection goes on.
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{{"empty.csv", ""}, {"bare.ndjson", "{}\n{}\n"}}) {
    write_file(d / file, text);
    CompressOptions o;
    o.keep_queryable = true;
    compress(file.ends_with(".csv") ? "qcolumnar" : "qjson", d / file, d / (file + ".qz7"), o);
    try {
      attach_qz7(db.connection(), "e", d / (file + ".qz7"));
      ADD_FAILURE() << file << " attached";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("holds no columns"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(db.query("SELECT count(*) FROM z"), Rows({{std::optional<std::string>("0")}}));
}


// A container of CSV text (a header row and rows), as `qz7 compress
// qcolumnar` makes it.
void csv_container(const std::string& csv, const std::string& path, int64_t row_group, bool quoted = false) {
  ScratchDir d;
  write_file(d / "t.csv", csv);
  CompressOptions o;
  o.row_group = row_group;
  o.quote_aware = quoted;
  o.keep_queryable = true;
  compress("qcolumnar", d / "t.csv", path, o);
}

std::string sql_text(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

std::optional<std::string> text(const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; }

struct Answer {
  std::string sql;
  Rows want;
};

// Attaches each container under its name, then asks each query.
void expect_answers(const std::vector<std::pair<std::string, std::string>>& tables, const std::vector<Answer>& cases) {
  DuckDB db;
  for (const auto& [name, path] : tables) attach_qz7(db.connection(), name, path);
  for (const auto& c : cases) EXPECT_EQ(db.query(c.sql), c.want) << c.sql;
}

// Every kind of value the bridge carries reads back as DuckDB reads the
// Parquet file it came from: integer extremes, unsigned 64-bit, doubles with
// NaN, infinities and full precision, decimals, dates, timestamps with and
// without a zone, booleans, texts with leading zeros in some row groups and
// letters in others, NULL beside the empty text.
TEST_F(DuckDBAttachTest, EveryTypeReadsAsDuckDBReadsTheParquetFile) {
  ScratchDir d;
  testing::Run r = run("python3 " + shq(std::string(QZ7_SOURCE_DIR) + "/apps/bridges/tests/attach_fixtures.py") + " types " +
              shq(d.path));
  ASSERT_EQ(r.status, 0) << r.err;
  to_qz7(d / "attach_types.parquet", d / "types.qz7", 3);  // 4 row groups
  DuckDB db;
  attach_qz7(db.connection(), "t", d / "types.qz7");
  db.query("CREATE VIEW p AS SELECT * FROM read_parquet(" + sql_text(d / "attach_types.parquet") + ")");
  EXPECT_EQ(db.query("SELECT count(*) FROM t"), Rows({{text("12")}}));
  EXPECT_EQ(db.query("SELECT count(*) FROM p JOIN t USING (id)"), Rows({{text("12")}}));
  // Column, and the form both sides are compared in where their types may
  // differ (zones and decimal widths are the sidecar's to carry).
  const std::vector<std::pair<std::string, std::string>> cols = {
      {"i64", "%"}, {"i32", "%"}, {"u64", "%"}, {"f64", "%"}, {"dec", "%::DOUBLE"}, {"code", "%"}, {"s", "%"},
      {"d32", "%"}, {"ts_s", "epoch_ms(%)"}, {"ts_us", "epoch_us(%)"}, {"ts_utc", "epoch_ms(%)"}, {"b", "%"},
  };
  for (const auto& [col, form] : cols) {
    auto side = [&, form = form, col = col](const std::string& t) {
      std::string e = form;
      e.replace(e.find('%'), 1, t + "." + col);
      return e;
    };
    const std::string sql = "SELECT id, " + side("p") + "::VARCHAR, " + side("t") +
                            "::VARCHAR FROM p JOIN t USING (id) WHERE " + side("p") + " IS DISTINCT FROM " +
                            side("t") + " ORDER BY id";
    EXPECT_EQ(db.query(sql), Rows()) << col;
  }
  EXPECT_EQ(db.query("SELECT typeof(code), typeof(s) FROM t LIMIT 1"), Rows({{text("VARCHAR"), text("VARCHAR")}}));
  EXPECT_EQ(db.query("SELECT id FROM t WHERE code = '00007'"), Rows({{text("0")}}));
  // Rows come back in DuckDB's own text forms, timestamps of every unit too.
  EXPECT_EQ(db.query("SELECT ts_s, ts_us, d32 FROM t WHERE id = 0"),
            Rows({{text("2020-01-02 03:04:05"), text("2020-01-02 03:04:05.123456"), text("2020-01-02")}}));
  EXPECT_EQ(db.query("SELECT count(*), count(s), count(*) FILTER (WHERE s = '') FROM t"),
            Rows({{text("12"), text("10"), text("3")}}));
}

// Row groups large enough for whole blocks to go over at once (texts of a
// few distinct values shared, numbers without a look at each cell) read
// exactly as DuckDB reads the Parquet file, beside a group of missing and
// empty texts and the integer extremes.
TEST_F(DuckDBAttachTest, RepeatedTextsAndPlainNumbersReadAsTheParquetFile) {
  ScratchDir d;
  testing::Run r = run("python3 " + shq(std::string(QZ7_SOURCE_DIR) + "/apps/bridges/tests/attach_fixtures.py") +
                       " many " + shq(d.path));
  ASSERT_EQ(r.status, 0) << r.err;
  to_qz7(d / "attach_many.parquet", d / "many.qz7", 3000);
  DuckDB db;
  attach_qz7(db.connection(), "t", d / "many.qz7");
  db.query("CREATE VIEW p AS SELECT * FROM read_parquet(" + sql_text(d / "attach_many.parquet") + ")");
  EXPECT_EQ(db.query("SELECT count(*) FROM p JOIN t USING (id)"), Rows({{text("12000")}}));
  for (const char* col : {"cat", "note", "qty", "small", "u32", "amt", "f"}) {
    const std::string c = col;
    EXPECT_EQ(db.query("SELECT id, p." + c + "::VARCHAR, t." + c + "::VARCHAR FROM p JOIN t USING (id) WHERE p." + c +
                       " IS DISTINCT FROM t." + c + " OR typeof(p." + c + ") <> typeof(t." + c + ") ORDER BY id LIMIT 5"),
              Rows())
        << c;
  }
  const std::string by_cat = "SELECT cat, count(*), sum(qty), min(id), max(id) FROM % GROUP BY 1 ORDER BY 1";
  auto on = [&](const std::string& t) {
    std::string q = by_cat;
    return db.query(q.replace(q.find('%'), 1, t));
  };
  EXPECT_EQ(on("t"), on("p"));
  EXPECT_EQ(db.query("SELECT count(*) FROM t WHERE cat = 'a region named longer than twelve' AND id < 1000"),
            Rows({{text("200")}}));
}

// A decimal column of another scale than the stored cells takes each value
// exactly (places added, zeros dropped) and refuses, naming the column, a
// value it cannot hold exactly.
TEST_F(DuckDBAttachTest, DecimalsTakeTheColumnsScaleExactly) {
  ScratchDir d;
  testing::Run r = run("python3 " + shq(std::string(QZ7_SOURCE_DIR) + "/apps/bridges/tests/attach_fixtures.py") +
                       " decimals " + shq(d.path));
  ASSERT_EQ(r.status, 0) << r.err;
  struct Case {
    std::string file, type;
    Rows want;  // amt by id; empty: the query fails naming amt
  } cases[] = {
      {"exact", "decimal128(12, 2)",
       {{text("1.50")}, {text("-2.20")}, {text(nullptr)}, {text("0.00")}, {text("12345678.90")}, {text("-0.10")}}},
      {"exact", "decimal128(14, 4)",
       {{text("1.5000")}, {text("-2.2000")}, {text(nullptr)}, {text("0.0000")}, {text("12345678.9000")},
        {text("-0.1000")}}},
      {"exact", "decimal128(12, 1)",
       {{text("1.5")}, {text("-2.2")}, {text(nullptr)}, {text("0.0")}, {text("12345678.9")}, {text("-0.1")}}},
      {"exact", "decimal128(38, 10)",
       {{text("1.5000000000")}, {text("-2.2000000000")}, {text(nullptr)}, {text("0.0000000000")},
        {text("12345678.9000000000")}, {text("-0.1000000000")}}},
      {"exact", "decimal64(12, 2)",
       {{text("1.50")}, {text("-2.20")}, {text(nullptr)}, {text("0.00")}, {text("12345678.90")}, {text("-0.10")}}},
      {"exact", "decimal32(9, 2)", {}},  // 12345678.90 has ten digits
      {"exact", "decimal128(8, 2)", {}},  // 12345678.90 has ten digits
      {"finer", "decimal128(12, 1)", {}},  // 2.25 has two places
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " as " + c.type);
    const std::string qz = d / (c.file + ".qz7");
    to_qz7(d / (c.file + ".parquet"), qz, 2);
    std::string side = read_file(qz + ".schema.json");
    const std::string from = "decimal128(12, 2)";
    ASSERT_NE(side.find(from), std::string::npos);
    write_file(qz + ".schema.json", side.replace(side.find(from), from.size(), c.type));
    DuckDB db;
    attach_qz7(db.connection(), "t", qz);
    if (c.want.empty()) {
      try {
        db.query("SELECT amt FROM t");
        ADD_FAILURE() << "no error";
      } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("column 'amt'"), std::string::npos) << e.what();
      }
      continue;
    }
    EXPECT_EQ(db.query("SELECT amt::VARCHAR FROM t ORDER BY id"), c.want);
  }
}

// The cases of CSV containers: a text column keeps its texts whatever other
// row groups hold, and NULL stays apart from the empty text where quoting
// tells them apart.
TEST_F(DuckDBAttachTest, CsvContainersKeepTextsAndNulls) {
  ScratchDir d;
  csv_container("id,code\n1,00007\n2,00008\n3,A7\n4,B9\n5,7\n", d / "codes.qz7", 2);
  csv_container("id,s\n1,a\n2,\n3,\"\"\n4,\"x,y\"\n", d / "quoted.qz7", 2, true);
  csv_container("id,s\n1,a\n2,\n3,b\n", d / "plain.qz7", 2);
  expect_answers({{"codes", d / "codes.qz7"}, {"quoted", d / "quoted.qz7"}, {"plain", d / "plain.qz7"}}, {
      {"SELECT code FROM codes ORDER BY id", {{text("00007")}, {text("00008")}, {text("A7")}, {text("B9")}, {text("7")}}},
      {"SELECT id FROM codes WHERE code = '00007'", {{text("1")}}},
      {"SELECT id FROM codes WHERE code = '7'", {{text("5")}}},
      {"SELECT typeof(code) FROM codes LIMIT 1", {{text("VARCHAR")}}},
      {"SELECT id, s FROM quoted ORDER BY id", {{text("1"), text("a")}, {text("2"), text(nullptr)}, {text("3"), text("")},
                                                {text("4"), text("x,y")}}},
      {"SELECT id, s FROM plain ORDER BY id", {{text("1"), text("a")}, {text("2"), text(nullptr)}, {text("3"), text("b")}}},
  });
}

TEST_F(DuckDBAttachTest, JsonStringsReadAsTheirValues) {
  // Few texts over many rows (read through a dictionary) and many texts
  // (read one by one): escapes undone in both, an empty string a text;
  // numbers among empty strings are texts. Then an empty string in a line
  // that fits no template (its keys in another order).
  ScratchDir d;
  const std::vector<std::string> few = {"say \"hi\"", "tab\tx", "back\\slash"};
  auto many = [](int i) { return i % 10 == 9 ? std::string() : "n\"" + std::to_string(i); };
  auto num = [](int i) { return i % 5 == 4 ? std::string() : std::to_string(i); };
  std::string lines;
  for (int i = 0; i < 40; ++i)
    lines += Json{{"id", i}, {"few", few[size_t(i) % few.size()]}, {"many", many(i)}, {"num", num(i)}}.dump() + "\n";
  write_file(d / "t.ndjson", lines);
  write_file(d / "v.ndjson", "{\"id\":0,\"s\":\"a\"}\n{\"id\":1,\"s\":\"b\"}\n{\"s\":\"\",\"id\":2}\n");
  CompressOptions o;
  o.row_group = 40;
  o.keep_queryable = true;
  compress("qjson", d / "t.ndjson", d / "t.qz7", o);
  compress("qjson", d / "v.ndjson", d / "v.qz7", o);
  DuckDB db;
  attach_qz7(db.connection(), "j", d / "t.qz7");
  attach_qz7(db.connection(), "v", d / "v.qz7");
  for (int i : {0, 1, 2, 9, 39}) {
    const std::string at = " FROM j WHERE id = " + std::to_string(i);
    EXPECT_EQ(db.query("SELECT few" + at), Rows{{text(few[size_t(i) % few.size()].c_str())}}) << i;
    EXPECT_EQ(db.query("SELECT many" + at), Rows{{text(many(i).c_str())}}) << i;
    EXPECT_EQ(db.query("SELECT num" + at), Rows{{text(num(i).c_str())}}) << i;
  }
  EXPECT_EQ(db.query("SELECT count(*) FROM j WHERE few = " + sql_text("say \"hi\"")), Rows{{text("14")}});
  EXPECT_EQ(db.query("SELECT typeof(num) FROM j LIMIT 1"), Rows{{text("VARCHAR")}});
  EXPECT_EQ(db.query("SELECT s FROM v ORDER BY id"), (Rows{{text("a")}, {text("b")}, {text("")}}));
}

// Lines and records that fit no template: a JSON null is NULL, the text
// null a text. Their other cells type a column as they would in a fitting
// row (a decimal among integers makes it DOUBLE, "007" or a word VARCHAR):
// before, a cell the column's type could not hold failed every query that
// read it.
TEST_F(DuckDBAttachTest, VerbatimRowsReadAsTheirValues) {
  ScratchDir d;
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += Json{{"id", i}, {"s", "t" + std::to_string(i % 3)}, {"v", i * 1.5}}.dump() + "\n";
  write_file(d / "nulls.ndjson", lines + "{\"id\": 20, \"s\": null, \"v\": null, \"x\": [1]}\n" +
                                     "{\"id\":21,\"s\":\"null\",\"v\":null,\"y\":0}\n");
  CompressOptions o;
  o.row_group = 8;
  o.keep_queryable = true;
  compress("qjson", d / "nulls.ndjson", d / "nulls.qz7", o);
  csv_container("id,v\n1,10\n2,20\n3,x,extra\n4\n", d / "csv.qz7", 2);
  expect_answers({{"n", d / "nulls.qz7"}, {"c", d / "csv.qz7"}}, {
      {"SELECT s, v FROM n WHERE id >= 19 ORDER BY id",
       {{text("t1"), text("28.5")}, {text(nullptr), text(nullptr)}, {text("null"), text(nullptr)}}},
      {"SELECT typeof(v), count(*), count(v) FROM n GROUP BY 1", {{text("DOUBLE"), text("22"), text("20")}}},
      {"SELECT typeof(v), string_agg(coalesce(v, 'NULL'), ' ' ORDER BY id) FROM c GROUP BY 1",
       {{text("VARCHAR"), text("10 20 x NULL")}}},
  });

  // Integers (as numbers, or as JSON strings of them), then one line of
  // another shape: the type of v, and v in that line and in line 3; the
  // Arrow read's type and value of v there.
  struct Case {
    bool strings;
    std::string line;
    Rows want;
    std::string arrow;
  } cases[] = {
      {false, R"({"id":20,"v":2.5,"x":0})", {{text("DOUBLE"), text("2.5"), text("3.0")}}, "double 2.5"},
      {false, R"({"id":20,"v":"007","x":0})", {{text("VARCHAR"), text("007"), text("3")}}, "string 007"},
      {false, R"({"id":20,"v":true,"x":0})", {{text("VARCHAR"), text("true"), text("3")}}, "string true"},
      {false, R"({"id":20,"v":"a\"b","x":0})", {{text("VARCHAR"), text("a\"b"), text("3")}}, "string a\"b"},
      {false, R"({"id":20,"v":null,"x":0})", {{text("BIGINT"), text(nullptr), text("3")}}, "int64 null"},
      {true, R"({"id":20,"v":"","x":0})", {{text("VARCHAR"), text(""), text("3")}}, "string "},
      {true, R"({"id":20,"v":"007","x":0})", {{text("VARCHAR"), text("007"), text("3")}}, "string 007"},
      {true, R"({"id":20,"v":"1e3","x":0})", {{text("VARCHAR"), text("1e3"), text("3")}}, "string 1e3"},
  };
  for (const auto& c : cases) {
    std::string ints;
    for (int i = 0; i < 20; ++i) ints += Json{{"id", i}, {"v", c.strings ? Json(std::to_string(i)) : Json(i)}}.dump() + "\n";
    write_file(d / "t.ndjson", ints + c.line + "\n");
    compress("qjson", d / "t.ndjson", d / "t.qz7", o);
    expect_answers({{"t", d / "t.qz7"}},
                   {{"SELECT typeof(v), (SELECT v FROM t WHERE id = 20), (SELECT v FROM t WHERE id = 3) FROM t LIMIT 1",
                     c.want}});
    const auto v = read_qz7(d / "t.qz7").table->GetColumnByName("v");
    EXPECT_EQ(v->type()->ToString() + " " + v->GetScalar(20).ValueOrDie()->ToString(), c.arrow) << c.line;
  }
}

// A container replaced in place is refused by name, never answered from the
// old index; attaching the same name again answers from the new file.
TEST_F(DuckDBAttachTest, ReplacedContainerIsRefusedThenAttachedAgain) {
  ScratchDir d;
  csv_container("id,v\n1,10\n2,20\n3,30\n", d / "t.qz7", 2);
  DuckDB db;
  attach_qz7(db.connection(), "t", d / "t.qz7");
  EXPECT_EQ(db.query("SELECT count(*), sum(v) FROM t"), Rows({{text("3"), text("60")}}));
  csv_container("id,v\n1,1\n2,2\n3,3\n4,4\n5,5\n", d / "new.qz7", 2);
  std::filesystem::rename(d / "new.qz7", d / "t.qz7");
  try {
    db.query("SELECT count(*) FROM t");
    ADD_FAILURE() << "a replaced container was read";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find(d / "t.qz7"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("was replaced"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("attach it again"), std::string::npos) << e.what();
  }
  attach_qz7(db.connection(), "t", d / "t.qz7");
  EXPECT_EQ(db.query("SELECT count(*), sum(v) FROM t"), Rows({{text("5"), text("15")}}));

  // A damaged block fails the query that reads it, with the reader's reason.
  std::string bytes = read_file(d / "t.qz7");
  bytes[bytes.size() - 40] ^= 0x5a;  // the last block, just before the integrity trailer
  write_file(d / "bad.qz7", bytes);
  attach_qz7(db.connection(), "bad", d / "bad.qz7");
  try {
    db.query("SELECT sum(v), max(id) FROM bad");
    ADD_FAILURE() << "a damaged block was read";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("checksum mismatch"), std::string::npos) << e.what();
  }
}


// Zone bounds prune a sorted column's row groups, yet never hide a row whose
// cell there is empty or kept verbatim.
TEST_F(DuckDBAttachTest, ZoneBoundsHideNoRow) {
  ScratchDir d;
  std::string csv = "k,v\n";
  for (int i = 0; i < 60; ++i) {
    if (i == 7) csv += ",seven\n";                        // no k
    else if (i == 31) csv += "31,x,an extra field\n";    // kept verbatim
    else csv += std::to_string(i) + "," + std::to_string(i * 10) + "\n";
  }
  csv_container(csv, d / "t.qz7", 3);  // 20 groups
  DuckDB db;
  auto k = attach_qz7(db.connection(), "t", d / "t.qz7");
  EXPECT_EQ(k->branches, 20u);
  struct Case {
    std::string sql;
    Rows want;
    uint64_t most_groups;
  } cases[] = {
      {"SELECT count(*) FROM t", {{text("60")}}, 20},
      {"SELECT v FROM t WHERE k IS NULL", {{text("seven")}}, 20},
      {"SELECT v FROM t WHERE k = 31", {{text("x")}}, 20},
      {"SELECT count(*), sum(k) FROM t WHERE k BETWEEN 5 AND 9", {{text("4"), text("28")}}, 20},
      {"SELECT v FROM t WHERE k = 50", {{text("500")}}, 3},
      {"SELECT count(*) FROM t WHERE k > 54", {{text("5")}}, 4},
  };
  for (const auto& c : cases) {
    k->groups_read = 0;
    EXPECT_EQ(db.query(c.sql), c.want) << c.sql;
    EXPECT_LE(k->groups_read.load(), c.most_groups) << c.sql;
  }
}


// Containers written before typed blocks (plain column blocks, bloom
// filters, zstd blocks, quoting, JSON lines) attach and give, per column,
// the count, sum (numbers) and least and greatest text the reader's own
// scan gives.
TEST_F(DuckDBAttachTest, OlderContainersReadAsTheReaderReadsThem) {
  for (const char* name : {"airports-v1-bloom.qz7", "awkward-v1-quoted-bloom.qz7", "events-v1.qz7", "sp500-v1-zstd.qz7"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(QZ7_SOURCE_DIR) + "/tests/data/queryable/" + name;
    QZ7Reader reader(path);
    reader.set_unquoted_empty_missing(true);
    const auto rows = reader.scan().rows;
    const Json& types = reader.schema().at("coltypes");
    DuckDB db;
    attach_qz7(db.connection(), "t", path);
    for (size_t c = 0; c < types.size(); ++c) {
      const std::string type = types[c].get<std::string>();
      const std::string col = db.query("SELECT column_name FROM (DESCRIBE t) LIMIT 1 OFFSET " + std::to_string(c))[0][0].value();
      uint64_t n = 0;
      __int128 isum = 0;
      double dsum = 0;
      std::optional<std::string> least, greatest;
      for (const auto& row : rows) {
        const Cell& cell = row[c];
        if (!cell || cell->empty()) continue;
        ++n;
        if (type == "int") isum += std::stoll(*cell);
        if (type == "dec") dsum += std::stod(*cell);
        if (!least || *cell < *least) least = *cell;
        if (!greatest || *cell > *greatest) greatest = *cell;
      }
      const std::string q = "\"" + col + "\"";
      auto got = db.query(type == "str" ? "SELECT count(" + q + "), NULL, min(" + q + "), max(" + q + ") FROM t"
                                        : "SELECT count(" + q + "), sum(" + q + "), NULL, NULL FROM t");
      EXPECT_EQ(got[0][0], std::to_string(n)) << col;
      if (type == "int") {
        EXPECT_EQ(got[0][1], n ? std::optional(std::to_string(static_cast<int64_t>(isum))) : std::nullopt) << col;
      } else if (type == "dec") {
        ASSERT_TRUE(got[0][1]) << col;
        EXPECT_NEAR(std::stod(*got[0][1]), dsum, 1e-9 * std::max(1.0, std::fabs(dsum))) << col;
      } else {
        EXPECT_EQ(got[0][2], least) << col;
        EXPECT_EQ(got[0][3], greatest) << col;
      }
    }
  }
}

}  // namespace
}  // namespace qz7::bridges
