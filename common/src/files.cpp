#include "qz7/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qz7/errors.hpp"

namespace qz7 {
namespace {

[[noreturn]] void os_fail(const std::string& what, const std::string& path) {
  int e = errno;
  std::string msg = "[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": '" + path + "'";
  (void)what;
  if (e == ENOENT) throw FileNotFoundError(msg);
  throw OSError(msg);
}

}  // namespace

Bytes read_file(const std::string& path) {
  InputFile in(path);
  Bytes out, buf;
  while (in.read_chunk(buf, 1 << 20)) out += buf;
  return out;
}

Bytes read_head(const std::string& path, size_t n) {
  InputFile in(path);
  Bytes out, buf;
  while (out.size() < n && in.read_chunk(buf, std::min<size_t>(n - out.size(), 1 << 20))) out += buf;
  return out;
}

void write_file(const std::string& path, BytesView data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) os_fail("open", path);
  size_t n = data.empty() ? 0 : std::fwrite(data.data(), 1, data.size(), f);
  int rc = std::fclose(f);
  if (n != data.size() || rc != 0) os_fail("write", path);
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) os_fail("stat", path);
  return static_cast<uint64_t>(st.st_size);
}

void remove_quietly(const std::string& path) noexcept {
  if (!path.empty()) ::unlink(path.c_str());
}

std::string basename_of(const std::string& path) {
  auto p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string dirname_of(const std::string& path) {
  auto p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

InputFile::InputFile(const std::string& path) : f_(nullptr), path_(path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    os_fail("open", path);
  }
  f_ = std::fopen(path.c_str(), "rb");
  if (!f_) os_fail("open", path);
}

InputFile::~InputFile() {
  if (f_) std::fclose(f_);
}

bool InputFile::read_chunk(Bytes& buf, size_t n) {
  buf.resize(n);
  size_t got = std::fread(buf.data(), 1, n, f_);
  buf.resize(got);
  if (got == 0 && std::ferror(f_)) os_fail("read", path_);
  return got > 0;
}

bool InputFile::read_line(Bytes& line) {
  line.clear();
  int c;
  while ((c = std::getc(f_)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') return true;
  }
  if (std::ferror(f_)) os_fail("read", path_);
  return !line.empty();
}

TempFile::TempFile(const std::string& suffix, const std::string& prefix) { create(temp_dir(), prefix, suffix); }

TempFile TempFile::in_dir(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  TempFile t{NoCreate{}};
  t.create(dir, prefix, suffix);
  return t;
}

void TempFile::create(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  std::string pattern = dir + "/" + prefix + "XXXXXX" + suffix;
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkstemps creates the file exclusively with mode 0600.
  int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) os_fail("mkstemp", pattern);
  ::close(fd);
  path_.assign(buf.data());
}

TempFile::~TempFile() { remove_quietly(path_); }

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

std::string TempFile::release() {
  std::string p = path_;
  path_.clear();
  return p;
}

AtomicOutput::AtomicOutput(const std::string& target)
    : target_(target), tmp_(TempFile::in_dir(dirname_of(target), "." + basename_of(target) + ".", ".part")) {
  f_ = std::fopen(tmp_.path().c_str(), "wb");
  if (!f_) os_fail("open", tmp_.path());
}

AtomicOutput::~AtomicOutput() {
  if (f_) std::fclose(f_);
}

void AtomicOutput::write(BytesView data) {
  if (data.empty()) return;
  if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) os_fail("write", tmp_.path());
  written_ += data.size();
}

void AtomicOutput::flush() {
  if (std::fflush(f_) != 0) os_fail("write", tmp_.path());
}

void AtomicOutput::commit() {
  int rc = std::fclose(f_);
  f_ = nullptr;
  if (rc != 0) os_fail("write", tmp_.path());
  // Keep the usual permissions of a new file rather than the temp's 0600.
  mode_t um = ::umask(0);
  ::umask(um);
  ::chmod(tmp_.path().c_str(), 0666 & ~um);
  if (std::rename(tmp_.path().c_str(), target_.c_str()) != 0) os_fail("rename", target_);
  tmp_.release();
}

}  // namespace qz7
