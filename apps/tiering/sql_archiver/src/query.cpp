// Queries over the archives of one table: predicates and projection go to
// the queryable reader, which reads only the blocks that can match.
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/qz7reader.hpp"
#include "qz7/sql_archiver/archiver.hpp"

namespace qz7::sqlarch {
namespace {

constexpr size_t SIDECAR_LIMIT = 1048576;

// The sidecar beside a container: nothing when it does not exist.
std::optional<Json> load_sidecar(const std::string& container) {
  const std::string p = container + ".schema.json";
  if (!path_exists(p)) return std::nullopt;
  Bytes text = read_head(p, SIDECAR_LIMIT * 4);
  if (!is_valid_utf8(text)) throw UnicodeDecodeError("schema sidecar " + p + " is not valid UTF-8");
  // At most SIDECAR_LIMIT characters (code points) are parsed.
  size_t chars = 0, cut = 0;
  for (; cut < text.size() && chars < SIDECAR_LIMIT; ++cut)
    if ((static_cast<unsigned char>(text[cut]) & 0xc0) != 0x80) ++chars;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) ++cut;
  text.resize(cut);
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    throw ValueError("schema sidecar " + p + " is not valid JSON");
  }
}

// An archive of exactly this table: <table>__<12 hex digits>.qz7, or with
// "-<k>" before ".qz7" (a second archive of one range). The archives of a
// table named <table>__x do not match.
bool is_archive_of(const std::string& name, const std::string& table) {
  const std::string prefix = table + "__";
  if (name.size() < prefix.size() + 12 + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - 4, 4, ".qz7") != 0)
    return false;
  const std::string rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  for (size_t i = 0; i < 12; ++i)
    if (!std::isdigit(static_cast<unsigned char>(rest[i])) && !(rest[i] >= 'a' && rest[i] <= 'f')) return false;
  if (rest.size() == 12) return true;
  if (rest[12] != '-' || rest.size() == 13) return false;
  for (size_t i = 13; i < rest.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
  return true;
}

std::vector<std::string> archives_of(const std::string& out_dir, const std::string& table) {
  std::vector<std::string> out;
  DIR* d = ::opendir(out_dir.empty() ? "." : out_dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (is_archive_of(name, table))
      out.push_back(out_dir.empty() ? name : (out_dir.back() == '/' ? out_dir + name : out_dir + "/" + name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

Json stat_of(const Json& stats, const char* key) {
  auto it = stats.find(key);
  return it == stats.end() ? Json() : *it;
}

}  // namespace

QueryAnswer query(const std::string& out_dir, const std::string& table, const Conditions& where,
                  const std::optional<std::vector<std::string>>& select, int64_t limit) {
  check_table_name(table);
  QueryAnswer ans;
  bool have_columns = false;
  const bool projected = select && !select->empty();
  for (const std::string& path : archives_of(out_dir, table)) {
    QZ7Reader reader(path);
    reader.set_unquoted_empty_missing(true);
    std::vector<std::string> names;
    std::optional<Json> side = load_sidecar(path);
    if (side && side->is_object() && !side->empty() && side->contains("header") && (*side)["header"].is_boolean() &&
        !(*side)["header"].get<bool>()) {
      auto cols = side->find("columns");
      if (cols == side->end() || !cols->is_array()) throw KeyError("'columns'");
      for (const auto& c : *cols) {
        if (!c.is_object() || !c.contains("name")) throw KeyError("'name'");
        names.push_back(c["name"].is_string() ? c["name"].get<std::string>() : c["name"].dump());
      }
    } else if (side && !side->is_null() && !side->is_object() && !(side->is_array() && side->empty()) &&
               !(side->is_string() && side->get<std::string>().empty())) {
      throw ValueError("schema sidecar of " + path + " is not an object");
    } else {
      names = reader.column_names();
    }
    if (!have_columns) {
      ans.columns = names;
      have_columns = !names.empty();
    }
    auto position = [&](const std::string& name) -> int64_t {
      int64_t pos = -1;
      for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) pos = static_cast<int64_t>(i);
      if (pos < 0) throw KeyError(quoted_literal(name));
      return pos;
    };
    PredicateMap preds;
    // Equal to the empty text: a NULL (stored as an empty field without
    // quotes) matches the reader's predicate too and is dropped below.
    std::vector<int64_t> empty_eq;
    for (const auto& [name, cond] : where) {
      preds.set(ColumnKey(position(name)), cond.equal ? Predicate::equal(cond.value) : Predicate::range(cond.lo, cond.hi));
      if (cond.equal && cond.value.is_string() && cond.value.get<std::string>().empty())
        empty_eq.push_back(position(name));
    }
    std::optional<Projection> proj;
    std::vector<int64_t> positions;
    if (projected) {
      proj.emplace();
      for (const auto& name : *select) {
        positions.push_back(position(name));
        proj->push_back(ColumnKey(positions.back()));
      }
    }
    // Where each empty-text column sits in the scanned rows; with a
    // projection that leaves it out, it is scanned as an extra last cell.
    std::vector<size_t> check_at;
    for (int64_t c : empty_eq) {
      if (!proj) {
        check_at.push_back(static_cast<size_t>(c));
        continue;
      }
      auto it = std::find(positions.begin(), positions.end(), c);
      if (it != positions.end()) {
        check_at.push_back(static_cast<size_t>(it - positions.begin()));
      } else {
        check_at.push_back(proj->size());
        proj->push_back(ColumnKey(c));
      }
    }
    QueryResult res = reader.scan(preds, proj);
    if (!check_at.empty()) {
      const size_t width = projected ? positions.size() : names.size();
      std::vector<std::vector<std::optional<std::string>>> kept;
      for (auto& row : res.rows) {
        bool null = false;
        for (size_t at : check_at) null = null || (at < row.size() && !row[at]);
        if (null) continue;
        if (projected && row.size() > width) row.resize(width);
        kept.push_back(std::move(row));
      }
      const int64_t dropped = static_cast<int64_t>(res.rows.size() - kept.size());
      res.rows = std::move(kept);
      auto m = res.stats.find("matched");
      if (m != res.stats.end() && m->is_number_integer()) *m = m->get<int64_t>() - dropped;
    }
    ans.stats.push_back(FileStats{basename_of(path), stat_of(res.stats, "matched"), stat_of(res.stats, "bytes_read"),
                                  stat_of(res.stats, "total_block_bytes")});
    for (auto& row : res.rows) {
      ans.rows.push_back(std::move(row));
      if (static_cast<int64_t>(ans.rows.size()) >= limit) {
        // The names asked for: positions of this archive need not be those
        // of the first one's columns (a column dropped between two runs).
        if (projected) ans.columns = *select;
        return ans;
      }
    }
  }
  if (projected) ans.columns = *select;
  return ans;
}

}  // namespace qz7::sqlarch
