// Fixtures of the cold-tier tests: Parquet tables written with Arrow, their
// containers, and file helpers.
#pragma once
#include <arrow/api.h>
#include <arrow/io/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/coldtier.hpp"
#include "qz7/files.hpp"
#include "qz7/testkit.hpp"

namespace qz7::coldtier::testing {

// n rows of (id int64 with a null every 7th row, name text, score double).
// (A null text would come back as "": the bridge's documented loss.)
inline std::shared_ptr<arrow::Table> sample_table(int64_t n, int64_t seed = 0) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  arrow::DoubleBuilder scores;
  for (int64_t i = 0; i < n; i++) {
    if (i % 7 == 3) (void)ids.AppendNull();
    else (void)ids.Append(i * 3 + seed);
    (void)names.Append("name-" + std::to_string((i * 2654435761u + static_cast<uint64_t>(seed)) % 100003));
    (void)scores.Append(static_cast<double>(i) / 8.0 + static_cast<double>(seed));
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8()),
                               arrow::field("score", arrow::float64())});
  return arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie(),
                                     scores.Finish().ValueOrDie()});
}

inline void write_text(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  ASSERT_TRUE(f.good()) << path;
}

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void write_parquet(const std::string& path, const arrow::Table& t) {
  write_text(path, bridges::table_to_parquet(t));
}

// dir/<name>.qz7 with its sidecar, made from the table; no Parquet file left.
inline void make_container(const std::string& dir, const std::string& name, const arrow::Table& t) {
  const std::string pq = dir + "/" + name;
  write_parquet(pq, t);
  bridges::to_qz7(pq, pq + QZ7_SUFFIX);
  std::filesystem::remove(pq);
}

inline std::shared_ptr<arrow::Table> parse_parquet(const std::string& bytes) {
  auto buf = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(bytes));
  auto reader = parquet::arrow::OpenFile(buf, arrow::default_memory_pool()).ValueOrDie();
  return reader->ReadTable().ValueOrDie();
}

// Equal values and types (NaN equal to NaN); both printed when not.
inline ::testing::AssertionResult same_table(const arrow::Table& got, const arrow::Table& want) {
  if (bridges::tables_equal(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "plain equal " << got.Equals(want) << " schemas " << got.schema()->ToString(true) << " / " << want.schema()->ToString(true) << "\ngot\n" << got.ToString() << "\nwant\n" << want.ToString();
}

// Names in a directory that end with suffix.
inline std::vector<std::string> files_ending(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline struct timespec mtime_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

inline void set_mtime(const std::string& path, time_t seconds) {
  struct timespec ts[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

inline std::string bin(const std::string& name) { return std::string(QZ7_BIN_DIR) + "/" + name; }

}  // namespace qz7::coldtier::testing
