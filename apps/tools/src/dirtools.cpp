/*
 * Filesystem, text and time helpers for the directory tools. walk_tree checks its root and then
 * lets walk_dir recurse, handing each directory's file names to a visitor that can stop the whole
 * walk by returning false. The path helpers work on the text of a path, except link_leaves_root,
 * which asks the file system. The padding and cutting helpers count UTF-8 characters through
 * utf8_step, so table columns line up for names that are not ASCII.
 */
#include "qz7/json.hpp"
#include "qz7/tools/dirtools.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/json_text.hpp"
#include "qz7/text.hpp"

namespace qz7::tools {

namespace fs = std::filesystem;

namespace {

// One directory level; returns false when the walk was stopped.
bool walk_dir(const std::string& dir,
              const std::function<bool(const std::string&, const std::vector<std::string>&)>& visit) {
  // A directory that cannot be opened is passed over and the walk goes on; false is kept for a
  // visitor that wants to stop.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return true;
  std::vector<std::string> files;
  std::vector<std::string> subdirs;  // real directories, in listing order
  while (dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string p = join_path(dir, name);
    struct stat st {};
    // stat follows links and lstat does not. A link to a directory is therefore neither listed as
    // a file nor entered, which keeps link cycles out of the walk, while a dangling link is listed
    // among the files.
    bool is_dir = ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!is_dir) {
      files.push_back(name);
      continue;
    }
    struct stat lst {};
    if (::lstat(p.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) subdirs.push_back(p);
  }
  // Closed before the visit and the recursion, so a deep tree does not hold one open descriptor
  // per level.
  d.reset();
  std::sort(files.begin(), files.end());
  if (!visit(dir, files)) return false;
  for (const auto& s : subdirs)
    if (!walk_dir(s, visit)) return false;
  return true;
}

}  // namespace

void walk_tree(const std::string& root,
               const std::function<bool(const std::string& dir, const std::vector<std::string>& files)>& visit) {
  struct stat st {};
  if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  walk_dir(root, visit);
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string absolute_normal(const std::string& path) {
  fs::path p = fs::absolute(path.empty() ? fs::path(".") : fs::path(path)).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Purely lexical. When no relative form exists, as between an absolute and a relative path, the
// path comes back unchanged.
std::string relative_to(const std::string& path, const std::string& root) {
  std::string r = fs::path(path).lexically_relative(fs::path(root)).string();
  return r.empty() ? path : r;
}

std::string last_component(const std::string& path) {
  std::string s = path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return "";
  auto pos = s.rfind('/');
  return pos == std::string::npos ? s : s.substr(pos + 1);
}

bool link_leaves_root(const std::string& path, const std::string& root) {
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return false;
  return !resolves_inside(root, path);
}

std::string json_quote(const std::string& text) { return json_text(Json(text)); }

namespace {
size_t utf8_step(const std::string& s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. A stray continuation byte, or a sequence running past the end
  // of the text, counts as one byte, so callers always advance and stay within the string.
  size_t len = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
  return i + len > s.size() ? 1 : len;
}
}  // namespace

std::string utf8_cut(const std::string& s, size_t n, bool pad) {
  std::string out;
  size_t chars = 0, i = 0;
  while (i < s.size() && chars < n) {
    const size_t len = utf8_step(s, i);
    out.append(s, i, len);
    i += len;
    ++chars;
  }
  // chars never exceeds n here, so the subtraction cannot wrap.
  if (pad) out.append(n - chars, ' ');
  return out;
}

size_t utf8_length(const std::string& s) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); i += utf8_step(s, i)) ++chars;
  return chars;
}

std::string pad_left(const std::string& s, size_t n) {
  const size_t len = utf8_length(s);
  return len >= n ? s : std::string(n - len, ' ') + s;
}

std::string pad_right(const std::string& s, size_t n) {
  const size_t len = utf8_length(s);
  return len >= n ? s : s + std::string(n - len, ' ');
}

void narrow_mode(const std::string& container, const std::string& source) noexcept {
  struct stat src {}, dst {};
  if (::stat(source.c_str(), &src) != 0 || ::stat(container.c_str(), &dst) != 0) return;
  // Permissions are only taken away: a 0644 container of a 0600 source becomes 0600, and a 0600
  // container of a 0644 source stays 0600.
  const mode_t narrowed = dst.st_mode & src.st_mode & 07777;
  if (narrowed != (dst.st_mode & 07777)) ::chmod(container.c_str(), narrowed);
}

PrivateDir::PrivateDir(const std::string& prefix) {
  // mkdtemp replaces the six X's in place, hence the writable string, and creates the directory
  // with mode 0700.
  std::string tmpl = join_path(temp_dir(), prefix + "XXXXXX");
  if (!::mkdtemp(tmpl.data()))
    throw OSError("cannot create a directory in " + temp_dir() + ": " + std::strerror(errno));
  path_ = tmpl;
}

PrivateDir::~PrivateDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string general_format(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace qz7::tools
