// The materialisation cache: memory LRU, bounded disk cache, conversion of
// containers to Parquet on first use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arrow/table.h>
#include <arrow/util/config.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/coldtier.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/http_server.hpp"
#include "qz7/json.hpp"
#include "qz7/qz7reader.hpp"

namespace qz7::coldtier {

namespace fs = std::filesystem;

// The file that stands for an object, with what identifies its content.
struct ColdTierGateway::Source {
  bool container = false;
  std::string path;
  std::string tag;  // digest of root, key and the file's identity
};

namespace {

constexpr const char* kDefaultCacheName = "qz7_coldtier_cache";
constexpr const char* kCacheExt = ".parquet";
constexpr size_t kDigestHex = 40;
// A cache file holds the bytes followed by their SHA-256.
constexpr size_t kSealSize = 32;

[[noreturn]] void os_error(const std::string& what, const std::string& path, int err = errno) {
  throw OSError(what + " " + path + ": " + std::strerror(err));
}

std::string normalised_absolute(const std::string& root) {
  std::string p = fs::absolute(root.empty() ? "." : root).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Cache files are named <40 hex digits>.parquet; nothing else in the
// directory is ours.
bool cache_file_name(const std::string& name) {
  if (name.size() != kDigestHex + std::strlen(kCacheExt) || !ends_with(name, kCacheExt)) return false;
  return std::all_of(name.begin(), name.begin() + kDigestHex,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The default directory is shared by every user of /tmp: it must be ours,
// a real directory, and private.
void make_private_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) os_error("cannot create cache directory", dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) os_error("cannot inspect cache directory", dir);
  if (S_ISLNK(st.st_mode)) throw OSError("refusing cache directory " + dir + ": it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) throw OSError("refusing cache directory " + dir + ": not a directory");
  if (st.st_uid != ::geteuid()) throw OSError("refusing cache directory " + dir + ": owned by another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) os_error("cannot make private", dir);
}

// The bytes and then their seal, so that a copy damaged on disk (cut short
// by a crash, a flipped bit) is told apart from a good one.
void write_sealed(const std::string& path, const std::string& bytes) {
  const Bytes seal = sha256(bytes);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) os_error("cannot write cache file", path);
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = ok && std::fwrite(seal.data(), 1, seal.size(), f) == seal.size();
  const int err = errno;
  if (std::fclose(f) != 0) os_error("cannot write cache file", path);
  if (!ok) os_error("cannot write cache file", path, err);
}

void make_dirs(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  fs::create_directories(dir, ec);
  if (ec) throw OSError("cannot create cache directory " + dir + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}


// dev, inode, size and modification time of a file, or "-" when absent.
std::string identity_of(const struct stat& st) {
  return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec);
}

// A container converted beside a sidecar that records other bytes.
struct HalfReplaced : std::exception {};

// The record tiering left in the sidecar, when it was made by the writer
// that serves now.
void recorded(const std::string& container, ObjectInfo& info) {
  std::optional<Json> side;
  try {
    side = bridges::load_schema(container);
  } catch (const std::exception&) {
    return;  // a sidecar that cannot be read records nothing; the conversion will say why
  }
  if (!side || !side->is_object()) return;
  auto it = side->find(SERVED_RECORD);
  if (it == side->end() || !it->is_object()) return;
  const Json& r = *it;
  if (r.value("writer", Json()) != served_writer()) return;
  if (!r.contains("size") || !r["size"].is_number_unsigned() || !r.contains("md5") || !r["md5"].is_string()) return;
  const std::string md5 = r["md5"].get<std::string>();
  if (md5.size() != 32 || md5.find_first_not_of("0123456789abcdef") != std::string::npos) return;
  info.size = r["size"].get<uint64_t>();
  info.md5 = md5;
}

}  // namespace

bool valid_key(std::string_view key) {
  if (key.empty() || key.find("..") != std::string_view::npos) return false;
  if (key.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (ends_with(std::string(key), bridges::SIDECAR_SUFFIX)) return false;
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    std::string_view part = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part[0] == '.') return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string served_writer() {
  // Bump the layout number whenever the served bytes of a table change
  // (writer properties, how the table is read back from the container).
  return std::string("qz7-served/1 arrow/") + ARROW_VERSION_STRING;
}

std::string served_parquet(const arrow::Table& table, std::optional<int64_t> row_group) {
  return bridges::table_to_parquet(table, row_group);
}

std::optional<int64_t> container_row_group(const std::string& container) {
  try {
    QZ7Reader reader(container);
    int64_t rg = reader.schema().value("row_group", int64_t(0));
    if (rg > 0) return rg;
  } catch (const NotQueryable&) {
  }
  return std::nullopt;
}

ColdTierGateway::ColdTierGateway(const std::string& root, GatewayOptions options)
    : root_(normalised_absolute(root)),
      host_(std::move(options.host)),
      port_(options.port),
      cache_dir_(std::move(options.cache_dir)),
      allow_remote_(options.allow_remote),
      report_(std::move(options.report)) {
  if (cache_dir_.empty()) {
    cache_dir_ = (fs::path(temp_dir()) / kDefaultCacheName).string();
    make_private_dir(cache_dir_);
  } else {
    make_dirs(cache_dir_);
  }
  const double mb = std::trunc(options.max_cache_mb);
  const double limit = std::isnan(mb) || mb <= 0 ? 0 : std::min(mb, 1e12);
  max_cache_ = static_cast<uint64_t>(limit) * 1048576ull;
  max_mem_ = max_cache_;
  max_conversions_ = std::max(1, options.max_conversions);
}

uint64_t ColdTierGateway::hits() const {
  std::lock_guard g(_lock);
  return hits_;
}
uint64_t ColdTierGateway::misses() const {
  std::lock_guard g(_lock);
  return misses_;
}
int ColdTierGateway::peak_conversions() const {
  std::lock_guard g(_slots_lock);
  return _peak_converting;
}
uint64_t ColdTierGateway::mem_bytes() const {
  std::lock_guard g(_lock);
  return _mem_bytes;
}
std::vector<std::string> ColdTierGateway::mem_keys() const {
  std::lock_guard g(_lock);
  return {_order.begin(), _order.end()};
}

std::optional<ColdTierGateway::Source> ColdTierGateway::find_source(const std::string& key, ObjectInfo* info) const {
  if (!valid_key(key)) return std::nullopt;
  for (bool container : {true, false}) {
    const std::string path = root_ + "/" + key + (container ? QZ7_SUFFIX : "");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Links anywhere on the path must not lead out of the root.
    if (!resolves_inside(root_, path)) continue;
    // "sealed": copies written before cache files carried their seal get
    // other names, so they are never read as sealed ones (they age out).
    std::string identity = std::string("sealed") + '\0' + root_ + '\0' + key + '\0' +
                           (container ? "container" : "plain") + '\0' + identity_of(st);
    if (container) {
      // The sidecar names and types the columns: the bytes depend on it.
      struct stat side {};
      const std::string sp = path + bridges::SIDECAR_SUFFIX;
      identity += '\0' + (::stat(sp.c_str(), &side) == 0 ? identity_of(side) : std::string("-"));
      identity += '\0' + served_writer();
    }
    Source s{container, path, to_hex(sha1(identity))};
    if (info) {
      info->container = container;
      info->source = path;
      info->tag = s.tag;
      info->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      info->source_size = static_cast<uint64_t>(st.st_size);
    }
    return s;
  }
  return std::nullopt;
}

std::optional<ObjectInfo> ColdTierGateway::describe(const std::string& key) const {
  ObjectInfo info;
  auto s = find_source(key, &info);
  if (!s) return std::nullopt;
  {
    std::lock_guard g(_lock);
    auto it = _mem.find(key);
    if (it != _mem.end() && it->second.first.tag == s->tag) info.size = it->second.first.bytes->size();
  }
  if (!info.container) {
    info.size = info.source_size;
    return info;
  }
  if (!info.size) {
    struct stat st {};
    const std::string cp = cache_file(*s);
    if (::lstat(cp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        static_cast<uint64_t>(st.st_size) >= kSealSize)
      info.size = static_cast<uint64_t>(st.st_size) - kSealSize;
  }
  ObjectInfo rec;
  recorded(s->path, rec);
  if (rec.size && (!info.size || *info.size == *rec.size)) {
    info.size = rec.size;
    info.md5 = rec.md5;
  }
  return info;
}

std::string ColdTierGateway::cache_file(const Source& s) const { return cache_dir_ + "/" + s.tag + kCacheExt; }

std::optional<std::string> ColdTierGateway::cache_path(const std::string& key) const {
  auto s = find_source(key);
  if (!s) return std::nullopt;
  return cache_file(*s);
}

// The cache file's bytes, touched as most recent; nothing when it is absent
// (or was evicted meanwhile), a link, not ours, or damaged.
std::optional<std::string> ColdTierGateway::read_cache_file(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return std::nullopt;
    os_error("cannot open cache file", path);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) os_error("cannot inspect cache file", path);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) os_error("cannot read cache file", path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A cache file never changes once renamed into place; a short one is
  // damaged and is produced again.
  if (got != bytes.size()) return std::nullopt;
  char probe;
  if (::read(fd, &probe, 1) != 0) return std::nullopt;
  if (bytes.size() < kSealSize) return std::nullopt;
  const size_t n = bytes.size() - kSealSize;
  if (sha256(std::string_view(bytes).substr(0, n)) != std::string_view(bytes).substr(n)) return std::nullopt;
  bytes.resize(n);
  if (::futimens(fd, nullptr) != 0) os_error("cannot touch cache file", path);
  return bytes;
}

void ColdTierGateway::mem_put(const std::string& key, const std::string& tag, ObjectBytes buf) {
  auto it = _mem.find(key);
  if (it != _mem.end()) {
    _mem_bytes -= it->second.first.bytes->size();
    _order.erase(it->second.second);
    _mem.erase(it);
  }
  _mem_bytes += buf->size();
  _order.push_back(key);
  _mem.emplace(key, std::make_pair(MemEntry{tag, std::move(buf)}, std::prev(_order.end())));
  while (_mem_bytes > max_mem_ && _mem.size() > 1) {
    auto oldest = _mem.find(_order.front());
    _mem_bytes -= oldest->second.first.bytes->size();
    _mem.erase(oldest);
    _order.pop_front();
  }
}

// Disk cache, else conversion (or the plain file), then disk and memory.
ObjectBytes ColdTierGateway::produce(const std::string& key, const Source& s) {
  const std::string cp = cache_file(s);
  if (auto cached = read_cache_file(cp)) {
    auto bytes = std::make_shared<const std::string>(std::move(*cached));
    std::lock_guard g(_lock);
    hits_++;
    mem_put(key, s.tag, bytes);
    return bytes;
  }
  std::string produced;
  if (s.container) {
    // A bounded number of conversions at once: each holds its table.
    {
      std::unique_lock g(_slots_lock);
      _slots_free.wait(g, [&] { return _converting < max_conversions_; });
      _converting++;
      _peak_converting = std::max(_peak_converting, _converting);
    }
    struct Slot {
      ColdTierGateway& gw;
      ~Slot() {
        {
          std::lock_guard g(gw._slots_lock);
          gw._converting--;
        }
        gw._slots_free.notify_one();
      }
    } slot{*this};
    const std::optional<int64_t> rg = container_row_group(s.path);
    produced = served_parquet(*bridges::from_qz7_table(s.path, std::nullopt, report_), rg);
    // Tiering moves a new sidecar and then its container into place: a
    // conversion between the two reads one table's values under the other's
    // columns. The sidecar's record of what its own container serves tells.
    ObjectInfo rec;
    recorded(s.path, rec);
    if (rec.md5 && *rec.md5 != to_hex(md5(produced))) throw HalfReplaced();
  } else {
    produced = read_file(s.path);
  }
  auto bytes = std::make_shared<const std::string>(std::move(produced));
  {
    // A name of our own per writer: two writers never share a temporary file.
    TempFile tmp = TempFile::in_dir(cache_dir_, s.tag + ".", ".tmp");
    write_sealed(tmp.path(), *bytes);
    if (::rename(tmp.path().c_str(), cp.c_str()) != 0) os_error("cannot move cache file into place", cp);
    tmp.release();
  }
  {
    std::lock_guard g(_lock);
    misses_++;
    mem_put(key, s.tag, bytes);
  }
  evict_if_needed();
  return bytes;
}

ObjectBytes ColdTierGateway::materialize(const std::string& key, std::string* tag) {
  // A replacement in progress is over within moments; one that never ends
  // is a sidecar that belongs to another container, and nothing is served.
  for (int wait_ms = 10;; wait_ms *= 2) {
    try {
      return materialize_once(key, tag);
    } catch (const HalfReplaced&) {
      if (wait_ms > 640) throw OSError("the container of " + key + " and its schema sidecar do not belong together");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  }
}

ObjectBytes ColdTierGateway::materialize_once(const std::string& key, std::string* tag) {
  auto source = find_source(key);
  if (!source) return nullptr;
  if (tag) *tag = source->tag;
  {
    std::lock_guard g(_lock);
    auto it = _mem.find(key);
    if (it != _mem.end() && it->second.first.tag == source->tag) {
      hits_++;
      _order.splice(_order.end(), _order, it->second.second);
      return it->second.first.bytes;
    }
  }
  // One producer per source identity; the others wait for its result (or
  // its failure) instead of converting again.
  std::promise<ObjectBytes> promise;
  std::shared_future<ObjectBytes> pending;
  bool producer = false;
  {
    std::lock_guard g(_flight_lock);
    auto it = _flights.find(source->tag);
    if (it != _flights.end()) {
      pending = it->second;
    } else {
      pending = promise.get_future().share();
      _flights.emplace(source->tag, pending);
      producer = true;
    }
  }
  if (!producer) {
    ObjectBytes bytes = pending.get();
    std::lock_guard g(_lock);
    hits_++;
    return bytes;
  }
  try {
    ObjectBytes bytes = produce(key, *source);
    promise.set_value(bytes);
    std::lock_guard g(_flight_lock);
    _flights.erase(source->tag);
    return bytes;
  } catch (...) {
    promise.set_exception(std::current_exception());
    std::lock_guard g(_flight_lock);
    _flights.erase(source->tag);
    throw;
  }
}

void ColdTierGateway::evict_if_needed() {
  struct Entry {
    std::string path;
    struct timespec mtime;
    uint64_t size;
  };
  std::vector<Entry> files;
  uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(cache_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!cache_file_name(name)) continue;
    struct stat st {};
    // Vanished meanwhile, a link, or someone else's: not ours to count.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    files.push_back({it->path().string(), st.st_mtim, static_cast<uint64_t>(st.st_size)});
    total += static_cast<uint64_t>(st.st_size);
  }
  std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  for (const auto& f : files) {
    if (total <= max_cache_) break;
    if (::unlink(f.path.c_str()) == 0) total -= f.size;
  }
}

}  // namespace qz7::coldtier
