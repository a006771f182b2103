// Directory tiering: every *.parquet under a tree becomes <file>.qz7, and the
// Parquet file goes only once the container gives back the same table, is
// durable in place, and the file is still the one that was converted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <system_error>

#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/coldtier.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/json.hpp"

namespace qz7::coldtier {

namespace fs = std::filesystem;

namespace {

using FileId = std::pair<dev_t, ino_t>;

// Names of the private directories a run works in: one in the temporary
// directory for the table's CSV, one beside each file for its container.
constexpr std::string_view kRunPrefix = "qz7_tier.";
constexpr std::string_view kWorkPrefix = ".qz7tier.";

std::optional<FileId> id_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// An open descriptor closed on every path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
};

Fd open_dir(const std::string& dir) {
  return Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A private directory (0700) that is ours while its lock is held, removed
// with its content at the end. It is made under a shared lock on its
// parent, and a clean-up takes that lock alone, so a clean-up never finds a
// directory that was made but not yet locked.
class WorkDir {
 public:
  WorkDir(const std::string& parent, std::string_view prefix) : lock_(-1) {
    Fd p = open_dir(parent);
    if (p.fd < 0) throw OSError("cannot open " + parent + ": " + std::strerror(errno));
    while (::flock(p.fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    std::string tmpl = parent + "/" + std::string(prefix) + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw OSError("cannot create a work directory in " + parent + ": " + std::strerror(errno));
    path_ = tmpl;
    Fd own = open_dir(path_);
    if (own.fd < 0 || ::flock(own.fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      std::error_code ec;
      fs::remove_all(path_, ec);
      throw OSError("cannot lock the work directory " + path_ + ": " + std::strerror(err));
    }
    lock_ = std::move(own);
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Fd lock_;
};

// Removes the work directories of runs that ended without cleaning up
// (killed): those in dir whose name begins with prefix, owned by us, whose
// lock no live run holds.
void remove_stale(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.substr(0, prefix.size()) == prefix) found.emplace_back(name);
    }
    ::closedir(d);
  }
  if (found.empty()) return;
  Fd p = open_dir(dir);
  if (p.fd < 0) return;
  while (::flock(p.fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  for (const std::string& name : found) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    Fd w = open_dir(path);
    if (w.fd < 0 || ::flock(w.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a live run's
    std::error_code ec;
    fs::remove_all(path, ec);
  }
}

// Candidates of one directory in listing order, then those of each
// subdirectory, depth first. Links to directories are followed, each
// directory entered once (a link back into the tree cannot loop), and a file
// reachable under two paths is taken once. Directories named *.parquet are
// no candidates. Work directories that killed runs left are removed.
void collect(const fs::path& dir, std::set<FileId>& seen_dirs, std::set<FileId>& seen_files,
             std::vector<std::string>& out) {
  auto id = id_of(dir);
  if (!id || !seen_dirs.insert(*id).second) return;
  remove_stale(dir.string(), kWorkPrefix);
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

// The durable publish: synced, renamed, the directory synced.
void move_into_place(const std::string& from, const std::string& to) {
  PublishOptions o;
  o.failure = "cannot move " + from + " to " + to;
  publish_durable(from, to, o);
}

void set_mode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode & 0777) != 0) throw OSError("cannot set the mode of " + path + ": " + std::strerror(errno));
}

// Records the served Parquet's size and MD5 in the sidecar, so that a
// listing can tell both before anything is converted.
void record_served(const std::string& container, const arrow::Table& table) {
  const std::string bytes = served_parquet(table, container_row_group(container));
  std::optional<Json> side = bridges::load_schema(container);
  if (!side || !side->is_object()) return;
  Json rec = Json::object();
  rec["writer"] = served_writer();
  rec["size"] = static_cast<uint64_t>(bytes.size());
  rec["md5"] = to_hex(md5(bytes));
  (*side)[SERVED_RECORD] = rec;
  AtomicOutput out(container + bridges::SIDECAR_SUFFIX);
  out.write(bridges::sidecar_text(*side));
  out.commit();
}

// The file's own rows per row group, when all its groups but the last have
// that many: the container, and so the Parquet served for it, then cut
// its rows where the file did, and engines prune them as they did.
std::optional<int64_t> source_row_group(const std::string& parquet) {
  constexpr int64_t kMost = int64_t(1) << 22;  // the container's largest row group
  auto meta = parquet::ParquetFileReader::OpenFile(parquet, false)->metadata();
  const int n = meta->num_row_groups();
  if (n < 1) return std::nullopt;
  const int64_t first = meta->RowGroup(0)->num_rows();
  for (int i = 1; i + 1 < n; i++)
    if (meta->RowGroup(i)->num_rows() != first) return std::nullopt;
  if (n > 1 && meta->RowGroup(n - 1)->num_rows() > first) return std::nullopt;
  if (first < 1 || first > kMost) return std::nullopt;
  return first;
}

enum class Outcome { tiered, kept, failed };

struct FileReport {
  Outcome outcome = Outcome::failed;
  std::string reason;
  int64_t parquet_bytes = 0, qz7_bytes = 0;
};

// One candidate: convert in a work directory beside it, read back, record,
// make durable, check the file is still the one converted, move into place,
// check again, delete.
FileReport tier_one(const std::string& p, std::optional<int64_t> row_group) {
  FileReport rep;
  const std::string out = p + QZ7_SUFFIX;
  const std::string side_out = out + bridges::SIDECAR_SUFFIX;
  const std::string dir = dirname_of(p);
  const auto before = identity_of(p);
  if (!before) {
    rep.reason = "it disappeared or is no regular file";
    return rep;
  }
  WorkDir work(dir, kWorkPrefix);
  const std::string staged = work.path() + "/" + basename_of(out);
  const std::string staged_side = staged + bridges::SIDECAR_SUFFIX;
  bridges::to_qz7(p, staged, row_group ? row_group : source_row_group(p));
  {
    auto back = bridges::from_qz7_table(staged);
    // The container must give back the file's table before anything goes.
    const auto original = bridges::read_table(p);
    if (!bridges::tables_equal(*original, *back)) {
      rep.outcome = Outcome::kept;
      rep.reason = "its container does not give back the same table";
      return rep;
    }
    if (auto lost = bridges::lost_field_id(*original, *back)) {
      rep.outcome = Outcome::kept;
      rep.reason = *lost;
      return rep;
    }
    record_served(staged, *back);
  }
  // Other readers of the Parquet file can read its container.
  set_mode(staged, before->mode);
  set_mode(staged_side, before->mode);
  if (identity_of(p) != before) {
    rep.outcome = Outcome::kept;
    rep.reason = "it changed while it was being tiered";
    return rep;
  }
  // Sidecar first: a container is never in place without its schema.
  move_into_place(staged_side, side_out);
  move_into_place(staged, out);
  rep.parquet_bytes = static_cast<int64_t>(before->size);
  rep.qz7_bytes = static_cast<int64_t>(file_size(out));
  // A file replaced meanwhile stays, and the container of its old version
  // goes.
  bool removed = false;
  try {
    removed = remove_if_unchanged(p, *before);
  } catch (const OSError& e) {
    rep.reason = e.what();
    return rep;
  }
  if (!removed) {
    remove_quietly(out);
    remove_quietly(side_out);
    sync_dir(dir);
    rep.outcome = Outcome::kept;
    rep.reason = "it changed while it was being tiered";
    return rep;
  }
  rep.outcome = Outcome::tiered;
  return rep;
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
  // The table's CSV goes to a private directory of this run, so that what
  // a killed run leaves is found and removed by the next one.
  const std::string tmp = temp_dir();
  remove_stale(tmp, kRunPrefix);
  WorkDir run(tmp, kRunPrefix);
  ScopedTempDir scoped(run.path());

  std::vector<std::string> candidates;
  std::set<FileId> seen_dirs, seen_files;
  std::error_code ec;
  if (fs::is_directory(root, ec)) collect(root, seen_dirs, seen_files, candidates);

  for (const std::string& p : candidates) {
    FileReport rep;
    try {
      rep = tier_one(p, row_group);
    } catch (const GateRefusal&) {
      throw;
    } catch (const std::exception& e) {
      rep.outcome = Outcome::failed;
      rep.reason = kind_of(e) + ": " + e.what();
    }
    switch (rep.outcome) {
      case Outcome::tiered:
        r.parquet_bytes += rep.parquet_bytes;
        r.qz7_bytes += rep.qz7_bytes;
        r.files++;
        break;
      case Outcome::kept:
        std::cerr << "warning: kept " << p << ": " << rep.reason << std::endl;
        r.kept.push_back(p);
        break;
      case Outcome::failed:
        std::cerr << "warning: failed " << p << ": " << rep.reason << std::endl;
        r.failed.push_back(p);
        break;
    }
  }
  if (r.qz7_bytes > 0)
    r.ratio = std::strtod(fixed(static_cast<double>(r.parquet_bytes) / static_cast<double>(r.qz7_bytes), 2).c_str(),
                          nullptr);
  return r;
}

}  // namespace qz7::coldtier
