// JSON reading and the canonical compact form shared by the NDJSON codecs.
//
// A document is read into a flat node table (no node owns another), so that
// reading, writing and walking never recurse and never free a deep tree
// recursively: nesting depth is bounded only by the reader's depth limit.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "qz7/bytes.hpp"
#include "qz7/errors.hpp"

namespace qz7::json {

// How bytes map to characters. Latin1: one byte is one character (U+0000 to
// U+00FF), so every byte string is text. Utf8: the text is UTF-8 and the
// caller has checked it; a \u escape is stored as its UTF-8 bytes.
enum class Text { Latin1, Utf8 };

enum class Kind : uint8_t { Null, False, True, Integer, Real, String, Array, Object };

struct Node {
  Kind kind = Kind::Null;
  // In Latin1 text: a \u escape above U+00FF was read into this string; its
  // bytes then hold that character in UTF-8 and cannot stand for the text.
  bool wide = false;
  std::string text;                // string characters, or integer digits
  double real = 0.0;               // Real
  std::vector<uint32_t> kids;      // Array items / Object member values (node ids)
  std::vector<std::string> keys;   // Object member names, parallel to kids
};

// A document: node 0 is the top-level value.
struct Document {
  std::vector<Node> nodes;
  bool wide = false;  // some string is wide (see Node::wide)
  const Node& root() const { return nodes.front(); }
};

// Reading nested deeper than the depth limit.
class DepthError : public Failure {
 public:
  explicit DepthError(const std::string& m) : Failure("RecursionError", m) {}
};

struct ReadOptions {
  Text text = Text::Utf8;
  // Most containers open at once; one more fails with DepthError.
  size_t max_depth = 1000;
};

// Reads exactly one JSON text: the RFC 8259 grammar plus the words NaN,
// Infinity and -Infinity; numbers without fraction or exponent stay exact
// integers of any length; a repeated member name keeps its first position
// and its last value. Malformed text fails with ValueError.
Document read(BytesView text, const ReadOptions& opts);

// Canonical compact form of node `id` of doc (the whole document by default).
std::string cdump(const Document& doc, uint32_t id = 0);
// Appends the compact form of a string value (quotes included).
void write_string(BytesView chars, std::string& out);
// Compact form of a real: NaN, Infinity, -Infinity, or the shortest digits
// that read back to v, positional for decimal exponents -4..15.
std::string write_real(double v);

// The characters of a JSON string text (quotes included, whitespace may
// follow): escapes resolved. ValueError when text is not exactly one JSON
// string. In Latin1 text, *wide is set when an escape spelled a character
// above U+00FF.
std::string read_string(BytesView text, Text mode, bool* wide = nullptr);

}  // namespace qz7::json
