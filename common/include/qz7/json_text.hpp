// Exact JSON text forms, as python3's json.dumps writes them. Used wherever
// bytes are fixed (ledgers, manifests, bodies whose form peers hash or diff):
// the default form (", " and ": ", non-ASCII as \u escapes), the compact
// form (separators "," and ":") and sorted keys.
#pragma once
#include <string>

#include "qz7/text.hpp"

namespace qz7 {

struct JsonTextOptions {
  bool sort_keys = false;
  bool ensure_ascii = true;        // non-ASCII as \uXXXX (surrogate pairs above U+FFFF)
  std::string item_sep = ", ";
  std::string key_sep = ": ";
};

// json.dumps(v, sort_keys=..., ensure_ascii=..., separators=(item_sep, key_sep)).
// Floats print as Python's repr, NaN and infinities as NaN/Infinity/-Infinity;
// invalid UTF-8 in a string reads as U+FFFD. Binary values throw ValueError.
std::string json_text(const Json& v, const JsonTextOptions& o = {});

// The compact form: separators "," and ":".
inline std::string json_compact(const Json& v, bool sort_keys = false, bool ensure_ascii = true) {
  return json_text(v, JsonTextOptions{sort_keys, ensure_ascii, ",", ":"});
}

}  // namespace qz7
