// Commands of the qz7 program that live beside the dispatcher: query and
// bench, the VCF region extraction, the not-queryable explanation and the
// row extraction into a new queryable container.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qz7/compression.hpp"

namespace qz7::cli {

// Thrown by a command that ends the program with a status of its own; the
// entry turns it into the exit status after guards have cleaned up.
struct ExitRequest {
  int status;
};

// Size comparison against general-purpose compressors; raises a failure
// "QZ-7 not lossless -- aborting bench" when the round trip differs.
void cli_bench(const std::string& domain, const std::string& input_path, const std::optional<std::string>& template_csv,
               int64_t preset, std::optional<int64_t> max_lines, const std::string& delimiter, bool quote_aware);

// Prints (or with extract writes) the rows of a queryable container that
// match; ends the program with ExitRequest{2} for an input that is not
// queryable or an unknown column.
void cli_query(const std::string& input_path, const std::optional<std::vector<std::string>>& where,
               const std::optional<std::vector<std::string>>& eq, const std::optional<std::string>& select,
               int64_t limit, const std::optional<std::string>& extract, Backend backend);

// Writes the variants of region (CHR:START-END) into a new vcf container;
// returns the number of variant lines written. QZ7Error for a bad region.
uint64_t extract_vcf_region(const std::string& input_qz7, const std::string& region, const std::string& out_qz7,
                            Backend backend, int preset = 9);

// Why path cannot be searched: its last component and one of two fixed
// explanations (bundle container or anything else). Raises nothing.
std::string friendly_not_queryable(const std::string& path);

// Writes header and rows (nothing = empty field) as CSV into a new verified
// queryable (qcolumnar) container at out_path.
using Row = std::vector<std::optional<std::string>>;
void extract_rows(const std::string& out_path, const std::vector<std::string>& header, const std::vector<Row>& rows,
                  Backend backend, int preset = 9);

}  // namespace qz7::cli
