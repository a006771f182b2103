// Text forms shared by every report: thousands separators, the map printed
// whole, byte literals, UTF-8 helpers.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7 {

// Declared only: the full JSON header is the heaviest one the project parses,
// and most includers never touch a value. qz7/json.hpp brings it in.
using Json = nlohmann::ordered_json;

// 1048576 -> "1,048,576"; negative numbers keep their sign.
std::string with_commas(int64_t n);
std::string with_commas(uint64_t n);
// Fixed number of decimals, "C" locale (round half to even on the binary value).
std::string fixed(double v, int decimals);
// Shortest text that reads back as the same double, as Python's repr prints it
// ("1.0", "0.1", "1e-05", "inf", "nan").
std::string repr_double(double v);

// A text as Python's repr prints it: single quotes unless it holds a single
// quote and no double quote; \\, \n, \r, \t and \xNN escapes for the rest
// of the control characters.
std::string repr_text(std::string_view s);

// The one renderer of a "map printed whole": {'key': value, ...} with text in
// single quotes, True/False/None, nested lists and maps.
std::string render_map(const Json& value);

// b'...' literal of bytes (backslash escapes, \t \n \r, \xNN for the rest).
std::string byte_literal(BytesView data);

// UTF-8: validity, lossy decoding (invalid sequences become U+FFFD), and
// Latin-1 to UTF-8.
bool is_valid_utf8(BytesView s);
// Appends the UTF-8 form of one code point (the caller checks its range).
void append_utf8(std::string& out, char32_t cp);
std::string utf8_replace_invalid(BytesView s);
std::string latin1_to_utf8(BytesView s);

// %XX escapes decoded (and '+' as a blank when asked); a malformed escape
// stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_blank = false);

// Text safe inside HTML text and attribute values: & < > " ' escaped.
std::string html_escape(std::string_view s);

std::vector<std::string> split(const std::string& s, char sep);
// The same pieces as views into s.
std::vector<std::string_view> split_view(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, const std::string& sep);
bool starts_with(BytesView s, BytesView prefix);
bool ends_with(BytesView s, BytesView suffix);
std::string strip(const std::string& s);
std::string lower(std::string s);

}  // namespace qz7
