// The Arrow facilities the bridges rely on, exercised directly so that a
// change of the pinned Arrow version shows up here first.
#include <arrow/adapters/orc/adapter.h>
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/initialize.h>
#include <arrow/csv/api.h>
#include <arrow/io/api.h>
#include <arrow/ipc/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include <cmath>
#include <limits>

#include "qz7/files.hpp"

namespace {

// NaN is unequal to itself by default, so the sample table, which holds one in x, would not
// compare equal to its own copy without this.
const arrow::EqualOptions kNanEq = arrow::EqualOptions::Defaults().nans_equal(true);

// ASSERT_TRUE returns from the enclosing function without a value, so this fits test bodies and
// other void functions. The helpers that return something use EXPECT_TRUE or ValueOrFail.
#define OK(expr) ASSERT_TRUE((expr).ok()) << (expr).ToString()

// Throws instead of asserting, so it can stand inside an expression or a helper that returns a
// value. GoogleTest reports the exception as a failure of the running test.
template <typename T>
T ValueOrFail(arrow::Result<T> r) {
  if (!r.ok()) throw std::runtime_error(r.status().ToString());
  return std::move(r).ValueOrDie();
}

// Five rows that cover the hard cases: a null in each column, NaN and both infinities, and texts
// with a comma, quotes, a line break and non-ASCII letters. The tests below spell out row orders,
// row group counts and CSV text for exactly these rows, so a change here has to be carried over to
// them.
std::shared_ptr<arrow::Table> sample_table() {
  arrow::Int64Builder ib;
  arrow::DoubleBuilder db;
  arrow::StringBuilder sb;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // key: 2, null, 1, 2, 1 ; x: 0.1, nan, inf, null, -inf
  EXPECT_TRUE(ib.Append(2).ok() && ib.AppendNull().ok() && ib.Append(1).ok() && ib.Append(2).ok() &&
              ib.Append(1).ok());
  EXPECT_TRUE(db.Append(0.1).ok() && db.Append(nan).ok() && db.Append(inf).ok() && db.AppendNull().ok() &&
              db.Append(-inf).ok());
  EXPECT_TRUE(sb.Append("a,b").ok() && sb.Append("say \"hi\"").ok() && sb.Append("line\nbreak").ok() &&
              sb.AppendNull().ok() && sb.Append("gr\xc3\xbc\xc3\x9f").ok());
  auto schema = arrow::schema({arrow::field("key", arrow::int64()), arrow::field("x", arrow::float64()),
                               arrow::field("s", arrow::utf8())});
  return arrow::Table::Make(schema, {ValueOrFail(ib.Finish()), ValueOrFail(db.Finish()), ValueOrFail(sb.Finish())});
}

std::vector<uint64_t> indices(const arrow::Array& a) {
  // The cast is unchecked: SortIndices returns unsigned 64-bit indices, and another array type
  // would be misread.
  const auto& u = static_cast<const arrow::UInt64Array&>(a);
  return std::vector<uint64_t>(u.raw_values(), u.raw_values() + u.length());
}

std::string csv_text(const arrow::Table& t) {
  auto sink = ValueOrFail(arrow::io::BufferOutputStream::Create());
  auto opts = arrow::csv::WriteOptions::Defaults();
  // Without a header the text holds the rows alone, so a reader has to be given the column names,
  // as the CSV test does.
  opts.include_header = false;
  EXPECT_TRUE(arrow::csv::WriteCSV(t, opts, sink.get()).ok());
  return ValueOrFail(sink->Finish())->ToString();
}

TEST(BridgesArrowApi, ParquetWriteToBufferAndFileReadsBackEqual) {
  auto t = sample_table();
  auto sink = ValueOrFail(arrow::io::BufferOutputStream::Create());
  // The last argument is the largest number of rows in a row group: five rows fall into groups of
  // 2, 2 and 1, the 3 checked below.
  OK(parquet::arrow::WriteTable(*t, arrow::default_memory_pool(), sink, 2));
  auto buf = ValueOrFail(sink->Finish());
  // A Parquet file starts with these four bytes.
  ASSERT_EQ(buf->ToString().substr(0, 4), "PAR1");

  qz7::TempFile f(".parquet");
  auto out = ValueOrFail(arrow::io::FileOutputStream::Open(f.path()));
  OK(parquet::arrow::WriteTable(*t, arrow::default_memory_pool(), out, 2));
  OK(out->Close());

  // The same checks run over the copy in memory and the copy on disk, as both inputs offer random
  // access.
  for (auto input : {std::shared_ptr<arrow::io::RandomAccessFile>(std::make_shared<arrow::io::BufferReader>(buf)),
                     std::shared_ptr<arrow::io::RandomAccessFile>(
                         ValueOrFail(arrow::io::ReadableFile::Open(f.path())))}) {
    auto reader = ValueOrFail(parquet::arrow::OpenFile(input, arrow::default_memory_pool()));
    auto back = ValueOrFail(reader->ReadTable());
    EXPECT_EQ(reader->num_row_groups(), 3);
    EXPECT_TRUE(back->Equals(*t, kNanEq)) << back->ToString();
  }
}

TEST(BridgesArrowApi, OrcWriteAndRead) {
  auto t = sample_table();
  qz7::TempFile f(".orc");
  auto out = ValueOrFail(arrow::io::FileOutputStream::Open(f.path()));
  // The writer gets a plain pointer and does not own the stream, so out has to outlive it. Closing
  // the writer puts the ORC footer into the stream, so that comes before closing the file.
  auto writer = ValueOrFail(arrow::adapters::orc::ORCFileWriter::Open(out.get()));
  OK(writer->Write(*t));
  OK(writer->Close());
  OK(out->Close());
  auto in = ValueOrFail(arrow::io::ReadableFile::Open(f.path()));
  auto reader = ValueOrFail(arrow::adapters::orc::ORCFileReader::Open(in, arrow::default_memory_pool()));
  auto back = ValueOrFail(reader->Read());
  EXPECT_TRUE(back->Equals(*t, kNanEq)) << back->ToString();
}

TEST(BridgesArrowApi, StableSortNullsLastNanBeforeNull) {
  // Registers the compute kernels that SortIndices and Take look up by name, so it has to run
  // before them.
  OK(arrow::compute::Initialize());
  auto t = sample_table();
  arrow::compute::SortOptions by_key({arrow::compute::SortKey("key", arrow::compute::SortOrder::Ascending,
                                                               arrow::compute::NullPlacement::AtEnd)});
  auto idx = ValueOrFail(arrow::compute::SortIndices(arrow::Datum(t), by_key));
  // keys 2,null,1,2,1 -> rows 2,4 (key 1), 0,3 (key 2, source order kept), 1 (null)
  EXPECT_EQ(indices(*idx), (std::vector<uint64_t>{2, 4, 0, 3, 1}));
  auto sorted = ValueOrFail(arrow::compute::Take(arrow::Datum(t), arrow::Datum(idx))).table();
  EXPECT_EQ(sorted->num_rows(), 5);

  // Order and null placement are left at their defaults, ascending with nulls at the end, which
  // this part checks along with the place of NaN.
  arrow::compute::SortOptions by_x({arrow::compute::SortKey("x")});
  auto xi = ValueOrFail(arrow::compute::SortIndices(arrow::Datum(t), by_x));
  // -inf, 0.1, inf, nan, null
  EXPECT_EQ(indices(*xi), (std::vector<uint64_t>{4, 0, 2, 1, 3}));
}

TEST(BridgesArrowApi, CsvWriteWithoutHeaderQuotesTextAndTypedReadBack) {
  auto t = sample_table();
  std::string text = csv_text(*t);
  // Texts are quoted even where they need not be, and numbers stay bare. A null leaves nothing
  // between the commas, so the fourth row, with null in both x and s, is "2,,".
  EXPECT_EQ(text,
            "2,0.1,\"a,b\"\n"
            ",nan,\"say \"\"hi\"\"\"\n"
            "1,inf,\"line\nbreak\"\n"
            "2,,\n"
            "1,-inf,\"gr\xc3\xbc\xc3\x9f\"\n");

  auto input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(text));
  auto ro = arrow::csv::ReadOptions::Defaults();
  ro.column_names = {"key", "x", "s"};
  auto po = arrow::csv::ParseOptions::Defaults();
  // The third row's text has a line break inside its quotes, which could otherwise be taken for
  // the end of the row.
  po.newlines_in_values = true;
  auto co = arrow::csv::ConvertOptions::Defaults();
  co.column_types = {{"key", arrow::int64()}, {"x", arrow::float64()}, {"s", arrow::utf8()}};
  // The default null markers include "nan": only the writer's empty field may be null.
  auto nan_as_null = co;
  co.null_values = {""};
  auto reader = ValueOrFail(arrow::csv::TableReader::Make(arrow::io::default_io_context(), input, ro, po, co));
  auto back = ValueOrFail(reader->Read());
  ASSERT_EQ(back->num_rows(), 5);
  // The one loss of the text form: a null text comes back as an empty text.
  auto s = std::static_pointer_cast<arrow::StringArray>(back->GetColumnByName("s")->chunk(0));
  // Text columns do not turn null markers into nulls unless strings_can_be_null is set, so the
  // empty field reads as "".
  EXPECT_FALSE(s->IsNull(3));
  EXPECT_EQ(s->GetString(3), "");
  EXPECT_TRUE(back->GetColumnByName("key")->Equals(*t->GetColumnByName("key")));
  EXPECT_TRUE(back->GetColumnByName("x")->chunk(0)->Equals(*t->GetColumnByName("x")->chunk(0), kNanEq))
      << back->GetColumnByName("x")->ToString();

  // The first read has used up its input, so the second one needs a new reader over the same text.
  input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(text));
  reader = ValueOrFail(arrow::csv::TableReader::Make(arrow::io::default_io_context(), input, ro, po, nan_as_null));
  auto lossy = ValueOrFail(reader->Read());
  // Under the default markers the "nan" of the second row becomes a null, which is the loss that
  // the narrowed list avoids.
  EXPECT_TRUE(lossy->GetColumnByName("x")->chunk(0)->IsNull(1));
}

TEST(BridgesArrowApi, RecordBatchesOfATable) {
  arrow::Int32Builder b;
  for (int i = 0; i < 150000; i++) ASSERT_TRUE(b.Append(i).ok());
  auto t = arrow::Table::Make(arrow::schema({arrow::field("v", arrow::int32())}), {ValueOrFail(b.Finish())});
  arrow::TableBatchReader reader(*t);
  reader.set_chunksize(65536);
  std::vector<int64_t> sizes;
  std::shared_ptr<arrow::RecordBatch> batch;
  while (true) {
    OK(reader.ReadNext(&batch));
    // ReadNext reports the end with an OK status and a null batch, and BatchSequence::next relies
    // on the same signal.
    if (!batch) break;
    sizes.push_back(batch->num_rows());
  }
  // 150000 rows are two full batches of 65536, together 131072, and a rest of 18928.
  EXPECT_EQ(sizes, (std::vector<int64_t>{65536, 65536, 18928}));
}

TEST(BridgesArrowApi, IpcStreamAndFeatherWriters) {
  auto t = sample_table();
  qz7::TempFile ipc(".arrow"), feather(".feather");
  {
    auto out = ValueOrFail(arrow::io::FileOutputStream::Open(ipc.path()));
    auto w = ValueOrFail(arrow::ipc::MakeStreamWriter(out, t->schema()));
    OK(w->WriteTable(*t));
    // Close writes the end-of-stream mark, and the file stays open until its own Close.
    OK(w->Close());
    OK(out->Close());
  }
  auto in = ValueOrFail(arrow::io::ReadableFile::Open(ipc.path()));
  auto r = ValueOrFail(arrow::ipc::RecordBatchStreamReader::Open(in));
  auto back = ValueOrFail(r->ToTable());
  EXPECT_TRUE(back->Equals(*t, kNanEq));
  {
    // Feather version 2 is the Arrow IPC file format.
    auto out = ValueOrFail(arrow::io::FileOutputStream::Open(feather.path()));
    auto w = ValueOrFail(arrow::ipc::MakeFileWriter(out, t->schema()));
    OK(w->WriteTable(*t));
    // For the file format Close writes the footer, which RecordBatchFileReader needs to find the
    // batches, so it has to come before the file is closed.
    OK(w->Close());
    OK(out->Close());
  }
  auto fin = ValueOrFail(arrow::io::ReadableFile::Open(feather.path()));
  auto fr = ValueOrFail(arrow::ipc::RecordBatchFileReader::Open(fin));
  auto fback = ValueOrFail(fr->ToTable());
  EXPECT_TRUE(fback->Equals(*t, kNanEq));
}

}  // namespace
