// Pieces of the auto-selection bake-off, exposed for their own tests.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "qz7/core.hpp"

#include "qz7/files.hpp"

namespace qz7 {

// Head of the file, at most cap bytes, cut before the last newline when the
// file goes on past cap; removed when the guard goes.
TempFile newline_slice_to_tmp(const std::string& path, uint64_t cap);
// Smaller of the structured and raw sizes of a candidate (trailer not
// counted), or nothing when any step fails.
std::optional<uint64_t> trial_size(const std::string& domain, const std::string& path,
                                   const std::optional<std::string>& delimiter);
// Structured size alone (5 + stream-set body), or nothing when any step fails;
// packed_as: the length of the file path is a slice of, where it is one.
std::optional<uint64_t> structured_trial_size(const std::string& domain, const std::string& path,
                                              const std::optional<std::string>& delimiter,
                                              std::optional<uint64_t> packed_as = std::nullopt);
// The bake-off's candidates for a file of a multi-candidate family.
std::vector<Choice> auto_candidates(const std::string& path, const Family& f);

}  // namespace qz7
