// qz7_arrow and qz7_duckdb: tables, pushdown, batches, IPC and Feather files
// checked by pyarrow, the data-frame targets without their libraries, and
// the command lines (qz7_arrow and qz7 arrow).
#include "qz7/bridges/qz7_arrow.hpp"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include "bridge_test_util.hpp"
#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/output_checks.hpp"
#include "qz7/text.hpp"

namespace qz7::bridges {
namespace {

using testing::bin;
using testing::fixtures;
using testing::run;
using testing::ScratchDir;
using testing::shq;

// Two directories with different lifetimes: dir_ is shared by the whole suite and holds fixtures
// and the containers made from them, while work_ is a fresh member for each test. Tests put
// outputs and anything they might damage in work_, because a changed file in dir_ would be seen by
// later tests.
class BridgesArrowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to exist before the fixture commands below, which are handed its path; path() looks in
    // the same place afterwards.
    dir_ = new ScratchDir();
    fixtures("types " + shq(dir_->path));
    fixtures("edges " + shq(dir_->path));
  }
  static void TearDownTestSuite() { delete dir_; }
  // A fixture file, or its container (made on first use) for "<name>.qz7".
  static std::string path(const std::string& name) {
    // Recurses for containers: "rows.parquet.qz7" loses its last four characters,
    // path("rows.parquet") generates the source of 150000 rows if needed, and to_qz7 then converts
    // it. Any other name that does not exist falls through and comes back as a path to nothing, so
    // the caller finds out only on opening it.
    std::string p = *dir_ / name;
    if (path_exists(p)) return p;
    if (name == "rows.parquet") {
      fixtures("rows " + shq(dir_->path) + " 150000");
    } else if (ends_with(name, ".qz7")) {
      std::string src = path(name.substr(0, name.size() - 4));
      to_qz7(src, p);
    }
    return p;
  }
  ScratchDir work_;
  static ScratchDir* dir_;
};
ScratchDir* BridgesArrowTest::dir_ = nullptr;

// Reads each container in two ways, through to_arrow and through from_qz7_table, and expects
// identical schemas and contents, including tables of one column, of nulls and of no rows.
TEST_F(BridgesArrowTest, WholeContainerGivesTheTableOfTheTypedRead) {
  for (std::string name : {"types_snappy.parquet", "types_zstd.parquet", "types.orc", "one_int.parquet",
                           "one_nulls.parquet", "zero.parquet"}) {
    SCOPED_TRACE(name);
    std::string qz7 = path(name + ".qz7");
    auto a = to_arrow(qz7);
    auto b = from_qz7_table(qz7);
    // Compared apart from the data so that a difference in types prints both schemas.
    EXPECT_TRUE(a->schema()->Equals(*b->schema())) << a->schema()->ToString() << "\n" << b->schema()->ToString();
    EXPECT_TRUE(tables_equal(*a, *b)) << a->ToString() << b->ToString();
  }
}

TEST_F(BridgesArrowTest, ProjectionAndPredicatesArePushedDown) {
  std::string qz7 = path("types_snappy.parquet.qz7");
  auto whole = from_qz7_table(qz7);
  ReadOptions o;
  // The result has to follow the order requested here, which is why field 0 is checked to be "s"
  // below.
  o.columns = std::vector<std::string>{"s", "i64", "f64"};
  auto [t, stats] = to_arrow_with_stats(qz7, o);
  ASSERT_EQ(t->num_columns(), 3);
  EXPECT_EQ(t->schema()->field(0)->name(), "s");
  EXPECT_TRUE(t->column(0)->Equals(*whole->GetColumnByName("s")));
  EXPECT_TRUE(t->column(1)->Equals(*whole->GetColumnByName("i64")));
  // NaN is unequal to itself under Arrow's default comparison, so without nans_equal this column
  // could fail although both reads agree.
  EXPECT_TRUE(t->column(2)->Equals(*whole->GetColumnByName("f64"), arrow::EqualOptions().nans_equal(true)));
  // With no predicate set, all 7 rows count as matched.
  EXPECT_EQ(stats["matched"], 7);

  // The filter column i8 is not among the three projected ones: it has to be read to decide the
  // rows without appearing in the result. Both bounds are inclusive, as 0 and 5 themselves are
  // kept.
  PredicateMap where;
  where.set(std::string("i8"), Predicate::range(Json(0), Json(5)));
  o.where = where;
  auto [f, fstats] = to_arrow_with_stats(qz7, o);
  EXPECT_EQ(f->num_rows(), 3);  // 127 and the null are out; 0, 1, 5 in
  EXPECT_EQ(fstats["matched"], 3);
  // Column 0 is "s", first in the projection still set in o. The cast is unchecked, so it relies
  // on the column being a string column held in its first chunk.
  auto s = std::static_pointer_cast<arrow::StringArray>(f->column(0)->chunk(0));
  EXPECT_EQ(s->GetString(0), "a,b");
  EXPECT_EQ(s->GetString(1), "");
  EXPECT_EQ(s->GetString(2), "");

  ReadOptions none;
  // An empty list differs from leaving columns unset: unset reads all columns, empty reads none,
  // yet the row count of 7 must survive.
  none.columns = std::vector<std::string>{};
  auto z = to_arrow(qz7, none);
  EXPECT_EQ(z->num_columns(), 0);
  EXPECT_EQ(z->num_rows(), 7);

  ReadOptions bad;
  bad.columns = std::vector<std::string>{"nope"};
  EXPECT_THROW(to_arrow(qz7, bad), KeyError);
}

TEST_F(BridgesArrowTest, ProjectionOfATableWithoutRows) {
  // The container of a table of no rows has no columns; the names are the
  // sidecar's.
  std::string qz7 = path("zero.parquet.qz7");
  for (const std::vector<std::string>& columns :
       {std::vector<std::string>{"s"}, std::vector<std::string>{"s", "i"}, std::vector<std::string>{"i"}}) {
    SCOPED_TRACE(join(columns, ","));
    ReadOptions o;
    o.columns = columns;
    // An exception is turned into a recorded failure so that the remaining projections still run,
    // with the trace naming the one that failed.
    try {
      auto t = to_arrow(qz7, o);
      EXPECT_EQ(t->num_rows(), 0);
      ASSERT_EQ(t->num_columns(), static_cast<int>(columns.size()));
      for (size_t i = 0; i < columns.size(); i++) {
        EXPECT_EQ(t->schema()->field(static_cast<int>(i))->name(), columns[i]);
        // Types are checked as well as names, since with no rows the schema is all there is to get
        // wrong: i is int64, s is string.
        EXPECT_EQ(t->schema()->field(static_cast<int>(i))->type()->ToString(), columns[i] == "i" ? "int64" : "string");
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  // Having no rows is no excuse for accepting an unknown name; it is still a KeyError.
  ReadOptions bad;
  bad.columns = std::vector<std::string>{"nope"};
  EXPECT_THROW(to_arrow(qz7, bad), KeyError);
}

TEST_F(BridgesArrowTest, JsonStringsComeBackAsTheStringsTheyWere) {
  // Escapes undone; an empty text, "null", "NA" and digits with a leading
  // zero stay texts; time stamps, numbers, booleans and nulls keep their
  // kinds; a column of booleans and numbers is text.
  const std::vector<std::string> s = {"say \"hi\"", "tab\tx", "back\\slash", "", "null", "NA", "caf\xc3\xa9"};
  std::string lines;
  // 21 rows go through the seven texts of s exactly three times, so row 20 holds s[6]. The other
  // columns use periods of 2, 3, 4 and 9 to mix their kinds differently from row to row.
  for (size_t i = 0; i < 21; ++i) {
    Json row = {{"s", s[i % s.size()]},
                {"empty", ""},
                {"zip", i % 2 ? "02134" : "90210"},
                {"t", "2024-01-0" + std::to_string(1 + i % 9) + "T00:00:00Z"},
                {"n", i % 3 ? Json(i) : Json()},
                {"b", i % 2 == 0},
                {"mixed", i % 4 == 0 ? Json(1) : Json(i % 2 == 0)}};
    lines += row.dump() + "\n";
  }
  std::string src = work_ / "strings.ndjson", qz7 = work_ / "strings.ndjson.qz7";
  write_file(src, lines);
  // Asserted, not expected: the reads below have no container to open if the compression fails.
  ASSERT_EQ(run(shq(bin("qz7")) + " compress qjson " + shq(src) + " " + shq(qz7) + " --keep-queryable").status, 0);
  auto t = to_arrow(qz7);
  ASSERT_EQ(t->num_rows(), 21);
  // GetColumnByName gives null for a name the table lacks, so a lost column would crash here
  // instead of failing an expectation.
  auto type_of = [&](const std::string& name) { return t->GetColumnByName(name)->type()->id(); };
  EXPECT_EQ(type_of("s"), arrow::Type::STRING);
  EXPECT_EQ(type_of("empty"), arrow::Type::STRING);
  EXPECT_EQ(type_of("zip"), arrow::Type::STRING);
  EXPECT_EQ(type_of("t"), arrow::Type::TIMESTAMP);
  EXPECT_EQ(type_of("n"), arrow::Type::INT64);
  EXPECT_EQ(type_of("b"), arrow::Type::BOOL);
  // A number beside JSON's booleans is no boolean: the column is text.
  EXPECT_EQ(type_of("mixed"), arrow::Type::STRING);
  // Indexes into the first chunk only, so row numbers are right only while all 21 rows sit in one
  // chunk. The cast is unchecked too: call it for string columns alone.
  auto text = [&](const std::string& name, int64_t row) {
    return std::static_pointer_cast<arrow::StringArray>(t->GetColumnByName(name)->chunk(0))->GetString(row);
  };
  for (int64_t i = 0; i < 21; ++i) {
    EXPECT_EQ(text("s", i), s[size_t(i) % s.size()]) << i;
    EXPECT_EQ(text("empty", i), "") << i;
    EXPECT_EQ(text("zip", i), i % 2 ? "02134" : "90210") << i;
    // Rows 0, 3, 6 and so on to 18 were written as JSON null and must be null in the array, not
    // zero.
    EXPECT_EQ(t->GetColumnByName("n")->chunk(0)->IsNull(i), i % 3 == 0) << i;
    // The type expectation above does not stop the test, so this guard keeps text() from casting a
    // column of another type.
    if (type_of("mixed") == arrow::Type::STRING) {
      // Rows 0 to 3 were written as 1, false, true, false and must read "1", "false", "true",
      // "false".
      EXPECT_EQ(text("mixed", i), i % 4 == 0 ? "1" : i % 2 ? "false" : "true") << i;
    }
  }
}

TEST_F(BridgesArrowTest, NullsOfLinesThatFitNoTemplateAreNulls) {
  // Lines of another shape are kept verbatim: their JSON nulls are nulls,
  // the text null and an empty string texts, as in lines that fit; with or
  // without a column of strings read beside a column of arrays.
  std::string lines;
  // Rows 0 to 19 share one shape. Even rows hold the text "null" and odd rows an empty string, the
  // two values easiest to confuse with a real null.
  for (int i = 0; i < 20; ++i) lines += Json{{"s", i % 2 ? "" : "null"}, {"v", Json::array({i})}}.dump() + "\n";
  // Rows 20 to 22 break the shape: row 20 has true nulls and an extra key x, row 21 an extra key
  // y, and row 22 the usual keys but spaces around the colons.
  lines += "{\"s\": null, \"v\": null, \"x\": [1]}\n{\"s\":\"null\",\"v\":[3],\"y\":0}\n{\"s\" : \"\", \"v\" : [4]}\n";
  std::string src = work_ / "nulls.ndjson", qz7 = work_ / "nulls.ndjson.qz7";
  write_file(src, lines);
  ASSERT_EQ(run(shq(bin("qz7")) + " compress qjson " + shq(src) + " " + shq(qz7) + " --keep-queryable").status, 0);
  auto t = to_arrow(qz7);
  ASSERT_EQ(t->num_rows(), 23);
  auto s = std::static_pointer_cast<arrow::StringArray>(t->GetColumnByName("s")->chunk(0));
  EXPECT_EQ(s->GetString(0), "null");
  EXPECT_EQ(s->GetString(1), "");
  EXPECT_TRUE(s->IsNull(20));
  EXPECT_EQ(s->GetString(21), "null");
  EXPECT_EQ(s->GetString(22), "");
  // The count catches a text "null" or an empty string turned into a null in any row not looked at
  // individually.
  EXPECT_EQ(s->null_count(), 1);
  ReadOptions o;
  o.columns = std::vector<std::string>{"v"};
  // The same checks run on the full table and on a read of v alone, so the answer may not depend
  // on s being read beside it.
  for (const auto& read : {t, to_arrow(qz7, o)}) {
    auto v = std::static_pointer_cast<arrow::StringArray>(read->GetColumnByName("v")->chunk(0));
    // An array has no column type of its own here: it arrives as its JSON text, so [19] is the
    // string "[19]".
    EXPECT_EQ(v->GetString(19), "[19]");
    EXPECT_TRUE(v->IsNull(20));
    EXPECT_EQ(v->null_count(), 1);
  }
}

TEST_F(BridgesArrowTest, NamesAndTypesOptionsAndSchema) {
  std::string qz7 = path("one_int.parquet.qz7");
  EXPECT_EQ(schema_of(qz7)->ToString(), "v: int64");
  ReadOptions o;
  o.names = std::vector<std::string>{"w"};
  // Types are keyed by the new name: the column stored as v is renamed to w first, and the double
  // applies to w.
  o.types = std::map<std::string, std::string>{{"w", "double"}};
  auto t = to_arrow(qz7, o);
  EXPECT_EQ(t->schema()->ToString(), "w: double");
  EXPECT_EQ(t->num_rows(), 3);
  // The null in the middle row must survive the conversion from int64 to double.
  EXPECT_TRUE(t->column(0)->chunk(0)->IsNull(1));
  // Two names for a single column cannot be matched up, so the count has to agree with the columns
  // read.
  o.names = std::vector<std::string>{"a", "b"};
  EXPECT_THROW(to_arrow(qz7, o), ValueError);
  EXPECT_THROW(to_arrow(work_ / "missing.qz7"), FileNotFoundError);
}

TEST_F(BridgesArrowTest, BatchesOfTheDefaultSize) {
  // 150000 rows in batches of 65536 make two full ones, 131072 rows, and a last one of 18928.
  auto seq = batches(path("rows.parquet.qz7"));
  std::vector<int64_t> sizes;
  while (auto b = seq.next()) sizes.push_back(b->num_rows());
  EXPECT_EQ(sizes, (std::vector<int64_t>{65536, 65536, 18928}));
  // Asking again after the end gives null once more instead of failing or starting over.
  EXPECT_EQ(seq.next(), nullptr);

  auto small = batches(path("one_int.parquet.qz7"), 2);
  EXPECT_EQ(small.next()->num_rows(), 2);
  EXPECT_EQ(small.next()->num_rows(), 1);
  EXPECT_EQ(small.next(), nullptr);

  auto missing = batches(work_ / "missing.qz7");  // nothing read yet
  EXPECT_THROW(missing.next(), FileNotFoundError);
  // A size of zero is rejected by the call itself, without waiting for next(), unlike the missing
  // file above.
  EXPECT_THROW(batches(path("rows.parquet.qz7"), 0), ValueError);
}

TEST_F(BridgesArrowTest, IpcAndFeatherFilesReadBackInPyarrow) {
  for (std::string name : {"types_snappy.parquet", "types.orc", "rows.parquet", "zero.parquet"}) {
    SCOPED_TRACE(name);
    // Both names are reused for each fixture, so every pass also overwrites the files of the one
    // before.
    std::string ipc = work_ / "t.arrow", fea = work_ / "t.feather";
    // The return value is the number of bytes written, checked against the size on disk.
    uint64_t n = write_ipc(path(name + ".qz7"), ipc);
    EXPECT_EQ(n, file_size(ipc));
    std::string bytes = read_file(ipc);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xff\xff\xff\xff", 4));           // schema message first
    // The length is passed explicitly because the marker contains zero bytes, at which a plain
    // literal would be cut short.
    EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\xff\xff\xff\xff\0\0\0\0", 8));  // end of stream
    // Compared with the source file, not with the container, so an error in making the container
    // shows up as well.
    auto r = fixtures("compare " + shq(path(name)) + " " + shq(ipc));
    EXPECT_NE(r.out.find("equal: "), std::string::npos) << r.out;

    uint64_t m = write_feather(path(name + ".qz7"), fea);
    EXPECT_EQ(m, file_size(fea));
    // Feather files carry the Arrow IPC file format, which opens with this magic, unlike the bare
    // stream checked above.
    EXPECT_EQ(read_file(fea).substr(0, 6), "ARROW1");
    r = fixtures("compare " + shq(path(name)) + " " + shq(fea));
    EXPECT_NE(r.out.find("equal: "), std::string::npos) << r.out;
  }
}

// Two kinds of failure, a container that does not exist and a file that is not one, must both
// leave an existing output with its old bytes.
TEST_F(BridgesArrowTest, FailedReadLeavesTheOutputUntouched) {
  write_file(work_ / "keep.arrow", "old content");
  EXPECT_THROW(write_ipc(work_ / "missing.qz7", work_ / "keep.arrow"), FileNotFoundError);
  EXPECT_EQ(read_file(work_ / "keep.arrow"), "old content");
  write_file(work_ / "plain.qz7", "not a container");
  EXPECT_THROW(write_feather(work_ / "plain.qz7", work_ / "keep.arrow"), NotQueryable);
  EXPECT_EQ(read_file(work_ / "keep.arrow"), "old content");
}

// The output named as the container itself (or a link to it) would replace
// it: refused before the read, the container untouched.
TEST_F(BridgesArrowTest, OutputOverTheContainerIsRefused) {
  // Works on a copy: if the refusal did not happen, the shared fixture in dir_ would be
  // overwritten for other tests.
  std::filesystem::copy_file(path("one_int.parquet.qz7"), work_ / "t.qz7");
  std::filesystem::create_symlink(work_ / "t.qz7", work_ / "link.arrow");
  const std::string container = read_file(work_ / "t.qz7");
  EXPECT_THROW(write_ipc(work_ / "t.qz7", work_ / "t.qz7"), SameFileError);
  EXPECT_THROW(write_feather(work_ / "t.qz7", work_ / "link.arrow"), SameFileError);
  EXPECT_EQ(read_file(work_ / "t.qz7"), container);
  // The same two cases through the program, with relative names resolved after the change of
  // directory.
  for (std::string args : {"t.qz7 --to ipc --out t.qz7", "t.qz7 --to feather --out link.arrow"}) {
    auto r = run("cd " + shq(work_.path) + " && " + shq(bin("qz7_arrow")) + " " + args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("is the input file itself"), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(work_ / "t.qz7"), container);
}

// The printed frames equal pyarrow's reading of the source table as each
// library renders it; a few columns at a time, so
// that the rendering shows every column and row.
TEST_F(BridgesArrowTest, DataFrameTargetsPrintTheSourceTable) {
  const std::string src = path("types_zstd.parquet");
  const std::string qz7 = path("types_zstd.parquet.qz7");
  const std::vector<std::string> groups = {"i8,i16,i32,i64", "u8,u16,u32,u64", "f16,f32,f64,dec", "s,ls,b",
                                           "d32,ts_s,ts_us", "ts_ns_tz,ts_ms_utc,cat"};
  for (const std::string lib : {"pandas", "polars"}) {
    for (const auto& cols : groups) {
      SCOPED_TRACE(lib + " " + cols);
      std::string words;
      // The program takes the names as separate words and the fixture command takes them joined by
      // commas, so "i8,i16" becomes " i8 i16" here.
      for (const auto& c : split(cols, ',')) words += " " + c;
      // Pandas is the default target, so only polars is named. The option --columns goes last
      // because it takes the words that follow it.
      auto got = run(shq(bin("qz7_arrow")) + " " + shq(qz7) + (lib == "polars" ? " --to polars" : "") +
                     " --columns" + words);
      ASSERT_EQ(got.status, 0) << got.err;
      auto want = fixtures("frame " + shq(src) + " " + lib + " " + cols);
      EXPECT_EQ(got.out, want.out);
    }
  }
  // In-process, the same renderings.
  ReadOptions one;
  one.columns = std::vector<std::string>{"i64", "s"};
  // to_string() has no final newline, while the fixture's printed output ends in one.
  EXPECT_EQ(to_pandas(qz7, one)->to_string() + "\n", fixtures("frame " + shq(src) + " pandas i64,s").out);
  EXPECT_EQ(to_polars(qz7, one)->to_string() + "\n", fixtures("frame " + shq(src) + " polars i64,s").out);
}

// A scratch installation of the program: its directory's libraries, less
// the ones named, so a missing plug-in is what the program meets.
std::string install_without(const ScratchDir& d, const std::vector<std::string>& leave_out) {
  std::string dir = d / "bin";
  std::filesystem::create_directories(dir);
  for (const auto& e : std::filesystem::directory_iterator(QZ7_BIN_DIR)) {
    std::string name = e.path().filename().string();
    bool wanted = name == "qz7_arrow" || ends_with(name, ".so");
    for (const auto& l : leave_out) wanted = wanted && name != l;
    if (wanted) std::filesystem::create_symlink(e.path(), dir + "/" + name);
  }
  // The program finds its libraries through its own directory, so it is copied.
  std::filesystem::remove(dir + "/qz7_arrow");
  std::filesystem::copy_file(bin("qz7_arrow"), dir + "/qz7_arrow");
  return dir + "/qz7_arrow";
}

TEST_F(BridgesArrowTest, DataFrameTargetsWithoutTheirLibraries) {
  const std::string t = path("one_int.parquet.qz7");
  // Without the plug-ins: polars fails before opening the container, pandas
  // after reading it; both with the loader's reason naming the library.
  std::string prog = shq(install_without(work_, {"libqz7_pandas.so", "libqz7_polars.so"}));
  // The container does not exist either, so an error naming the plug-in shows that the plug-in is
  // looked for first.
  auto polars = run(prog + " missing.qz7 --to polars");
  EXPECT_EQ(polars.status, 1);
  EXPECT_EQ(polars.err.rfind("error: ", 0), 0u) << polars.err;
  // This word marks an error raised by Python, as in the case further down; here the failure comes
  // before Python is involved.
  EXPECT_EQ(polars.err.find("ImportError"), std::string::npos) << polars.err;
  EXPECT_NE(polars.err.find("qz7_polars"), std::string::npos) << polars.err;
  // The same command for pandas complains about the container instead, which shows the opposite
  // order.
  auto pandas_missing = run(prog + " missing.qz7");
  EXPECT_EQ(pandas_missing.err.rfind("error: ", 0), 0u) << pandas_missing.err;
  EXPECT_NE(pandas_missing.err.find("missing.qz7"), std::string::npos) << pandas_missing.err;
  // With a real container the read succeeds and the load of the plug-in is what fails, before
  // anything is printed.
  auto pandas = run(prog + " " + shq(t));
  EXPECT_EQ(pandas.status, 1);
  EXPECT_EQ(pandas.out, "");
  EXPECT_NE(pandas.err.find("qz7_pandas"), std::string::npos) << pandas.err;
  // The other targets keep working.
  auto ipc = run(prog + " " + shq(t) + " --to ipc --out " + shq(work_ / "x.arrow"));
  EXPECT_EQ(ipc.status, 0) << ipc.err;

  // With the plug-ins but without the Python library behind one of them
  // (a package that refuses to import stands in for a missing one).
  std::filesystem::create_directories(work_ / "nolib/polars");
  write_file(work_ / "nolib/polars/__init__.py", "raise ImportError(\"No module named 'polars'\")\n");
  // Set for the single command it precedes. Python searches these directories before its installed
  // packages, so the stub is found ahead of a real polars.
  const std::string env = "PYTHONPATH=" + shq(work_ / "nolib") + " ";
  auto no_polars = run(env + shq(bin("qz7_arrow")) + " missing.qz7 --to polars");
  EXPECT_EQ(no_polars.status, 1);
  EXPECT_EQ(no_polars.err, "error: ImportError: No module named 'polars'\n");  // Python's own words
  // The stub hides polars alone, so pandas must work in the same environment.
  auto still_pandas = run(env + shq(bin("qz7_arrow")) + " " + shq(t));
  EXPECT_EQ(still_pandas.status, 0) << still_pandas.err;
}

TEST_F(BridgesArrowTest, CommandLine) {
  const std::string prog = shq(bin("qz7_arrow"));
  std::filesystem::copy_file(path("one_int.parquet.qz7"), work_ / "t.qz7");  // made first
  // Must follow the line above: path() builds containers but not sidecars, and this file appears
  // as a by-product of making the container.
  std::filesystem::copy_file(path("one_int.parquet.qz7.schema.json"), work_ / "t.qz7.schema.json");
  // Running inside work_ lets the messages below be compared with short relative names and puts
  // the default outputs there.
  const std::string in = "cd " + shq(work_.path) + " && " + prog + " ";

  auto help = run(in + "--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Bridge an QZ-7 queryable archive to the Arrow ecosystem."), std::string::npos);
  struct Bad {
    std::string args, message;
  } bad[] = {{"", "the following arguments are required: qz7"},
             {"t.qz7 --to csv", "argument --to: invalid choice: 'csv'"},
             {"t.qz7 --bogus", "unrecognized arguments: --bogus"},
             {"t.qz7 --out", "argument --out: expected one argument"}};
  for (const auto& b : bad) {
    auto r = run(in + b.args);
    // Mistakes in the arguments end with 2, failures while running with 1.
    EXPECT_EQ(r.status, 2) << b.args;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("usage: qz7_arrow", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("qz7_arrow: error: " + b.message), std::string::npos) << r.err;
  }

  // Without --out the output is named after the container, with the format's suffix added: t.qz7
  // gives t.qz7.arrow.
  auto ipc = run(in + "t.qz7 --to ipc");
  ASSERT_EQ(ipc.status, 0) << ipc.err;
  EXPECT_EQ(ipc.out, "wrote " + std::to_string(file_size(work_ / "t.qz7.arrow")) + " bytes -> t.qz7.arrow\n");
  // An empty --out counts as none given, so the default name is used.
  auto fea = run(in + "t.qz7 --to feather --out ''");
  ASSERT_EQ(fea.status, 0) << fea.err;
  EXPECT_EQ(fea.out, "wrote " + std::to_string(file_size(work_ / "t.qz7.feather")) + " bytes -> t.qz7.feather\n");
  // No word follows --columns before the next option, which selects no columns; the stream must
  // still carry the 3 rows, as pyarrow confirms.
  auto cols = run(in + "t.qz7 --columns --to ipc --out none.arrow");
  ASSERT_EQ(cols.status, 0) << cols.err;
  auto back = run("python3 -c " + shq("import pyarrow.ipc as i; t = i.open_stream(open('" + work_ / "none.arrow" +
                                      "', 'rb')).read_all(); print(t.num_columns, t.num_rows)"));
  EXPECT_EQ(back.out, "0 3\n") << back.err;

  // The data-frame targets print their frames and write nothing.
  auto frame = run(in + "t.qz7");
  EXPECT_EQ(frame.status, 0) << frame.err;
  EXPECT_EQ(frame.out, "     v\n0  1.0\n1  NaN\n2  3.0\n");  // pandas' default: a null int column turns float
  // The --out given here is accepted but has no effect, as the check for x.arrow below shows.
  auto pol = run(in + "t.qz7 --to polars --out x.arrow");
  EXPECT_EQ(pol.status, 0) << pol.err;
  EXPECT_EQ(pol.out.rfind("shape: (3, 1)", 0), 0u) << pol.out;
  EXPECT_FALSE(path_exists(work_ / "x.arrow"));
  auto missing = run(in + "nope.qz7 --to ipc");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("error: ", 0), 0u) << missing.err;
  EXPECT_NE(missing.err.find("nope.qz7"), std::string::npos) << missing.err;
}

TEST_F(BridgesArrowTest, Qz7ArrowSubcommand) {
  if (!path_exists(bin("qz7"))) GTEST_SKIP() << "qz7 is not built";
  const std::string qz7 = shq(bin("qz7"));
  std::string src = path("types_snappy.parquet");
  std::filesystem::copy_file(path("types_snappy.parquet.qz7"), work_ / "data.qz7");
  std::filesystem::copy_file(src + ".qz7.schema.json", work_ / "data.qz7.schema.json");
  const std::string in = "cd " + shq(work_.path) + " && " + qz7 + " arrow ";
  // The arguments, the file they should produce and the format named in the message. The cases
  // cover the default format and name, an empty output name that falls back to the default, and an
  // explicit one.
  struct Case {
    std::string args, out, format;
  } cases[] = {{"data.qz7", "data.qz7.arrow", "ipc"},
               {"data.qz7 --format feather", "data.qz7.feather", "feather"},
               {"data.qz7 '' --format feather", "data.qz7.feather", "feather"},
               {"data.qz7 other.arrow --format ipc", "other.arrow", "ipc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = run(in + c.args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The size is read after the run, so the printed count is checked against the finished file.
    EXPECT_EQ(r.out, "wrote " + with_commas(file_size(work_ / c.out)) + " bytes -> " + c.out + "  (" + c.format + ")\n");
    auto cmp = fixtures("compare " + shq(src) + " " + shq(work_ / c.out));
    EXPECT_NE(cmp.out.find("equal: 7 rows x 22 cols"), std::string::npos) << cmp.out;
  }
  // Failures inside the component end the program as its own failures do,
  // leaving the output alone.
  write_file(work_ / "keep.arrow", "old content");
  write_file(work_ / "plain.qz7", "not a container");
  // The second field is only the start of the expected message, so the explanation after
  // "plain.qz7 " is left open while the missing file's line is given in full.
  const struct {
    std::string args, err;
    int status;
  } failures[] = {{"missing.qz7 keep.arrow", "error: [Errno 2] No such file or directory: 'missing.qz7'\n", 1},
                  // Not queryable: the status and explanation of query, sql and page.
                  {"plain.qz7 keep.arrow --format feather", "error: plain.qz7 ", 3}};
  for (const auto& c : failures) {
    SCOPED_TRACE(c.args);
    auto r = run(in + c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // Checked after each case, so a failure that damaged the file is blamed on the right
    // arguments.
    EXPECT_EQ(read_file(work_ / "keep.arrow"), "old content");
  }
}

}  // namespace
}  // namespace qz7::bridges
