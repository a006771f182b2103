// JSON text from outside (a request body, a protocol message): parsed with
// its nesting bounded. Copying, comparing and printing a value recurse once
// per level of arrays and objects, so a few hundred kilobytes of "[" would
// otherwise end the process on its stack; the parse itself does not recurse.
#pragma once
#include <string_view>

#include "qz7/json.hpp"

namespace qz7 {

// Deepest nesting of arrays and objects taken; far beyond any request of
// ours, far below what a thread's stack holds.
inline constexpr int kMaxInputJsonDepth = 512;

// text as JSON; a discarded value (is_discarded()) when it is not JSON or
// nests deeper than max_depth.
inline Json parse_input_json(std::string_view text, int max_depth = kMaxInputJsonDepth) {
  bool too_deep = false;
  // depth counts the arrays and objects around the one that starts.
  auto bound = [&](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_depth)
      too_deep = true;
    return !too_deep;  // nothing more is kept once too deep
  };
  Json v = Json::parse(text, bound, false);
  return too_deep ? Json(Json::value_t::discarded) : v;
}

}  // namespace qz7
