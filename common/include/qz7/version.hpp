#pragma once
// The release every program of the system reports with --version. The
// top-level CMakeLists.txt checks that it matches the project's version.
#include <cstring>
#include <ostream>

namespace qz7 {

inline constexpr const char* kReleaseVersion = "0.2.3";

// `program --version` (as the only word): writes "<program> (QZ-7 <version>)"
// and a newline to out (the program's standard output) and returns true, so
// main can end with status 0.
inline bool print_version_if_asked(int argc, char** argv, const char* program, std::ostream& out) {
  if (argc != 2 || std::strcmp(argv[1], "--version") != 0) return false;
  out << program << " (QZ-7 " << kReleaseVersion << ")" << std::endl;
  return true;
}

}  // namespace qz7
