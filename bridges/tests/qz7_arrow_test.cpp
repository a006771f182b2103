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

namespace qz7::bridges {
namespace {

using testing::bin;
using testing::fixtures;
using testing::run;
using testing::ScratchDir;
using testing::shq;

// Checks the Arrow bridge by comparing its results with a second reader, with pyarrow or with
// exact values taken from small generated files. Source files and their containers sit in one
// directory shared by the suite; path() creates what is missing there and later tests reuse it, so
// a test must not alter those files. Each test writes to its own work_ directory and copies a
// container there when it needs relative names. The first tests call the library in process, while
// the last two run the built programs through a shell and check status, text and written files.
class BridgesArrowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    fixtures("types " + shq(dir_->path));
    fixtures("edges " + shq(dir_->path));
  }
  static void TearDownTestSuite() { delete dir_; }
  // A fixture file, or its container (made on first use) for "<name>.qz7".
  static std::string path(const std::string& name) {
    // For "rows.parquet.qz7" the call recurses: the inner call with "rows.parquet" generates the
    // source, then the outer one converts it. A name that fits neither case comes back as a path
    // that does not exist, and the caller's read fails on it.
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
  // GoogleTest builds a new fixture object for each test, so this directory starts fresh while
  // dir_ lives on.
  ScratchDir work_;
  static ScratchDir* dir_;
};
ScratchDir* BridgesArrowTest::dir_ = nullptr;

// Both tables come from the same container, so this proves that the two readers agree, not that
// they match the source file. The comparison with the source is made through pyarrow in the IPC
// and Feather test.
TEST_F(BridgesArrowTest, WholeContainerGivesTheTableOfTheTypedRead) {
  for (std::string name : {"types_snappy.parquet", "types_zstd.parquet", "types.orc", "one_int.parquet",
                           "one_nulls.parquet", "zero.parquet"}) {
    SCOPED_TRACE(name);
    std::string qz7 = path(name + ".qz7");
    auto a = to_arrow(qz7);
    auto b = from_qz7_table(qz7);
    EXPECT_TRUE(a->schema()->Equals(*b->schema())) << a->schema()->ToString() << "\n" << b->schema()->ToString();
    EXPECT_TRUE(tables_equal(*a, *b)) << a->ToString() << b->ToString();
  }
}

TEST_F(BridgesArrowTest, ProjectionAndPredicatesArePushedDown) {
  std::string qz7 = path("types_snappy.parquet.qz7");
  auto whole = from_qz7_table(qz7);
  ReadOptions o;
  // The result must follow the order of this list.
  o.columns = std::vector<std::string>{"s", "i64", "f64"};
  auto [t, stats] = to_arrow_with_stats(qz7, o);
  ASSERT_EQ(t->num_columns(), 3);
  EXPECT_EQ(t->schema()->field(0)->name(), "s");
  EXPECT_TRUE(t->column(0)->Equals(*whole->GetColumnByName("s")));
  EXPECT_TRUE(t->column(1)->Equals(*whole->GetColumnByName("i64")));
  // Arrow holds NaN unequal to NaN by default, so a float column with NaN in the same row on both
  // sides would fail without this option.
  EXPECT_TRUE(t->column(2)->Equals(*whole->GetColumnByName("f64"), arrow::EqualOptions().nans_equal(true)));
  EXPECT_EQ(stats["matched"], 7);

  // The filter column i8 is not among the three projected columns, so it has to be evaluated
  // without showing up in the result. Both ends of the range count as inside.
  PredicateMap where;
  where.set(std::string("i8"), Predicate::range(Json(0), Json(5)));
  o.where = where;
  auto [f, fstats] = to_arrow_with_stats(qz7, o);
  EXPECT_EQ(f->num_rows(), 3);  // 127 and the null are out; 0, 1, 5 in
  EXPECT_EQ(fstats["matched"], 3);
  auto s = std::static_pointer_cast<arrow::StringArray>(f->column(0)->chunk(0));
  EXPECT_EQ(s->GetString(0), "a,b");
  EXPECT_EQ(s->GetString(1), "");
  EXPECT_EQ(s->GetString(2), "");

  ReadOptions none;
  // An empty list is a request for no columns, unlike an unset option, which gives them all. The
  // row count must survive even though no column is left to carry it.
  none.columns = std::vector<std::string>{};
  auto z = to_arrow(qz7, none);
  EXPECT_EQ(z->num_columns(), 0);
  EXPECT_EQ(z->num_rows(), 7);

  ReadOptions bad;
  bad.columns = std::vector<std::string>{"nope"};
  EXPECT_THROW(to_arrow(qz7, bad), KeyError);
}

TEST_F(BridgesArrowTest, NamesAndTypesOptionsAndSchema) {
  std::string qz7 = path("one_int.parquet.qz7");
  EXPECT_EQ(schema_of(qz7)->ToString(), "v: int64");
  ReadOptions o;
  o.names = std::vector<std::string>{"w"};
  // The type map is keyed by the new name "w", not by the stored name "v", so renaming has to take
  // effect before types are looked up.
  o.types = std::map<std::string, std::string>{{"w", "double"}};
  auto t = to_arrow(qz7, o);
  EXPECT_EQ(t->schema()->ToString(), "w: double");
  EXPECT_EQ(t->num_rows(), 3);
  // The null in row 1 must stay null through the change from int64 to double.
  EXPECT_TRUE(t->column(0)->chunk(0)->IsNull(1));
  // Names are given by position, so two names for a single column are refused.
  o.names = std::vector<std::string>{"a", "b"};
  EXPECT_THROW(to_arrow(qz7, o), ValueError);
  EXPECT_THROW(to_arrow(work_ / "missing.qz7"), FileNotFoundError);
}

TEST_F(BridgesArrowTest, BatchesOfTheDefaultSize) {
  auto seq = batches(path("rows.parquet.qz7"));
  std::vector<int64_t> sizes;
  while (auto b = seq.next()) sizes.push_back(b->num_rows());
  // The fixture has 150000 rows: two full batches make 131072 and leave 18928 for the last.
  EXPECT_EQ(sizes, (std::vector<int64_t>{65536, 65536, 18928}));
  // A finished sequence keeps answering null when asked again.
  EXPECT_EQ(seq.next(), nullptr);

  auto small = batches(path("one_int.parquet.qz7"), 2);
  EXPECT_EQ(small.next()->num_rows(), 2);
  EXPECT_EQ(small.next()->num_rows(), 1);
  EXPECT_EQ(small.next(), nullptr);

  auto missing = batches(work_ / "missing.qz7");  // nothing read yet
  EXPECT_THROW(missing.next(), FileNotFoundError);
  // A batch size of zero is refused by batches() itself, while the missing file above is noticed
  // at the first next().
  EXPECT_THROW(batches(path("rows.parquet.qz7"), 0), ValueError);
}

TEST_F(BridgesArrowTest, IpcAndFeatherFilesReadBackInPyarrow) {
  for (std::string name : {"types_snappy.parquet", "types.orc", "rows.parquet", "zero.parquet"}) {
    SCOPED_TRACE(name);
    // The two output names are reused on each pass, so from the second pass on the writers also
    // have to replace an existing file.
    std::string ipc = work_ / "t.arrow", fea = work_ / "t.feather";
    uint64_t n = write_ipc(path(name + ".qz7"), ipc);
    EXPECT_EQ(n, file_size(ipc));
    std::string bytes = read_file(ipc);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xff\xff\xff\xff", 4));           // schema message first
    // The length is passed explicitly because the marker contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\xff\xff\xff\xff\0\0\0\0", 8));  // end of stream
    // The comparison is with the original source file and not the container, so it covers the
    // conversion into the container as well as the export.
    auto r = fixtures("compare " + shq(path(name)) + " " + shq(ipc));
    EXPECT_NE(r.out.find("equal: "), std::string::npos) << r.out;

    uint64_t m = write_feather(path(name + ".qz7"), fea);
    EXPECT_EQ(m, file_size(fea));
    // A Feather file opens with this magic, which the stream format above does not have.
    EXPECT_EQ(read_file(fea).substr(0, 6), "ARROW1");
    r = fixtures("compare " + shq(path(name)) + " " + shq(fea));
    EXPECT_NE(r.out.find("equal: "), std::string::npos) << r.out;
  }
}

// Covers two kinds of failure, an input that does not exist and one that exists but is no
// container. In both the old output must survive, so a writer may not truncate its target before
// the input has been read.
TEST_F(BridgesArrowTest, FailedReadLeavesTheOutputUntouched) {
  write_file(work_ / "keep.arrow", "old content");
  EXPECT_THROW(write_ipc(work_ / "missing.qz7", work_ / "keep.arrow"), FileNotFoundError);
  EXPECT_EQ(read_file(work_ / "keep.arrow"), "old content");
  write_file(work_ / "plain.qz7", "not a container");
  EXPECT_THROW(write_feather(work_ / "plain.qz7", work_ / "keep.arrow"), NotQueryable);
  EXPECT_EQ(read_file(work_ / "keep.arrow"), "old content");
}

TEST_F(BridgesArrowTest, DataFrameTargetsWithoutTheirLibraries) {
  // polars binds its library before opening the container.
  EXPECT_THROW(to_polars(work_ / "missing.qz7"), BindingError);
  // pandas reads first, then fails in the conversion.
  EXPECT_THROW(to_pandas(work_ / "missing.qz7"), FileNotFoundError);
  // Written as try and catch because the message has to be examined too: it must name the
  // component that could not be loaded.
  try {
    to_pandas(path("one_int.parquet.qz7"));
    FAIL();
  } catch (const BindingError& e) {
    EXPECT_NE(std::string(e.what()).find("qz7_pandas"), std::string::npos) << e.what();
  }
}

TEST_F(BridgesArrowTest, CommandLine) {
  const std::string prog = shq(bin("qz7_arrow"));
  std::filesystem::copy_file(path("one_int.parquet.qz7"), work_ / "t.qz7");  // made first
  std::filesystem::copy_file(path("one_int.parquet.qz7.schema.json"), work_ / "t.qz7.schema.json");
  // The commands run inside work_ with relative names, so the expected messages can be written
  // without the scratch path.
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
  // Usage errors end with status 2 and leave standard output empty; failures while running,
  // checked further down, end with status 1. rfind with position 0 tests for a prefix.
  for (const auto& b : bad) {
    auto r = run(in + b.args);
    EXPECT_EQ(r.status, 2) << b.args;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("usage: qz7_arrow", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("qz7_arrow: error: " + b.message), std::string::npos) << r.err;
  }

  auto ipc = run(in + "t.qz7 --to ipc");
  ASSERT_EQ(ipc.status, 0) << ipc.err;
  EXPECT_EQ(ipc.out, "wrote " + std::to_string(file_size(work_ / "t.qz7.arrow")) + " bytes -> t.qz7.arrow\n");
  // An empty --out counts as not given, so the name is derived from the input and the format.
  auto fea = run(in + "t.qz7 --to feather --out ''");
  ASSERT_EQ(fea.status, 0) << fea.err;
  EXPECT_EQ(fea.out, "wrote " + std::to_string(file_size(work_ / "t.qz7.feather")) + " bytes -> t.qz7.feather\n");
  // --columns without values selects no columns, and pyarrow must still see the 3 rows.
  auto cols = run(in + "t.qz7 --columns --to ipc --out none.arrow");
  ASSERT_EQ(cols.status, 0) << cols.err;
  auto back = run("python3 -c " + shq("import pyarrow.ipc as i; t = i.open_stream(open('" + work_ / "none.arrow" +
                                      "', 'rb')).read_all(); print(t.num_columns, t.num_rows)"));
  EXPECT_EQ(back.out, "0 3\n") << back.err;

  // The data-frame targets fail without their libraries, writing nothing.
  for (std::string args : {"t.qz7", "t.qz7 --to polars --out x.arrow", "t.qz7 --to pandas"}) {
    auto r = run(in + args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: ImportError: ", 0), 0u) << r.err;
  }
  EXPECT_FALSE(path_exists(work_ / "x.arrow"));
  auto missing = run(in + "nope.qz7 --to ipc");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("error: FileNotFoundError: ", 0), 0u) << missing.err;
}

TEST_F(BridgesArrowTest, Qz7ArrowSubcommand) {
  if (!path_exists(bin("qz7"))) GTEST_SKIP() << "qz7 is not built";
  const std::string qz7 = shq(bin("qz7"));
  std::string src = path("types_snappy.parquet");
  std::filesystem::copy_file(path("types_snappy.parquet.qz7"), work_ / "data.qz7");
  std::filesystem::copy_file(src + ".qz7.schema.json", work_ / "data.qz7.schema.json");
  const std::string in = "cd " + shq(work_.path) + " && " + qz7 + " arrow ";
  // The cases cover the default format, a derived output name, an empty output word treated as
  // absent, and an explicit name.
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
    // This command groups the digits of the size with commas, while qz7_arrow prints the bare
    // number.
    EXPECT_EQ(r.out, "wrote " + with_commas(file_size(work_ / c.out)) + " bytes -> " + c.out + "  (" + c.format + ")\n");
    auto cmp = fixtures("compare " + shq(src) + " " + shq(work_ / c.out));
    EXPECT_NE(cmp.out.find("equal: 7 rows x 21 cols"), std::string::npos) << cmp.out;
  }
}

}  // namespace
}  // namespace qz7::bridges
