// Bundle containers (codec id 12): many files in one verified container.
// extract writes one deterministic tar archive of the entries, and the
// container's integrity trailer is the SHA-256 of exactly that archive, so
// the integrity command can prove a bundle like any other container.
// Format: docs/bundle-format.md.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qz7::bundle {

// Largest entry and largest archive a bundle may describe.
inline constexpr uint64_t kMaxEntryBytes = uint64_t(1) << 34;  // 16 GiB
inline constexpr uint64_t kMaxEntries = 1000000;

struct Entry {
  std::string name;
  uint64_t size = 0;
};

// Entry name of an input path: the path itself when it is relative and
// free of ".." components (normalised), else its last component.
std::string entry_name_for(const std::string& input_path);
// Safe names are non-empty relative paths of valid UTF-8 without NUL,
// empty, "." or ".." components.
bool is_safe_entry_name(const std::string& name);

// Writes a bundle of inputs (regular files, in order; repeats allowed) at
// output. Each entry is compressed and decoded again before anything is
// written (GateRefusal when it differs). ValueError for an unsafe entry
// name, OSError for an unreadable input.
std::vector<Entry> create(const std::string& output, const std::vector<std::string>& inputs);

// Writes the tar archive of the bundle at input_path to output_path (the
// archive appears only once complete). Each entry is checked against its
// recorded size and SHA-256; QZ7Error for any malformed or unsafe content.
// The trailer is not tested here (the integrity command compares it).
std::vector<Entry> extract(const std::string& input_path, const std::string& output_path);

// Every entry with its checked content, in bundle order (for callers that
// show the entries themselves, such as the page builder).
std::vector<std::pair<Entry, std::string>> read_entries(const std::string& input_path);

}  // namespace qz7::bundle
