// QZ7Catalog: candidates, bounds, pruning (exact above 2^53) and scans of
// ten daily containers against sqlite3.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>

#include "qz7/catalog.hpp"
#include "qz7/errors.hpp"
#include "qz7/json.hpp"
#include "qz7/rangereader.hpp"
#include "sql_test_util.hpp"

namespace {

using qz7::Json;
using qz7::Predicate;
using qz7::PredicateMap;
using qz7::QZ7Catalog;
using namespace qz7::sqltest;

// Builds a condition on a single column. The result is a temporary that lives to the end of the
// full expression, so a caller may pass its address straight into file_can_match but must not keep
// it.
PredicateMap where1(const qz7::ColumnKey& key, Predicate p) {
  PredicateMap m;
  m.set(key, std::move(p));
  return m;
}

// Keeps catalog order and duplicates and drops the directory, so that expectations do not depend
// on where the scratch directory lies.
std::vector<std::string> names_of(const QZ7Catalog& c) {
  std::vector<std::string> out;
  for (const auto& e : c.entries) out.push_back(std::filesystem::path(e.path).filename().string());
  return out;
}

// ---- pruning on one entry -----------------------------------------------------------------------

TEST(CatalogPruning, BoundsDecideOnlyWhatTheyProve) {
  // An empty path list gives a catalog without entries; the pruning calls below take entries
  // filled in by hand, so no container is opened.
  QZ7Catalog cat(std::vector<std::string>{});
  qz7::CatalogEntry e;
  e.names = {"id", "v", "label"};
  e.ncols = 3;
  // Only column 1 has bounds, the closed zone 5 to 15. Columns 0 and 2 have none, so a condition
  // on them can rule nothing out.
  e.bounds[1] = {Json(5), Json(15)};
  struct Case {
    const char* what;
    PredicateMap where;
    bool can_match;
  };
  // A null limit leaves that end of a range open.
  const Json null;
  // A file is ruled out only when the whole range misses the zone: 15..20 touches 15 and keeps it,
  // 16..20 does not. Texts that read as numbers compare as numbers, so " 2_0 " is 20. "abc", "nan"
  // and an open end prove nothing and keep the file, even though 16 is above 15. A name the file
  // lacks rules it out, while an index outside its columns does not.
  const std::vector<Case> cases = {
      {"range 15..20", where1("v", Predicate::range(15, 20)), true},
      {"range 16..20", where1("v", Predicate::range(16, 20)), false},
      {"range 0..4", where1("v", Predicate::range(0, 4)), false},
      {"range 0..5", where1("v", Predicate::range(0, 5)), true},
      {"equal 15", where1("v", Predicate::equal(15)), true},
      {"equal 16", where1("v", Predicate::equal(16)), false},
      {"texts 16..20", where1("v", Predicate::range("16", "20")), false},
      {"quoted text", where1("v", Predicate::range("\"16\"", " 2_0 ")), false},
      {"open end", where1("v", Predicate::range(16, null)), true},
      {"equal text abc", where1("v", Predicate::equal("abc")), true},
      {"nan", where1("v", Predicate::range("nan", 20)), true},
      {"index 1", where1(int64_t(1), Predicate::range(16, 20)), false},
      {"index text 1", where1("1", Predicate::range(16, 20)), false},
      {"index 9", where1("9", Predicate::range(16, 20)), true},
      {"negative index", where1("-2", Predicate::range(16, 20)), true},
      {"text column", where1("label", Predicate::range(16, 20)), true},
      {"missing column", where1("nosuch", Predicate::equal("x")), false},
      {"doubles", where1("v", Predicate::range(15.5, 1e300)), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cat.file_can_match(e, &c.where), c.can_match) << c.what;
  // A column named "0" is column 2 for the readers, whatever index 0 holds.
  qz7::CatalogEntry digits;
  // The text key "0" finds the name first and so meets the zone 1..2: range 1..2 is kept and 5..9
  // is not. The integer key 0 goes by position, meets 100..200, and range 1..2 is ruled out.
  digits.names = {"x", "y", "0"};
  digits.bounds[0] = {Json(100), Json(200)};
  digits.bounds[2] = {Json(1), Json(2)};
  // The cast to a const reference is what allows the address of the temporary to be taken; the map
  // lives until the call has returned.
  EXPECT_TRUE(cat.file_can_match(digits, &(const PredicateMap&)where1("0", Predicate::range(1, 2))));
  EXPECT_FALSE(cat.file_can_match(digits, &(const PredicateMap&)where1("0", Predicate::range(5, 9))));
  EXPECT_FALSE(cat.file_can_match(digits, &(const PredicateMap&)where1(int64_t(0), Predicate::range(1, 2))));
  // Conditions on several columns must all hold, so one that fails is enough: id has no bounds to
  // judge by, yet 16..20 on v rules the file out.
  PredicateMap two;
  two.set("id", Predicate::range(0, 100));
  two.set("v", Predicate::range(16, 20));
  EXPECT_FALSE(cat.file_can_match(e, &two));
  // A null pointer and an empty map both mean no condition, and so keep the file.
  EXPECT_TRUE(cat.file_can_match(e, nullptr));
  PredicateMap none;
  EXPECT_TRUE(cat.file_can_match(e, &none));

  // Integer bounds compare exactly above 2^53: 9007199254740995 read as a
  // double would be 9007199254740996 and skip a file that holds it.
  qz7::CatalogEntry big;
  big.names = {"ts"};
  big.ncols = 1;
  big.bounds[0] = {Json(int64_t(9007199254740993)), Json(int64_t(9007199254740995))};
  EXPECT_TRUE(cat.file_can_match(big, &(const PredicateMap&)where1("ts", Predicate::range("9007199254740995", "9007199254740999"))));
  EXPECT_TRUE(cat.file_can_match(big, &(const PredicateMap&)where1("ts", Predicate::range(int64_t(9007199254740995), int64_t(9007199254740999)))));
  // One above the upper bound. As doubles the bound ...995 and this limit ...996 would be equal,
  // and the file would be kept for nothing.
  EXPECT_FALSE(cat.file_can_match(big, &(const PredicateMap&)where1("ts", Predicate::range("9007199254740996", "9007199254740999"))));
  EXPECT_TRUE(cat.file_can_match(big, &(const PredicateMap&)where1("ts", Predicate::equal("9007199254740993"))));
  // The same at the lower end: ...993 as a double is ...992, so only an exact comparison tells
  // this value from the bound.
  EXPECT_FALSE(cat.file_can_match(big, &(const PredicateMap&)where1("ts", Predicate::equal("9007199254740992"))));
  EXPECT_TRUE(cat.file_can_match(big, &(const PredicateMap&)where1("ts", Predicate::range(INT64_MIN, int64_t(9007199254740993)))));
  // The top of the 64-bit range, where arithmetic such as adding one to a bound would overflow.
  qz7::CatalogEntry top;
  top.names = {"ts"};
  top.ncols = 1;
  top.bounds[0] = {Json(INT64_MAX - 1), Json(INT64_MAX)};
  EXPECT_TRUE(cat.file_can_match(top, &(const PredicateMap&)where1("ts", Predicate::range(INT64_MAX, INT64_MAX))));
  EXPECT_FALSE(cat.file_can_match(top, &(const PredicateMap&)where1("ts", Predicate::range(0, INT64_MAX - 2))));
  // The lower limit is 2^63, one above INT64_MAX. INT64_MAX turned into a double is also 2^63, so
  // comparing the two as doubles would keep the file.
  EXPECT_FALSE(cat.file_can_match(top, &(const PredicateMap&)where1("ts", Predicate::range(9223372036854775808.0, 1e300))));

  // Decimal zones are the values rounded to doubles, integer zones are
  // exact; a predicate must be rounded or kept exact alike, or a file that
  // holds the value is skipped.
  qz7::CatalogEntry dec;  // holds 9007199254740993.0, zoned as ...992
  dec.names = {"amt"};
  dec.ncols = 1;
  // The integer ...993 must be rounded to ...992 before it meets this upper bound; compared
  // exactly it would lie above the zone. The integer ...995 rounds to ...996 and stays outside.
  dec.bounds[0] = {Json(1.5), Json(9007199254740992.0)};
  qz7::CatalogEntry wide;  // holds 18014398509481987 (2^54 + 3)
  wide.names = {"n"};
  wide.ncols = 1;
  // Doubles are 4 apart here, so 18014398509481987.0 read as a double would become ...988 and pass
  // the exact upper bound. Texts with decimal places therefore have to compare by their digits:
  // ...986.1 is below ...987 and keeps the file, ...987.1 is above and does not.
  wide.bounds[0] = {Json(5), Json(int64_t(18014398509481987))};
  const std::vector<std::pair<const qz7::CatalogEntry*, Case>> rounding = {
      {&dec, {"equal integer", where1("amt", Predicate::equal(int64_t(9007199254740993))), true}},
      {&dec, {"equal integer text", where1("amt", Predicate::equal("9007199254740993")), true}},
      {&dec, {"range from integer", where1("amt", Predicate::range(int64_t(9007199254740993), int64_t(9007199254740999))), true}},
      {&dec, {"above the zone", where1("amt", Predicate::range(int64_t(9007199254740995), int64_t(9007199254740999))), false}},
      {&wide, {"equal with places", where1("n", Predicate::equal("18014398509481987.0")), true}},
      {&wide, {"fraction below", where1("n", Predicate::range("18014398509481986.1", "18014398509481990")), true}},
      {&wide, {"fraction above", where1("n", Predicate::range("18014398509481987.1", "18014398509481990")), false}},
  };
  for (const auto& [entry, c] : rounding) EXPECT_EQ(cat.file_can_match(*entry, &c.where), c.can_match) << c.what;
}

TEST(CatalogPruning, NumbersAndColumnKeys) {
  // Folds the integer and the double form into one double for easy comparison; a value that is not
  // a number stays nullopt.
  auto num = [](const Json& j) -> std::optional<double> {
    auto n = qz7::catalog_number(j);
    if (!n) return std::nullopt;
    return n->is_int ? static_cast<double>(n->i) : n->d;
  };
  EXPECT_EQ(num(5), 5.0);
  EXPECT_EQ(num("7.25"), 7.25);
  EXPECT_EQ(num("1e3"), 1000.0);
  // One pair of quotes or surrounding blanks are ignored, as is a single underscore between
  // digits; a double underscore, trailing letters or an empty text make it no number.
  EXPECT_EQ(num("\"12\""), 12.0);
  EXPECT_EQ(num(" 4.5 "), 4.5);
  EXPECT_EQ(num("1_000"), 1000.0);
  EXPECT_EQ(num("-INF"), -HUGE_VAL);
  EXPECT_TRUE(std::isnan(*num("NaN")));
  EXPECT_EQ(num("abc"), std::nullopt);
  EXPECT_EQ(num("12abc"), std::nullopt);
  EXPECT_EQ(num(""), std::nullopt);
  EXPECT_EQ(num("1__0"), std::nullopt);
  EXPECT_EQ(num(Json()), std::nullopt);
  EXPECT_EQ(num(Json::array({1, 2})), std::nullopt);
  // Checked without the helper above, whose conversion to double would turn ...995 into ...996.
  auto exact = qz7::catalog_number("9007199254740995");
  ASSERT_TRUE(exact && exact->is_int);
  EXPECT_EQ(exact->i, 9007199254740995);

  QZ7Catalog cat(std::vector<std::string>{});
  qz7::CatalogEntry e;
  e.names = {"id", "price", "price"};
  // Integer keys come back as given, with no check against the three names: 3 and -7 are both
  // outside.
  EXPECT_EQ(cat.column_index(e, int64_t(3)), 3);
  EXPECT_EQ(cat.column_index(e, int64_t(-7)), -7);
  // A text that is no column's name but reads as a whole number becomes an index; leading zeros do
  // not matter.
  EXPECT_EQ(cat.column_index(e, "3"), 3);
  EXPECT_EQ(cat.column_index(e, "007"), 7);
  EXPECT_EQ(cat.column_index(e, "-2"), -2);
  // With a repeated name the first column wins, here 1 and not 2. Case counts, so "Price" finds
  // nothing.
  EXPECT_EQ(cat.column_index(e, "price"), 1);
  EXPECT_EQ(cat.column_index(e, "Price"), std::nullopt);
  EXPECT_EQ(cat.column_index(e, "--5"), std::nullopt);
  qz7::CatalogEntry unnamed;
  EXPECT_EQ(cat.column_index(unnamed, "price"), std::nullopt);
}

// ---- construction ----------------------------------------------------------------------------------

TEST(CatalogBuild, CandidatesEntriesAndBounds) {
  Scratch s;
  // Zone minima 5, 2, 9 and maxima 7, 4, 12 over three row groups.
  const std::string b = make_container(s, "b.qz7", "k,v,p,t\n5,1,0.5,x\n7,2,0.25,y\n2,3,1.5,z\n4,4,2.75,w\n9,5,-1.5,u\n12,6,1,v\n", 2);
  const std::string a = make_container(s, "a.qz7", "k,v\n1,2\n3,4\n");
  qz7::write_file(s.path("notes.txt"), "not a container\n");
  // A copy of a real container, so only the leading dot can be the reason it is left out.
  std::filesystem::copy_file(a, s.path(".hidden.qz7"));
  qz7::write_file(s.path("plain.qz7"), "k,v\n1,2\n");  // not queryable: left out

  // Entries found in a directory come out in name order, although b.qz7 was made before a.qz7.
  QZ7Catalog dir(s.dir.string());
  EXPECT_EQ(names_of(dir), (std::vector<std::string>{"a.qz7", "b.qz7"}));
  EXPECT_EQ(dir.entries[0].path, s.dir.string() + "/a.qz7");
  QZ7Catalog slash(s.dir.string() + "/");
  EXPECT_EQ(names_of(slash), (std::vector<std::string>{"a.qz7", "b.qz7"}));
  // The question mark stands for one character, so plain.qz7 is not even a candidate here.
  QZ7Catalog pattern(s.dir.string() + "/?.qz7");
  EXPECT_EQ(names_of(pattern), (std::vector<std::string>{"a.qz7", "b.qz7"}));
  QZ7Catalog one(b);
  EXPECT_EQ(names_of(one), (std::vector<std::string>{"b.qz7"}));
  // A single string that matches nothing gives an empty catalog, whereas a missing path in an
  // explicit list throws, as checked below.
  EXPECT_TRUE(QZ7Catalog(s.path("nothing*.qz7")).entries.empty());
  EXPECT_TRUE(QZ7Catalog(s.path("missing.qz7")).entries.empty());
  // A list keeps the caller's order and its duplicates; only the file that cannot be queried drops
  // out.
  QZ7Catalog list(std::vector<std::string>{b, a, s.path("plain.qz7"), b});
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"b.qz7", "a.qz7", "b.qz7"}));
  EXPECT_THROW(QZ7Catalog(std::vector<std::string>{s.path("gone.qz7")}), qz7::FileNotFoundError);

  // A reference into the catalog, valid as long as `one` lives and its entries are not changed.
  const qz7::CatalogEntry& e = one.entries[0];
  EXPECT_EQ(e.kind, "qcolumnar");
  EXPECT_EQ(e.ncols, 4);
  EXPECT_EQ(e.names, (std::vector<std::string>{"k", "v", "p", "t"}));
  EXPECT_EQ(e.coltypes, (std::vector<int>{qz7::T_INT, qz7::T_INT, qz7::T_DEC, qz7::T_STR}));
  EXPECT_EQ(e.rows, 6);
  EXPECT_EQ(e.size, std::filesystem::file_size(b));
  // Three bounds for four columns: the text column t gets none.
  ASSERT_EQ(e.bounds.size(), 3u);
  // Bounds span all row groups: the smallest of 5, 2, 9 is 2 and the largest of 7, 4, 12 is 12.
  EXPECT_EQ(e.bounds.at(0), (std::pair<Json, Json>{Json(2), Json(12)}));
  EXPECT_EQ(e.bounds.at(1), (std::pair<Json, Json>{Json(1), Json(6)}));
  EXPECT_EQ(e.bounds.at(2), (std::pair<Json, Json>{Json(-1.5), Json(2.75)}));

  // A table without rows has no row groups and so no bounds.
  const std::string empty = make_container(s, "empty.qz7", "k,v\n");
  QZ7Catalog none(empty);
  // The file still counts as an entry; without bounds it cannot be pruned.
  ASSERT_EQ(none.entries.size(), 1u);
  EXPECT_TRUE(none.entries[0].bounds.empty());
}

TEST(CatalogScan, EmptyCatalogSchemaAndFailures) {
  Scratch s;
  // Built while the directory is still empty; the containers made further down do not appear in
  // it.
  QZ7Catalog empty(s.dir.string());
  auto r = empty.scan();
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.stats, Json::parse(R"({"files_total":0,"files_scanned":0,"files_skipped":0,"file_bytes_read":0,
                                     "total_size":0,"matched":0})"));
  EXPECT_EQ(empty.schema(), Json::object());

  const std::string a = make_container(s, "a.qz7", "k,v\n1,x\n2,y\n");
  const std::string b = make_container(s, "b.qz7", "k,v\n3,z\n");
  qz7::write_file(s.path("c.ndjson"), "{\"k\":1,\"w\":\"q\"}\n{\"k\":2,\"w\":\"r\"}\n");
  qz7::CompressOptions o;
  o.keep_queryable = true;
  qz7::compress("qjson", s.path("c.ndjson"), s.path("c.qz7"), o);
  QZ7Catalog mixed(std::vector<std::string>{a, s.path("c.qz7"), b});
  ASSERT_EQ(mixed.entries.size(), 3u);
  EXPECT_EQ(mixed.entries[1].kind, "qjson");
  // The names are those of the k,v tables, while the file and row totals take in the qjson
  // container too: 2 + 2 + 1 rows.
  EXPECT_EQ(mixed.schema(), Json::parse(R"({"files":3,"kind":"qcolumnar","columns":2,"names":["k","v"],"total_rows":5})"));

  // No predicate: every file, rows in catalog order.
  QZ7Catalog ab(std::vector<std::string>{b, a});
  // Only v is selected, so it is cell 0 of each row. The list has b before a, hence z comes first.
  auto all = ab.scan({}, qz7::Projection{qz7::ColumnKey("v")});
  std::vector<std::string> vs;
  for (const auto& row : all.rows) vs.push_back(*row[0]);
  EXPECT_EQ(vs, (std::vector<std::string>{"z", "x", "y"}));
  EXPECT_EQ(all.stats["files_skipped"], 0);
  EXPECT_EQ(all.stats["total_size"], std::filesystem::file_size(a) + std::filesystem::file_size(b));

  // A file removed after construction fails the scan that needs it.
  std::filesystem::remove(b);
  EXPECT_THROW(ab.scan(), qz7::FileNotFoundError);
  // The bounds were read at construction: k in b is 3..3, outside 1..2, so b is skipped without
  // being opened and its absence does no harm.
  EXPECT_EQ(ab.scan(where1("k", Predicate::range(1, 2))).stats["files_skipped"], 1);
}

// ---- what the bounds must not hide ---------------------------------------------------------------

TEST(CatalogBuild, DirectoryNameIsNotAPattern) {
  Scratch s;
  std::filesystem::create_directories(s.path("day[1]"));
  // The decoy: taken as a pattern, "day[1]" would match this directory and find other.qz7.
  std::filesystem::create_directories(s.path("day1"));
  std::filesystem::create_directories(s.path("q?"));
  make_container(s, "day[1]/a.qz7", "k,v\n1,10\n");
  make_container(s, "day1/other.qz7", "k,v\n5,500\n");
  make_container(s, "q?/x.qz7", "k,v\n1,10\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"day[1]", "day[1]/a.qz7"}, {"day[1]/", "day[1]/a.qz7"}, {"q?", "q?/x.qz7"}};
  for (const auto& [dir, want] : cases) {
    QZ7Catalog c(s.path(dir));
    ASSERT_EQ(c.entries.size(), 1u) << dir;
    EXPECT_EQ(std::filesystem::path(c.entries[0].path), std::filesystem::path(s.path(want))) << dir;
  }
  // The value 10 comes from day[1]/a.qz7; the decoy's row would give 500.
  auto r = QZ7Catalog(s.path("day[1]")).scan();
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(*r.rows[0][1], "10");
}

TEST(CatalogScan, HeaderRowThatASidecarMakesDataIsNeverPrunedAway) {
  Scratch s;
  // Whole numbers outside their columns' values head them: taken as names.
  const std::string a = make_container(s, "a.qz7", "x,2019,2020\ny,0.5,0.25\nz,1.5,2.5\n");
  // Written before the catalog is built, which then counts the first line as a row: three rows,
  // not two.
  qz7::write_file(a + ".schema.json",
                  R"({"header": false, "columns": [{"name": "k"}, {"name": "p"}, {"name": "q"}]})");
  QZ7Catalog c(a);
  ASSERT_EQ(c.entries.size(), 1u);
  ASSERT_EQ(c.entries[0].rows, 3);
  // Only the first line, with 2019, matches. The other values of p are 0.5 and 1.5, so bounds
  // taken from them alone would skip the file and lose the row.
  auto r = c.scan(where1("p", Predicate::range(2000, 2100)));
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(*r.rows[0][0], "x");
  EXPECT_EQ(c.scan(where1("q", Predicate::equal(2020))).rows.size(), 1u);
}

// ---- ten daily containers --------------------------------------------------------------------------

constexpr int64_t kDay0 = 1704067200000000000;  // 2024-01-01 in nanoseconds
constexpr int64_t kDayNs = 86400000000000;
constexpr int64_t kStepNs = 1800000000000;  // half an hour
// 48 half hours fill a day exactly, so stamps rise evenly across files and no two days overlap.
constexpr int kRowsPerDay = 48;

// Every time stamp is 201 above a multiple of 256, so that as a double it
// rounds up past its own value.
int64_t ts_of(int day, int k) { return kDay0 + day * kDayNs + k * kStepNs + 201; }

// Puts the same rows into ten containers and one in-memory SQLite table, then asks both for each
// time range. The rows must agree, and the file and byte counts must match those worked out from
// the data and from single readers.
TEST(CatalogScan, TenDailyContainersAgainstSqlite) {
  Scratch s;
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // The line column holds each CSV line as written, so answers can be compared as text without
  // formatting a double again.
  sqlite3_exec(db, "CREATE TABLE t(ts INTEGER, sensor INTEGER, value REAL, label TEXT, line TEXT)", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?,?)", -1, &ins, nullptr);
  std::vector<std::string> paths;
  for (int day = 0; day < 10; ++day) {
    std::string csv = "ts,sensor,value,label\n";
    for (int k = 0; k < kRowsPerDay; ++k) {
      const int64_t ts = ts_of(day, k);
      const int sensor = (day * 7 + k) % 5;
      // Two decimal places ending in 5, so no trailing zero can get lost: day 3, k 24 gives (93 +
      // 408) % 1000 = 501 and the text 501.45.
      const std::string value = std::to_string((day * 31 + k * 17) % 1000) + "." + std::to_string(k % 10) + "5";
      const std::string label = "d" + std::to_string(day) + "k" + std::to_string(k);
      const std::string line = std::to_string(ts) + "," + std::to_string(sensor) + "," + value + "," + label;
      csv += line + "\n";
      sqlite3_bind_int64(ins, 1, ts);
      sqlite3_bind_int64(ins, 2, sensor);
      sqlite3_bind_double(ins, 3, std::stod(value));
      // SQLITE_TRANSIENT makes SQLite copy the text, since label and line are gone after this turn
      // of the loop.
      sqlite3_bind_text(ins, 4, label.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 5, line.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      // A statement must be reset after a step before it can take new values.
      sqlite3_reset(ins);
    }
    char name[32];
    // These names sort in day order, so a scan in catalog order returns rows by ts, as the ORDER
    // BY below does.
    std::snprintf(name, sizeof name, "day%02d.qz7", day);
    // 16 rows to a group give each file three row groups.
    paths.push_back(make_container(s, name, csv, 16));
    std::filesystem::remove(s.path(std::string(name) + ".csv"));
  }
  sqlite3_finalize(ins);
  QZ7Catalog cat(s.dir.string());
  ASSERT_EQ(cat.entries.size(), 10u);
  EXPECT_EQ(cat.schema()["total_rows"], 10 * kRowsPerDay);

  struct Range {
    int64_t lo, hi;
  };
  // Limits sit on, just beside and far beyond the stored stamps. In the third range, rounding to
  // doubles would make both neighbouring files seem to touch it, since stamps and limits round up
  // to the same multiples of 256.
  const std::vector<Range> ranges = {
      {ts_of(3, 24), ts_of(5, 12)},            // days 3 to 5
      {ts_of(6, kRowsPerDay - 1), ts_of(7, 0)},  // ends exactly on two files' bounds
      {ts_of(6, kRowsPerDay - 1) + 1, ts_of(7, 0) - 1},  // between two files: nothing
      {ts_of(0, 0) - 1000, ts_of(0, 3)},
      {ts_of(9, 40), INT64_MAX},
      {INT64_MIN, INT64_MAX},
  };
  for (const auto& r : ranges) {
    SCOPED_TRACE(std::to_string(r.lo) + ".." + std::to_string(r.hi));
    // The files that can hold a match, from the data itself.
    int expect_skipped = 0;
    // A day is out when its last stamp lies before the range or its first one after it. The first
    // range keeps days 3, 4 and 5 and so skips 7; the third skips all 10.
    for (int day = 0; day < 10; ++day)
      if (ts_of(day, kRowsPerDay - 1) < r.lo || ts_of(day, 0) > r.hi) ++expect_skipped;

    // The lower limit is given once as an integer and once as text; both must compare exactly and
    // give the same answer.
    for (const Json& lo : {Json(r.lo), Json(std::to_string(r.lo))}) {
      const PredicateMap where = where1("ts", Predicate::range(lo, Json(r.hi)));
      const qz7::Projection select = {qz7::ColumnKey("ts"), qz7::ColumnKey("sensor"), qz7::ColumnKey("value"),
                                      qz7::ColumnKey("label")};
      auto got = cat.scan(where, select);

      std::vector<std::string> expected;
      sqlite3_stmt* q = nullptr;
      // BETWEEN includes both ends, as the predicate range does.
      sqlite3_prepare_v2(db, "SELECT line FROM t WHERE ts BETWEEN ? AND ? ORDER BY ts", -1, &q, nullptr);
      sqlite3_bind_int64(q, 1, r.lo);
      sqlite3_bind_int64(q, 2, r.hi);
      while (sqlite3_step(q) == SQLITE_ROW) expected.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
      sqlite3_finalize(q);
      std::vector<std::string> lines;
      // Joining the cells in the order of the projection rebuilds the CSV line, so each value must
      // come back with its original digits.
      for (const auto& row : got.rows) lines.push_back(*row[0] + "," + *row[1] + "," + *row[2] + "," + *row[3]);
      EXPECT_EQ(lines, expected);

      // The expected byte count is the sum over single readers on the files that pass the pruning;
      // the total size includes the skipped files as well.
      uint64_t bytes = 0, total = 0;
      for (const auto& e : cat.entries) {
        total += e.size;
        if (!cat.file_can_match(e, &where)) continue;
        qz7::RangeReader reader(e.path);
        bytes += reader.scan(where, select).stats["file_bytes_read"].get<uint64_t>();
      }
      EXPECT_EQ(got.stats["files_total"], 10);
      EXPECT_EQ(got.stats["files_skipped"], expect_skipped);
      EXPECT_EQ(got.stats["files_scanned"], 10 - expect_skipped);
      EXPECT_EQ(got.stats["file_bytes_read"], bytes);
      EXPECT_EQ(got.stats["total_size"], total);
      EXPECT_EQ(got.stats["matched"], expected.size());
    }
  }
  // Both kinds of statement are finalized by now; sqlite3_close refuses to close a connection that
  // still has open ones.
  sqlite3_close(db);
}

}  // namespace
