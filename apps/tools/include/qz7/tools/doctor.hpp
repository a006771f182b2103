// The savings scanner qz7_doctor: compresses a leading sample of each file
// through the verified pipeline and reports what compression would save, as
// a table and, on request, a self-contained HTML page.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qz7/bytes.hpp"
#include "qz7/errors.hpp"
#include "qz7/text.hpp"

namespace qz7::tools {

// The files to measure, in walk order, stopping at max_files (at least one).
std::vector<std::string> doctor_candidates(const std::string& root, int64_t max_files);
// (leading sample cut after its last line feed, file size).
std::pair<Bytes, uint64_t> take_sample(const std::string& path, int64_t sample_bytes);
// A scanned file that cannot be read: kind_name is the kind of the failure.
class UnreadableFile : public OSError {
 public:
  UnreadableFile(std::string kind, const std::string& m) : OSError(m), kind_name(std::move(kind)) {}
  std::string kind_name;
};

// One file's measurement record; UnreadableFile when the file cannot be
// read (other failures of the pipeline are failure rows).
Json measure(const std::string& path, int64_t sample_mb = 8);

struct ScanOptions {
  int64_t sample_mb = 8;
  int64_t max_files = 200;
  double rate_storage = 0.023;
  std::optional<std::string> report;
};
// A file that cannot be read becomes a failure row ("error": the kind of
// failure), told on standard error and counted in *unreadable.
std::vector<Json> scan(const std::string& root, const ScanOptions& o = {}, int* unreadable = nullptr);

void write_html(const std::string& path, const std::string& root, const std::vector<Json>& rows, uint64_t total,
                double est_after, double yearly, double rate, int64_t sample_mb);

int doctor_main(const std::vector<std::string>& words);

}  // namespace qz7::tools
