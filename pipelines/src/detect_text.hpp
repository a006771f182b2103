// Text tests behind structure detection, exposed for their own tests.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7::detail {

std::u32string decode_utf8_lossy(BytesView s);
bool is_space(char32_t c);
std::vector<std::u32string> split_text_lines(const std::u32string& t);
bool is_blank(const std::u32string& s);
std::u32string lstrip(const std::u32string& s);
bool looks_like_json(const std::u32string& stripped);
std::optional<std::string> detect_delim(const std::u32string& text);

}  // namespace qz7::detail
