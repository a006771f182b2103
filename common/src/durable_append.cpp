/*
 * Appends text to a file and returns only once fsync has succeeded. An optional cut comes first,
 * then the writes, the sync and the close. A failing step is reported through the caller's fail
 * callback, whose exception passes through the rollback when raised between open and close.
 */
#include "qz7/durable_append.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qz7/errors.hpp"
#include "qz7/files.hpp"

namespace qz7 {

namespace {

[[noreturn]] void failed(const std::function<void(AppendStep)>& fail, AppendStep step, const std::string& path) {
  fail(step);
  throw OSError("cannot append to " + path);  // fail is meant to throw
}

}  // namespace

void append_durable(const std::string& path, std::string_view text, const AppendOptions& options,
                    const std::function<void(AppendStep)>& fail) {
  const bool existed = path_exists(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(options.mode));
  if (fd < 0) failed(fail, AppendStep::open, path);
  struct stat st {};
  // The length a rollback returns to; -1 means it is unknown and nothing is truncated. After a cut
  // it becomes the cut length, so the removed tail does not come back.
  off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  try {
    if (options.cut_to && before >= 0) {
      if (::ftruncate(fd, static_cast<off_t>(*options.cut_to)) != 0) failed(fail, AppendStep::cut, path);
      before = static_cast<off_t>(*options.cut_to);
    }
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        failed(fail, AppendStep::write, path);
      }
      // A write may be short: if 4 of 10 bytes go out, the next call offers the remaining 6.
      off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) failed(fail, AppendStep::sync, path);
  } catch (...) {
    // The cleanup calls can overwrite errno, so the caller gets back the value held on entry here.
    const int err = errno;
    if (before >= 0 && ::ftruncate(fd, before) == 0) ::fsync(fd);
    ::close(fd);
    errno = err;
    throw;
  }
  if (::close(fd) != 0) failed(fail, AppendStep::close, path);
  // A new file's directory entry needs its own sync to survive a crash.
  if (!existed) sync_dir(dirname_of(path));
}

}  // namespace qz7
