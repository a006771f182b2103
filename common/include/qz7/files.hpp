// Files: whole reads, bounded reads, owner-only temporary files removed on
// every path, and outputs that appear only once they are complete.
#pragma once
#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "qz7/bytes.hpp"

namespace qz7 {

// "[Errno N] <strerror>: 'path'", the one form every failed open, read or
// write names its file in.
std::string errno_message(int err, const std::string& path);
// Throws that message: FileNotFoundError for ENOENT, OSError otherwise.
[[noreturn]] void throw_errno(int err, const std::string& path);

// Whole file; OSError / FileNotFoundError when it cannot be read.
Bytes read_file(const std::string& path);
// At most n leading bytes.
Bytes read_head(const std::string& path, size_t n);
// Creates or truncates path and writes data.
void write_file(const std::string& path, BytesView data);
bool path_exists(const std::string& path);
bool is_regular_file(const std::string& path);
uint64_t file_size(const std::string& path);
// Removes a file, ignoring every error.
void remove_quietly(const std::string& path) noexcept;
std::string basename_of(const std::string& path);
std::string dirname_of(const std::string& path);
// Name prefix of AtomicOutput's temporary file beside final_path: ".", the
// base name, "."; a long base name loses bytes from its middle so that the
// whole temporary name (prefix, six random characters, ".part") stays
// within the name limit.
std::string partial_prefix(const std::string& final_path);
// True when path, links followed, resolves to a place strictly inside root
// (also resolved); false when either cannot be resolved.
bool resolves_inside(const std::string& root, const std::string& path);
// The system temporary directory ($TMPDIR, else /tmp), or on this thread
// the directory of the innermost ScopedTempDir.
std::string temp_dir();

// While it lives, temp_dir() on the calling thread answers dir: a tool that
// must find and clear what a killed run left keeps its temporary files in a
// directory of its own.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(std::string dir);
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Durability. A tool may delete a source only once the file that replaces it
// is on stable storage: its data synced and the directory entry that names it
// synced too. sync_file fails with OSError; sync_dir fails with OSError
// unless the file system does not support syncing a directory (EINVAL).
void sync_file(const std::string& path);
void sync_dir(const std::string& dir);
// Both: the file, then the directory holding it.
void make_durable(const std::string& path);

// The one durable publish of a file written under a temporary name in its
// target's directory: the file synced, renamed into place, the directory
// synced. Without `replace` an existing target is never replaced (where the
// file system has no such rename, a hard link stands in). A failed rename
// throws OSError "<failure>: <reason>" (failure defaults to "cannot publish
// <target>"); a failed sync as sync_file and sync_dir do.
struct PublishOptions {
  bool replace = true;
  std::string failure;
};
void publish_durable(const std::string& temp, const std::string& target, const PublishOptions& options = {});

// A file as a deletion must find it: the same inode, not written since it
// was verified (its mode is kept for the copies that stand in for it, and
// may change without the file changing).
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  mode_t mode = 0;
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
// Of the file path names (links followed); nothing when it is missing or
// no regular file.
std::optional<FileIdentity> identity_of(const std::string& path);

// Deletes a source only while it is still the file verified: the entry is
// first moved aside under a hidden name in its directory, checked there and
// only then unlinked, so a file renamed over path at any moment is never the
// one deleted. Returns false, deleting nothing, when path is gone or is
// another file by then (a replacement moved aside is put back). OSError when
// the deletion fails, or when path was replaced twice meanwhile (the earlier
// replacement stays under the hidden name the message gives).
bool remove_if_unchanged(const std::string& path, const FileIdentity& expected);

// An advisory lock (flock) held while the object lives: runs that append to
// one ledger take turns by locking the directory that holds it, so no lock
// file is left anywhere. A path that is not a directory is a lock file,
// created when missing for an exclusive lock (never for a shared one). When
// another process holds the lock, `waiting` is called once and the
// constructor blocks until the lock is free. OSError when the path cannot
// be opened.
class FileLock {
 public:
  enum class Mode { exclusive, shared };
  explicit FileLock(const std::string& path, Mode mode = Mode::exclusive,
                    const std::function<void()>& waiting = {});
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Sequential reader with an explicit error on failure.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  // Replaces buf with up to n bytes; false at end of file.
  bool read_chunk(Bytes& buf, size_t n);
  // Reads one line including its "\n" (none on the last line); false at end.
  bool read_line(Bytes& line);
  FILE* handle() { return f_; }

 private:
  FILE* f_;
  std::string path_;
};

// A uniquely named temporary file, mode 0600, created exclusively with
// mkstemps. Removed when the guard goes out of scope unless released.
class TempFile {
 public:
  // In the system temporary directory.
  explicit TempFile(const std::string& suffix = "", const std::string& prefix = "qz7_");
  // In dir (e.g. beside an output file).
  static TempFile in_dir(const std::string& dir, const std::string& prefix, const std::string& suffix = "");
  // The same, handing the open descriptor (read-write) to the caller, who
  // closes it: the file need not be opened again by name.
  static TempFile in_dir_open(const std::string& dir, const std::string& prefix, const std::string& suffix,
                              int& fd);
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  // Keeps the file on disk and returns its path.
  std::string release();

 private:
  struct NoCreate {};
  explicit TempFile(NoCreate) {}
  void create(const std::string& dir, const std::string& prefix, const std::string& suffix, int* fd = nullptr);
  std::string path_;
  int slot_ = -1;
};

// Writes an output through a temporary file beside it; commit() renames it
// into place. Without commit() the temporary file is removed and an existing
// file at the target is left untouched.
//
// The target decides how: a new path or a regular file (also through a
// symbolic link, which is kept) is replaced by rename, keeping the old file's
// mode; a character device or FIFO is written through in place (there is no
// file to replace; a FIFO without a reader is refused rather than waited on);
// a directory, socket, block device or dangling link is refused before
// anything is written. Failures name the target, never the temporary file.
class AtomicOutput {
 public:
  explicit AtomicOutput(const std::string& target);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;
  void write(BytesView data);
  void flush();
  // The temporary file (the target itself when written in place).
  const std::string& temp_path() const;
  const std::string& target() const { return target_; }
  uint64_t bytes_written() const { return written_; }
  // Closes, then renames over the target. Durable: the data is synced
  // before the rename and the directory after it (see make_durable).
  enum class Sync { none, durable };
  void commit(Sync sync = Sync::none);
  // True when the target is written in place (device or FIFO).
  bool in_place() const { return in_place_; }

 private:
  std::string target_;
  std::string final_;  // the file the rename replaces (symbolic links resolved)
  std::optional<TempFile> tmp_;
  FILE* f_ = nullptr;
  uint64_t written_ = 0;
  bool in_place_ = false;
  bool keep_mode_ = false;
  unsigned keep_uid_ = 0, keep_gid_ = 0, mode_ = 0;
};

// Checks that target can be written by AtomicOutput (refusals as above),
// so a command can refuse before doing any work.
void check_output_path(const std::string& target);

// Where an output for target would be renamed from: the directory holding the
// file that would be replaced (symbolic links resolved).
std::string output_dir_for(const std::string& target);

// Largest input spooled from a pipe, FIFO or device (the container ceiling).
constexpr uint64_t kSpoolLimit = uint64_t(16) << 30;

// An input path that may be read more than once. A regular file is used as
// it is; anything else (pipe, FIFO, /dev/stdin, a process substitution, a
// device) is read exactly once into a private temporary file, so every later
// reader sees the same bytes. More than `limit` bytes fail with ValueError.
class RepeatableInput {
 public:
  explicit RepeatableInput(const std::string& path, uint64_t limit = kSpoolLimit);
  const std::string& path() const { return path_; }
  bool spooled() const { return tmp_.has_value(); }

 private:
  std::string path_;
  std::optional<TempFile> tmp_;
};

// Temporary files of this process are removed when it dies of SIGINT,
// SIGTERM, SIGHUP or SIGPIPE (then the signal takes its usual course), and
// SIGXFSZ is ignored so a file-size limit fails a write instead of killing.
// Installed on first use of TempFile/AtomicOutput for signals still at their
// default action; programs may call it early.
void install_cleanup_on_signals();
// Registers a path for that clean-up (TempFile does this itself); returns a
// slot for unregister_cleanup, or -1 when the table is full.
int register_cleanup(const std::string& path) noexcept;
void unregister_cleanup(int slot) noexcept;

}  // namespace qz7
