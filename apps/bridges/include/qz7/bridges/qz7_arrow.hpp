// qz7_arrow: a queryable container handed to the Arrow world as a table,
// lazy record batches, an Arrow IPC stream file, a Feather file or a data
// frame. Every read goes through qz7_duckdb's read_qz7 (projection and
// predicates pushed down); the bridge copies no data and writes no file but
// the output asked for. Querying only adds a way in: the container still
// decompresses to the file it was made from.
//
// Other uses: open a container as a data frame (pandas or polars) in one
// call and feed other data-frame engines from it; attach a container as a
// DuckDB table with qz7_duckdb's attach_qz7 (connection, table name,
// container path); write an IPC stream file for any engine that reads Arrow.
// Pushdown works through `columns` and `where` as in read_qz7.
#pragma once
#include <arrow/table.h>
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "qz7/bridges/qz7_duckdb.hpp"
#include "qz7/plugin_api.hpp"

namespace qz7::bridges {

// Batches of at most this many rows unless told otherwise.
inline constexpr int64_t DEFAULT_MAX_CHUNKSIZE = 65536;

// The table of read_qz7; errors of the reader reach the caller unchanged.
std::shared_ptr<arrow::Table> to_arrow(const std::string& path, const ReadOptions& options = {});
// The table and the reader's statistics.
std::pair<std::shared_ptr<arrow::Table>, Json> to_arrow_with_stats(const std::string& path,
                                                                   const ReadOptions& options = {});

// A data frame of a data-frame library, made from an Arrow table by that
// library's plug-in (lib qz7_pandas or lib qz7_polars in the program's
// directory, exporting qz7_dataframe_from_arrow).
class DataFrame {
 public:
  virtual ~DataFrame() = default;
  // The library's text rendering.
  virtual std::string to_string() const = 0;
};
using DataFrameFromArrowFn = std::unique_ptr<DataFrame> (*)(const std::shared_ptr<arrow::Table>& table);
inline constexpr const char* kDataFrameFromArrow = "qz7_dataframe_from_arrow";
// Binds the plug-in's data-frame library itself; BindingError with the
// loader's reason when it is missing.
using DataFrameBindFn = void (*)();
inline constexpr const char* kDataFrameBind = "qz7_dataframe_bind";

// Reads the table, then converts it; without the pandas-target library the
// conversion fails with BindingError (the loader's reason) after the read.
std::unique_ptr<DataFrame> to_pandas(const std::string& path, const ReadOptions& options = {});
// Binds the polars-target library first (BindingError before the container
// is opened when it is missing), then reads and converts.
std::unique_ptr<DataFrame> to_polars(const std::string& path, const ReadOptions& options = {});

// A lazy sequence of record batches: nothing is read until the first next(),
// which reads the whole table (errors surface there); batches are slices of
// it in row order, at most max_chunksize rows each.
class BatchSequence {
 public:
  BatchSequence(std::string path, int64_t max_chunksize, ReadOptions options);
  // The next batch, or null after the last one.
  std::shared_ptr<arrow::RecordBatch> next();

 private:
  std::string path_;
  int64_t max_chunksize_;
  ReadOptions options_;
  std::shared_ptr<arrow::Table> table_;
  std::shared_ptr<arrow::TableBatchReader> reader_;
  bool done_ = false;
};
// ValueError for a max_chunksize below 1.
BatchSequence batches(const std::string& path, int64_t max_chunksize = DEFAULT_MAX_CHUNKSIZE,
                      const ReadOptions& options = {});

// Reads the table (a failure leaves out_path untouched), then writes it to
// out_path (created or truncated) as an Arrow IPC stream: the schema
// message, one record batch per chunk, the end-of-stream marker. Returns the
// file's size in bytes. After a write failure the partial file stays. An
// out_path that is the container itself (also through a link) is refused
// with SameFileError before the read.
uint64_t write_ipc(const std::string& path, const std::string& out_path, const ReadOptions& options = {});
// The same as a Feather (version 2) file with the writer's defaults
// (uncompressed). Returns the file's size in bytes.
uint64_t write_feather(const std::string& path, const std::string& out_path, const ReadOptions& options = {});

// The command line; argv[0] is the program name. 0 done, 2 usage, 1 failure.
int qz7_arrow_main(int argc, char** argv);

}  // namespace qz7::bridges

// Entry points for the qz7 command line, which opens this library on demand;
// failures come back in fault (qz7/plugin_api.hpp).
extern "C" uint64_t qz7_arrow_write_ipc(const std::string& path, const std::string& out_path,
                                        qz7::PluginFault* fault);
extern "C" uint64_t qz7_arrow_write_feather(const std::string& path, const std::string& out_path,
                                            qz7::PluginFault* fault);
