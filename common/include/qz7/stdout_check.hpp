#pragma once
// Rows and reports on standard output are what a command returns: a write
// there that failed (a full disk, a reader gone) must not end with status 0.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace qz7 {

// A standard stream closed by the caller is opened on /dev/null, so that no
// file the program opens takes its number and receives its text; output to
// it is then discarded as the caller asked.
inline void keep_standard_streams_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// Flushes the program's standard output, given as its stream and its C
// stream, and returns status, or 1 with one line on standard error when
// status was 0 and a write there failed.
inline int finish_stdout(int status, std::ostream& out, std::FILE* c_out) {
  errno = 0;
  out.flush();
  const bool flushed = std::fflush(c_out) == 0;
  const int err = errno;
  if (out && flushed && !std::ferror(c_out)) return status;
  if (status != 0) return status;
  std::cerr << "error: cannot write standard output" << (err ? std::string(": ") + std::strerror(err) : "")
            << std::endl;
  return 1;
}

}  // namespace qz7
