// The readers: opening and refusing files, predicates and projections
// checked against sqlite3 on the same CSV, pruning, damage, concurrency.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "qz7/container.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/qcolumnar_codec.hpp"
#include "qz7/qjson_codec.hpp"
#include "qz7/qz7reader.hpp"
#include "qz7/rangereader.hpp"
#include "qz7/typed_groups.hpp"
#include "qz7/varint.hpp"
#include "test_util.hpp"
#include "../src/table.hpp"

using namespace qz7;
using qz7::testing::container_of;
using qz7::testing::container_of_text;
using qz7::testing::testdata;

namespace {

// A qjson container of n records {"ts":i,"k":"v<i%4>","p":<i>.5 or null},
// row groups of rg records.
std::unique_ptr<TempFile> qjson_events(int n, int64_t rg) {
  // The value of p is null at multiples of ten and carries a ".5" elsewhere: record 20 is
  // {"ts":20,"k":"v0","p":null} and record 21 is {"ts":21,"k":"v1","p":21.5}. Tests below count on
  // these exact values, so a change here moves their expected rows.
  std::string nd;
  for (int i = 0; i < n; ++i)
    nd += "{\"ts\":" + std::to_string(i) + ",\"k\":\"v" + std::to_string(i % 4) + "\",\"p\":" +
          (i % 10 ? std::to_string(i) + ".5" : "null") + "}\n";
  // The NDJSON source is needed only until the encoder has read it; the container outlives this
  // function because the caller takes over its unique_ptr.
  TempFile src(".ndjson");
  write_file(src.path(), nd);
  QueryableJSON enc(rg);
  EncodeResult r = enc.encode(src.path());
  auto out = std::make_unique<TempFile>(".qz7");
  write_file(out->path(), qz7::testing::make_container(enc, r, 8, r.original, B_ZSTD));
  return out;
}

// Runs a shell command and returns what it wrote to standard output. A command that can't be
// started and one that prints nothing both give an empty string, and the exit status is dropped,
// so callers can judge by the output alone.
std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Rows sqlite3 returns for `sql` over the CSV imported with typed columns
// (empty numeric fields become NULL).
std::vector<std::vector<std::string>> sqlite_rows(const std::string& csv, const std::vector<std::string>& names,
                                                  const Json& coltypes, const std::string& sql) {
  TempFile script(".sql");
  std::string s = ".mode csv\nCREATE TABLE t(";
  for (size_t c = 0; c < names.size(); ++c) {
    // The reader's own column types choose the SQL types, so that sqlite3 compares numbers as
    // numbers where the reader does; whatever is neither "int" nor "dec" becomes TEXT.
    std::string ty = coltypes[c] == "int" ? "INTEGER" : coltypes[c] == "dec" ? "REAL" : "TEXT";
    s += (c ? ", \"" : "\"") + names[c] + "\" " + ty;
  }
  // The table exists before the import, so sqlite3 would load the header line as a row of data;
  // --skip 1 leaves it out.
  s += ");\n.import --skip 1 " + csv + " t\n";
  // An empty field imports as the text '', and sqlite3 orders text after numbers, so without this
  // step a condition such as longitude >= -80 would match rows that have no longitude. NULL
  // matches no comparison.
  for (size_t c = 0; c < names.size(); ++c)
    if (coltypes[c] != "str") s += "UPDATE t SET \"" + names[c] + "\" = NULL WHERE \"" + names[c] + "\" = '';\n";
  // Octal 037 and 036 are the bytes 0x1f and 0x1e that the parser below splits on. Commas, quotes
  // and line breaks inside a cell therefore need no escaping. The separators are set after .mode
  // list, since choosing a mode sets separators of its own.
  s += ".mode list\n.separator \"\\037\" \"\\036\"\n" + sql + ";\n";
  write_file(script.path(), s);
  std::string out = run_capture("sqlite3 -batch :memory: < " + script.path());
  std::vector<std::vector<std::string>> rows;
  size_t pos = 0;
  // A record ends at 0x1e or at the end of the output, and the position then moves past the
  // terminator. Empty output leaves the loop at once and gives no rows.
  while (pos < out.size()) {
    size_t e = out.find('\x1e', pos);
    if (e == std::string::npos) e = out.size();
    std::vector<std::string> row;
    std::string line = out.substr(pos, e - pos);
    size_t q = 0;
    while (true) {
      size_t f = line.find('\x1f', q);
      // The cell is pushed before the test for the last separator, so a trailing empty cell is
      // kept: "a" followed by 0x1f gives the two cells "a" and "".
      row.push_back(line.substr(q, f == std::string::npos ? std::string::npos : f - q));
      if (f == std::string::npos) break;
      q = f + 1;
    }
    rows.push_back(row);
    pos = e + 1;
  }
  return rows;
}

// Decimals compare by value because the reader returns the file's spelling while sqlite3 prints a
// REAL in its own: "4.50" and "4.5" are the same cell. If either side is empty the strings are
// compared instead, which keeps std::stod away from an empty string and makes an empty cell equal
// to another empty cell alone.
bool same_cell(const std::string& ours, const std::string& theirs, const std::string& type) {
  if (type == "dec" && !ours.empty() && !theirs.empty()) return std::stod(ours) == std::stod(theirs);
  return ours == theirs;
}

// One condition written twice, as SQL for sqlite3 and as predicates for the readers. The two must
// say the same thing, or the comparison fails for no fault of the reader.
struct OracleCase {
  std::string sql_where;
  PredicateMap where;
};

}  // namespace

// Each condition goes to sqlite3 and to both readers, first with all columns and then with a
// projection. The rows are compared position by position, so order counts as well as content.
TEST(QueryableReaders, ScansMatchSqlite) {
  if (run_capture("sqlite3 -version").empty()) GTEST_SKIP() << "sqlite3 not installed";
  struct FileCases {
    std::string rel;
    std::vector<OracleCase> cases;
    std::vector<std::string> select;
  };
  // Both ends of a range are inclusive, like BETWEEN, and a null Json leaves its end open: R(-80,
  // Json()) is paired with longitude >= -80.
  auto R = [](Json lo, Json hi) { return Predicate::range(std::move(lo), std::move(hi)); };
  auto E = [](Json v) { return Predicate::equal(std::move(v)); };
  // The key is a column name or, where no column has that name, a position written as text: "6"
  // below is paired with SQL on longitude.
  auto map1 = [](std::string k, Predicate p) {
    PredicateMap m;
    m.set(k, std::move(p));
    return m;
  };
  // Predicates on several columns in one map must hold together, hence the AND in the SQL paired
  // with this map and the next one.
  PredicateMap both;
  both.set(std::string("latitude"), R(40, 41));
  both.set(std::string("state"), E("NY"));
  PredicateMap vol2;
  vol2.set(std::string("volume"), R(1000000000, 1200000000));
  vol2.set(std::string("close"), R(Json(), 1400.5));
  // Some conditions appear twice with the bound as a number and as text, or with the number
  // spelled another way: "0931800000" must find volume 931800000, and "1469.250000" must work as
  // 1469.25. On a numeric column a bound counts by its value, not by its characters.
  std::vector<FileCases> files = {
      {"csv/airports.csv",
       {{"latitude BETWEEN 30 AND 35", map1("latitude", R(30, 35))},
        {"latitude BETWEEN 30 AND 35", map1("latitude", R("30", "35"))},
        {"longitude >= -80", map1("longitude", R(-80, Json()))},
        {"longitude <= -150.5", map1("6", R("", "-150.5"))},
        {"state = 'TX'", map1("state", E("TX"))},
        {"latitude BETWEEN 40 AND 41 AND state = 'NY'", both},
        {"latitude = 31.95376472", map1("latitude", E("31.95376472"))},
        {"city BETWEEN 'A' AND 'B'", map1("city", R("A", "B"))},
        {"name = 'nowhere at all'", map1("name", E("nowhere at all"))},
        {"latitude BETWEEN 90 AND 100", map1("latitude", R(90.0, 100.0))}},
       {"name", "latitude", "iata"}},
      {"csv/sp500-2000.csv",
       {{"volume BETWEEN 1000000000 AND 1200000000", map1("volume", R(1000000000, 1200000000))},
        {"volume BETWEEN 1000000000 AND 1200000000 AND close <= 1400.5", vol2},
        {"date BETWEEN '2001-01-01' AND '2001-03-31'", map1("date", R("2001-01-01", "2001-03-31"))},
        {"volume = 931800000", map1("volume", E(931800000))},
        {"volume = 931800000", map1("volume", E("0931800000"))},
        {"close >= 1500", map1("close", R(1500, Json()))},
        {"open BETWEEN 1469.25 AND 1469.25", map1("open", R("1469.250000", "1469.25"))}},
       {"date", "close", "volume"}},
  };
  for (const auto& fc : files) {
    std::string csv = testdata(fc.rel);
    // Small row groups, here of 256 records, spread a file over many groups, so that a group
    // wrongly ruled out shows up as rows missing against sqlite3. The two flags ask for
    // quote-aware splitting and bloom filters.
    auto cont = container_of(csv, 256, true, true);
    QZ7Reader reader(cont->path());
    RangeReader ranged(cont->path());
    auto names = reader.column_names();
    const Json& types = reader.schema()["coltypes"];
    for (bool project : {false, true}) {
      // No projection and an empty projection differ: nullopt returns all columns, while an empty
      // Projection returns rows without cells. The optional is therefore filled only in the
      // projecting pass.
      std::optional<Projection> sel;
      std::string cols = "*";
      std::vector<size_t> idx;
      if (project) {
        sel = Projection{};
        cols.clear();
        for (const auto& s : fc.select) {
          sel->push_back(s);
          cols += (cols.empty() ? "\"" : ", \"") + s + "\"";
          // idx maps a position in the result to the column's position in the file, so that the
          // comparison below takes the right type. With name, latitude and iata selected, result
          // column 1 must use the type of latitude, not that of file column 1.
          idx.push_back(reader.resolve(s));
        }
      } else {
        for (size_t c = 0; c < names.size(); ++c) idx.push_back(c);
      }
      for (const auto& oc : fc.cases) {
        // ORDER BY rowid asks for the order of import, which is the order of the file and the
        // order in which a scan returns its rows.
        auto want = sqlite_rows(csv, names, types, "SELECT " + cols + " FROM t WHERE " + oc.sql_where + " ORDER BY rowid");
        QueryResult got = reader.scan(oc.where, sel);
        QueryResult got2 = ranged.scan(oc.where, sel);
        EXPECT_EQ(got.rows, got2.rows);
        // This must stop the test rather than just record a failure, since the loop below indexes
        // the reader's rows by the number sqlite3 returned.
        ASSERT_EQ(got.rows.size(), want.size()) << fc.rel << ": " << oc.sql_where;
        EXPECT_EQ(got.stats["matched"], want.size());
        for (size_t r = 0; r < want.size(); ++r) {
          ASSERT_EQ(got.rows[r].size(), want[r].size());
          // A cell the reader reports as missing is replaced by "?", so that it can't pass for the
          // empty cell sqlite3 prints for NULL.
          for (size_t c = 0; c < want[r].size(); ++c)
            EXPECT_TRUE(same_cell(got.rows[r][c].value_or("?"), want[r][c], types[idx[c]]))
                << fc.rel << ": " << oc.sql_where << " row " << r << " col " << c << ": " << got.rows[r][c].value_or("?")
                << " vs " << want[r][c];
        }
      }
    }
  }
}

// Tables of short inputs weigh brotli for their blocks: the notes column of
// this one takes it, restores and answers queries through both readers; a
// trial's slice of a longer file, and the zstd back-end, never take it.
TEST(QueryableReaders, TextBlocksOfShortTablesWeighBrotli) {
  // Short English notes: brotli's dictionary knows their words.
  static const char* words[] = {"the",   "of",    "and",   "to",     "in",      "is",    "that",  "for",
                                "it",    "as",    "was",   "with",   "be",      "by",    "on",    "not",
                                "this",  "are",   "from",  "which",  "have",    "they",  "were",  "there",
                                "been",  "their", "would", "when",   "will",    "more",  "about", "could",
                                "other", "time",  "first", "people", "after",   "should", "over", "where",
                                "because", "through", "between", "under", "while", "before", "another", "world"};
  // The fixed seed makes the notes the same on every run. Whether a block takes brotli depends on
  // its content, so another seed or another order of draws could change what the test sees.
  std::mt19937 rng(3);
  std::string csv = "id,note\n";
  for (int i = 0; i < 80; ++i) {
    std::string note;
    // The bound is drawn anew on each pass, not once per note. A note always has at least 5 words
    // and can't pass 12, since 5 + 7 is the largest bound. The 48 must stay equal to the length of
    // the word list.
    for (int w = 0; w < 5 + int(rng() % 8); ++w) note += std::string(w ? " " : "") + words[rng() % 48];
    csv += std::to_string(i) + "," + note + "\n";
  }
  TempFile src(".csv");
  write_file(src.path(), csv);
  // Gathers the first byte of each column's data block, which tells how the block was packed; the
  // index in "meta" gives the block's offset within "blocks". The cast to uint8_t keeps bytes
  // above 127 from turning negative. The value looked for below, 3, is the one that marks brotli.
  auto methods = [](const EncodeResult& r) {
    std::set<int> m;
    const qtable::TableIndex idx = qtable::read_index(r.streams.at("meta"));
    for (const auto& g : idx.groups)
      for (const auto& c : g.cols) m.insert(static_cast<uint8_t>(r.streams.at("blocks")[c.data.off]));
    return m;
  };
  QueryableColumnar enc;
  EncodeResult r = enc.encode(src.path());
  EXPECT_TRUE(methods(r).count(3));
  EXPECT_EQ(enc.decode(r.streams), csv);
  TempFile out(".qz7");
  write_file(out.path(), qz7::testing::make_container(enc, r, 7, r.original));
  // The leading newline pins the match to the start of a record, so that "17," or "27," can't
  // match, and the 3 steps over the newline, the digit and the comma to the first character of the
  // note.
  const size_t at = csv.find("\n7,") + 3;
  const std::string note = csv.substr(at, csv.find('\n', at) - at);
  PredicateMap w;
  w.set(std::string("note"), Predicate::equal(note));
  for (QueryResult got : {QZ7Reader(out.path()).scan(w, Projection{std::string("id")}),
                          RangeReader(out.path()).scan(w, Projection{std::string("id")})}) {
    ASSERT_FALSE(got.rows.empty());
    EXPECT_EQ(got.rows[0][0], "7");
  }
  QueryableColumnar slice(",", std::nullopt, false, false, BlockBackend::Auto, 2000000),
      zstd(",", std::nullopt, false, false, BlockBackend::Zstd);
  for (Codec* c : {static_cast<Codec*>(&slice), static_cast<Codec*>(&zstd)}) EXPECT_FALSE(methods(c->encode(src.path())).count(3));
}

TEST(QueryableReaders, SortedColumnSkipsGroupsAndBytes) {
  std::string csv = "ts,host,v\n";
  for (int i = 0; i < 20000; ++i)
    csv += std::to_string(1600000000000LL + i * 1000LL) + ",h" + std::to_string(i * 7919 % 113) + "," +
           std::to_string(i % 1000) + "." + std::to_string(i % 97) + "\n";
  auto cont = container_of_text(csv, 1000, false);
  QZ7Reader reader(cont->path());
  PredicateMap w;
  // Rows 5000 to 5019 match, both ends included, which makes 20. With 1000 rows to a group they
  // all lie in group 5, and because ts rises through the file the zone maps rule out the other 19
  // groups.
  w.set(std::string("ts"), Predicate::range(1600000000000LL + 5000 * 1000LL, 1600000000000LL + 5019 * 1000LL));
  QueryResult r = reader.scan(w, Projection{std::string("ts"), std::string("v")});
  EXPECT_EQ(r.rows.size(), 20u);
  EXPECT_EQ(r.stats["total_groups"], 20);
  EXPECT_EQ(r.stats["groups_scanned"], 1);
  EXPECT_EQ(r.stats["groups_skipped"], 19);
  // One group of 20 would cost about a twentieth of the block bytes; leaving the host column
  // unread brings it below that. Without the projection this bound would be too tight.
  EXPECT_LT(r.stats["bytes_read"].get<uint64_t>() * 20, r.stats["total_block_bytes"].get<uint64_t>());
  RangeReader rr(cont->path());
  QueryResult r2 = rr.scan(w, std::nullopt);
  EXPECT_EQ(r2.rows.size(), 20u);
  // The bound is looser than the one above because this scan reads all three columns, and because
  // the count is of file bytes, which takes in the index as well as the blocks.
  EXPECT_LT(r2.stats["file_bytes_read"].get<uint64_t>() * 2, r2.stats["file_size"].get<uint64_t>());
  EXPECT_EQ(r2.stats["file_size"], file_size(cont->path()));
  // Reading everything costs the whole file but its integrity trailer.
  EXPECT_EQ(rr.scan({}, std::nullopt).stats["file_bytes_read"], file_size(cont->path()) - INTEG_LEN);
  // Zone maps as the catalog reads them.
  EXPECT_EQ(rr.footer()["nrg"], 20);
  EXPECT_EQ(rr.footer()["ncols"], 3);
  // The footer gives column types as codes rather than names, in file order: 1 for the whole
  // numbers of ts, 0 for the text of host, 2 for the decimals of v.
  EXPECT_EQ(rr.footer()["coltypes"], Json::parse("[1,0,2]"));
  const auto& e = rr.zone_map_entries();
  // There is one entry per column and group, 3 times 20, laid out group after group: column c of
  // group g is at 3 * g + c. Fields 2 and 3 of an entry are the lowest and highest value, so the
  // first check below reads the minimum of ts in group 2, which is row 2000.
  ASSERT_EQ(e.size(), 60u);
  EXPECT_EQ(e[3 * 2 + 0][2], 1600000000000LL + 2000 * 1000LL);
  EXPECT_EQ(e[3 * 2 + 0][3], 1600000000000LL + 2999 * 1000LL);
  // A text column has no number to offer as a bound, so its entry holds null there.
  EXPECT_TRUE(e[1][2].is_null());
  EXPECT_TRUE(e[2][2].is_number_float());
  EXPECT_EQ(rr.coltype(std::string("v")), T_DEC);
  EXPECT_EQ(rr.coltype(std::string("0")), T_INT);
  EXPECT_EQ(rr.kind(), "qcolumnar");
}

TEST(QueryableReaders, BloomFiltersSkipGroupsForEquality) {
  // 37 shares no factor with 4000, so i * 37 % 4000 takes each id once and scatters the ids. Any
  // group of 200 rows spans nearly the whole range of ids, which leaves the zone maps of that
  // column with almost nothing to rule out.
  std::string csv = "id,tag\n";
  // Every group holds "a0" and "zz", so its text zone map rules nothing out.
  for (int i = 0; i < 4000; ++i)
    csv += std::to_string(i * 37 % 4000) + "," +
           (i % 100 == 0 ? std::string("a0") : i % 100 == 1 ? std::string("zz") : "t" + std::to_string(i / 100)) + "\n";
  auto with = container_of_text(csv, 200, false, true);
  auto without = container_of_text(csv, 200, false, false);
  PredicateMap w;
  // Tag t17 belongs to rows 1700 to 1799, of which the first two hold "a0" and "zz"; that leaves
  // 98 rows, all of them in group 8 (rows 1600 to 1799). Since "a0" < "t17" < "zz" in every group,
  // the zone maps can't help.
  w.set(std::string("tag"), Predicate::equal("t17"));
  QueryResult a = QZ7Reader(with->path()).scan(w);
  QueryResult b = QZ7Reader(without->path()).scan(w);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.rows.size(), 98u);
  // The limit is 2 rather than 1 because a bloom filter may let through a group that lacks the
  // value. It can't rule out a group that holds it, so the rows are the same with and without
  // filters.
  EXPECT_LE(a.stats["groups_scanned"].get<int>(), 2);
  EXPECT_EQ(b.stats["groups_scanned"], 20);
  PredicateMap n;
  // Id 1234 occurs once, in row 682, as 682 * 37 = 25234 and 25234 - 6 * 4000 = 1234. The
  // predicate's column need not be selected: the scan returns the tag alone.
  n.set(std::string("id"), Predicate::equal(1234));
  QueryResult c = QZ7Reader(with->path()).scan(n, Projection{int64_t(1)});
  ASSERT_EQ(c.rows.size(), 1u);
  EXPECT_LE(c.stats["groups_scanned"].get<int>(), 2);
}

TEST(QueryableReaders, SchemaNamesAndResolution) {
  // The last line has one field where the table has three columns, so it counts among the 4 rows
  // but not among the 3 structured ones. The header line is in neither count.
  auto cont = container_of_text("id,name,price\n1,a,2.5\n2,b,\n3,\"c,d\",4\nragged\n", std::nullopt, true);
  QZ7Reader r(cont->path());
  const Json& s = r.schema();
  EXPECT_EQ(s["kind"], "qcolumnar");
  EXPECT_EQ(s["rows"], 4);
  EXPECT_EQ(s["structured"], 3);
  EXPECT_EQ(s["columns"], 3);
  EXPECT_EQ(s["row_groups"], 1);
  EXPECT_EQ(s["row_group"], QUERYABLE_DEFAULT_ROW_GROUP);
  EXPECT_EQ(s["coltypes"], Json::parse(R"(["int","str","dec"])"));
  EXPECT_EQ(r.column_names(), (std::vector<std::string>{"id", "name", "price"}));
  EXPECT_EQ(r.resolve(std::string("price")), 2);
  // No column is called "1", so the text is taken as a position. Negative positions count from the
  // end, as -1 does below, and 3 is one past the last column and throws.
  EXPECT_EQ(r.resolve(std::string("1")), 1);
  EXPECT_EQ(r.resolve(int64_t(-1)), 2);
  try {
    r.resolve(std::string("nope"));
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("nope"), std::string::npos);
  }
  EXPECT_THROW(r.resolve(int64_t(3)), KeyError);
  PredicateMap w;
  w.set(std::string("nope"), Predicate::equal("x"));
  EXPECT_THROW(r.scan(w), KeyError);
  QueryResult all = r.scan();
  ASSERT_EQ(all.rows.size(), 4u);
  // By default an empty field reads as an empty text, even in a numeric column. A field that a
  // short row doesn't have at all reads as nullopt, as the ragged row shows.
  EXPECT_EQ(all.rows[1], (Row{"2", "b", ""}));
  EXPECT_EQ(all.rows[2], (Row{"3", "c,d", "4"}));
  EXPECT_EQ(all.rows[3], (Row{"ragged", std::nullopt, std::nullopt}));
  EXPECT_EQ(r.scan({}, Projection{}).rows[0], Row{});
  PredicateMap bad;
  // A bound that is no number can't be compared in an int column. The scan throws instead of
  // quietly matching nothing.
  bad.set(int64_t(0), Predicate::range("abc", Json()));
  EXPECT_THROW(r.scan(bad), ValueError);
  EXPECT_EQ(r.scan({}, std::nullopt, 2).rows.size(), 2u);
}

TEST(QueryableReaders, HeaderlessTableTakesSidecarNames) {
  auto cont = container_of_text("1,\"x\",2.5\n2,\"y\",3.5\n", std::nullopt, false);
  EXPECT_TRUE(QZ7Reader(cont->path()).column_names().empty());
  EXPECT_EQ(QZ7Reader(cont->path()).scan().rows[0], (Row{"1", "\"x\"", "2.5"}));
  // The sidecar is found by the container's path with ".schema.json" added. A fresh reader is
  // opened after the file is written, since the ones above were made without it.
  write_file(cont->path() + ".schema.json", R"({"columns": [{"name": "id"}, {"name": "s"}, {"name": "p"}], "rows": 2, "header": false})");
  QZ7Reader r(cont->path());
  EXPECT_EQ(r.column_names(), (std::vector<std::string>{"id", "s", "p"}));
  EXPECT_EQ(r.resolve(std::string("p")), 2);
  // The sidecar was written next to the container and not through a TempFile, so the test deletes
  // it itself.
  remove_quietly(cont->path() + ".schema.json");
  // Text rows that look like a header are data when the sidecar says so.
  auto words = container_of_text("alice,paris\nbob,oslo\n", std::nullopt, false);
  EXPECT_EQ(QZ7Reader(words->path()).column_names(), (std::vector<std::string>{"alice", "paris"}));
  write_file(words->path() + ".schema.json", R"({"columns": [{"name": "who"}, {"name": "city"}], "header": false})");
  QZ7Reader w(words->path());
  EXPECT_EQ(w.column_names(), (std::vector<std::string>{"who", "city"}));
  // With "header": false the first line is a row again: it is counted here, it can be matched by
  // the predicate below, and a full scan returns it.
  EXPECT_EQ(w.schema()["rows"], 2);
  PredicateMap eq;
  eq.set(std::string("city"), Predicate::equal("paris"));
  EXPECT_EQ(w.scan(eq).rows, std::vector<Row>{(Row{"alice", "paris"})});
  EXPECT_EQ(w.scan().rows.size(), 2u);
  remove_quietly(words->path() + ".schema.json");
}

TEST(QueryableReaders, TheFirstRowNamesTheColumnsOnlyWhenItLooksLikeNames) {
  // Each text is paired with the column names the reader should find; an empty list means the
  // first line is data.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"name,price\nA,1.5\nB,2\n", {"name", "price"}},
      // Years over fractions, as wide statistical tables have them.
      {"Country,Code,1960,1961\nAruba,ABW,4.82,4.655\nChad,TCD,,6.1\n", {"Country", "Code", "1960", "1961"}},
      {"Country,1960,Total\nAruba,4.82,9.5\nChad,6.25,1\n", {"Country", "1960", "Total"}},
      {"id,2020\n1,2.5\n2,3.5\n", {"id", "2020"}},
      {"id,2020\n1,2000.5\n2,2100.5\n", {"id", "2020"}},  // a year within its column's values
      // Data rows: fractions over fractions, whole numbers over whole
      // numbers, a repeated cell, one whole number over fractions.
      {"1.5,2.5\n3.5,4.5\n", {}},
      {"x,1960,1961\ny,1970,1971\n", {}},
      {"x,1960,1960\ny,4.5,5.5\n", {}},
      {"apple,1\nbanana,2.5\ncherry,3.5\n", {}},
      {"1,2\n1.5,2.5\n3,4.5\n", {}},
      {"a,20,55\nb,20.5,54.3\nc,19.5,56.1\n", {}},
  };
  for (const auto& [text, names] : cases) {
    auto cont = container_of_text(text, std::nullopt, false);
    QZ7Reader r(cont->path());
    EXPECT_EQ(r.column_names(), names) << text;
    // Every text ends with a newline, so the newlines count its lines. One is taken off when the
    // first line served as names: "name,price\nA,1.5\nB,2\n" has three lines and two rows.
    EXPECT_EQ(r.scan().rows.size(), size_t(std::count(text.begin(), text.end(), '\n')) - (names.empty() ? 0 : 1))
        << text;
  }
}

TEST(QueryableReaders, UnquotedEmptyFieldsCanScanAsMissing) {
  // A quote-aware table: "" is an empty text, an empty field is no value.
  // The last row is ragged, so stored verbatim.
  auto cont = container_of_text("1,\"\",5\n2,,\n3,\"a,b\",7\n4,,8,x\n", 2, true);
  QZ7Reader r(cont->path());
  EXPECT_EQ(r.scan().rows[1], (Row{"2", "", ""}));
  // The setting changes how an already open reader reports cells. The container is the same as for
  // the scan above, where row 2 gave empty texts.
  r.set_unquoted_empty_missing(true);
  std::vector<Row> want{Row{"1", "", "5"}, Row{"2", std::nullopt, std::nullopt}, Row{"3", "a,b", "7"},
                        Row{"4", std::nullopt, "8"}};
  EXPECT_EQ(r.scan().rows, want);
  PredicateMap lo;
  // Rows 2 and 3 lie in different groups, as groups hold two rows here. The two cells show the
  // difference the setting makes: nothing between the commas is missing, quoted text is a value.
  lo.set(int64_t{0}, Predicate::range(2, 3));
  EXPECT_EQ(r.scan(lo, Projection{int64_t{1}}).rows, (std::vector<Row>{Row{std::nullopt}, Row{"a,b"}}));
  // A missing cell matches nothing, "= ''" included: it finds empty texts.
  PredicateMap empty_text, empty_number;
  empty_text.set(int64_t{1}, Predicate::equal(""));
  empty_number.set(int64_t{2}, Predicate::equal(""));
  EXPECT_EQ(r.scan(empty_text, Projection{int64_t{0}}).rows, (std::vector<Row>{Row{"1"}}));
  EXPECT_EQ(r.scan(empty_number, Projection{int64_t{0}}).rows, std::vector<Row>{});
}

TEST(QueryableReaders, QuotedHeaderNamesComeUnquotedWhereCellsKeepTheirQuotes) {
  // Split without quote awareness, as compress and auto do by default.
  const std::string csv = "\"id\",\"name\"\n1,\"a,b\"\n2,c\n";
  TempFile src(".csv");
  write_file(src.path(), csv);
  QueryableColumnar enc(",", std::nullopt, false, false);
  EncodeResult res = enc.encode(src.path());
  // The decoder gets the delimiter and none of the encoder's other arguments, yet must restore the
  // text byte for byte, so whatever else decoding needs has to travel in the streams.
  QueryableColumnar dec(",");
  EXPECT_EQ(dec.decode(res.streams), csv);
  auto cont = container_of(src.path(), std::nullopt, false);
  QZ7Reader r(cont->path());
  EXPECT_EQ(r.column_names(), (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(r.scan({}, Projection{ColumnKey(std::string("name"))}).rows,
            (std::vector<Row>{Row{"\"a,b\""}, Row{"c"}}));
  // A byte-order mark before the header is no part of the first name.
  for (bool quotes : {false, true}) {
    // The three bytes are the UTF-8 byte-order mark. Left on the name, they would make the first
    // column impossible to find as "id".
    auto bom = container_of_text("\xEF\xBB\xBFid,name\n1,a\n", std::nullopt, quotes);
    QZ7Reader b(bom->path());
    EXPECT_EQ(b.column_names(), (std::vector<std::string>{"id", "name"})) << quotes;
    EXPECT_EQ(b.resolve(ColumnKey(std::string("id"))), 0) << quotes;
  }
}

TEST(QueryableReaders, CellsAsFieldsKeepEveryBareCellOneCommaSeparatedField) {
  // A table split with quoting on another delimiter: its bare cells may hold
  // a comma or a CR, which the comma-separated fields handed on must keep
  // inside the field (a quoted cell stays quoted as stored).
  TempFile src(".csv");
  write_file(src.path(), "name;price;note\nApfel;1,50;a\rb\nBirne;\"2,25\";x\n");
  auto cont = container_of(src.path(), std::nullopt, true, false, ";");
  QZ7Reader r(cont->path());
  r.set_cells_as_fields(true);
  // Quotes are added where a bare cell would break a comma-separated line: 1,50 and the cell with
  // the CR get them. Apfel and x need none, and "2,25" already has its own, which must not be
  // doubled.
  EXPECT_EQ(r.scan().rows,
            (std::vector<Row>{Row{"Apfel", "\"1,50\"", "\"a\rb\""}, Row{"Birne", "\"2,25\"", "x"}}));
}

TEST(QueryableReaders, QuotedCellsWithDoubledQuotesAreRowsThatScanUnescaped) {
  // The encoder keeps such cells unescaped apart from the records' text:
  // enough of them for many chunks of that store, and one cell larger than
  // any chunk. Every row must fit, and every cell, zone and bloom key read
  // back as it was written.
  std::string csv = "id,text\n";
  std::vector<std::string> texts;
  // The run of x grows from 0 to 96 characters and starts over, so cells of many lengths follow
  // one another and chunk boundaries fall at varying places in them.
  for (int i = 0; i < 3000; ++i) {
    std::string t = "say \"" + std::to_string(i) + "\" " + std::string(size_t(i % 97), 'x');
    // 3 << 19 is 1572864, so this one cell is over 1.5 million characters long, and it ends in a
    // quote that has to be unescaped after all of them.
    if (i == 1500) t += std::string(size_t(3) << 19, 'q') + "\"";
    std::string field;
    // The CSV doubles each quote while texts keeps the plain form, which is what scans must return
    // and what predicates must be given.
    for (char ch : t) field += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    csv += std::to_string(i) + ",\"" + field + "\"\n";
    texts.push_back(std::move(t));
  }
  TempFile src(".csv"), out(".qz7");
  write_file(src.path(), csv);
  // 4000 rows to a group is more than the 3000 in the file, so all the cells, the huge one
  // included, share one group.
  QueryableColumnar enc(",", 4000, true, true);
  EncodeResult res = enc.encode(src.path());
  EXPECT_EQ(res.stats["verbatim"].as_integer(), 0);
  write_file(out.path(), qz7::testing::make_container(enc, res, 7, res.original));
  QZ7Reader r(out.path());
  const std::vector<Row> rows = r.scan().rows;
  ASSERT_EQ(rows.size(), texts.size());
  for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], (Row{std::to_string(i), texts[i]})) << "row " << i;
  for (size_t i : {size_t(0), size_t(1500), size_t(2999)}) {
    PredicateMap w;
    w.set(std::string("text"), Predicate::equal(texts[i]));
    EXPECT_EQ(r.scan(w).rows, (std::vector<Row>{Row{std::to_string(i), texts[i]}})) << "row " << i;
  }
}

TEST(QueryableReaders, RefusesFilesThatAreNotQueryable) {
  TempFile text(".txt"), raw(".qz7"), other(".qz7"), stream(".qz7"), tiny(".qz7");
  write_file(text.path(), "hello,world\n1,2\n");
  // The literal is split because a hex escape takes in all hex digits that follow it, and a, b and
  // c are such digits; written in one piece, "\x02abc" would be a single escape.
  write_file(raw.path(), append_integrity(MAGIC + "\xff\x02" "abc", "abc"));
  // A well-formed set of streams, but without the "meta" and "blocks" that a table needs.
  StreamSet s;
  s.set("x", "y");
  write_file(other.path(), append_integrity(MAGIC + "\x01" + pack(s).body, ""));
  write_file(stream.path(), MAGIC_STREAM + "\x07");
  write_file(tiny.path(), "QZ7");
  for (const auto* f : {&text, &raw, &other, &stream, &tiny}) {
    EXPECT_THROW(QZ7Reader{f->path()}, NotQueryable) << f->path();
    EXPECT_THROW(RangeReader{f->path()}, NotQueryable) << f->path();
  }
  EXPECT_THROW(QZ7Reader("/nonexistent/x.qz7"), FileNotFoundError);
}

TEST(QueryableReaders, DamagedContainersFailWithQZ7Error) {
  std::string csv = "k,v,s\n";
  for (int i = 0; i < 300; ++i) csv += std::to_string(i) + "," + std::to_string(i % 7) + ".5,s" + std::to_string(i) + "\n";
  // A one-field line among rows of three is kept verbatim, so damage can also strike the part of
  // the container that holds such lines.
  csv += "odd\n";
  auto cont = container_of_text(csv, 40, false, true);
  const Bytes good = read_file(cont->path());
  TempFile bad(".qz7");
  // Opens the damaged bytes and runs a range scan, a full scan and an equality scan. Success is
  // accepted and the rows are not compared. What matters is how a failure shows: another kind of
  // exception leaves the lambda and fails the test, and NotQueryable is accepted only if the first
  // 5 bytes are cut short or changed.
  auto exercise = [&](const Bytes& data) {
    write_file(bad.path(), data);
    try {
      QZ7Reader r(bad.path());
      PredicateMap w;
      w.set(std::string("1"), Predicate::range(1, 3));
      r.scan(w);
      r.scan();
      PredicateMap e;
      e.set(int64_t(2), Predicate::equal("s5"));
      r.scan(e);
    } catch (const QZ7Error&) {
    } catch (const NotQueryable&) {
      EXPECT_TRUE(data.size() < 5 || data.substr(0, 5) != good.substr(0, 5));
    } catch (const KeyError&) {
      // A damaged index can still name columns differently.
    }
  };
  // The step grows with the file, which keeps the number of cuts at 400 or fewer; a container of
  // 8000 bytes is cut every 21 bytes, 381 times. The first cut leaves an empty file.
  for (size_t cut = 0; cut < good.size(); cut += 1 + good.size() / 400) exercise(good.substr(0, cut));
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    Bytes b = good;
    size_t at = rng() % b.size();
    // The mask lies between 1 and 255 and is never 0, so the byte at this place really changes.
    b[at] = static_cast<char>(b[at] ^ (1 + rng() % 255));
    exercise(b);
  }
  // A truncated file is refused as damaged, not read as a prefix.
  write_file(bad.path(), good.substr(0, good.size() - 100));
  EXPECT_THROW(QZ7Reader{bad.path()}, QZ7Error);
}

// An index is decoded from a few compressed bytes yet lists any number of
// blocks; each listed block must lie in the block area, so a hostile index
// is refused before its entries are held. The open runs in a child process
// under an address-space cap: holding the entries fails there with bad_alloc.
TEST(QueryableReaders, IndexListingBlocksTheContainerLacksIsRefusedBeforeHoldingThem) {
  struct Case {
    const char* what;
    char data_len;      // every column block's listed length
    size_t blocks_len;  // bytes the block area really holds
  };
  // Eight groups of a million columns list 8 million blocks. In the first case their lengths add
  // up to 8 million bytes against the 16 present. In the second all lengths are 0 and add up to
  // the empty area exactly, so a check of the sum alone would let the index through.
  const Case cases[] = {{"one-byte blocks past the area", 1, 16}, {"empty blocks", 0, 0}};
  const uint64_t ncols = 1000000, ngroups = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes model;
    encode_varint(1, model);
    model += ",";
    // The length is given because a literal holding NUL bytes would otherwise end at the first
    // one; the header and the group prefix below do the same.
    model += std::string("\0\0", 2);  // not quote-aware, no header
    encode_varint(0, model);
    model.push_back(0);
    encode_varint(ncols, model);
    Bytes meta("QTB1\x01\x00", 6);
    encode_varint(model.size(), meta);
    meta += model;
    encode_varint(ncols, meta);
    meta += Bytes(2 * ncols, '\0');  // empty name, text type
    for (uint64_t v : {ngroups, ngroups, uint64_t(1), ngroups}) encode_varint(v, meta);
    // A group is four bytes followed by one length byte per column, so the index comes to about 8
    // million bytes for the groups and 2 million for the names and types.
    const Bytes group = Bytes("\x01\x00\x00\x00", 4) + Bytes(ncols, c.data_len);
    for (uint64_t g = 0; g < ngroups; ++g) meta += group;
    StreamSet streams;
    streams["meta"] = meta;
    streams["blocks"] = Bytes(c.blocks_len, '\x01');
    TempFile f(".qz7");
    write_file(f.path(), MAGIC + Bytes(1, '\x07') + pack(streams, 9, B_STORED).body);
    // The limit on address space lasts for the life of a process, so it is set in a child, and the
    // tests that follow run without it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      long pages = 0;
      // The first number in statm is the size of the process's address space in pages.
      if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
      }
      // The cap is what the process already maps plus 512 MiB, since a fixed figure could fall
      // below what the test program occupies at the start. Shared among 8 million blocks, 512 MiB
      // is about 67 bytes each.
      const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
      const rlimit lim{cap, cap};
      setrlimit(RLIMIT_AS, &lim);
      try {
        QZ7Reader r(f.path());
        // _exit ends the child at once, without the exit handlers and buffered output it inherited
        // from the test program. The exit code is how the outcome reaches the parent.
        _exit(3);
      } catch (const QZ7Error&) {
        _exit(0);
      } catch (const std::bad_alloc&) {
        _exit(1);
      } catch (...) {
        _exit(2);
      }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code to read, so this has to hold before the code is
    // looked at.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the entries were held (bad_alloc); 2: another failure; 3: opened";
  }
}

TEST(QueryableReaders, ConcurrentScansOnOneReader) {
  std::string csv = "a,b\n";
  for (int i = 0; i < 5000; ++i) csv += std::to_string(i) + ",x" + std::to_string(i % 11) + "\n";
  auto cont = container_of_text(csv, 300, false, true);
  auto reader = std::make_shared<QZ7Reader>(cont->path());
  std::vector<std::thread> ts;
  // The vector has its full size before a thread starts and is never resized, and each thread adds
  // to its own element, so the counts need no lock. They are read after the joins.
  std::vector<size_t> counts(8);
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        PredicateMap w;
        // Thread 1 asks for ids 500 to 749, which lie in groups 1 and 2 of 300 rows each, so the
        // threads read different parts of the file through one reader at the same time.
        w.set(std::string("a"), Predicate::range(t * 500, t * 500 + 249));
        w.set(std::string("b"), Predicate::equal("x3"));
        counts[t] += reader->scan(w).rows.size();
      }
    });
  for (auto& th : ts) th.join();
  for (int t = 0; t < 8; ++t) {
    // The expected count comes from plain arithmetic: for thread 0 the ids 3, 14, ... 245 make 23
    // matches, times the 20 scans of the thread.
    size_t want = 0;
    for (int i = t * 500; i <= t * 500 + 249; ++i) want += (i % 11 == 3);
    EXPECT_EQ(counts[t], want * 20);
  }
  reader->close();
  EXPECT_THROW(reader->scan(), ValueError);
}

TEST(QueryableReaders, QjsonContainers) {
  const auto held = qjson_events(300, 64);
  const TempFile& cont = *held;
  QZ7Reader reader(cont.path());
  EXPECT_EQ(reader.schema()["kind"], "qjson");
  EXPECT_EQ(reader.schema()["coltypes"], Json::parse(R"(["int","str","dec"])"));
  EXPECT_EQ(reader.column_names(), (std::vector<std::string>{"ts", "k", "p"}));
  PredicateMap w;
  // Of the records 95 to 101 only 96 and 100 are multiples of 4 and so have k = "v0". Record 100
  // is also a multiple of ten, and its null comes back as the text "null", not as a missing cell.
  w.set(std::string("ts"), Predicate::range(95, 101));
  w.set(std::string("k"), Predicate::equal("v0"));
  QueryResult q = reader.scan(w);
  ASSERT_EQ(q.rows.size(), 2u);
  EXPECT_EQ(q.rows[0], (Row{"96", "v0", "96.5"}));
  EXPECT_EQ(q.rows[1], (Row{"100", "v0", "null"}));
  EXPECT_EQ(QZ7Reader(cont.path()).scan({}, Projection{std::string("p")}).rows.size(), 300u);
}

namespace {
// The container of NDJSON lines of which one is kept verbatim (checked, with
// the lines' exact restore, on the way).
TempFile one_line_verbatim(const std::string& nd, std::optional<int64_t> row_group) {
  TempFile src(".ndjson");
  write_file(src.path(), nd);
  QueryableJSON enc(row_group);
  EncodeResult r = enc.encode(src.path());
  EXPECT_EQ(r.stats["verbatim"], 1);
  // The decoder is built without the row group size the encoder was given, so the streams alone
  // must be enough to restore the lines.
  EXPECT_EQ(QueryableJSON().decode(r.streams), nd);
  TempFile cont(".qz7");
  write_file(cont.path(), qz7::testing::make_container(enc, r, 8, r.original));
  return cont;
}
}  // namespace

// Lines that lack a field or carry another one are rows of the table all
// the same (shapes of its template): a field a row lacks reads as missing,
// apart from an empty text or a null, in scans, predicates, lines of text
// and typed reads alike, as it does in a line kept verbatim.
TEST(QueryableReaders, QjsonRowsOfSeveralShapes) {
  std::string nd;
  std::vector<Row> want;
  for (int i = 0; i < 400; ++i) {
    // svc is an empty text at multiples of 11 and n is a null at multiples of 13, so that both can
    // be told from fields that are absent altogether.
    const std::string ts = std::to_string(i), svc = i % 11 ? "s" + std::to_string(i % 5) : "";
    const std::string n = i % 13 ? std::to_string(i * 7 % 500) : "null", curve = "p" + std::to_string(i % 3);
    const std::string note = "note " + std::to_string(i * 37 % 1000) + " of the day";
    // This test has to come first: 200 is a multiple of 5 and would otherwise take the next
    // branch, leaving no line to be kept verbatim.
    if (i == 200) {  // a template of one line stays verbatim
      nd += "{\"ts\":" + ts + ",\"other\":1}\n";
      want.push_back({ts, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    } else if (i % 5 == 0) {  // no "svc"
      nd += "{\"ts\":" + ts + ",\"n\":" + n + ",\"note\":\"" + note + "\"}\n";
      want.push_back({ts, std::nullopt, n, note, std::nullopt});
    } else if (i % 7 == 0) {  // "curve" in place of "n"
      nd += "{\"ts\":" + ts + ",\"svc\":\"" + svc + "\",\"curve\":\"" + curve + "\",\"note\":\"" + note + "\"}\n";
      want.push_back({ts, svc, std::nullopt, note, curve});
    } else {
      nd += "{\"ts\":" + ts + ",\"svc\":\"" + svc + "\",\"n\":" + n + ",\"note\":\"" + note + "\"}\n";
      want.push_back({ts, svc, n, note, std::nullopt});
    }
  }
  const TempFile cont = one_line_verbatim(nd, 64);
  QZ7Reader reader(cont.path());
  // svc stands between ts and n although the first line lacks it, and "other", found in the
  // verbatim line alone, gets no column.
  ASSERT_EQ(reader.column_names(), (std::vector<std::string>{"ts", "svc", "n", "note", "curve"}));
  EXPECT_EQ(reader.scan().rows, want);

  auto where = [](const std::string& col, Predicate p) {
    PredicateMap w;
    w.set(col, std::move(p));
    return w;
  };
  // keeps repeats the predicate in C++ over the expected rows, so the answer is worked out without
  // the reader.
  struct Query {
    const char* name;
    PredicateMap where;
    std::function<bool(const Row&)> keeps;
  };
  const std::vector<Query> queries = {
      {"an empty text is no lacking field", where("svc", Predicate::equal("")),
       [](const Row& x) { return x[1] && x[1]->empty(); }},
      {"a null is no lacking field", where("n", Predicate::equal("null")),
       [](const Row& x) { return x[2] == Cell("null"); }},
      {"a text range passes lacking fields by", where("curve", Predicate::range(std::string(""), std::string("p1"))),
       [](const Row& x) { return x[4] && *x[4] <= "p1"; }},
      {"a number range", where("n", Predicate::range(0, 100)),
       [](const Row& x) { return x[2] && *x[2] != "null" && std::stoi(*x[2]) <= 100; }},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.name);
    std::vector<Row> expect;
    for (const Row& x : want)
      if (q.keeps(x)) expect.push_back(x);
    // A condition that no row meets would pass whatever the reader did with missing fields, so
    // there must be something to find.
    ASSERT_FALSE(expect.empty());
    EXPECT_EQ(reader.scan(q.where).rows, expect);
  }

  // Lines of text show a lacking field as an empty cell, a null as null.
  std::string lines;
  reader.scan_lines(where("ts", Predicate::range(5, 7)), std::nullopt, std::nullopt,
                    [&](std::string_view t) { lines += t; });
  // Row 5 lacks svc and row 7 lacks n, and both leave an empty cell. The last comma on the first
  // two lines belongs to the missing curve. For row 5, n is 5 * 7 = 35 and the note's number is 5
  // * 37 = 185.
  EXPECT_EQ(lines, "5,,35,note 185 of the day,\n6,s1,42,note 222 of the day,\n7,s2,,note 259 of the day,p1\n");

  TypedGroups tg(reader);
  // Reads svc and curve of the first group; the results come in the order asked for, so cols[1] is
  // column 4.
  std::vector<GroupColumn> cols = tg.read(0, {1, 4});
  using Kind = GroupColumn::Kind;
  EXPECT_EQ(cols[0].kind(11), Kind::Text);  // svc of row 11 is ""
  EXPECT_EQ(cols[0].kind(5), Kind::Null);  // row 5 lacks svc
  EXPECT_EQ(cols[1].kind(7), Kind::Text);
  EXPECT_EQ(cols[1].kind(8), Kind::Null);
}

// A line kept verbatim may spell a number its column's type does not hold
// (5.5 or 1e5 in an int column, -0, more digits than 64 bits): it is still
// that number, for the predicates and for the zone maps that skip groups.
TEST(QueryableReaders, QjsonNumbersOfOtherSpellingsInVerbatimLinesCompareByValue) {
  const std::vector<std::string> odd = {"5.5", "1e5", "-0", "2.0", "9223372036854775808", "-9223372036854775809",
                                        "12345678901234567890123", "0.5e1"};
  std::string nd;
  std::map<std::string, int> id_of;
  for (int i = 0; i < 200; ++i) {
    if (i % 25 == 7) {  // a key of its own: a template of one line, kept verbatim
      const std::string& v = odd[size_t(i / 25)];
      nd += "{\"id\":" + std::to_string(i) + ",\"n\":" + v + ",\"d\":" + v + ",\"x" + std::to_string(i) + "\":1}\n";
      id_of[v] = i;
    } else {
      nd += "{\"id\":" + std::to_string(i) + ",\"n\":" + std::to_string(i) + ",\"d\":" + std::to_string(i) + ".25}\n";
    }
  }
  TempFile src(".ndjson");
  write_file(src.path(), nd);
  QueryableJSON enc(20);
  EncodeResult r = enc.encode(src.path());
  ASSERT_EQ(r.stats["verbatim"], 8);
  TempFile cont(".qz7");
  write_file(cont.path(), qz7::testing::make_container(enc, r, 8, r.original));
  QZ7Reader reader(cont.path());
  // The unusual spellings must not change the column types, or the comparisons below would no
  // longer run against an int column.
  ASSERT_EQ(reader.schema()["coltypes"], Json::parse(R"(["int","int","dec"])"));

  struct Case {
    const char* col;
    Predicate pred;
    std::set<int> ids;
  };
  // operator[] gives 0 for a spelling that isn't in the map, and 0 is a valid id, so the keys here
  // must match the list above to the letter.
  const int big = id_of["9223372036854775808"], huge = id_of["12345678901234567890123"];
  const std::vector<Case> cases = {
      {"n", Predicate::range(std::string("5.2"), std::string("5.8")), {id_of["5.5"]}},
      {"n", Predicate::equal("5.5"), {id_of["5.5"]}},
      {"n", Predicate::equal(100000), {id_of["1e5"]}},
      {"n", Predicate::range(99999, 100001), {id_of["1e5"]}},
      {"n", Predicate::equal(0), {0, id_of["-0"]}},
      {"n", Predicate::equal(5), {5, id_of["0.5e1"]}},
      {"n", Predicate::range(std::string("9223372036854775808"), Json()), {big, huge}},
      {"n", Predicate::range(Json(), std::string("-9223372036854775809")), {id_of["-9223372036854775809"]}},
      {"d", Predicate::equal(100000), {id_of["1e5"]}},
      {"d", Predicate::equal(std::string("0")), {id_of["-0"]}},
      {"d", Predicate::range(std::string("1e22"), Json()), {huge}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.col) + " " + (c.pred.kind == Predicate::Kind::Equal ? c.pred.value.dump()
                                                                                   : c.pred.lo.dump() + ".." + c.pred.hi.dump()));
    PredicateMap w;
    w.set(std::string(c.col), c.pred);
    std::set<int> got;
    for (const Row& row : reader.scan(w, Projection{std::string("id")}).rows) got.insert(std::stoi(*row[0]));
    EXPECT_EQ(got, c.ids);
  }
}

// A column is named by its key's value, however the line spells it: a line
// kept verbatim that writes the key with or without escapes still fills it.
TEST(QueryableReaders, QjsonKeysSpelledWithEscapesNameOneColumn) {
  std::string nd;
  for (int i = 0; i < 20; ++i) nd += "{\"id\":" + std::to_string(i) + ",\"caf\\u00e9\":" + std::to_string(i) + "}\n";
  // The same key as above, spelled with the two UTF-8 bytes instead of the escape. The extra "x"
  // gives the line a shape of its own, which keeps it verbatim.
  nd += "{\"id\":99,\"caf\xc3\xa9\":99,\"x\":1}\n";
  const TempFile cont = one_line_verbatim(nd, std::nullopt);
  QZ7Reader reader(cont.path());
  ASSERT_EQ(reader.column_names(), (std::vector<std::string>{"id", "caf\xc3\xa9"}));
  PredicateMap w;
  w.set(std::string("id"), Predicate::equal(99));
  EXPECT_EQ(reader.scan(w).rows, (std::vector<Row>{{"99", "99"}}));
}

// Events whose payload objects take a new set of keys on almost every line
// fit no template of their own: the payload is kept whole, one cell of a
// column, and every line is a row. A line kept verbatim still answers for
// that column, and stable objects beside it are split into fields.
TEST(QueryableReaders, QjsonObjectsWhoseKeysVaryAreKeptWhole) {
  std::mt19937 rng(11);
  std::string nd;
  std::vector<std::string> payloads;
  for (int i = 0; i < 300; ++i) {
    std::string p = "{";
    // Nine keys, each present about half the time, allow 512 combinations over 300 lines, so few
    // lines share a set of keys. A comma is written only if something already follows the opening
    // brace.
    for (int k = 0; k < 9; ++k)
      if (rng() % 2) p += (p.size() > 1 ? "," : "") + ("\"k" + std::to_string(k) + "\":" + std::to_string(rng() % 1000));
    if (rng() % 3 == 0) p += std::string(p.size() > 1 ? "," : "") + "\"more\":{\"x\":\"" + std::to_string(i) + "\"}";
    p += "}";
    payloads.push_back(p);
    nd += "{\"id\":" + std::to_string(i) + ",\"actor\":{\"id\":" + std::to_string(i % 17) + ",\"login\":\"u" +
          std::to_string(i % 17) + "\"},\"payload\":" + p + "}\n";
  }
  nd += "{\"id\":300,\"payload\":{\"odd\":[1]},\"late\":true}\n";  // a line of no other's shape
  const TempFile cont = one_line_verbatim(nd, std::nullopt);
  QZ7Reader reader(cont.path());
  // The steady actor object is split into one column per field, while payload stays a single
  // column. "late" occurs only in the verbatim line and gets no column.
  EXPECT_EQ(reader.column_names(), (std::vector<std::string>{"id", "actor.id", "actor.login", "payload"}));

  PredicateMap w;
  w.set(std::string("actor.id"), Predicate::equal("3"));
  std::vector<Row> want;
  // Ids with i % 17 = 3 are 3, 20, 37 and so on. The payload must come back character for
  // character as it was written.
  for (int i = 3; i < 300; i += 17) want.push_back({std::to_string(i), "3", "u3", payloads[size_t(i)]});
  EXPECT_EQ(reader.scan(w).rows, want);
  for (const std::string& p : {payloads[42], std::string("{\"odd\":[1]}")}) {
    PredicateMap eq;
    eq.set(std::string("payload"), Predicate::equal(p));
    const auto rows = reader.scan(eq, Projection{std::string("id")}).rows;
    ASSERT_EQ(rows.size(), 1u) << p;
    EXPECT_EQ(rows[0], (Row{p == payloads[42] ? "42" : "300"}));
  }
}

namespace {
// A source that serves ranges of a file's bytes, as an HTTP range client would.
class RangeOnly : public ByteSource {
 public:
  explicit RangeOnly(Bytes data) : data_(std::move(data)) {}
  uint64_t size() const override { return data_.size(); }
  Bytes read(uint64_t offset, uint64_t n) const override {
    // The offset is checked first, so the subtraction can't wrap around, and n is held against
    // what is left because offset + n could overflow. With 10 bytes, offset 8 and n 3 are refused,
    // as 3 > 2.
    if (offset > data_.size() || n > data_.size() - offset) throw QZ7Error("range outside the object");
    // Counting comes after the check, so a refused range adds nothing to the bytes served.
    count(n);
    return data_.substr(offset, n);
  }

 private:
  Bytes data_;
};
}  // namespace

TEST(QueryableReaders, AnyRangeSourceServesTheSameEngine) {
  std::string csv = "ts,v\n";
  // Values that do not shrink to nothing, so the blocks outweigh the index
  // (which holds a checksum per block).
  for (int i = 0; i < 10000; ++i) csv += std::to_string(i * 10) + "," + std::to_string((uint32_t(i) * 2654435761u ^ (uint32_t(i) >> 3)) % 99991) + "\n";
  auto cont = container_of_text(csv, 500, false);
  // The test keeps its own share of the source, so that it can ask for the bytes served while the
  // readers use it.
  auto src = std::make_shared<RangeOnly>(read_file(cont->path()));
  RangeReader remote(src, "https://example.invalid/t.qz7");
  // Taken before any scan, so the later difference is the cost of the scan alone. Opening must
  // cost less than a quarter of the file.
  uint64_t opened = src->bytes_served();
  EXPECT_LT(opened * 4, src->size());
  PredicateMap w;
  // ts is ten times the row number, so the range covers rows 5000 to 5099: 100 rows, all in group
  // 10 of the 500-row groups.
  w.set(std::string("ts"), Predicate::range(50000, 50990));
  QueryResult a = remote.scan(w, Projection{std::string("v")});
  QueryResult b = RangeReader(cont->path()).scan(w, Projection{std::string("v")});
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(a.rows.size(), 100u);
  // The stats must agree to the byte, so reading through a source costs the same as reading the
  // file by its path.
  EXPECT_EQ(a.stats, b.stats);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.stats.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"matched", "groups_scanned", "total_groups", "file_bytes_read", "file_size"}));
  // Only the touched blocks moved.
  EXPECT_LT((src->bytes_served() - opened) * 10, src->size());
  // The two readers report different stats: this one counts skipped groups and block bytes, the
  // other one file bytes and file size. The order of the keys is checked too.
  QueryResult c = QZ7Reader(src, "mem").scan(w);
  keys.clear();
  for (const auto& [k, v] : c.stats.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"matched", "groups_scanned", "total_groups", "groups_skipped", "bytes_read",
                                            "total_block_bytes"}));
}

// A scan that stops at its limit says so: matched counts the rows it
// returns, zone maps' skips are told apart from groups left unread at the
// limit, and limit_reached says whether more rows matched.
TEST(QueryableReaders, LimitedScanStatsTellTheLimitFromZoneMaps) {
  std::string csv = "id,v\n";
  for (int i = 0; i < 1000; ++i) csv += std::to_string(i) + "," + std::to_string(i % 10) + "\n";
  auto cont = container_of_text(csv, 100, false);  // 10 groups, ids sorted
  QZ7Reader reader(cont->path());
  PredicateMap all_rows;
  PredicateMap upper_half;  // zone maps rule out the first five groups
  // Ids 500 and up begin with the sixth group, so groups 0 to 4, which end at 499, are skipped.
  upper_half.set(std::string("id"), Predicate::range(500, Json()));
  struct Case {
    std::string name;
    const PredicateMap* where;
    int64_t limit;
    uint64_t rows, skipped;
    bool reached;
  };
  const std::vector<Case> cases = {
      {"every row, cut", &all_rows, 250, 250, 0, true},
      {"every row, limit above the table", &all_rows, 5000, 1000, 0, false},
      {"every row, limit exactly the table", &all_rows, 1000, 1000, 0, false},
      {"upper half, cut", &upper_half, 150, 150, 5, true},
      {"upper half, exactly its rows", &upper_half, 500, 500, 5, false},
      {"limit zero", &all_rows, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag tells whether matches were left over, not whether the count was met: 500 rows with
    // a limit of 500 leave it false, while a limit of zero over a table with rows sets it.
    QueryResult r = reader.scan(*c.where, std::nullopt, c.limit);
    EXPECT_EQ(r.rows.size(), c.rows);
    EXPECT_EQ(r.stats["matched"], c.rows);
    EXPECT_EQ(r.stats["groups_skipped"], c.skipped);
    EXPECT_EQ(r.stats["limit_reached"], c.reached);
    const uint64_t scanned = r.stats["groups_scanned"], unread = r.stats["groups_unread_at_limit"];
    // A group is counted as scanned, skipped or unread, and the three must add up to all 10. How
    // many are read before the limit takes hold is left open.
    EXPECT_EQ(scanned + c.skipped + unread, 10u);
    if (!c.reached) {
      EXPECT_EQ(unread, 0u);
    }
    if (!r.rows.empty()) {
      EXPECT_EQ(*r.rows.front()[0], c.where == &upper_half ? "500" : "0");
    }
  }
  // The unlimited scan keeps its keys.
  EXPECT_FALSE(reader.scan().stats.contains("limit_reached"));
}

// Rows written as text lines while groups decode must be exactly the rows a
// scan returns, in order, cut at the limit, with every match counted.
TEST(QueryableReaders, LinesAreTheScannedRowsInOrder) {
  std::string csv = "id,name,price,note\n";
  for (int i = 0; i < 230; ++i) {
    // The line has five fields where the table has four columns, so it can't be split into them.
    // This strikes at 5, 42, 79 and so on, seven times in 230 rows.
    if (i % 37 == 5) {
      csv += "verbatim row " + std::to_string(i) + " with, too, many, fields, here\n";  // kept as it is
      continue;
    }
    // Row 8 becomes 8,"q,1",8.80, with an empty note. The mix covers commas inside quotes, empty
    // texts and decimals whose last zero must survive.
    csv += std::to_string(i) + "," + (i % 3 ? "\"q," + std::to_string(i % 7) + "\"" : std::string()) + "," +
           std::to_string(i % 50) + "." + std::to_string(i % 10) + "0," + (i % 4 ? "n" + std::to_string(i % 5) : "") +
           "\n";
  }
  const auto held_json = qjson_events(90, 16);
  const TempFile& jcont = *held_json;

  struct Source {
    std::string label, path;
  };
  auto few = container_of_text(csv, std::nullopt, true);  // one group: its blocks unpack in parallel
  auto many = container_of_text(csv, 7, true);
  auto headerless = container_of_text("alice,paris\nbob,oslo\ncarol,rome\n", 2, false);
  write_file(headerless->path() + ".schema.json", R"({"columns": [{"name": "who"}, {"name": "city"}], "header": false})");
  const std::vector<Source> sources = {{"one group", few->path()},
                                       {"groups of 7", many->path()},
                                       {"header row is data", headerless->path()},
                                       {"qjson", jcont.path()}};
  // The predicates name columns by position, since the sources share no column names. "paris"
  // matches in the headerless table alone; elsewhere that query checks that no match gives no
  // output.
  PredicateMap lo;
  lo.set(int64_t{0}, Predicate::range(40, 200));
  PredicateMap none_match;
  none_match.set(int64_t{0}, Predicate::range(100000, Json()));
  PredicateMap text_eq;
  text_eq.set(int64_t{1}, Predicate::equal("paris"));
  struct Query {
    PredicateMap where;
    std::optional<Projection> select;
  };
  const std::vector<Query> queries = {{{}, std::nullopt},
                                      {lo, std::nullopt},
                                      {lo, Projection{int64_t{1}, int64_t{0}}},
                                      {none_match, std::nullopt},
                                      {text_eq, std::nullopt}};
  for (const auto& src : sources) {
    QZ7Reader reader(src.path);
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      // The unlimited scan is the reference for all limits below.
      const QueryResult all = reader.scan(queries[qi].where, queries[qi].select);
      for (std::optional<int64_t> limit : {std::optional<int64_t>(), std::optional<int64_t>(0),
                                           std::optional<int64_t>(1), std::optional<int64_t>(8),
                                           std::optional<int64_t>(100)}) {
        SCOPED_TRACE(src.label + ", query " + std::to_string(qi) + ", limit " + (limit ? std::to_string(*limit) : "none"));
        std::string want;
        // A limit larger than the number of matches cuts nothing, so the smaller of the two
        // counts.
        const size_t n = limit ? std::min<size_t>(all.rows.size(), size_t(*limit)) : all.rows.size();
        for (size_t r = 0; r < n; ++r) {
          // Cells are joined as they are, with no quoting: a cell holding q,1 shows its comma
          // bare, and a missing cell is written as an empty one.
          for (size_t c = 0; c < all.rows[r].size(); ++c) want += (c ? "," : "") + all.rows[r][c].value_or("");
          want += "\n";
        }
        std::string got;
        size_t pieces = 0;
        // Text arrives in pieces of whole lines, never empty and always ending in a newline, and
        // the pieces joined in order are the result. The view is copied during the call.
        const Json stats = reader.scan_lines(queries[qi].where, queries[qi].select, limit, [&](std::string_view t) {
          EXPECT_FALSE(t.empty());
          EXPECT_EQ(t.back(), '\n');
          got += t;
          ++pieces;
        });
        EXPECT_EQ(got, want);
        // Here matched is the full number of matches even under a limit, unlike in a scan with a
        // limit, where it is the number of rows returned.
        EXPECT_EQ(stats["matched"], all.stats["matched"]);
        EXPECT_EQ(stats["total_groups"], all.stats["total_groups"]);
        // The remaining stats may depend on where the limit stopped the work, so they are compared
        // in full only when there is none.
        if (!limit) {
          EXPECT_EQ(stats, all.stats);
        }
      }
    }
  }
  remove_quietly(headerless->path() + ".schema.json");
}
