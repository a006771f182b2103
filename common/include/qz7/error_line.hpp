#pragma once
// The one line a program writes when it ends on a failure: "error: " and
// the failure's text in plain words, never the name of its kind.
#include <exception>
#include <new>
#include <string>

namespace qz7 {

inline std::string error_line(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "error: out of memory";
  return std::string("error: ") + e.what();
}

}  // namespace qz7
