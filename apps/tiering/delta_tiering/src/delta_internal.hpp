// Helpers shared by the tiering, rehydration and command-line sources.
#pragma once
#include <string>

#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/delta_tiering.hpp"

namespace qz7::delta {

// The core's report lines (compress, restore) as lines of the run's log.
inline bridges::ReportLines report_to(const LogSink& log) {
  return [&log](const std::string& text) {
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) log(text.substr(at, end - at));
    if (at < text.size()) log(text.substr(at));
  };
}

// Temporary outputs beside a data file: ".<name><tag>XXXXXX.partial".
inline constexpr const char* CONTAINER_TAG = ".qz7-";
inline constexpr const char* REHYDRATE_TAG = ".rehydrate-";
inline constexpr const char* PARTIAL_SUFFIX = ".partial";

void rename_or_throw(const std::string& from, const std::string& to);
// Synced, renamed into place, directory synced (failures as rename_or_throw).
void publish_file(const std::string& from, const std::string& to);
// Removes temporary outputs of src left by a run that was killed.
void remove_stale_partials(const std::string& src, const std::string& tag);

}  // namespace qz7::delta
