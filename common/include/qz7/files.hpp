// Files: whole reads, bounded reads, owner-only temporary files removed on
// every path, and outputs that appear only once they are complete.
#pragma once
#include <cstdio>
#include <optional>
#include <string>

#include "qz7/bytes.hpp"

namespace qz7 {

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
// The system temporary directory ($TMPDIR, else /tmp).
std::string temp_dir();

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
  void create(const std::string& dir, const std::string& prefix, const std::string& suffix);
  std::string path_;
};

// Writes an output through a temporary file beside it; commit() renames it
// into place. Without commit() the temporary file is removed and an existing
// file at the target is left untouched.
class AtomicOutput {
 public:
  explicit AtomicOutput(const std::string& target);
  ~AtomicOutput();
  AtomicOutput(const AtomicOutput&) = delete;
  AtomicOutput& operator=(const AtomicOutput&) = delete;
  void write(BytesView data);
  void flush();
  const std::string& temp_path() const { return tmp_.path(); }
  const std::string& target() const { return target_; }
  uint64_t bytes_written() const { return written_; }
  // Closes, then renames over the target.
  void commit();

 private:
  std::string target_;
  TempFile tmp_;
  FILE* f_ = nullptr;
  uint64_t written_ = 0;
};

}  // namespace qz7
