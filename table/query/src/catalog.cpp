// QZ7Catalog: footer facts and column bounds of many queryable containers,
// whole-file pruning, and scans over the survivors.
#include "qz7/catalog.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "qz7/json.hpp"
#include "qz7/numbers.hpp"
#include "qz7/errors.hpp"
#include "qz7/rangereader.hpp"

namespace qz7 {

namespace {

bool is_directory(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Shell-style expansion; names beginning with "." only where the pattern
// says so; no match gives nothing. Backslashes are literal unless `escaped`.
std::vector<std::string> expand(const std::string& pattern, bool escaped = false) {
  glob_t g{};
  std::vector<std::string> out;
  int rc = ::glob(pattern.c_str(), GLOB_NOSORT | (escaped ? 0 : GLOB_NOESCAPE), nullptr, &g);
  if (rc == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> candidates_of(const std::string& files) {
  if (is_directory(files)) {
    // The directory's own name is no pattern: "day[1]" must not list "day1".
    std::string pattern;
    for (char ch : files) {
      if (ch == '*' || ch == '?' || ch == '[' || ch == ']' || ch == '\\') pattern += '\\';
      pattern += ch;
    }
    if (pattern.empty() || pattern.back() != '/') pattern += '/';
    return expand(pattern + "*.qz7", true);
  }
  return expand(files);
}

// A number from the zone map: exact integer or double; nothing otherwise.
std::optional<qnum::Num> zone_number(const Json& j) {
  if (j.is_number_integer() && !j.is_number_unsigned()) return qnum::Num::of(j.get<int64_t>());
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u <= uint64_t(INT64_MAX)) return qnum::Num::of(static_cast<int64_t>(u));
    return qnum::Num::of_double(static_cast<double>(u));
  }
  if (j.is_number_float()) return qnum::Num::of_double(j.get<double>());
  return std::nullopt;
}

qnum::Num as_num(const CatalogNumber& c) { return c.is_int ? qnum::Num::of(c.i) : qnum::Num::of_double(c.d); }

}  // namespace

namespace {

// A text predicate value as number text: one enclosing pair of double quotes
// and underscores between digits dropped; nothing when an underscore stands
// elsewhere.
std::optional<std::string> number_text(const std::string& text) {
  std::string s = text;
  if (s.size() >= 2 && s[0] == '"') s = s.substr(1, s.size() - 2);
  // Underscores only between two digits.
  std::string t;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      bool between = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                     std::isdigit(static_cast<unsigned char>(s[i + 1]));
      if (!between) return std::nullopt;
      continue;
    }
    t += s[i];
  }
  return t;
}

}  // namespace

std::optional<CatalogNumber> catalog_number(const Json& x) {
  if (x.is_number_float()) return CatalogNumber{false, 0, x.get<double>()};
  if (x.is_number_unsigned()) {
    uint64_t u = x.get<uint64_t>();
    if (u <= uint64_t(INT64_MAX)) return CatalogNumber{true, static_cast<int64_t>(u), 0};
    return CatalogNumber{false, 0, static_cast<double>(u)};
  }
  if (x.is_number_integer()) return CatalogNumber{true, x.get<int64_t>(), 0};
  if (!x.is_string()) return std::nullopt;
  const std::optional<std::string> cleaned = number_text(x.get<std::string>());
  if (!cleaned) return std::nullopt;
  const std::string& t = *cleaned;
  auto dec = qnum::parse_decimal(t);
  if (!dec) return std::nullopt;
  switch (dec->kind) {
    case qnum::Decimal::PosInf: return CatalogNumber{false, 0, HUGE_VAL};
    case qnum::Decimal::NegInf: return CatalogNumber{false, 0, -HUGE_VAL};
    case qnum::Decimal::NaN: return CatalogNumber{false, 0, std::nan("")};
    default: break;
  }
  std::string_view v = qnum::strip_ascii(t);
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  // Integer texts within 64 bits stay exact.
  int64_t i = 0;
  auto ri = std::from_chars(v.data(), v.data() + v.size(), i);
  if (ri.ec == std::errc() && ri.ptr == v.data() + v.size()) return CatalogNumber{true, i, 0};
  double d = 0;
  auto rd = std::from_chars(v.data(), v.data() + v.size(), d);
  if (rd.ptr != v.data() + v.size()) return std::nullopt;
  if (rd.ec == std::errc::result_out_of_range)
    d = dec->exp > 0 ? (dec->neg ? -HUGE_VAL : HUGE_VAL) : (dec->neg ? -0.0 : 0.0);
  return CatalogNumber{false, 0, d};
}

QZ7Catalog::QZ7Catalog(const std::string& files) { build(candidates_of(files)); }
QZ7Catalog::QZ7Catalog(const std::vector<std::string>& files) { build(files); }

void QZ7Catalog::build(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    std::unique_ptr<RangeReader> r;
    try {
      r = std::make_unique<RangeReader>(path);
    } catch (const NotQueryable&) {
      continue;
    }
    const Json& meta = r->footer();
    const int64_t ncols = meta.at("ncols").get<int64_t>();
    const int64_t nrg = meta.at("nrg").get<int64_t>();
    CatalogEntry e;
    e.path = path;
    e.kind = r->kind();
    e.ncols = ncols;
    e.names = r->column_names();
    for (const auto& t : meta.at("coltypes")) e.coltypes.push_back(t.get<int>());
    e.rows = meta.at("nlines").get<int64_t>();
    const auto& zones = r->zone_map_entries();
    for (int64_t c = 0; c < ncols && c < static_cast<int64_t>(e.coltypes.size()); ++c) {
      const int t = e.coltypes[static_cast<size_t>(c)];
      if (t != T_INT && t != T_DEC) continue;
      if (nrg <= 0) continue;
      const size_t first = static_cast<size_t>(c);
      if (first >= zones.size() || zones[first].at(2).is_null()) continue;
      // Groups without zone values hold no numbers of this column; the
      // least minimum and greatest maximum come from the others.
      Json lo = zones[first].at(2), hi = zones[first].at(3);
      for (int64_t g = 0; g < nrg; ++g) {
        const size_t k = static_cast<size_t>(g * ncols + c);
        if (k >= zones.size()) break;
        const Json& zmin = zones[k].at(2);
        const Json& zmax = zones[k].at(3);
        auto a = zone_number(zmin), b = zone_number(zmax), clo = zone_number(lo), chi = zone_number(hi);
        if (a && clo && qnum::compare(*a, *clo) == -1) lo = zmin;
        if (b && chi && qnum::compare(*b, *chi) == 1) hi = zmax;
      }
      e.bounds[c] = {lo, hi};
    }
    e.size = r->file_size();
    entries.push_back(std::move(e));
    r->close();
  }
}

std::optional<int64_t> QZ7Catalog::column_index(const CatalogEntry& e, const ColumnKey& col) const {
  if (auto* i = std::get_if<int64_t>(&col)) return *i;
  const std::string& s = std::get<std::string>(col);
  size_t k = 0;
  while (k < s.size() && s[k] == '-') ++k;
  const std::string_view digits = std::string_view(s).substr(k);
  const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  // One leading "-" at most makes an index; "--5" is looked up as a name.
  if (all_digits && k <= 1) {
    int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
    // Beyond 64 bits: an index no file has, so it never prunes.
    return k ? INT64_MIN : INT64_MAX;
  }
  for (size_t c = 0; c < e.names.size(); ++c)
    if (e.names[c] == s) return static_cast<int64_t>(c);
  return std::nullopt;
}

namespace {

// bound vs the predicate value v (number n), -1/0/1, 2 when unordered. A
// decimal column's zones are its values rounded to the nearest double, so v
// is rounded alike (rounding keeps order); an integer zone is exact and is
// compared with the exact value of a text (a text's double may round past
// it: 18014398509481987.0 reads as ...988).
int compare_bound(const qnum::Num& bound, const Json& v, const CatalogNumber& n) {
  if (!bound.is_int) return qnum::compare(bound, qnum::Num::of_double(n.is_int ? static_cast<double>(n.i) : n.d));
  if (!n.is_int && v.is_string()) {
    const auto t = number_text(v.get<std::string>());
    const auto exact = t ? qnum::parse_decimal(*t) : std::nullopt;
    const auto b = qnum::parse_decimal(std::to_string(bound.i));
    if (exact && b) return qnum::compare(*b, *exact);
  }
  return qnum::compare(bound, as_num(n));
}

}  // namespace

bool QZ7Catalog::file_can_match(const CatalogEntry& e, const PredicateMap* where) const {
  if (!where || where->empty()) return true;
  for (const auto& [col, pred] : *where) {
    auto idx = column_index(e, col);
    if (!idx) return false;
    // A column named by digits is that column for the readers: never prune
    // by the column whose index the digits happen to spell.
    if (const auto* name = std::get_if<std::string>(&col))
      for (size_t c = 0; c < e.names.size(); ++c)
        if (e.names[c] == *name) {
          idx = static_cast<int64_t>(c);
          break;
        }
    auto it = e.bounds.find(*idx);
    if (it == e.bounds.end()) continue;
    auto bmin = zone_number(it->second.first), bmax = zone_number(it->second.second);
    if (!bmin || !bmax) continue;
    // compare() gives 2 for a NaN, which never prunes.
    if (pred.kind == Predicate::Kind::Range) {
      auto lo = catalog_number(pred.lo), hi = catalog_number(pred.hi);
      if (lo && hi &&
          (compare_bound(*bmax, pred.lo, *lo) == -1 || compare_bound(*bmin, pred.hi, *hi) == 1))
        return false;
    } else {
      auto v = catalog_number(pred.value);
      if (v && (compare_bound(*bmax, pred.value, *v) == -1 || compare_bound(*bmin, pred.value, *v) == 1))
        return false;
    }
  }
  return true;
}

QueryResult QZ7Catalog::scan(const PredicateMap& where, const std::optional<Projection>& select) const {
  QueryResult out;
  uint64_t scanned = 0, skipped = 0, bytes = 0, total = 0, matched = 0;
  for (const auto& e : entries) total += e.size;
  for (const auto& e : entries) {
    if (!file_can_match(e, &where)) {
      ++skipped;
      continue;
    }
    RangeReader r(e.path);
    QueryResult part;
    try {
      part = r.scan(where, select);
    } catch (...) {
      r.close();
      throw;
    }
    r.close();
    for (auto& row : part.rows) out.rows.push_back(std::move(row));
    ++scanned;
    bytes += part.stats.at("file_bytes_read").get<uint64_t>();
    matched += part.stats.at("matched").get<uint64_t>();
  }
  out.stats = Json{{"files_total", entries.size()},
                   {"files_scanned", scanned},
                   {"files_skipped", skipped},
                   {"file_bytes_read", bytes},
                   {"total_size", total},
                   {"matched", matched}};
  return out;
}

Json QZ7Catalog::schema() const {
  if (entries.empty()) return Json::object();
  int64_t rows = 0;
  for (const auto& e : entries) rows += e.rows;
  const CatalogEntry& f = entries.front();
  return Json{{"files", entries.size()}, {"kind", f.kind}, {"columns", f.ncols}, {"names", f.names}, {"total_rows", rows}};
}

}  // namespace qz7
