// The verdant-database page: one self-contained HTML file that holds the
// data of a source file (NDJSON, a delimited table, plain text), of a
// queryable container or of a bundle container's documents, with a small
// in-page search. No network access is needed to open or search it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "qz7/text.hpp"

namespace qz7::page {

// Largest input (or decoded container) that becomes a page.
inline constexpr uint64_t kMaxPageInput = uint64_t(256) << 20;

struct PageOptions {
  std::optional<std::string> title;     // default: the input's file name
  std::optional<std::string> subtitle;  // default: none
};

// Writes the page at out (it appears only once complete) and returns
// {"html_bytes": page size, "archive_bytes": size of the embedded data,
//  "cols": column names (empty for plain text), "name": the input's file
//  name}. NotQueryable for a container that is neither queryable nor a
// bundle; RuntimeError for binary or oversized input. Every value placed in
// the page is escaped (HTML text, or JSON safe inside a script element).
Json build(const std::string& src, const std::string& out, const PageOptions& options = {});

}  // namespace qz7::page
