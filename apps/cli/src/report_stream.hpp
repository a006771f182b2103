#pragma once
// Where a command's own lines go beside the data it writes.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <string>

namespace qz7::cli {

// When the output is the program's own standard output (/dev/stdout on a
// pipe or a redirected file), the lines go to standard error so they never
// mix with the data.
inline std::ostream& report_stream(const std::string& output) {
  struct stat out {}, std_out {};
  if (::stat(output.c_str(), &out) == 0 && ::fstat(1, &std_out) == 0 && out.st_dev == std_out.st_dev &&
      out.st_ino == std_out.st_ino) {
    std::cout.flush();
    return std::cerr;
  }
  return std::cout;
}

}  // namespace qz7::cli
