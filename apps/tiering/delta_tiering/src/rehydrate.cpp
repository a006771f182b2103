// Parquet back from the containers, and the listing of each file's form.
#include <arrow/io/file.h>
#include <arrow/table.h>
#include <parquet/arrow/writer.h>
#include <sys/stat.h>

#include "delta_internal.hpp"
#include "qz7/bridges/arrow_errors.hpp"
#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/delta_tiering.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"

#include <iostream>

namespace qz7::delta {

namespace {

// The Parquet writer's usual defaults as data tools apply them: snappy
// pages, the Arrow schema stored so that the types read back as they were.
void write_parquet(const arrow::Table& table, const std::string& path) {
  auto sink = bridges::unwrap(arrow::io::FileOutputStream::Open(path));
  auto props = parquet::WriterProperties::Builder().compression(parquet::Compression::SNAPPY)->build();
  auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  bridges::check(parquet::arrow::WriteTable(table, arrow::default_memory_pool(), sink,
                                            parquet::DEFAULT_MAX_ROW_GROUP_LENGTH, props, arrow_props));
  bridges::check(sink->Close());
}

}  // namespace

int64_t rehydrate(const std::string& table_path, const LogSink& log_in,
                  const std::function<void(const std::string&, const std::string&)>& step_hook) {
  const LogSink& log = log_in ? log_in : LogSink(print_line);
  int64_t count = 0, refused = 0;
  std::vector<std::string> unsafe;
  const std::vector<std::string> files = active_data_files(table_path, &unsafe);
  for (const std::string& why : unsafe) log("  !! " + why);
  for (const std::string& src : files) {
    const std::string qz7_path = src + QZ7_SUFFIX;
    if (is_regular_file(src) || !is_regular_file(qz7_path)) continue;
    // Without its sidecar a container gives back neither the column names
    // nor their types: nothing is written in its place.
    const std::string sidecar = qz7_path + bridges::SIDECAR_SUFFIX;
    if (!is_regular_file(sidecar)) {
      log("  !! not rehydrating " + basename_of(src) + ": its schema sidecar " + sidecar + " is missing");
      ++refused;
      continue;
    }
    remove_stale_partials(src, REHYDRATE_TAG);
    std::shared_ptr<arrow::Table> table = bridges::from_qz7_table(qz7_path, std::nullopt, report_to(log));
    // A partial Parquet file never appears under the data file's name.
    TempFile part = TempFile::in_dir(dirname_of(src), "." + basename_of(src) + REHYDRATE_TAG, PARTIAL_SUFFIX);
    write_parquet(*table, part.path());
    table.reset();
    // A data file gets the usual mode of a new file, not the owner-only
    // mode of a temporary one.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(part.path().c_str(), 0666 & ~mask);
    if (step_hook) step_hook("written", src);
    publish_file(part.path(), src);
    part.release();
    ++count;
    log("  rehydrated " + basename_of(src));
  }
  log("== rehydrated " + std::to_string(count) + " data file(s) ==");
  if (refused)
    throw RuntimeError(std::to_string(refused) +
                       " data file(s) not rehydrated: their containers have no schema sidecar");
  return count;
}

void list_table(const std::string& table_path, const LogSink& log_in) {
  const LogSink& log = log_in ? log_in : LogSink(print_line);
  std::vector<std::string> unsafe;
  const std::vector<std::string> files = active_data_files(table_path, &unsafe);
  for (const std::string& why : unsafe) std::cerr << "warning: " << why << std::endl;
  for (const std::string& p : files)
    log((is_regular_file(p + QZ7_SUFFIX) && !is_regular_file(p) ? "[qz7] " : "[pq ] ") + p);
}

}  // namespace qz7::delta
