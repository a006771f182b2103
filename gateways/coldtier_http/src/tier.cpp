// Directory tiering: every *.parquet under a tree becomes <file>.qz7, and the
// Parquet file goes only once the container gives back the same table.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <system_error>

#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/coldtier.hpp"
#include "qz7/files.hpp"

namespace qz7::coldtier {

namespace fs = std::filesystem;

namespace {

using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> id_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Candidates of one directory in listing order, then those of each
// subdirectory, depth first. Links to directories are followed, each
// directory entered once (a link back into the tree cannot loop), and a file
// reachable under two paths is taken once. Directories named *.parquet are
// no candidates.
void collect(const fs::path& dir, std::set<FileId>& seen_dirs, std::set<FileId>& seen_files,
             std::vector<std::string>& out) {
  auto id = id_of(dir);
  if (!id || !seen_dirs.insert(*id).second) return;
  std::error_code ec;
  std::vector<fs::path> subdirs;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code sec;
    const bool is_dir = fs::is_directory(it->path(), sec);
    if (is_dir) {
      subdirs.push_back(it->path());
      continue;
    }
    if (!ends_with(name, ".parquet") || !fs::is_regular_file(it->path(), sec)) continue;
    auto fid = id_of(it->path());
    if (fid && seen_files.insert(*fid).second) out.push_back(it->path().string());
  }
  if (ec) throw OSError("cannot list " + dir.string() + ": " + ec.message());
  for (const auto& sub : subdirs) collect(sub, seen_dirs, seen_files, out);
}

// A private directory beside the file for the conversion's output, removed
// with whatever it still holds.
struct WorkDir {
  std::string path;
  explicit WorkDir(const std::string& beside) {
    std::string tmpl = dirname_of(beside) + "/.qz7tier.XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw OSError("cannot create a work directory beside " + beside);
    path = tmpl;
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void move_into_place(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw OSError("cannot move " + from + " to " + to + ": " + ec.message());
}

}  // namespace

Json TierResult::to_json() const {
  Json j = Json::object();
  j["files"] = files;
  j["parquet_bytes"] = parquet_bytes;
  j["qz7_bytes"] = qz7_bytes;
  if (ratio) j["ratio"] = *ratio;
  else j["ratio"] = 0;
  return j;
}

std::string tier_summary(const TierResult& r) {
  return "tiered " + std::to_string(r.files) + " file(s): " + with_commas(r.parquet_bytes) + " -> " +
         with_commas(r.qz7_bytes) + " B = " + (r.ratio ? repr_double(*r.ratio) : std::string("0")) + "x smaller";
}

TierResult tier_dir_to_qz7(const std::string& root, std::optional<int64_t> row_group) {
  TierResult r;
  std::vector<std::string> candidates;
  std::set<FileId> seen_dirs, seen_files;
  std::error_code ec;
  if (fs::is_directory(root, ec)) collect(root, seen_dirs, seen_files, candidates);

  for (const std::string& p : candidates) {
    const std::string out = p + QZ7_SUFFIX;
    WorkDir work(p);
    const std::string staged = work.path + "/" + basename_of(out);
    bridges::to_qz7(p, staged, row_group);
    // The container must give back the file's table before anything goes.
    if (!bridges::tables_equal(*bridges::read_table(p), *bridges::from_qz7_table(staged))) {
      std::cerr << "warning: kept " << p << ": its container does not give back the same table" << std::endl;
      r.kept.push_back(p);
      continue;
    }
    // Sidecar first: a container is never in place without its schema.
    move_into_place(staged + bridges::SIDECAR_SUFFIX, out + bridges::SIDECAR_SUFFIX);
    move_into_place(staged, out);
    const auto pb = static_cast<int64_t>(file_size(p));
    const auto qb = static_cast<int64_t>(file_size(out));
    if (::unlink(p.c_str()) != 0) throw OSError("cannot delete " + p + ": " + std::strerror(errno));
    r.parquet_bytes += pb;
    r.qz7_bytes += qb;
    r.files++;
  }
  if (r.qz7_bytes > 0)
    r.ratio = std::strtod(fixed(static_cast<double>(r.parquet_bytes) / static_cast<double>(r.qz7_bytes), 2).c_str(),
                          nullptr);
  return r;
}

}  // namespace qz7::coldtier
