#include "qz7/files.hpp"

#include <algorithm>

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qz7/errors.hpp"
#include "qz7/output_checks.hpp"

namespace qz7 {

std::string errno_message(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

void throw_errno(int err, const std::string& path) {
  if (err == ENOENT) throw FileNotFoundError(errno_message(err, path));
  throw OSError(errno_message(err, path));
}

namespace {

[[noreturn]] void os_fail(const std::string& what, const std::string& path) {
  (void)what;
  throw_errno(errno, path);
}

}  // namespace

Bytes read_file(const std::string& path) {
  InputFile in(path);
  Bytes out, buf;
  // A regular file's size is known: room for it (and one byte more, to see
  // it end) up front, so the buffer is never copied into a doubled one.
  // Chunks grow from 64 KiB (or from the size of a shorter file): each read
  // zero-fills its buffer first, which at 1 MiB outweighs reading a short
  // file.
  size_t chunk = 64u << 10;
  struct stat st;
  if (::fstat(::fileno(in.handle()), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size) + 1);
    chunk = std::min<size_t>(chunk, static_cast<size_t>(st.st_size) + 1);
  }
  while (in.read_chunk(buf, chunk)) {
    out += buf;
    chunk = std::min<size_t>(chunk * 2, 1u << 20);
  }
  return out;
}

Bytes read_head(const std::string& path, size_t n) {
  InputFile in(path);
  Bytes out, buf;
  // Each read zero-fills its buffer first: a shorter file's head is read in
  // a buffer of its size (and one byte more, to see it end) rather than of n.
  struct stat st;
  if (::fstat(::fileno(in.handle()), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < n)
    n = static_cast<size_t>(st.st_size) + 1;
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

std::string partial_prefix(const std::string& final_path) {
  // A name that fits the file system may not fit with 13 more bytes.
  constexpr size_t kAdded = 1 + 1 + 6 + 5;
  // The cut is taken from the middle: the end (".qz7") is how other tools
  // tell such a file from the user's.
  constexpr size_t kTail = 16;
  std::string base = basename_of(final_path);
  if (base.size() + kAdded > NAME_MAX) base.erase(NAME_MAX - kAdded - kTail, base.size() + kAdded - NAME_MAX);
  return "." + base + ".";
}

bool resolves_inside(const std::string& root, const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> r(::realpath(root.c_str(), nullptr), std::free);
  std::unique_ptr<char, void (*)(void*)> p(::realpath(path.c_str(), nullptr), std::free);
  if (!r || !p) return false;
  std::string rs = r.get(), ps = p.get();
  if (rs == "/") return ps != "/";
  return ps.size() > rs.size() && ps.compare(0, rs.size(), rs) == 0 && ps[rs.size()] == '/';
}

namespace {
thread_local std::optional<std::string> t_temp_dir;
}

ScopedTempDir::ScopedTempDir(std::string dir) : previous_(std::move(t_temp_dir)) { t_temp_dir = std::move(dir); }

ScopedTempDir::~ScopedTempDir() { t_temp_dir = std::move(previous_); }

std::string temp_dir() {
  if (t_temp_dir) return *t_temp_dir;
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

// ---- clean-up on signals ------------------------------------------------------
//
// A fixed table the handler can walk without allocating: a slot is claimed
// (0 -> 2), filled, then published (2 -> 1); the handler unlinks published
// slots only.

namespace {

constexpr int kSlots = 256;
constexpr size_t kSlotPath = 4096;
std::atomic<int> g_state[kSlots];
char g_paths[kSlots][kSlotPath];
std::atomic<bool> g_installed{false};
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Signals that came while a source stood aside to be deleted: acted on once
// it is deleted or back in place, so it is never left under a hidden name.
std::atomic<int> g_deferring{0};
std::atomic<int> g_deferred{0};

extern "C" void cleanup_handler(int sig) {
  g_deferred.store(sig);
  if (g_deferring.load() > 0) return;
  for (int i = 0; i < kSlots; ++i)
    if (g_state[i].load() == 1) ::unlink(g_paths[i]);
  // Take the signal's usual course (normally death by that signal).
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct SignalsDeferred {
  SignalsDeferred() { g_deferring.fetch_add(1); }
  ~SignalsDeferred() {
    if (g_deferring.fetch_sub(1) == 1)
      if (const int sig = g_deferred.exchange(0)) cleanup_handler(sig);
  }
};

}  // namespace

void install_cleanup_on_signals() {
  if (g_installed.exchange(true)) return;
  for (int sig : kCleanupSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    // Leave alone a signal the program ignores or handles itself.
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = cleanup_handler;
    sigemptyset(&sa.sa_mask);
    for (int other : kCleanupSignals) sigaddset(&sa.sa_mask, other);
    ::sigaction(sig, &sa, nullptr);
  }
  // Past a file-size limit a write then fails (and the output is discarded)
  // instead of the process being killed with its temporary files left.
  struct sigaction xfsz {};
  if (::sigaction(SIGXFSZ, nullptr, &xfsz) == 0 && !(xfsz.sa_flags & SA_SIGINFO) && xfsz.sa_handler == SIG_DFL)
    ::signal(SIGXFSZ, SIG_IGN);
}

int register_cleanup(const std::string& path) noexcept {
  if (path.empty() || path.size() >= kSlotPath) return -1;
  install_cleanup_on_signals();
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!g_state[i].compare_exchange_strong(expected, 2)) continue;
    std::memcpy(g_paths[i], path.c_str(), path.size() + 1);
    g_state[i].store(1);
    return i;
  }
  return -1;
}

void unregister_cleanup(int slot) noexcept {
  if (slot >= 0 && slot < kSlots) g_state[slot].store(0);
}

// ---- temporary files ------------------------------------------------------------

TempFile::TempFile(const std::string& suffix, const std::string& prefix) { create(temp_dir(), prefix, suffix); }

TempFile TempFile::in_dir(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  TempFile t{NoCreate{}};
  t.create(dir, prefix, suffix);
  return t;
}

TempFile TempFile::in_dir_open(const std::string& dir, const std::string& prefix, const std::string& suffix,
                               int& fd) {
  TempFile t{NoCreate{}};
  t.create(dir, prefix, suffix, &fd);
  return t;
}

void TempFile::create(const std::string& dir, const std::string& prefix, const std::string& suffix, int* keep) {
  std::string pattern = dir + "/" + prefix + "XXXXXX" + suffix;
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkstemps creates the file exclusively with mode 0600.
  int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) os_fail("mkstemp", pattern);
  if (keep)
    *keep = fd;
  else
    ::close(fd);
  path_.assign(buf.data());
  slot_ = register_cleanup(path_);
}

TempFile::~TempFile() {
  remove_quietly(path_);
  unregister_cleanup(slot_);
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), slot_(other.slot_) {
  other.path_.clear();
  other.slot_ = -1;
}

std::string TempFile::release() {
  std::string p = path_;
  path_.clear();
  unregister_cleanup(slot_);
  slot_ = -1;
  return p;
}

// ---- outputs ----------------------------------------------------------------------

namespace {

enum class OutKind { Replace, InPlace };

struct OutPlan {
  OutKind kind = OutKind::Replace;
  std::string final_path;  // what the rename replaces
  bool exists = false;
  struct stat st {};
  int own_fd = -1;  // written through this open descriptor (InPlace)
};

// /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N name a descriptor
// the caller opened for us (a shell redirect, perhaps ">>"): the output goes
// through it, or a rename would drop what the file held and what the caller
// writes around it.
int own_descriptor(const std::string& target) {
  int fd = -1;
  if (target == "/dev/stdout") {
    fd = 1;
  } else if (target == "/dev/stderr") {
    fd = 2;
  } else {
    for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
      if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string digits = target.substr(prefix.size());
      if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
      fd = std::stoi(digits);
    }
  }
  if (fd < 0 || ::fcntl(fd, F_GETFL) < 0) return -1;
  const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
  return mode == O_WRONLY || mode == O_RDWR ? fd : -1;
}

[[noreturn]] void refuse_output(int err, const std::string& path, const std::string& why) {
  std::string msg = "[Errno " + std::to_string(err) + "] " + why + ": '" + path + "'";
  if (err == ENOENT) throw FileNotFoundError(msg);
  throw OSError(msg);
}

// The rename lands in the folder of the final file: it must exist and take
// new files, or hours of work would end in a failed rename.
void check_output_folder(const std::string& final_path, const std::string& target) {
  const std::string dir = dirname_of(final_path);
  const std::string shown = dir.empty() ? std::string(".") : dir;
  struct stat st {};
  if (::stat(shown.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      throw FileNotFoundError("cannot write '" + target + "': the folder '" + shown + "' does not exist");
    os_fail("stat", shown);
  }
  if (!S_ISDIR(st.st_mode))
    throw FileNotFoundError("cannot write '" + target + "': '" + shown + "' is not a folder");
  if (::access(shown.c_str(), W_OK | X_OK) != 0)
    throw OSError("cannot write '" + target + "': the folder '" + shown + "' is not writable");
}

OutPlan plan_output(const std::string& target) {
  OutPlan p;
  p.final_path = target;
  if (const int fd = own_descriptor(target); fd >= 0) {
    if (::fstat(fd, &p.st) != 0) os_fail("stat", target);
    if (S_ISDIR(p.st.st_mode)) refuse_output(EISDIR, target, "Is a directory");
    // Temporary files that belong beside the output go beside the file.
    if (S_ISREG(p.st.st_mode))
      if (char* real = ::realpath(target.c_str(), nullptr)) {
        p.final_path = real;
        std::free(real);
      }
    p.kind = OutKind::InPlace;
    p.own_fd = fd;
    return p;
  }
  struct stat lst {};
  if (::lstat(target.c_str(), &lst) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) os_fail("stat", target);
    check_output_folder(target, target);
    return p;  // a new file
  }
  if (::stat(target.c_str(), &p.st) != 0) {
    if (S_ISLNK(lst.st_mode)) refuse_output(ENOENT, target, "Output is a dangling symbolic link");
    os_fail("stat", target);
  }
  const mode_t m = p.st.st_mode;
  if (S_ISDIR(m)) refuse_output(EISDIR, target, "Is a directory");
  if (S_ISSOCK(m)) refuse_output(ENXIO, target, "Output is a socket, not a file");
  if (S_ISBLK(m)) refuse_output(ENOTSUP, target, "Output is a block device; refusing to write over it");
  if (S_ISCHR(m) || S_ISFIFO(m)) {
    p.kind = OutKind::InPlace;
    return p;
  }
  p.exists = true;
  if (S_ISLNK(lst.st_mode)) {
    // Replace the file the link names and keep the link itself.
    char* real = ::realpath(target.c_str(), nullptr);
    if (!real) os_fail("realpath", target);
    p.final_path = real;
    std::free(real);
  }
  check_output_folder(p.final_path, target);
  return p;
}

// A FIFO with no reader would block the open for ever: wait a little for
// one, then refuse.
int open_in_place(const std::string& target, const OutPlan& p) {
  const struct stat& st = p.st;
  if (p.own_fd >= 0) {
    const int fd = ::fcntl(p.own_fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) os_fail("open", target);
    return fd;
  }
  if (!S_ISFIFO(st.st_mode)) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) os_fail("open", target);
    return fd;
  }
  for (int tries = 0;; ++tries) {
    int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      int fl = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO) os_fail("open", target);
    if (tries >= 100) refuse_output(ENXIO, target, "No process is reading the FIFO");
    ::usleep(50000);
  }
}

}  // namespace

void check_output_path(const std::string& target) { (void)plan_output(target); }

void check_not_same_file(const std::string& input, const std::string& output) {
  struct stat in {}, out {};
  if (::stat(input.c_str(), &in) != 0 || ::stat(output.c_str(), &out) != 0) return;
  // Devices and pipes are streams, not files that a rename would replace.
  if (!S_ISREG(out.st_mode)) return;
  if (in.st_dev == out.st_dev && in.st_ino == out.st_ino)
    throw SameFileError("the output '" + output + "' is the input file itself" +
                        (output == input ? std::string() : std::string(" (through a link)")) +
                        "; give another output name");
}

std::string output_dir_for(const std::string& target) {
  try {
    return dirname_of(plan_output(target).final_path);
  } catch (const std::exception&) {
    return dirname_of(target);
  }
}

AtomicOutput::AtomicOutput(const std::string& target) : target_(target) {
  OutPlan p = plan_output(target);
  final_ = p.final_path;
  if (p.kind == OutKind::InPlace) {
    in_place_ = true;
    int fd = open_in_place(target, p);
    f_ = ::fdopen(fd, "wb");
    if (!f_) {
      ::close(fd);
      os_fail("open", target);
    }
    return;
  }
  if (p.exists) {
    keep_mode_ = true;
    mode_ = p.st.st_mode & 07777;
    keep_uid_ = p.st.st_uid;
    keep_gid_ = p.st.st_gid;
  }
  // Written through the descriptor the file was created with: opening it
  // again by name costs a lookup and, with truncation, makes some file
  // systems flush it on close.
  int fd = -1;
  try {
    tmp_.emplace(TempFile::in_dir_open(dirname_of(final_), partial_prefix(final_), ".part", fd));
  } catch (const OSError&) {
    os_fail("open", target);
  }
  f_ = ::fdopen(fd, "wb");
  if (!f_) {
    ::close(fd);
    os_fail("open", target);
  }
}

AtomicOutput::~AtomicOutput() {
  if (f_) std::fclose(f_);
}

const std::string& AtomicOutput::temp_path() const { return tmp_ ? tmp_->path() : final_; }

void AtomicOutput::write(BytesView data) {
  if (data.empty()) return;
  if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) os_fail("write", target_);
  written_ += data.size();
}

void AtomicOutput::flush() {
  if (std::fflush(f_) != 0) os_fail("write", target_);
}

void sync_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) os_fail("open", path);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    errno = err;
    os_fail("sync", path);
  }
}

void sync_dir(const std::string& dir) {
  const std::string d = dir.empty() ? "." : dir;
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) os_fail("open", d);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) {
    errno = err;
    os_fail("sync", d);
  }
}

void make_durable(const std::string& path) {
  sync_file(path);
  sync_dir(dirname_of(path));
}

namespace {

// rename without replacing, with a hard link where the file system has no
// such rename; errno set on failure.
bool move_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace

void publish_durable(const std::string& temp, const std::string& target, const PublishOptions& options) {
  sync_file(temp);
  const bool moved = options.replace ? std::rename(temp.c_str(), target.c_str()) == 0 : move_no_replace(temp, target);
  if (!moved) {
    const int e = errno;
    const std::string what = options.failure.empty() ? "cannot publish " + target : options.failure;
    throw OSError(what + ": " + std::strerror(e));
  }
  sync_dir(dirname_of(target));
}

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_mode};
}

bool remove_if_unchanged(const std::string& path, const FileIdentity& expected) {
  const SignalsDeferred deferred;
  const std::string dir = dirname_of(path);
  static std::atomic<uint64_t> counter{0};
  std::string aside;
  for (;;) {
    aside = dir + "/.qz7-deleting." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    if (move_no_replace(path, aside)) break;
    if (errno == ENOENT) return false;
    if (errno != EEXIST) throw OSError("cannot delete " + path + ": " + std::strerror(errno));
  }
  // The entry moved is the file verified: it goes. Otherwise it is a file
  // that replaced it, and it goes back.
  const std::optional<FileIdentity> moved = identity_of(aside);
  if (moved && *moved == expected) {
    if (::unlink(aside.c_str()) != 0) {
      const int e = errno;
      move_no_replace(aside, path);
      throw OSError("cannot delete " + path + ": " + std::strerror(e));
    }
    sync_dir(dir);
    return true;
  }
  if (!move_no_replace(aside, path)) {
    const int e = errno;
    sync_dir(dir);
    throw OSError(path + " was replaced while it was being deleted, and again since; the first replacement is kept as " +
                  aside + (e == EEXIST ? "" : std::string(": ") + std::strerror(e)));
  }
  sync_dir(dir);
  return false;
}

void AtomicOutput::commit(Sync sync) {
  if (!f_) throw OSError("output already closed: '" + target_ + "'");
  if (in_place_) {
    int rc = std::fclose(f_);
    f_ = nullptr;
    if (rc != 0) os_fail("write", target_);
    return;
  }
  if (std::fflush(f_) != 0) os_fail("write", target_);
  const int fd = ::fileno(f_);
  if (sync == Sync::durable && ::fsync(fd) != 0) os_fail("sync", target_);
  if (keep_mode_) {
    if (::geteuid() == 0 && ::fchown(fd, keep_uid_, keep_gid_) != 0) { /* keep going with root's */ }
    ::fchmod(fd, mode_);
  } else {
    // The usual permissions of a new file rather than the temp's 0600.
    mode_t um = ::umask(0);
    ::umask(um);
    ::fchmod(fd, 0666 & ~um);
  }
  int rc = std::fclose(f_);
  f_ = nullptr;
  if (rc != 0) os_fail("write", target_);
  if (std::rename(tmp_->path().c_str(), final_.c_str()) != 0) os_fail("rename", target_);
  tmp_->release();
  if (sync == Sync::durable) sync_dir(dirname_of(final_));
}

// ---- locks --------------------------------------------------------------------------

FileLock::FileLock(const std::string& path, Mode mode, const std::function<void()>& waiting) : path_(path) {
  const bool shared = mode == Mode::shared;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  else if (shared)
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  else
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) os_fail("open", path);
  const int op = shared ? LOCK_SH : LOCK_EX;
  if (::flock(fd_, op | LOCK_NB) == 0) return;
  if (errno != EWOULDBLOCK) {
    int e = errno;
    ::close(fd_);
    errno = e;
    os_fail("lock", path);
  }
  if (waiting) waiting();
  while (::flock(fd_, op) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd_);
    errno = e;
    os_fail("lock", path);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- inputs read once ---------------------------------------------------------------

namespace {
[[noreturn]] void spool_fail(const std::string& path) {
  int e = errno;
  throw OSError("[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": while copying '" + path +
                "' to the temporary directory " + temp_dir());
}
}  // namespace

namespace {

// Kernel files (procfs, sysfs) are regular files whose size is not their
// length (0, or a page), and may change between reads.
bool kernel_file(const std::string& path, const struct stat& st) {
  if (st.st_size == 0) return true;
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 && (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC);
}

}  // namespace

RepeatableInput::RepeatableInput(const std::string& path, uint64_t limit) : path_(path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !kernel_file(path, st)) return;
  InputFile in(path);  // the usual errors for missing paths and directories
  TempFile spool(".spool", "qz7_in_");
  FILE* out = std::fopen(spool.path().c_str(), "wb");
  if (!out) os_fail("open", spool.path());
  Bytes buf;
  uint64_t total = 0;
  try {
    while (in.read_chunk(buf, 1 << 20)) {
      total += buf.size();
      if (total > limit) {
        throw ValueError("input '" + path + "' is longer than " + std::to_string(limit) +
                         " bytes, the most read from a pipe or device (use a regular file)");
      }
      if (std::fwrite(buf.data(), 1, buf.size(), out) != buf.size()) spool_fail(path);
    }
  } catch (...) {
    std::fclose(out);
    throw;
  }
  if (std::fclose(out) != 0) spool_fail(path);
  path_ = spool.path();
  tmp_.emplace(std::move(spool));
}

}  // namespace qz7
