// The active set of a Delta table, replayed from its JSON commits.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <arrow/array.h>
#include <arrow/table.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "qz7/delta_tiering.hpp"
#include "qz7/errors.hpp"
#include "qz7/bridges/parquet_bridge.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"

namespace qz7::delta {
namespace {

namespace fs = std::filesystem;

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names of the directory's entries; none when it cannot be listed.
std::vector<std::string> entry_names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// The shell pattern "*<suffix>": a leading dot is not matched by the star.
bool matches_star(const std::string& name, const std::string& suffix) {
  return !name.empty() && name[0] != '.' && name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A file action's key: its path and the unique id of its deletion vector
// (empty for none). A file whose deletion vector is replaced is removed
// under its old key and added under its new one, in either order.
using FileKey = std::pair<std::string, std::string>;

std::string dv_id(const std::string& storage, const std::string& where, std::optional<int64_t> offset) {
  return storage + where + (offset ? "@" + std::to_string(*offset) : "");
}

// Insertion-ordered set of file keys: adding a present key keeps its place,
// removing and adding again moves it to the end. A path is listed once, at
// the place of its first live key.
class ActiveSet {
 public:
  void add(const FileKey& k) {
    if (index_.count(k)) return;
    index_[k] = order_.size();
    order_.push_back(k);
    live_.push_back(true);
  }
  void remove(const FileKey& k) {
    auto it = index_.find(k);
    if (it == index_.end()) return;
    live_[it->second] = false;
    index_.erase(it);
  }
  std::vector<std::string> items() const {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (size_t i = 0; i < order_.size(); ++i)
      if (live_[i] && seen.insert(order_[i].first).second) out.push_back(order_[i].first);
    return out;
  }

 private:
  std::vector<FileKey> order_;
  std::vector<bool> live_;
  std::map<FileKey, size_t> index_;
};

std::string action_path(const Json& action, const char* kind, const std::string& commit) {
  const Json& body = action.at(kind);
  if (!body.is_object() || !body.contains("path") || !body.at("path").is_string())
    throw ValueError(std::string("\"") + kind + "\" action without a text \"path\" in " + commit);
  return body.at("path").get<std::string>();
}

FileKey action_key(const Json& action, const char* kind, const std::string& commit) {
  std::string path = action_path(action, kind, commit);
  const Json& dv = action.at(kind).value("deletionVector", Json());
  if (!dv.is_object()) return {path, ""};
  auto text = [&](const char* k) {
    const Json& v = dv.value(k, Json());
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  std::optional<int64_t> offset;
  if (const Json& o = dv.value("offset", Json()); o.is_number_integer()) offset = o.get<int64_t>();
  return {path, dv_id(text("storageType"), text("pathOrInlineDv"), offset)};
}

void replay_commit(const std::string& commit, ActiveSet& active) {
  InputFile in(commit);
  Bytes raw;
  while (in.read_line(raw)) {
    if (!is_valid_utf8(raw)) throw UnicodeDecodeError("commit file is not valid UTF-8: " + commit);
    // A lone carriage return also ends a line.
    for (const std::string& piece : split(raw, '\r')) {
      std::string line = strip(piece);
      if (line.empty()) continue;
      Json action;
      try {
        action = Json::parse(line);
      } catch (const Json::parse_error& e) {
        throw ValueError("invalid JSON in commit " + commit + ": " + e.what());
      }
      if (!action.is_object()) throw ValueError("commit action is not a JSON object in " + commit);
      if (action.contains("add"))
        active.add(action_key(action, "add", commit));
      else if (action.contains("remove"))
        active.remove(action_key(action, "remove", commit));
    }
  }
}

// realpath of the deepest existing ancestor of p (p itself when it exists).
std::string resolved_prefix(const fs::path& p) {
  fs::path cur = p;
  while (true) {
    char buf[PATH_MAX];
    if (::realpath(cur.c_str(), buf)) return buf;
    if (!cur.has_relative_path()) return cur.string();
    cur = cur.parent_path();
  }
}

bool within(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  std::string prefix = outer == "/" ? outer : outer + "/";
  return inner.compare(0, prefix.size(), prefix) == 0;
}

// The absolute path of one log path, refused unless it stays in the table:
// a relative path, or an absolute path or "file://" URI that names a place
// inside it.
std::string confined_path(const std::string& root, const std::string& real_root, const std::string& raw) {
  auto refuse = [&](const std::string& why) {
    return ValueError("refusing data file path from the commit log (" + why + "): " + raw);
  };
  std::string text = raw;
  if (text.rfind("file://", 0) == 0) {
    text.erase(0, 7);
    if (text.empty() || text[0] != '/') throw refuse("not a local path");
  } else if (text.find("://") != std::string::npos) {
    throw refuse("not a local path");
  }
  std::string rel;
  try {
    rel = percent_decode(text);
  } catch (const ValueError& e) {
    throw refuse(e.what());
  }
  if (rel.empty()) throw refuse("empty");
  for (const std::string& part : split(rel, '/'))
    if (part == "..") throw refuse("leaves the table");
  std::string abs = (rel[0] == '/' ? fs::path(rel) : fs::path(root) / rel).lexically_normal().string();
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  if (!within(abs, root) || abs == root) throw refuse("outside the table");
  if (!within(resolved_prefix(abs), real_root)) throw refuse("a link leads out of the table");
  return abs;
}

// The version a log file name starts with (its 20 digits); -1 for none.
int64_t version_of(const std::string& name) {
  if (name.size() < 20) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < 20; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return -1;
    v = v * 10 + (name[i] - '0');
  }
  return v;
}

// The files of the newest complete checkpoint: "<v>.checkpoint.parquet", or
// all parts "<v>.checkpoint.<i>.<n>.parquet" of one version.
struct Checkpoint {
  int64_t version = -1;
  std::vector<std::string> files;
};

Checkpoint newest_checkpoint(const std::string& log_dir, const std::vector<std::string>& names) {
  std::map<int64_t, std::vector<std::string>> single;
  std::map<std::pair<int64_t, int64_t>, std::set<std::string>> parts;  // (version, part count)
  auto digits = [](const std::string& t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (const std::string& n : names) {
    const int64_t v = version_of(n);
    if (v < 0) continue;
    const std::string rest = n.substr(20);
    if (rest == ".checkpoint.parquet") {
      single[v].push_back(log_dir + "/" + n);
      continue;
    }
    if (rest.size() != 12 + 21 + 8 || rest.compare(0, 12, ".checkpoint.") != 0 || !rest.ends_with(".parquet")) continue;
    const std::string mid = rest.substr(12, 21);  // <part>.<parts>, ten digits each
    if (mid[10] != '.' || !digits(mid.substr(0, 10)) || !digits(mid.substr(11))) continue;
    parts[{v, std::stoll(mid.substr(11))}].insert(log_dir + "/" + n);
  }
  Checkpoint best;
  for (const auto& [v, files] : single)
    if (v > best.version) best = {v, files};
  for (const auto& [key, files] : parts)
    if (key.first > best.version && static_cast<int64_t>(files.size()) == key.second)
      best = {key.first, std::vector<std::string>(files.begin(), files.end())};
  return best;
}

// The file keys a checkpoint holds as added, in file order.
std::vector<FileKey> checkpoint_adds(const Checkpoint& cp) {
  std::vector<FileKey> out;
  for (const std::string& file : cp.files) {
    std::shared_ptr<arrow::Table> t = bridges::read_table(file);
    std::shared_ptr<arrow::ChunkedArray> add = t->GetColumnByName("add");
    if (!add) throw ValueError("checkpoint without \"add\" actions: " + file);
    for (const auto& chunk : add->chunks()) {
      auto adds = std::dynamic_pointer_cast<arrow::StructArray>(chunk);
      std::shared_ptr<arrow::Array> path = adds ? adds->GetFieldByName("path") : nullptr;
      auto paths = std::dynamic_pointer_cast<arrow::StringArray>(path);
      if (!paths) throw ValueError("checkpoint \"add\" actions without a text \"path\": " + file);
      auto dvs = std::dynamic_pointer_cast<arrow::StructArray>(adds->GetFieldByName("deletionVector"));
      auto dv_text = [&](int64_t i, const char* name) {
        auto a = dvs ? std::dynamic_pointer_cast<arrow::StringArray>(dvs->GetFieldByName(name)) : nullptr;
        return a && a->IsValid(i) ? a->GetString(i) : std::string();
      };
      auto offsets = dvs ? dvs->GetFieldByName("offset") : nullptr;
      for (int64_t i = 0; i < adds->length(); ++i) {
        if (!adds->IsValid(i) || !paths->IsValid(i)) continue;
        if (!dvs || !dvs->IsValid(i)) {
          out.push_back({paths->GetString(i), ""});
          continue;
        }
        std::optional<int64_t> offset;
        if (offsets && offsets->IsValid(i)) {
          if (auto o32 = std::dynamic_pointer_cast<arrow::Int32Array>(offsets)) offset = o32->Value(i);
          if (auto o64 = std::dynamic_pointer_cast<arrow::Int64Array>(offsets)) offset = o64->Value(i);
        }
        out.push_back({paths->GetString(i), dv_id(dv_text(i, "storageType"), dv_text(i, "pathOrInlineDv"), offset)});
      }
    }
  }
  return out;
}

}  // namespace

void print_line(const std::string& line) { std::cout << line << '\n' << std::flush; }

std::string percent_decode(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int hi = i + 2 < text.size() ? hex(text[i + 1]) : -1;
    int lo = hi >= 0 ? hex(text[i + 2]) : -1;
    if (lo < 0) throw ValueError("bad percent escape in path: " + text);
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') throw ValueError("percent escape of NUL in path: " + text);
    out += c;
    i += 2;
  }
  // Paths are recorded as text (the ledger), so they must stay UTF-8.
  if (!is_valid_utf8(out)) throw ValueError("percent escapes in path do not decode to UTF-8: " + text);
  return out;
}

std::vector<std::string> active_from_log(const std::string& root, std::vector<std::string>* refused) {
  std::string log_dir = (fs::path(root) / "_delta_log").string();
  if (!is_dir(log_dir)) throw FileNotFoundError("not a Delta table (no _delta_log): " + root);
  std::vector<std::string> names = entry_names(log_dir);

  // Commits older than a checkpoint may have been cleaned up: the active
  // set starts from the newest checkpoint and goes on with the later commits.
  ActiveSet active;
  int64_t from = -1;
  const Checkpoint cp = newest_checkpoint(log_dir, names);
  if (cp.version >= 0) {
    try {
      for (const FileKey& k : checkpoint_adds(cp)) active.add(k);
      from = cp.version;
    } catch (const std::exception& e) {
      active = ActiveSet();
      std::cerr << "warning: cannot read the table's checkpoint " << cp.files.front() << " (" << kind_of(e) << ": "
                << e.what() << "); the active files come from the JSON commits alone and may be incomplete."
                << std::endl;
    }
  }

  std::vector<std::string> commits;
  for (const std::string& n : names)
    if (matches_star(n, ".json") && (from < 0 || version_of(n) > from)) commits.push_back(log_dir + "/" + n);
  std::sort(commits.begin(), commits.end());  // byte order of UTF-8 is code-point order
  for (const std::string& c : commits) replay_commit(c, active);

  std::string real_root = resolved_prefix(root);
  std::vector<std::string> out;
  for (const std::string& rel : active.items()) {
    try {
      out.push_back(confined_path(root, real_root, rel));
    } catch (const ValueError& e) {
      if (!refused) throw;
      refused->push_back(e.what());
    }
  }
  return out;
}

std::vector<std::string> active_data_files(const std::string& table_path, std::vector<std::string>* refused) {
  return active_from_log(ledger::absolute_lexical(table_path), refused);
}

}  // namespace qz7::delta
