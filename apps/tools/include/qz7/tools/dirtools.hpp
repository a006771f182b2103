// Helpers shared by the directory tools (watcher, migrator, savings scanner):
// the tree walk, path forms, JSON text of plain values and number texts.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qz7::tools {

// Walks root top-down, depth first: for each directory visited, calls visit
// with the directory's path and the names of its entries that are not
// directories (a link to a directory counts as a directory and is never
// entered), sorted by byte value; then walks its subdirectories in the order
// the file system lists them. Directories that cannot be listed are passed
// over; a root that is missing or not a directory visits nothing. visit
// returns false to stop the walk.
void walk_tree(const std::string& root,
               const std::function<bool(const std::string& dir, const std::vector<std::string>& files)>& visit);

// dir joined with name by one separator.
std::string join_path(const std::string& dir, const std::string& name);
// Absolute against the working directory, "." and ".." folded lexically,
// repeated and trailing separators dropped; links are not resolved.
std::string absolute_normal(const std::string& path);
// path made relative to root (both taken as given, lexically).
std::string relative_to(const std::string& path, const std::string& root);
// Last path component (after a trailing separator is dropped).
std::string last_component(const std::string& path);
// True when path names a symbolic link whose target, fully resolved, lies
// outside the fully resolved root (a dangling link counts as outside).
bool link_leaves_root(const std::string& path, const std::string& root);

// A JSON string literal whose every byte is ASCII (the shared text form:
// short escapes, \uXXXX for everything outside blank..tilde, "/" as is;
// invalid UTF-8 reads as U+FFFD so the literal always reads back).
std::string json_quote(const std::string& text);

// First n characters of UTF-8 text (a byte that is not UTF-8 counts as one
// character), then padded with blanks to n characters when pad is set.
std::string utf8_cut(const std::string& s, size_t n, bool pad);
// Number of characters of UTF-8 text, counted as utf8_cut does.
size_t utf8_length(const std::string& s);
// Blanks on the left up to n characters.
std::string pad_left(const std::string& s, size_t n);
// Blanks on the right up to n characters.
std::string pad_right(const std::string& s, size_t n);

// Takes from a new container every permission bit that its source lacks,
// so a file readable by its owner only is not copied into one that all can
// read. Failures are ignored (the container is complete either way).
void narrow_mode(const std::string& container, const std::string& source) noexcept;

// A new directory of mode 0700 in the system temporary directory, removed
// with all it holds when the object goes. Restored or sampled copies of a
// user's data live in one, whatever mode the writer gives the files.
class PrivateDir {
 public:
  explicit PrivateDir(const std::string& prefix);
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// printf %g: at most six significant digits, trailing zeros dropped.
std::string general_format(double v);
// Wall clock in seconds since the epoch.
double wall_seconds();

}  // namespace qz7::tools
