// The bucket view (keys, sizes, ETags), the listing document, select
// pushdown over the queryable readers and the statistics object.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <set>

#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/coldtier.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/http_server.hpp"
#include "qz7/json.hpp"
#include "qz7/qz7reader.hpp"
#include "qz7/s3_gateway.hpp"

namespace qz7::s3 {

namespace {

constexpr std::string_view kSuffix = coldtier::QZ7_SUFFIX;

double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool set(const std::optional<std::string>& v) { return v && !v->empty(); }

// Regular file (following links): its mtime in ns.
std::optional<int64_t> regular_mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}


// mtime of a file that was just found regular; a file gone in between is a
// failure of the caller's request.
int64_t mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw OSError("cannot stat " + path);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::string iso_time(int64_t mtime_ns) {
  int64_t secs = mtime_ns / 1'000'000'000;
  if (mtime_ns < 0 && mtime_ns % 1'000'000'000) --secs;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Names directly inside a directory; nothing when it cannot be read.
std::optional<std::vector<std::string>> entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(std::move(name));
  }
  ::closedir(d);
  return out;
}

// Can a listing name the key? XML 1.0 has no form for invalid UTF-8, most
// control characters or U+FFFE/U+FFFF, and readers turn CR into LF: one such
// file name would make the whole listing unreadable to every client.
bool xml_can_carry(std::string_view key) {
  if (!is_valid_utf8(key)) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 && c != '\t' && c != '\n') return false;
    if (c == 0xEF && i + 2 < key.size() && static_cast<unsigned char>(key[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(key[i + 2]) & 0xFE) == 0xBE)
      return false;
  }
  return true;
}

// Could a key below rel (a directory path ending in "/") begin with prefix?
bool may_hold(const std::string& rel, const std::string& prefix) {
  const size_t n = std::min(rel.size(), prefix.size());
  return rel.compare(0, n, prefix, 0, n) == 0;
}

// Keys below dir (whose path relative to the root is rel), depth first.
// Directories are entered once (links cannot loop) and links, of files or
// directories, count only while they resolve inside the root.
void walk(const std::string& root, const std::string& dir, const std::string& rel, const std::string& prefix,
          bool linked, std::set<std::pair<dev_t, ino_t>>& seen, std::set<std::string>& keys) {
  auto names = entries(dir);
  if (!names) return;
  // In name order, so that a directory reached twice is listed under the
  // same path every time.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    if (name.empty() || name[0] == '.' || hidden_or_sidecar(name)) continue;
    const std::string path = join_path(dir, name);
    struct stat lst {}, st {};
    if (::lstat(path.c_str(), &lst) != 0 || ::stat(path.c_str(), &st) != 0) continue;
    const bool link = linked || S_ISLNK(lst.st_mode);
    if (S_ISDIR(st.st_mode)) {
      const std::string sub = rel + name + "/";
      if (!may_hold(sub, prefix)) continue;
      if (link && !resolves_inside(root, path)) continue;
      if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
      walk(root, path, sub, prefix, link, seen, keys);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (link && !resolves_inside(root, path)) continue;
    std::string key = rel + (ends_with(name, kSuffix) ? name.substr(0, name.size() - kSuffix.size()) : name);
    if (key.compare(0, prefix.size(), prefix) == 0 && xml_can_carry(key)) keys.insert(std::move(key));
  }
}

// A cell that the container's CSV quoted, back to its value.
std::string csv_cell(const std::string& v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return v;
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    out += v[i];
    if (v[i] == '"' && i + 2 < v.size() && v[i + 1] == '"') ++i;
  }
  return out;
}

std::optional<int64_t> limit_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) return parse_int(v.get<std::string>());
  return std::nullopt;
}

}  // namespace

// ---- construction ------------------------------------------------------------------

S3Gateway::S3Gateway(const std::string& root, GatewayOptions o) {
  if (set(o.access_key) != set(o.secret_key)) throw ValueError("access_key and secret_key must be set together");
  coldtier::GatewayOptions core_options;
  core_options.cache_dir = o.cache_dir.value_or("");
  core_options.max_cache_mb = static_cast<double>(o.max_cache_mb);
  core_ = std::make_unique<coldtier::ColdTierGateway>(root, core_options);
  bucket_ = o.bucket;
  host_ = o.host;
  port_ = o.port;
  region_ = o.region;
  if (set(o.access_key)) verifier_ = std::make_unique<SigV4Verifier>(*o.access_key, *o.secret_key, region_);
  t0_ = now_epoch();
  // Each cached reader holds a descriptor: keep to a share of the limit.
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    reader_capacity_ = std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur) / 8, 1, MAX_CACHED_READERS);
}

S3Gateway::~S3Gateway() {
  if (httpd_) httpd_->stop();
}

const std::string& S3Gateway::root() const { return core_->root(); }

// ---- bucket view ---------------------------------------------------------------------

std::vector<std::string> S3Gateway::list_keys(const std::string& prefix) const {
  std::set<std::string> keys;
  std::set<std::pair<dev_t, ino_t>> seen;
  struct stat st {};
  if (::stat(root().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  seen.insert({st.st_dev, st.st_ino});
  walk(root(), root(), "", prefix, false, seen, keys);
  return {keys.begin(), keys.end()};
}

std::optional<ObjectRecord> S3Gateway::stat(const std::string& key) {
  auto info = core_->describe(key);
  if (!info) return std::nullopt;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sizes_.find(key);
    if (it != sizes_.end() && it->second.tag == info->tag) return it->second;
  }
  ObjectRecord rec{0, info->mtime_ns, "", info->tag};
  if (info->size && info->md5) {
    rec.size = *info->size;
    rec.etag = *info->md5;
  } else if (!info->container) {
    // A plain file's ETag is the MD5 of its own bytes, read through in
    // pieces: a listing fills no cache. Size and ETag come from the same
    // read, since the file may be replaced after it was looked at.
    try {
      rec.etag = to_hex(md5_file(info->source, &rec.size));
    } catch (const FileNotFoundError&) {
      return std::nullopt;  // gone meanwhile
    }
    if (core_->describe(key).value_or(coldtier::ObjectInfo{}).tag != info->tag) return rec;  // changed while read
  } else {
    // Not converted yet: what can be told without converting. The ETag
    // names the container's identity and is no MD5, so it is never taken
    // for the served bytes' digest; the entry is not kept.
    return ObjectRecord{info->size.value_or(info->source_size), info->mtime_ns, info->tag, info->tag};
  }
  std::lock_guard<std::mutex> g(lock_);
  sizes_[key] = rec;
  return rec;
}

void S3Gateway::remember(const std::string& key, const std::string& tag, const std::shared_ptr<const std::string>& bytes) {
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sizes_.find(key);
    if (it != sizes_.end() && it->second.tag == tag) return;  // known already: no work per read
  }
  auto info = core_->describe(key);
  if (!info || info->tag != tag) return;  // changed meanwhile: the next look measures again
  ObjectRecord rec{bytes->size(), info->mtime_ns, etag(key, bytes), tag};
  std::lock_guard<std::mutex> g(lock_);
  sizes_[key] = rec;
}

std::string S3Gateway::etag(const std::string& key, const std::shared_ptr<const std::string>& bytes) {
  {
    std::lock_guard<std::mutex> g(digests_lock_);
    auto it = digests_.find(key);
    if (it != digests_.end() && it->second.first.lock() == bytes) return it->second.second;
  }
  std::string digest = to_hex(md5(*bytes));
  std::lock_guard<std::mutex> g(digests_lock_);
  digests_[key] = {bytes, digest};
  return digest;
}

Bytes S3Gateway::list_objects_xml(const ListRequest& req) {
  // Entries in byte order: keys, and the common prefixes that keys holding
  // the delimiter after the prefix roll up into (all keys of one common
  // prefix are neighbours in byte order, so each rolls up once).
  struct Entry {
    std::string name;
    bool common = false;
  };
  std::vector<Entry> all;
  for (std::string& key : list_keys(req.prefix)) {
    if (!req.delimiter.empty()) {
      size_t at = key.find(req.delimiter, req.prefix.size());
      if (at != std::string::npos) {
        std::string common = key.substr(0, at + req.delimiter.size());
        if (all.empty() || !all.back().common || all.back().name != common) all.push_back({std::move(common), true});
        continue;
      }
    }
    all.push_back({std::move(key), false});
  }
  std::optional<std::string> after;
  if (req.continuation_token) after = token_key(*req.continuation_token);
  else if (req.start_after) after = req.start_after;
  size_t first = 0;
  if (after)
    first = std::upper_bound(all.begin(), all.end(), *after,
                             [](const std::string& a, const Entry& e) { return a < e.name; }) -
            all.begin();
  size_t remaining = all.size() - first;
  size_t page = std::min<size_t>(remaining, static_cast<size_t>(std::max<int64_t>(req.max_keys, 0)));
  bool truncated = remaining > page;

  std::vector<std::string> lines;
  lines.push_back("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  lines.push_back("<ListBucketResult xmlns=\"" + std::string(S3_XMLNS) + "\">");
  lines.push_back("<Name>" + xml_escape(bucket_) + "</Name>");
  lines.push_back("<Prefix>" + xml_escape(req.prefix) + "</Prefix>");
  if (!req.delimiter.empty()) lines.push_back("<Delimiter>" + xml_escape(req.delimiter) + "</Delimiter>");
  if (req.continuation_token)
    lines.push_back("<ContinuationToken>" + xml_escape(*req.continuation_token) + "</ContinuationToken>");
  else if (req.start_after)
    lines.push_back("<StartAfter>" + xml_escape(*req.start_after) + "</StartAfter>");
  lines.push_back("<KeyCount>" + std::to_string(page) + "</KeyCount>");
  lines.push_back("<MaxKeys>" + std::to_string(req.max_keys) + "</MaxKeys>");
  lines.push_back(std::string("<IsTruncated>") + (truncated ? "true" : "false") + "</IsTruncated>");
  if (truncated && page > 0)
    lines.push_back("<NextContinuationToken>" + continuation_token(all[first + page - 1].name) +
                    "</NextContinuationToken>");
  std::vector<std::string> commons;
  for (size_t i = first; i < first + page; ++i) {
    const Entry& e = all[i];
    if (e.common) {
      commons.push_back("<CommonPrefixes><Prefix>" + xml_escape(e.name) + "</Prefix></CommonPrefixes>");
      continue;
    }
    std::optional<ObjectRecord> rec;
    try {
      rec = stat(e.name);
    } catch (const std::exception&) {
      // One object that cannot be looked at does not hide the others.
    }
    if (!rec) continue;
    lines.push_back("<Contents><Key>" + xml_escape(e.name) + "</Key><LastModified>" + iso_time(rec->mtime_ns) +
                    "</LastModified><ETag>&quot;" + rec->etag + "&quot;</ETag><Size>" + std::to_string(rec->size) +
                    "</Size><StorageClass>STANDARD</StorageClass></Contents>");
  }
  lines.insert(lines.end(), commons.begin(), commons.end());
  lines.push_back("</ListBucketResult>");
  return join(lines, "\n");
}

Bytes S3Gateway::list_buckets_xml() const {
  struct stat st {};
  int64_t created = static_cast<int64_t>(t0_) * 1'000'000'000;
  if (::stat(root().c_str(), &st) == 0)
    created = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListAllMyBucketsResult xmlns=\"" + std::string(S3_XMLNS) +
         "\"><Owner><ID>qz7</ID><DisplayName>qz7</DisplayName></Owner><Buckets><Bucket><Name>" + xml_escape(bucket_) +
         "</Name><CreationDate>" + iso_time(created) + "</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>";
}

// ---- select -------------------------------------------------------------------------

std::size_t S3Gateway::cached_readers() const {
  std::lock_guard<std::mutex> g(lock_);
  return readers_.size();
}

std::pair<std::shared_ptr<const QZ7Reader>, std::vector<std::string>> S3Gateway::reader_for(const std::string& key) {
  std::string container = join_path(root(), key + std::string(kSuffix));
  if (!coldtier::valid_key(key) || !regular_mtime(container) || !resolves_inside(root(), container)) return {nullptr, {}};
  int64_t mtime = mtime_of(container);
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = readers_.begin(); it != readers_.end(); ++it) {
      if (it->first != key || it->second.mtime_ns != mtime) continue;
      readers_.splice(readers_.end(), readers_, it);  // most recently used
      return {it->second.reader, it->second.names};
    }
  }
  // A descriptor must be free for the reader: give the cached ones back
  // first, and answer "slow down" rather than fail when none comes free.
  int probe = ::open(container.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0 && (errno == EMFILE || errno == ENFILE)) {
    {
      std::lock_guard<std::mutex> g(lock_);
      readers_.clear();
    }
    probe = ::open(container.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe < 0 && (errno == EMFILE || errno == ENFILE)) throw Overloaded("no file descriptor free for a reader");
  }
  if (probe >= 0) ::close(probe);
  std::shared_ptr<const QZ7Reader> reader;
  try {
    auto opened = std::make_shared<QZ7Reader>(container);
    // A quote-aware table tells a null (an empty field written bare) from
    // an empty text: the answer shows the null as JSON null.
    opened->set_unquoted_empty_missing(true);
    reader = std::move(opened);
  } catch (const NotQueryable&) {
    return {nullptr, {}};
  }
  std::vector<std::string> names;
  std::optional<Json> schema = bridges::load_schema(container);
  if (schema && !schema->is_object() && !schema->empty()) throw ValueError("schema sidecar is not an object");
  if (schema && schema->is_object() && !schema->empty() && schema->contains("header") &&
      (*schema)["header"] == false) {
    const Json& cols = (*schema)["columns"];
    if (!cols.is_array()) throw ValueError("schema sidecar without columns");
    for (const Json& c : cols) {
      if (!c.is_object() || !c.contains("name")) throw KeyError("'name'");
      names.push_back(c["name"].is_string() ? c["name"].get<std::string>() : c["name"].dump());
    }
  } else {
    names = reader->column_names();
  }
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = readers_.begin(); it != readers_.end(); ++it) {
    if (it->first == key) {
      readers_.erase(it);
      break;
    }
  }
  readers_.emplace_back(key, ReaderEntry{mtime, reader, names});
  // A reader dropped here closes once the scans still using it end.
  while (readers_.size() > reader_capacity_) readers_.pop_front();
  return {reader, names};
}

std::pair<int, Json> S3Gateway::select(const std::string& key, const Json& req) {
  // Named, not bound: the lambdas below use them.
  auto found = reader_for(key);
  auto& reader = found.first;
  auto& names = found.second;
  auto error = [](int status, const std::string& text) { return std::make_pair(status, Json{{"error", text}}); };
  if (!reader) return error(409, "object is not backed by a queryable QZ-7 file");

  auto resolve = [&](const Json& c) -> int64_t {
    if (c.is_boolean()) return c.get<bool>() ? 1 : 0;
    if (c.is_number_integer()) return reader->resolve(ColumnKey(c.get<int64_t>()));  // from the end when negative
    if (c.is_string()) {
      const std::string& s = c.get_ref<const std::string&>();
      for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == s) return static_cast<int64_t>(i);
      return reader->resolve(ColumnKey(s));
    }
    throw KeyError("no such column: " + c.dump());
  };
  auto empty_value = [](const Json& v) {
    return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) ||
           (v.is_string() && v.get_ref<const std::string&>().empty()) ||
           ((v.is_array() || v.is_object()) && v.empty());
  };

  PredicateMap where;
  std::optional<Projection> projection;
  std::vector<int64_t> proj_index;
  try {
    if (req.contains("where") && !empty_value(req["where"])) {
      const Json& w = req["where"];
      if (!w.is_object()) return error(400, "where must be an object of column: [lo,hi] or ['=',v]");
      for (auto it = w.begin(); it != w.end(); ++it) {
        const Json& pred = it.value();
        if (!pred.is_array() || pred.size() != 2)
          return error(400, "bad predicate for " + render_map(Json(it.key())) + ": [lo,hi] or ['=',v]");
        int64_t col = resolve(Json(it.key()));
        if (pred[0].is_string() && pred[0].get_ref<const std::string&>() == "=")
          where.set(ColumnKey(col), Predicate::equal(pred[1]));
        else
          where.set(ColumnKey(col), Predicate::range(pred[0], pred[1]));
      }
    }
    if (req.contains("select") && !req["select"].is_null()) {
      const Json& s = req["select"];
      if (!s.is_array()) return error(400, "select must be an array of columns");
      projection.emplace();
      for (const Json& c : s) {
        int64_t i = resolve(c);
        proj_index.push_back(i);
        projection->push_back(ColumnKey(i));
      }
    }
  } catch (const KeyError& e) {
    return error(400, e.what());
  }

  int64_t limit = 1000;
  if (req.contains("limit")) {
    auto l = limit_of(req["limit"]);
    if (!l) return error(400, "limit must be an integer");
    limit = *l;
  }
  limit = std::clamp<int64_t>(limit, 0, MAX_SELECT_ROWS);

  // The scan stops at the limit instead of holding every match, and says
  // whether more rows matched (the answer is then cut).
  QueryResult result;
  try {
    result = reader->scan(where, projection, limit);
  } catch (const QZ7Error&) {
    throw;
  } catch (const std::exception& e) {
    return error(400, "query error: " + kind_of(e) + ": " + e.what());
  }

  if (!projection) {
    int64_t n = reader->schema().value("columns", int64_t(0));
    for (int64_t i = 0; i < n; ++i) proj_index.push_back(i);
  }
  Json columns = Json::array();
  for (int64_t i : proj_index) {
    if (!names.empty() && i >= 0 && static_cast<size_t>(i) < names.size()) columns.push_back(names[i]);
    else columns.push_back("c" + std::to_string(i));
  }
  // A table split with CSV quoting already hands out unquoted cells; a
  // JSON string's cell is its contents as written, given as its value.
  const bool unquote = !reader->unquotes_cells();
  std::vector<uint8_t> json_string(proj_index.size());
  for (size_t j = 0; j < proj_index.size(); ++j) json_string[j] = reader->json_string_column(proj_index[j]);
  Json rows = Json::array();
  std::string value;
  const size_t keep = std::min<size_t>(result.rows.size(), static_cast<size_t>(limit));
  for (size_t r = 0; r < keep; ++r) {
    Json row = Json::array();
    for (size_t j = 0; j < result.rows[r].size(); ++j) {
      const Cell& cell = result.rows[r][j];
      if (!cell) row.push_back(nullptr);
      else if (j < json_string.size() && json_string[j])
        row.push_back(utf8_replace_invalid(json_string_value(*cell, value)));
      else row.push_back(utf8_replace_invalid(unquote ? csv_cell(*cell) : *cell));
    }
    rows.push_back(std::move(row));
  }
  Json answer = Json::object();
  answer["columns"] = std::move(columns);
  answer["rows"] = std::move(rows);
  answer["row_count"] = keep;
  answer["truncated"] = result.stats.value("limit_reached", false);
  answer["stats"] = result.stats;
  return {200, std::move(answer)};
}

// ---- statistics -------------------------------------------------------------------------

Json S3Gateway::stats_object() const {
  auto names = entries(root());
  if (!names) throw OSError("cannot list " + root());
  uint64_t at_rest = 0;
  for (const std::string& name : *names) {
    if (!ends_with(name, kSuffix)) continue;
    struct stat st {};
    std::string p = join_path(root(), name);
    if (::stat(p.c_str(), &st) != 0) throw OSError("cannot stat " + p);
    at_rest += static_cast<uint64_t>(st.st_size);
  }
  uint64_t known = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& [k, rec] : sizes_) known += rec.size;
  }
  int64_t saved = static_cast<int64_t>(stats_.select_block_bytes_total.load()) -
                  static_cast<int64_t>(stats_.select_bytes_read.load());
  Json o = Json::object();
  o["objects_served"] = stats_.objects_served.load();
  o["bytes_served"] = stats_.bytes_served.load();
  o["selects"] = stats_.selects.load();
  o["select_bytes_read"] = stats_.select_bytes_read.load();
  o["select_block_bytes_total"] = stats_.select_block_bytes_total.load();
  o["select_rows"] = stats_.select_rows.load();
  o["at_rest_bytes"] = at_rest;
  o["materialized_known_bytes"] = known;
  o["pushdown_bytes_saved"] = saved;
  o["uptime_s"] = static_cast<int64_t>(std::trunc(now_epoch() - t0_));
  return o;
}

}  // namespace qz7::s3
