#pragma once
// Checks a command makes on its output path before it starts any work.
#include <string>

#include "qz7/errors.hpp"

namespace qz7 {

// An output that names the input file itself (also through a link).
class SameFileError : public OSError {
 public:
  explicit SameFileError(const std::string& m) : OSError(m) {}
};

// Refuses (SameFileError) an output that is the input file itself, by name
// or through a hard or symbolic link: writing it would replace the input.
// Paths that do not exist yet, and outputs that are devices or pipes, pass.
void check_not_same_file(const std::string& input, const std::string& output);

}  // namespace qz7
