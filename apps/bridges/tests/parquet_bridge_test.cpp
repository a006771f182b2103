// parquet_bridge: value round trips of every column type through a queryable
// container, the sidecar, clean-up on every path, and the command line.
#include "qz7/bridges/parquet_bridge.hpp"

#include <arrow/api.h>
#include <arrow/io/api.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "bridge_test_util.hpp"
#include "qz7/bridges/arrow_errors.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/output_checks.hpp"
#include "qz7/qz7reader.hpp"

namespace qz7::bridges {
namespace {

using testing::bin;
using testing::entries;
using testing::fixtures;
using testing::shq;
using testing::run;
using testing::ScratchDir;

// Every temporary file of the bridge lands in this private directory, which
// must be empty again after each operation, failed or not.
class BridgesParquetTest : public ::testing::Test {
 protected:
  // TMPDIR is redirected before the fixture commands and the tests run, because a temporary path
  // chosen earlier would land outside the directory that TearDown inspects. Both directories and
  // the environment change are shared by the whole suite, so tests may read data_ but should write
  // only under work_.
  static void SetUpTestSuite() {
    tmp_ = new ScratchDir();
    data_ = new ScratchDir();
    const char* old = std::getenv("TMPDIR");
    // Empty stands for both an unset and an empty TMPDIR. TearDownTestSuite unsets the variable in
    // either case.
    old_tmpdir_ = old ? old : "";
    setenv("TMPDIR", tmp_->path.c_str(), 1);
    fixtures("types " + shq(data_->path));
    fixtures("edges " + shq(data_->path));
  }
  static void TearDownTestSuite() {
    // The environment is restored before tmp_ is deleted, so the process does not go on with
    // TMPDIR naming this suite's directory.
    if (old_tmpdir_.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    delete tmp_;
    delete data_;
  }
  // gtest calls TearDown while the fixture object, and so work_, still exists. Names with the test
  // prefix are therefore allowed here; another name is a temporary file that an operation did not
  // clean up. This check covers failing operations as well, since it runs after each test.
  void TearDown() override {
    // rfind with start position 0 can match only at index 0, which makes it a starts-with test.
    for (const auto& name : entries(tmp_->path))
      EXPECT_EQ(name.rfind("qz7_bridges_test_", 0), 0u) << "left behind: " << name;
  }
  static std::string data(const std::string& name) { return *data_ / name; }
  // Not static: gtest builds a new fixture object for each test, so names such as t.qz7 can be
  // reused between tests without one seeing another's files.
  ScratchDir work_;

  static ScratchDir* tmp_;
  static ScratchDir* data_;
  static std::string old_tmpdir_;
};
std::string BridgesParquetTest::old_tmpdir_;
ScratchDir* BridgesParquetTest::tmp_ = nullptr;
ScratchDir* BridgesParquetTest::data_ = nullptr;

// Writes the table as Parquet and asks pyarrow whether it equals the source:
// names, types and values.
void expect_equal_to_source(const arrow::Table& table, const std::string& source, const std::string& scratch) {
  // The result goes back through Parquet so that pyarrow, not this library, judges equality. The
  // verdict is read from the script's output, where "equal: " must appear.
  write_file(scratch, table_to_parquet(table));
  auto r = fixtures("compare " + shq(source) + " " + shq(scratch));
  EXPECT_NE(r.out.find("equal: "), std::string::npos) << r.out;
}

TEST_F(BridgesParquetTest, EveryColumnTypeRoundTripsFromParquetAndOrc) {
  for (std::string name : {"types_snappy.parquet", "types_zstd.parquet", "types.orc"}) {
    SCOPED_TRACE(name);
    std::string out = work_ / (name + ".qz7");
    ToQz7Result r = to_qz7(data(name), out);
    EXPECT_EQ(r.rows, 7);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.schema_path, out + ".schema.json");
    // The reported size is that of the container alone; the sidecar's bytes are not part of it.
    EXPECT_EQ(r.qz7, file_size(out));
    EXPECT_EQ(r.source_bytes, file_size(data(name)));
    auto table = from_qz7_table(out);
    expect_equal_to_source(*table, data(name), work_ / "back.parquet");
  }
}

TEST_F(BridgesParquetTest, ZonedInstantsWhoseOffsetHoldsSecondsStayExact) {
  // Amsterdam kept +00:19:32 until 1937; St. John's local mean time was
  // -03:30:52. An offset written without its seconds moved such instants.
  struct Case {
    const char* zone;
    arrow::TimeUnit::type unit;
    std::vector<int64_t> values;
  };
  // The old values fall in the periods with odd offsets: -1249214400000 ms is 1930-06-01 12:00
  // UTC, and -2713910400000 ms is the start of 1884. The values -1 and those ending in 123 or
  // 123456 also check that fractions survive on both sides of the epoch.
  const std::vector<Case> cases = {
      {"Europe/Amsterdam", arrow::TimeUnit::MILLI, {-1249214400000, 0, -2208988800000, 1700000000123}},
      {"America/St_Johns", arrow::TimeUnit::MILLI, {-2713910400000, -1, 946684800000}},
      {"Europe/Paris", arrow::TimeUnit::MICRO, {1577934245123456, -1}},  // whole minutes: written as before
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    const auto type = arrow::timestamp(c.unit, c.zone);
    arrow::TimestampBuilder b(type, arrow::default_memory_pool());
    ASSERT_TRUE(b.AppendValues(c.values).ok());
    // A null in each column checks that a missing instant is not turned into a value such as 0,
    // which is itself one of the instants tested.
    ASSERT_TRUE(b.AppendNull().ok());
    auto column = *b.Finish();
    auto table = arrow::Table::Make(arrow::schema({arrow::field("t", type)}), {column});
    const std::string src = work_ / "zoned.parquet", out = work_ / "zoned.qz7";
    write_file(src, table_to_parquet(*table));
    to_qz7(src, out);
    auto back = from_qz7_table(out);
    // The type is checked first, with its unit and zone. The value comparison below works on
    // stored integers, so a shift of even one unit fails.
    ASSERT_TRUE(back->schema()->field(0)->type()->Equals(*type)) << back->schema()->ToString();
    EXPECT_TRUE(back->column(0)->Equals(arrow::ChunkedArray(column))) << back->column(0)->ToString();
  }
}

TEST_F(BridgesParquetTest, RowGroupReachesTheCodec) {
  std::string out = work_ / "rg.qz7";
  to_qz7(data("types_zstd.parquet"), out, 3);
  QZ7Reader reader(out);
  // Seven rows at three per group make groups of 3, 3 and 1, hence three groups.
  EXPECT_EQ(reader.schema()["row_groups"], 3);
  EXPECT_EQ(reader.schema()["rows"], 7);
}

TEST_F(BridgesParquetTest, SidecarNamesTypesAndOrder) {
  std::string out = work_ / "t.qz7";
  to_qz7(data("types_snappy.parquet"), out);
  std::string text = read_file(out + ".schema.json");
  // The sidecar is a single line of JSON without a closing newline. The checks below compare exact
  // text, so spacing and key order count as part of the format.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // 52 is the length of the expected opening text, so a change to the first column's name or type
  // has to change both.
  EXPECT_EQ(text.substr(0, 52), "{\"columns\": [{\"name\": \"i8\", \"type\": \"int8\"}, {\"name\"");
  EXPECT_NE(text.find("{\"name\": \"ts_ns_tz\", \"type\": \"timestamp[ns, tz=Europe/Paris]\"}"), std::string::npos);
  EXPECT_NE(text.find("{\"name\": \"dec\", \"type\": \"decimal128(10, 2)\"}"), std::string::npos);
  EXPECT_NE(text.find("{\"name\": \"dec256\", \"type\": \"decimal256(40, 2)\"}"), std::string::npos);
  EXPECT_NE(text.find("\"type\": \"dictionary<values=string, indices=int32, ordered=0>\""), std::string::npos);
  // "header" is false because the stored CSV starts directly with data. The typed read relies on
  // this to avoid taking row one as column names.
  EXPECT_TRUE(ends_with(text, "], \"rows\": 7, \"header\": false, \"cluster_by\": null}")) << text;
  auto schema = load_schema(out);
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["columns"].size(), 22u);
}

TEST_F(BridgesParquetTest, QueriedTextStaysInItsColumn) {
  std::string out = work_ / "t.qz7";
  to_qz7(data("types_snappy.parquet"), out);
  QZ7Reader reader(out);
  EXPECT_EQ(reader.column_names().size(), 22u);
  // Cells come back in the order of the projection, not of the table: s is at index 0 and i8 at
  // index 1, although i8 is the first column of the schema.
  auto result = reader.scan({}, Projection{std::string("s"), std::string("i8")});
  ASSERT_EQ(result.rows.size(), 7u);
  std::vector<std::string> want = {"plain", "say \"hi\"", "a,b", "line\nbreak\r\nwin", "",
                                   "gr\xc3\xbc\xc3\x9f \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80", ""};
  std::vector<std::string> i8 = {"-128", "127", "0", "", "1", "-1", "5"};
  for (size_t i = 0; i < 7; i++) {
    EXPECT_EQ(result.rows[i][0].value_or("<none>"), want[i]) << i;
    EXPECT_EQ(result.rows[i][1].value_or("<none>"), i8[i]) << i;
  }
  PredicateMap where;
  where.set(std::string("i8"), Predicate::range(Json(0), Json(1)));
  // Both ends of the range count: the i8 values 0 and 1 match. The empty cell in row 3 does not
  // match, or there would be three rows.
  EXPECT_EQ(reader.scan(where, Projection{std::string("s")}).rows.size(), 2u);
}

TEST_F(BridgesParquetTest, EmptyLinesAndZeroRowsAreKept) {
  for (std::string name : {"one_int.parquet", "one_text.parquet", "one_nulls.parquet", "zero.parquet"}) {
    SCOPED_TRACE(name);
    std::string out = work_ / (name + ".qz7");
    to_qz7(data(name), out);
    auto table = from_qz7_table(out);
    expect_equal_to_source(*table, data(name), work_ / "back.parquet");
  }
  // These two lines read containers the loop above has written. Two null rows of a single column
  // become two empty lines, so the number of rows survives in the line count; zero rows give an
  // empty file with no header line.
  EXPECT_EQ(read_file(from_qz7(work_ / "one_nulls.parquet.qz7", work_ / "n.csv")), "\n\n");
  EXPECT_EQ(read_file(from_qz7(work_ / "zero.parquet.qz7", work_ / "z.csv")), "");
}

TEST_F(BridgesParquetTest, ClusterBySortsStablyWithNullsLast) {
  std::string out = work_ / "c.qz7";
  // Sorting by day, then region, gives day 1 with seq 1, 3 and 5, then day 2 with seq 4 and 0,
  // then the null day with seq 2. Seq 1 and 3 tie on (1, a) and keep their source order, and the
  // null region of seq 5 comes last within its day.
  ToQz7Result r = to_qz7(data("cluster.parquet"), out, std::nullopt, std::vector<std::string>{"day", "region"});
  EXPECT_EQ(r.rows, 6);
  // day 2,1,null,1,2,1 / region b,a,a,a,a,null / seq 0..5
  EXPECT_EQ(read_file(from_qz7(out, work_ / "c.csv")),
            "1,\"a\",1\n1,\"a\",3\n1,,5\n2,\"a\",4\n2,\"b\",0\n,\"a\",2\n");
  EXPECT_TRUE(ends_with(read_file(out + ".schema.json"), "\"rows\": 6, \"header\": false, \"cluster_by\": [\"day\", \"region\"]}"));

  std::string bad = work_ / "bad.qz7";
  try {
    to_qz7(data("cluster.parquet"), bad, std::nullopt, std::vector<std::string>{"day", "nope", "day2"});
    FAIL();
  } catch (const ValueError& e) {
    // The unknown names are reported together, in the order asked for; "day" exists and is left
    // out of the message. "day2" shows that a name must match whole.
    EXPECT_STREQ(e.what(), "cluster_by columns not in table: ['nope', 'day2']");
  }
  EXPECT_FALSE(path_exists(bad));
  EXPECT_FALSE(path_exists(bad + ".schema.json"));

  // An empty list is no sort.
  to_qz7(data("cluster.parquet"), out, std::nullopt, std::vector<std::string>{});
  // The call above overwrote the sorted container and its sidecar. The sidecar records null
  // instead of an empty list, and the first row is again the source's first, seq 0.
  EXPECT_TRUE(ends_with(read_file(out + ".schema.json"), "\"cluster_by\": null}"));
  EXPECT_EQ(read_file(from_qz7(out, work_ / "c.csv")).substr(0, 8), "2,\"b\",0\n");
}

TEST_F(BridgesParquetTest, DefaultPaths) {
  struct Case {
    std::string path, ext;
  } cases[] = {{"d/t.parquet", ".parquet"}, {"t.orc", ".orc"},   {"T.ORC", ".ORC"}, {"a.tar.parquet", ".parquet"},
               {"noext", ""},               {".hidden", ""},      {"d.x/noext", ""}, {"..a.b", ".b"}};
  // Only a dot in the last path component counts, and leading dots are part of the name. So
  // "d.x/noext" and ".hidden" have no extension, while "..a.b" has ".b". The extension keeps its
  // letter case.
  for (const auto& c : cases) EXPECT_EQ(table_extension(c.path), c.ext) << c.path;

  std::filesystem::create_directories(work_ / "d");
  std::filesystem::copy_file(data("types.orc"), work_ / "d/T.ORC");
  std::filesystem::copy_file(data("one_int.parquet"), work_ / "d/noext");
  // Without an output path, ".qz7" replaces the extension, or is appended when there is none, as
  // the "noext" case below shows. An upper-case ".ORC" must still be read as ORC.
  ToQz7Result r = to_qz7(work_ / "d/T.ORC");
  EXPECT_EQ(r.out, work_ / "d/T.qz7");
  EXPECT_EQ(r.cols, 13);
  EXPECT_EQ(to_qz7(work_ / "d/noext").out, work_ / "d/noext.qz7");
  EXPECT_TRUE(path_exists(work_ / "d/noext.qz7.schema.json"));
  // The source stays in place when the container sits beside it.
  to_qz7(work_ / "d/noext", work_ / "d/noext.parquet.qz7");
  EXPECT_TRUE(path_exists(work_ / "d/noext"));

  // The default CSV name appends ".csv" to the full container name and does not replace ".qz7".
  EXPECT_EQ(from_qz7(work_ / "d/noext.qz7"), work_ / "d/noext.qz7.csv");
  EXPECT_EQ(read_file(work_ / "d/noext.qz7.csv"), "1\n\n3\n");
}

TEST_F(BridgesParquetTest, FailuresLeaveNothingBehind) {
  // A source that is no Parquet file.
  write_file(work_ / "junk.parquet", "not parquet at all");
  // No output path is given, so the container would have been work_/junk.qz7, the name checked two
  // lines below.
  EXPECT_THROW(to_qz7(work_ / "junk.parquet"), ArrowError);
  EXPECT_THROW(to_qz7(work_ / "missing.parquet"), FileNotFoundError);
  EXPECT_FALSE(path_exists(work_ / "junk.qz7"));
  // A container that is not one, read as a table: decompress fails.
  write_file(work_ / "junk.qz7", "QZ7?garbage");
  EXPECT_THROW(from_qz7_table(work_ / "junk.qz7"), QZ7Error);
  EXPECT_THROW(from_qz7_table(work_ / "nothing.qz7"), Failure);
  // Columns whose values have no exact text form are refused by name and
  // type, before anything is written.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"pa.array([[1, 2], None])", "'c' (list<element: int64>)"},
      {"pa.array([{'a': 1}, None])", "'c' (struct<a: int64>)"},
      {"pa.array([[('k', 1)], None], pa.map_(pa.string(), pa.int64()))", "'c' (map<string, int64 ('c')>)"},
      {"pa.array([b'ab', None])", "'c' (binary)"},
      {"pa.array([b'ab', None], pa.large_binary())", "'c' (large_binary)"},
  };
  for (const auto& [column, named] : refused) {
    SCOPED_TRACE(column);
    // Each table pairs a storable column "ok" with one refused column, which shows that a single
    // bad column rejects the whole table.
    auto r = run("python3 -c " + shq("import pyarrow as pa, pyarrow.parquet as pq; pq.write_table(pa.table({'ok': [1, 2], 'c': " +
                                        column + "}), '" +
                                        work_ / "refused.parquet" + "')"));
    // Stop here if pyarrow could not write the table: the conversion below would then fail for a
    // different reason than the one under test.
    ASSERT_EQ(r.status, 0) << r.err;
    try {
      to_qz7(work_ / "refused.parquet");
      // ADD_FAILURE records the failure without leaving the function, so the remaining column
      // types are still tried.
      ADD_FAILURE() << "not refused";
    } catch (const ArrowError& e) {
      // These columns are refused for their type, whatever values they hold. Storable types with
      // an unstorable value report "ArrowInvalid" instead, as a later test checks.
      EXPECT_EQ(e.kind(), "ArrowNotImplementedError");
      EXPECT_EQ(std::string(e.what()), "cannot store column " + named +
                                           ": list, struct, map and binary columns have no exact text form in the "
                                           "container");
    }
    EXPECT_FALSE(path_exists(work_ / "refused.qz7"));
    EXPECT_FALSE(path_exists(work_ / "refused.qz7.schema.json"));
  }
}

// An output that is its own input (by name or through a link) would replace
// the table: refused before anything is read or written.
TEST_F(BridgesParquetTest, OutputOverItsOwnInputIsRefused) {
  std::filesystem::copy_file(data("cluster.parquet"), work_ / "t.parquet");
  to_qz7(work_ / "t.parquet", work_ / "t.qz7");
  std::filesystem::create_symlink(work_ / "t.parquet", work_ / "link.qz7");
  // This file holds Parquet data under a sidecar's name. Converting it to s.qz7 would write the
  // sidecar s.qz7.schema.json over the source, so comparing only the source and container paths is
  // not enough.
  std::filesystem::copy_file(data("cluster.parquet"), work_ / "s.qz7.schema.json");
  // The bytes are taken before the calls. Each case below compares the three files again, so a
  // file that was truncated or rewritten is tied to the call that did it.
  const std::string parquet = read_file(work_ / "t.parquet"), container = read_file(work_ / "t.qz7"),
                    sidecar = read_file(work_ / "t.qz7.schema.json");
  struct Case {
    std::string name;
    std::function<void()> call;
  } cases[] = {
      {"to over the source", [&] { to_qz7(work_ / "t.parquet", work_ / "t.parquet"); }},
      {"to through a link", [&] { to_qz7(work_ / "t.parquet", work_ / "link.qz7"); }},
      {"to, sidecar over the source", [&] { to_qz7(work_ / "s.qz7.schema.json", work_ / "s.qz7"); }},
      {"from over the container", [&] { from_qz7(work_ / "t.qz7", work_ / "t.qz7"); }},
      {"from over the sidecar", [&] { from_qz7(work_ / "t.qz7", work_ / "t.qz7.schema.json"); }},
      {"typed read over the container", [&] { from_qz7_table(work_ / "t.qz7", work_ / "t.qz7"); }},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.call(), SameFileError) << c.name;
    EXPECT_EQ(read_file(work_ / "t.parquet"), parquet) << c.name;
    EXPECT_EQ(read_file(work_ / "t.qz7"), container) << c.name;
    EXPECT_EQ(read_file(work_ / "t.qz7.schema.json"), sidecar) << c.name;
  }
  // The clash here is with the sidecar, which is a second output. The container must not be left
  // behind by a call that was refused.
  EXPECT_FALSE(path_exists(work_ / "s.qz7"));

  const std::string prog = shq(bin("parquet_bridge"));
  for (std::string args : {"to t.parquet t.parquet", "from t.qz7 t.qz7"}) {
    auto r = run("cd " + shq(work_.path) + " && " + prog + " " + args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("is the input file itself"), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(work_ / "t.parquet"), parquet);
  EXPECT_EQ(read_file(work_ / "t.qz7"), container);
}

// Writes work/<name> with pyarrow from the text of a table expression.
void write_parquet_with_pyarrow(const std::string& table_expr, const std::string& path) {
  // The path sits between single quotes inside the Python code, so it must not contain one; shq
  // then quotes the whole script for the shell.
  auto r = run("python3 -c " + shq("import pyarrow as pa, pyarrow.parquet as pq; pq.write_table(" + table_expr +
                                      ", '" + path + "')"));
  // ASSERT leaves only this helper, not the test that called it. The caller goes on and then fails
  // when it reads the file that was not written.
  ASSERT_EQ(r.status, 0) << r.err;
}

// 32- and 64-bit decimals come back as themselves, not as doubles that
// hold -9.9 only approximately.
TEST_F(BridgesParquetTest, SmallDecimalsKeepTheirTypesAndValues) {
  // The values use the full precision of their types: 9999999.99 has the nine digits of decimal32
  // and 99999999999999999.9 the eighteen of decimal64. The latter is beyond the roughly sixteen
  // digits a double holds, so a detour through double would show. Building from text keeps Python
  // floats out of the source.
  write_parquet_with_pyarrow(
      "pa.table({'d32': pa.array(['1.50', '-9.90', None, '9999999.99', '-0.01'], pa.string()).cast(pa.decimal32(9, 2)), "
      "'d64': pa.array(['-9.9', None, '99999999999999999.9', '0.0', '-99999999999999999.9']).cast(pa.decimal64(18, 1)), "
      "'d32s': pa.array(['-999999999', '0', '1', None, '7']).cast(pa.decimal32(9, 0))})",
      work_ / "dec.parquet");
  to_qz7(work_ / "dec.parquet", work_ / "dec.qz7");
  auto table = from_qz7_table(work_ / "dec.qz7");
  EXPECT_EQ(table->schema()->ToString(), "d32: decimal32(9, 2)\nd64: decimal64(18, 1)\nd32s: decimal32(9, 0)");
  expect_equal_to_source(*table, work_ / "dec.parquet", work_ / "back.parquet");
}

TEST_F(BridgesParquetTest, ValuesWithoutTextThatReadsBackAreRefused) {
  // The CSV writer renders these, but the typed read refuses the text (or
  // it is not UTF-8): accepted, the container could not be read back.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"pa.array([253402300800000, None], pa.timestamp('ms'))", "'c' (timestamp[ms])"},  // 10000-01-01
      {"pa.array([-62167219201 * 10**6], pa.timestamp('us', 'UTC'))", "'c' (timestamp[us, tz=UTC])"},
      {"pa.array([-2**63 + 1, 0], pa.timestamp('ns'))", "'c' (timestamp[ns])"},  // the smallest pandas instant
      {"pa.array([2932897], pa.date32())", "'c' (date32[day])"},
      {"pa.array([-719529], pa.date32())", "'c' (date32[day])"},
      {"pa.Array.from_buffers(pa.string(), 2, pa.array([b'ok', b'\\xff'], pa.binary()).buffers())",
       "'c' (string)"},
  };
  for (const auto& [column, named] : refused) {
    SCOPED_TRACE(column);
    // The expression appears twice: once for the length of "ok", since the columns of a table must
    // be equally long, and once as the column itself.
    write_parquet_with_pyarrow("pa.table({'ok': [1] * len(" + column + "), 'c': " + column + "})",
                               work_ / "refused.parquet");
    try {
      to_qz7(work_ / "refused.parquet");
      ADD_FAILURE() << "not refused";
    } catch (const ArrowError& e) {
      // The type is storable but a value is not, hence the other kind. Only the start of the
      // message is compared; what follows names the reason and differs from case to case.
      EXPECT_EQ(e.kind(), "ArrowInvalid");
      EXPECT_EQ(std::string(e.what()).rfind("cannot store column " + named + ": ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(path_exists(work_ / "refused.qz7"));
    EXPECT_FALSE(path_exists(work_ / "refused.qz7.schema.json"));
  }
}

// These are the neighbours of the refused values above. Day -719528 is 0000-01-01 and day 2932896
// is 9999-12-31; one day further either way is refused. For the zoned cases, 253402300800 - 3600
// is 9999-12-31 23:00 UTC but already 04:30 in the year 10000 in Kolkata, and 2**63 - 1
// nanoseconds plus five and a half hours does not fit in 64 bits.
TEST_F(BridgesParquetTest, ValuesAtTheEndsOfTheTextRangeRoundTrip) {
  // Each comes back equal; the zoned ones near the type's ends have a local
  // time that overflows, and must not come back as another instant.
  const std::vector<std::string> kept = {
      "pa.array([-62167219200000, 253402300799999, None], pa.timestamp('ms'))",
      "pa.array([-62167219200 * 10**6, 253402300800 * 10**6 - 1], pa.timestamp('us'))",
      "pa.array([-719528, 2932896, None], pa.date32())",
      "pa.array([2**63 - 1, -9223372036 * 10**9], pa.timestamp('ns'))",
      "pa.array([2**63 - 1, 2**63 - 1 - 3600 * 10**9, 0], pa.timestamp('ns', 'Asia/Kolkata'))",
      "pa.array([-9223372036 * 10**9 + 3600 * 10**9, 0], pa.timestamp('ns', '-05:00'))",
      "pa.array([253402300800 - 3600, 0], pa.timestamp('s', 'Asia/Kolkata'))",
  };
  for (const auto& column : kept) {
    SCOPED_TRACE(column);
    const std::string src = work_ / "edge.parquet", out = work_ / "edge.qz7";
    write_parquet_with_pyarrow("pa.table({'c': " + column + "})", src);
    // The handler sits inside the loop, so a value that is wrongly refused is reported with its
    // trace and the other values still run.
    try {
      to_qz7(src, out);
      auto back = from_qz7_table(out);
      // The comparison is with what the Parquet file yields, not with the Python expression:
      // Parquet has no unit of seconds, so the column may already have another unit when it is
      // read.
      auto want = read_table(src);
      EXPECT_TRUE(back->Equals(*want)) << back->ToString() << "\nwant\n" << want->ToString();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST_F(BridgesParquetTest, SchemasTheSidecarCannotKeepAreRefused) {
  // Two columns of one name and different types: the typed read would read
  // both as the last type ("007" as 7).
  write_parquet_with_pyarrow("pa.Table.from_arrays([pa.array(['007', None]), pa.array([1, 2])], names=['a', 'a'])",
                             work_ / "dup.parquet");
  try {
    to_qz7(work_ / "dup.parquet");
    ADD_FAILURE() << "not refused";
  } catch (const ValueError& e) {
    // The sidecar's types are matched to columns by name, so one name can carry only one type. The
    // message lists the clashing types in column order.
    EXPECT_EQ(std::string(e.what()).rfind("cannot store two columns named 'a' with different types (string, int64)", 0),
              0u)
        << e.what();
  }
  EXPECT_FALSE(path_exists(work_ / "dup.qz7"));
  EXPECT_FALSE(path_exists(work_ / "dup.qz7.schema.json"));
  // The same name and type twice is kept.
  write_parquet_with_pyarrow("pa.Table.from_arrays([pa.array([1, None]), pa.array([3, 4])], names=['a', 'a'])",
                             work_ / "same.parquet");
  to_qz7(work_ / "same.parquet");
  EXPECT_TRUE(from_qz7_table(work_ / "same.qz7")->Equals(*read_table(work_ / "same.parquet")));

  // A sidecar longer than its readers take would leave the container
  // unreadable.
  write_parquet_with_pyarrow("pa.table({'x' * 600000: [1], 'y' * 600000: [2]})", work_ / "long.parquet");
  // Each name alone would fit; together they exceed 1200000 characters, past the limit of 1048576.
  // The length has to be checked before the container is put in place, as the checks below expect
  // neither file.
  try {
    to_qz7(work_ / "long.parquet");
    ADD_FAILURE() << "not refused";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("more than the 1048576 its readers take"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(path_exists(work_ / "long.qz7"));
  EXPECT_FALSE(path_exists(work_ / "long.qz7.schema.json"));
}

TEST_F(BridgesParquetTest, TypedReadFollowsTheSidecar) {
  std::string out = work_ / "t.qz7";
  to_qz7(data("one_int.parquet"), out);
  // Without the sidecar the first line is the header: one row short.
  std::filesystem::rename(out + ".schema.json", work_ / "saved.json");
  // The stored text is "1", an empty line and "3". The first line becomes the column name and the
  // empty line gives no row, which leaves only the 3.
  auto t = from_qz7_table(out);
  EXPECT_EQ(t->num_rows(), 1);
  EXPECT_EQ(t->schema()->field(0)->name(), "1");
  // An archiver-style sidecar (names only) fails the typed read.
  write_file(out + ".schema.json", "{\"columns\": [{\"name\": \"v\"}], \"rows\": 3, \"header\": false}");
  try {
    from_qz7_table(out);
    FAIL();
  } catch (const KeyError& e) {
    // The message is the missing key in quotes, in the way Python words a KeyError.
    EXPECT_STREQ(e.what(), "'type'");
  }
  // {} is no sidecar.
  write_file(out + ".schema.json", "{}");
  // The result is the same as with no sidecar: the first line is taken as the header again.
  EXPECT_EQ(from_qz7_table(out)->num_rows(), 1);
  // A header that is not the literal false means a header row.
  for (std::string h : {"true", "0", "null"}) {
    // Only a literal false marks the first line as data. The value 0 must not be treated as false,
    // so each of the three loses the "1" to the header and keeps one row.
    write_file(out + ".schema.json", "{\"columns\": [{\"name\": \"v\", \"type\": \"int64\"}], \"header\": " + h + "}");
    auto th = from_qz7_table(out);
    EXPECT_EQ(th->num_rows(), 1) << h;
  }
  // A typed read with an output path keeps that CSV.
  std::filesystem::rename(work_ / "saved.json", out + ".schema.json");
  // The rename above replaced the test's last sidecar with the real one. With "header": false the
  // empty line counts as a null row, so three rows come back.
  auto typed = from_qz7_table(out, work_ / "kept.csv");
  EXPECT_EQ(typed->num_rows(), 3);
  EXPECT_EQ(read_file(work_ / "kept.csv"), "1\n\n3\n");
}

TEST(BridgesSidecarTest, LoadSchemaCases) {
  ScratchDir d;
  // A missing sidecar is an empty result and not an error, since a container can be read without
  // one. A sidecar that exists but cannot be used throws, as the cases below show.
  EXPECT_FALSE(load_schema(d / "none.qz7"));
  write_file(d / "a.schema.json", "{}");
  // An empty object is returned as it is. Treating it like no sidecar is left to the typed read.
  EXPECT_EQ(*load_schema(d / "a"), Json::object());
  write_file(d / "b.qz7.schema.json", "{\"columns\": [{\"name\": \"\\u00f6\\u00df\"}]}");
  EXPECT_EQ((*load_schema(d / "b.qz7"))["columns"][0]["name"], "\xc3\xb6\xc3\x9f");
  write_file(d / "c.schema.json", "{\"a\": ");
  EXPECT_THROW(load_schema(d / "c"), ValueError);
  write_file(d / "u.schema.json", "{\"a\": \"\xff\"}");
  // The byte 0xff cannot occur in UTF-8. Bad encoding has its own error type, apart from the one
  // for malformed JSON.
  EXPECT_THROW(load_schema(d / "u"), UnicodeDecodeError);
  std::filesystem::create_directories(d / "dir.schema.json");
  // The path exists but cannot be read as a file, which must not be mistaken for a missing
  // sidecar.
  EXPECT_THROW(load_schema(d / "dir"), OSError);
  // Cut at the character limit: a longer text no longer parses.
  std::string big = "[\"" + std::string(SIDECAR_MAX_CHARS - 4, 'x') + "\"]";
  write_file(d / "edge.schema.json", big);
  // Two characters of opening, SIDECAR_MAX_CHARS - 4 of filling and two of closing come to exactly
  // the limit, so nothing is cut off.
  EXPECT_TRUE(load_schema(d / "edge"));
  // This text is four characters over the limit. The cut removes the closing quote and bracket, so
  // what is left is an unterminated string.
  write_file(d / "big.schema.json", "[\"" + std::string(SIDECAR_MAX_CHARS, 'x') + "\"]");
  EXPECT_THROW(load_schema(d / "big"), ValueError);
  // Characters, not bytes, are counted.
  write_file(d / "wide.schema.json", "[\"" + std::string((SIDECAR_MAX_CHARS - 4) / 2 * 2, 'x').replace(0, 2, "\xc3\xa9") + "\"]");
  EXPECT_TRUE(load_schema(d / "wide"));
}

// Names match with their exact letter case, and spaces inside the timestamp brackets are ignored.
// Precision is held to what each decimal width can store: 9 digits for decimal32, 18 for decimal64
// and 38 for decimal128, so 10, 19 and 99 give no type. Dictionary indices must be integers, and
// binary is refused both alone and as a dictionary's values.
TEST(BridgesSidecarTest, TypeTexts) {
  struct Case {
    std::string text;
    std::string want;  // ToString of the type, "" for nothing
  } cases[] = {
      {"int8", "int8"}, {"uint64", "uint64"}, {"float", "float"}, {"double", "double"}, {"halffloat", "halffloat"},
      {"string", "string"}, {"large_string", "large_string"}, {"bool", "bool"}, {"date32[day]", "date32[day]"},
      {"date64[ms]", "date64[ms]"}, {"timestamp[ns, tz=UTC]", "timestamp[ns, tz=UTC]"},
      {"timestamp[us, tz=Europe/Paris]", "timestamp[us, tz=Europe/Paris]"}, {"timestamp[ ms ]", "timestamp[ms]"},
      {"timestamp[s]", "timestamp[s]"}, {"timestamp[xs]", ""}, {"timestamp[us", ""}, {"timestamp[]", ""},
      {"Int64", ""}, {"INT64", ""}, {"binary", ""}, {"", ""}, {"string_view", "string_view"},
      {"decimal128(10, 2)", "decimal128(10, 2)"}, {"decimal256(40, 5)", "decimal256(40, 5)"},
      {"decimal128(10)", ""}, {"decimal128(x, 2)", ""}, {"decimal128(99, 2)", ""},
      {"decimal32(9, 2)", "decimal32(9, 2)"}, {"decimal64(18, 0)", "decimal64(18, 0)"},
      {"decimal32(10, 2)", ""}, {"decimal64(19, 2)", ""},
      {"dictionary<values=string, indices=int32, ordered=0>", "dictionary<values=string, indices=int32, ordered=0>"},
      {"dictionary<values=large_string, indices=int8, ordered=1>",
       "dictionary<values=large_string, indices=int8, ordered=1>"},
      {"dictionary<values=binary, indices=int32, ordered=0>", ""},
      {"dictionary<values=string, indices=double, ordered=0>", ""},
  };
  for (const auto& c : cases) {
    auto t = type_from_str(c.text);
    EXPECT_EQ(t ? t->ToString() : "", c.want) << c.text;
  }
}

TEST(BridgesSidecarTest, TextIsAsciiWithPythonSeparators) {
  Json v = Json::object();
  v["columns"] = Json::array({Json{{"name", "\xc3\xb6\xc3\x9f \xf0\x9f\x98\x80 \"q\" \\ \t\n\x01"}, {"type", "string"}}});
  v["rows"] = 3;
  v["header"] = false;
  v["cluster_by"] = nullptr;
  // The keys appear in the order they were set above, so Json must keep insertion order; sorted
  // keys would put "cluster_by" first.
  EXPECT_EQ(sidecar_text(v),
            "{\"columns\": [{\"name\": \"\\u00f6\\u00df \\ud83d\\ude00 \\\"q\\\" \\\\ \\t\\n\\u0001\", \"type\": "
            "\"string\"}], \"rows\": 3, \"header\": false, \"cluster_by\": null}");
  EXPECT_EQ(sidecar_text(Json::array()), "[]");
  EXPECT_EQ(sidecar_text(Json::object()), "{}");
}

// ---- the command line -------------------------------------------------------

const char* const kUsageHead = "\nLakehouse adapter: re-encode a Parquet/ORC file into an QZ-7 qcolumnar container\n";

TEST_F(BridgesParquetTest, CommandLineUsageAndStatuses) {
  const std::string prog = shq(bin("parquet_bridge"));
  // No command, a command without its path, and an unknown command are usage errors: status 2,
  // with the usage text on standard output. Work that was started and failed gives status 1 and a
  // message on standard error.
  for (std::string args : {"", "to", "convert a b"}) {
    auto r = run(prog + " " + args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out.substr(0, std::string(kUsageHead).size()), kUsageHead);
    EXPECT_TRUE(ends_with(r.out, "table.csv      # value-exact CSV\n\n"));
    // The line count is fixed, so adding or dropping a line of the usage text means changing this
    // number too.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 18);
  }
  auto missing = run(prog + " to " + shq(work_ / "none.parquet"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("error: ", 0), 0u) << missing.err;
  EXPECT_NE(missing.err.find("none.parquet"), std::string::npos) << missing.err;
  // The message must not carry an exception class name such as "ValueError:". The lower-case
  // "error: " prefix does not match this search.
  EXPECT_EQ(missing.err.find("Error:"), std::string::npos) << missing.err;
  // The source must come directly after "to". An option in that place gives status 1, the status
  // of a failed run, and not the usage error's 2.
  auto opt_first = run(prog + " to --cluster-by day " + shq(data("cluster.parquet")));
  EXPECT_EQ(opt_first.status, 1);
}

TEST_F(BridgesParquetTest, CommandLineToAndFrom) {
  const std::string prog = shq(bin("parquet_bridge"));
  std::filesystem::copy_file(data("cluster.parquet"), work_ / "t.parquet");
  auto r = run("cd " + shq(work_.path) + " && " + prog + " to t.parquet");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("LOSSLESS"), std::string::npos);
  std::string size = with_commas(file_size(work_ / "t.parquet"));
  std::string qsize = with_commas(file_size(work_ / "t.qz7"));
  char ratio[32];
  snprintf(ratio, sizeof ratio, "%.2f", double(file_size(work_ / "t.parquet")) / double(file_size(work_ / "t.qz7")));
  // Only the end is compared because other output, such as the "LOSSLESS" line, comes first. The
  // ratio is source size over container size, so above 1 means the container is smaller.
  EXPECT_TRUE(ends_with(r.out, "t.parquet -> t.qz7: 6 rows x 3 cols  parquet " + size + " -> qz7 " + qsize + "  (" +
                                   ratio + "x)\n"))
      << r.out;
  EXPECT_TRUE(path_exists(work_ / "t.qz7.schema.json"));

  // "from" accepts the option without effect. The CSV keeps the source order, and its lines of 8,
  // 8, 7, 8, 8 and 5 bytes add up to the 44 reported.
  auto f = run("cd " + shq(work_.path) + " && " + prog + " from t.qz7 --cluster-by a");
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.out.find("] decompressed -> t.qz7.csv (44 bytes)\n"), std::string::npos) << f.out;
  EXPECT_TRUE(ends_with(f.out, "t.qz7 -> t.qz7.csv (value-exact table CSV)\n"))
      << f.out;

  // The option may stand before or after the output path.
  for (std::string args : {"t.parquet out.qz7 --cluster-by day,region", "t.parquet --cluster-by day,region out.qz7"}) {
    auto c = run("cd " + shq(work_.path) + " && " + prog + " to " + args);
    ASSERT_EQ(c.status, 0) << c.err;
    // The first sixteen characters are the two tied rows, seq 1 and 3; unsorted output would start
    // with seq 0.
    EXPECT_EQ(read_file(from_qz7(work_ / "out.qz7", work_ / "o.csv")).substr(0, 16), "1,\"a\",1\n1,\"a\",3\n");
    // The container is removed so that the second argument order cannot pass by reading what the
    // first one wrote.
    std::filesystem::remove(work_ / "out.qz7");
  }
  // The option without its value is a usage error, not the output's name.
  auto bare = run("cd " + shq(work_.path) + " && " + prog + " to t.parquet --cluster-by");
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out.substr(0, std::string(kUsageHead).size()), kUsageHead);
  EXPECT_FALSE(path_exists(work_ / "--cluster-by"));
  // The trailing comma yields a second, empty name. It is kept and reported as '' instead of being
  // dropped, so the run fails with status 1.
  auto trailing = run("cd " + shq(work_.path) + " && " + prog + " to t.parquet --cluster-by day,");
  EXPECT_EQ(trailing.status, 1);
  EXPECT_NE(trailing.err.find("cluster_by columns not in table: ['']"), std::string::npos) << trailing.err;
}

}  // namespace
}  // namespace qz7::bridges
