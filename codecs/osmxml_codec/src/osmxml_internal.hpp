// Helpers shared by the codec's source files only.
#pragma once
#include <optional>
#include <string_view>

#include "qz7/osmxml_codec.hpp"

namespace qz7::osmxml {

// Leading / trailing white space as Python's str.strip sees it (UTF-8 text).
size_t leading_space(std::string_view s);
std::string_view lstrip_space(std::string_view s);
std::string_view rstrip_space(std::string_view s);

// Non-throwing forms of parse_ts and quant.
std::optional<int64_t> try_parse_ts(std::string_view s);
std::optional<int64_t> try_quant(std::string_view text);

// The value of an integer written exactly as std::to_string writes it
// ("0", digits without a leading zero, "-" only before a non-zero value);
// nullopt for any other text or a value beyond 64 bits.
std::optional<int64_t> canonical_int(std::string_view s, bool allow_negative);

// The lines the benchmark report adds after a mismatched round trip.
std::string diff_report(BytesView original, BytesView decoded);

}  // namespace qz7::osmxml
