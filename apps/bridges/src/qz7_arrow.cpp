/*
 * Turns a container into Arrow tables, data frames, record batches or Arrow IPC files. The table
 * comes from read_qz7 in one piece, and the batches and file writers then work from that table in
 * memory. Data frames are built by a plug-in library that is loaded and bound at run time. File
 * output goes through a stream over an atomic output, and the order there matters: close the IPC
 * writer, close the stream, check both results, then commit.
 */
#include "qz7/bridges/qz7_arrow.hpp"

#include <arrow/api.h>
#include <arrow/io/api.h>
#include <arrow/ipc/api.h>

#include "qz7/bridges/arrow_errors.hpp"
#include "qz7/bridges/python_runtime.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/output_checks.hpp"
#include "qz7/plugin_api.hpp"

namespace qz7::bridges {

namespace {

// The plug-in and the data-frame library behind it, both bound now. The
// plug-in needs the interpreter's library, found at run time, in place first.
DataFrameFromArrowFn bind_frame_library(const std::string& library) {
  load_python_library();
  auto bind = load_plugin_function<DataFrameBindFn>(library, kDataFrameBind);
  auto from_arrow = load_plugin_function<DataFrameFromArrowFn>(library, kDataFrameFromArrow);
  bind();
  return from_arrow;
}

// An Arrow output stream over an AtomicOutput: the file appears under its
// name only once the writer has finished, so a failure (a full disk) never
// destroys an existing file.
class AtomicArrowStream : public arrow::io::OutputStream {
 public:
  explicit AtomicArrowStream(const std::string& target) : out_(target) {}
  arrow::Status Close() override {
    if (closed_) return arrow::Status::OK();
    // Set before the flush, so a flush that fails is reported by the first Close alone and a
    // repeated Close returns OK. The caller has to keep that first status.
    closed_ = true;
    return guard([&] { out_.flush(); });
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return static_cast<int64_t>(out_.bytes_written()); }
  arrow::Status Write(const void* data, int64_t nbytes) override {
    if (closed_) return arrow::Status::Invalid("write after close");
    return guard([&] { out_.write(BytesView(static_cast<const char*>(data), static_cast<size_t>(nbytes))); });
  }
  // Gives the file its name, which Close does not do. It runs outside guard, so a failure here
  // reaches the caller as an exception and not as a Status.
  void commit() { out_.commit(); }
  uint64_t size() const { return out_.bytes_written(); }

 private:
  // Arrow expects a Status from a stream, so an exception from the output is turned into an
  // IOError with the same text instead of passing through Arrow's code.
  template <typename F>
  arrow::Status guard(F f) {
    try {
      f();
      return arrow::Status::OK();
    } catch (const std::exception& e) {
      return arrow::Status::IOError(e.what());
    }
  }
  AtomicOutput out_;
  bool closed_ = false;
};

// Writes through an IPC writer and closes writer, then file, on every path.
template <typename MakeWriter>
uint64_t write_with(const std::string& path, const std::string& out_path, const ReadOptions& options,
                    MakeWriter make_writer) {
  // The file written over the container would replace the only copy of it.
  check_not_same_file(path, out_path);
  // The whole table is read before the output is opened, so a container that cannot be read starts
  // no output.
  auto table = to_arrow(path, options);
  auto file = std::make_shared<AtomicArrowStream>(out_path);
  arrow::Status status;
  auto writer = make_writer(file, table->schema());
  if (writer.ok()) {
    status = (*writer)->WriteTable(*table);
    arrow::Status closed = (*writer)->Close();
    // The first error wins: a failed WriteTable is not hidden by what Close returns after it.
    if (status.ok()) status = closed;
  } else {
    status = writer.status();
  }
  arrow::Status file_closed = file->Close();
  check(status);
  check(file_closed);
  file->commit();
  return file->size();
}

}  // namespace

std::pair<std::shared_ptr<arrow::Table>, Json> to_arrow_with_stats(const std::string& path,
                                                                   const ReadOptions& options) {
  ReadResult r = read_qz7(path, options);
  return {r.table, r.stats};
}

std::shared_ptr<arrow::Table> to_arrow(const std::string& path, const ReadOptions& options) {
  return read_qz7(path, options).table;
}

std::unique_ptr<DataFrame> to_pandas(const std::string& path, const ReadOptions& options) {
  auto table = to_arrow(path, options);
  return bind_frame_library("qz7_pandas")(table);
}

std::unique_ptr<DataFrame> to_polars(const std::string& path, const ReadOptions& options) {
  // Bound before the container is read, so a library that fails to load shows up before the time
  // for reading is spent. to_pandas works the other way round.
  auto from_arrow = bind_frame_library("qz7_polars");
  return from_arrow(to_arrow(path, options));
}

BatchSequence::BatchSequence(std::string path, int64_t max_chunksize, ReadOptions options)
    : path_(std::move(path)), max_chunksize_(max_chunksize), options_(std::move(options)) {}

// The container is read at the first call, not at construction. A null batch marks the end, and
// later calls return null again without reading anew.
std::shared_ptr<arrow::RecordBatch> BatchSequence::next() {
  if (done_) return nullptr;
  if (!reader_) {
    table_ = to_arrow(path_, options_);
    // The batch reader refers to the table without owning it, so table_ keeps it alive and is
    // released after reader_ at the end.
    reader_ = std::make_shared<arrow::TableBatchReader>(*table_);
    // This is an upper limit: a batch also ends where a chunk of the table ends, so it can be
    // shorter.
    reader_->set_chunksize(max_chunksize_);
  }
  std::shared_ptr<arrow::RecordBatch> batch;
  check(reader_->ReadNext(&batch));
  if (!batch) {
    done_ = true;
    reader_.reset();
    table_.reset();
  }
  return batch;
}

BatchSequence batches(const std::string& path, int64_t max_chunksize, const ReadOptions& options) {
  // The constructor takes the size as given, so 0 and negative sizes are turned away here.
  if (max_chunksize < 1) throw ValueError("max_chunksize must be at least 1, not " + std::to_string(max_chunksize));
  return BatchSequence(path, max_chunksize, options);
}

uint64_t write_ipc(const std::string& path, const std::string& out_path, const ReadOptions& options) {
  return write_with(path, out_path, options,
                    [](const std::shared_ptr<arrow::io::OutputStream>& file,
                       const std::shared_ptr<arrow::Schema>& schema) {
                      // The stream format has no footer and is read front to back, while the file
                      // format that write_feather uses ends in a footer for random access.
                      return arrow::ipc::MakeStreamWriter(file, schema);
                    });
}

uint64_t write_feather(const std::string& path, const std::string& out_path, const ReadOptions& options) {
  // Feather version 2 is the Arrow IPC file format.
  return write_with(path, out_path, options,
                    [](const std::shared_ptr<arrow::io::OutputStream>& file,
                       const std::shared_ptr<arrow::Schema>& schema) {
                      return arrow::ipc::MakeFileWriter(file, schema);
                    });
}

}  // namespace qz7::bridges
