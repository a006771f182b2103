// The schema of a queryable container as the local reader reports it
// ("kind", "rows", "structured", "columns", "row_groups", "row_group",
// "coltypes"). Raises the reader's failures (NotQueryable, ...).
#pragma once
#include <string>

#include "qz7/text.hpp"

namespace qz7::cli {

Json read_queryable_schema(const std::string& path);

}  // namespace qz7::cli
