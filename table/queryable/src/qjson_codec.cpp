#include "qz7/json.hpp"
#include "qz7/qjson_codec.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "qz7/byte_source.hpp"
#include "qz7/files.hpp"
#include "qz7/qz7reader.hpp"
#include "qz7/varint.hpp"
#include "model_block.hpp"
#include "table.hpp"

namespace qz7 {

using namespace qtable;

namespace {

constexpr int kMaxDepth = 64;
constexpr size_t kTemplateSample = 4096;
// The first lines, up to this many bytes, weigh the shapes of a table.
constexpr size_t kTrialBytes = 256u << 10;

struct Split {
  std::vector<std::string> segments;
  std::vector<std::string_view> values;  // views of the line
  std::vector<std::string> names;
};

// Objects kept whole, each one hole, by name; empty: every object is split.
using Holes = std::set<std::string>;

// Recursive-descent walk over one JSON object line; nesting is bounded.
class LineSplitter {
 public:
  LineSplitter(std::string_view s, Split& out, const Holes& holes) : s_(s), out_(out), holes_(holes) {}

  bool run() {
    ws();
    if (!object("", 0)) return false;
    ws();
    if (p_ != s_.size()) return false;
    out_.segments.emplace_back(s_.substr(seg_));
    return true;
  }

 private:
  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r' || s_[p_] == '\n')) ++p_;
  }
  bool at(char c) const { return p_ < s_.size() && s_[p_] == c; }

  // Index just past the closing quote of the string opening at p_.
  bool string_end(size_t& end) const {
    size_t i = p_ + 1;
    while (i < s_.size()) {
      char c = s_[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') {
        end = i + 1;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      ++i;
    }
    return false;
  }

  void hole(size_t start, size_t end, const std::string& name) {
    out_.segments.emplace_back(s_.substr(seg_, start - seg_));
    out_.values.emplace_back(s_.substr(start, end - start));
    out_.names.push_back(name);
    seg_ = end;
  }

  bool object(const std::string& prefix, int depth) {
    if (depth > kMaxDepth || !at('{')) return false;
    ++p_;
    ws();
    if (at('}')) {
      ++p_;
      return true;
    }
    while (true) {
      ws();
      if (!at('"')) return false;
      size_t end;
      if (!string_end(end)) return false;
      // A name is the key's value: "caf\u00e9" and "café" are one key.
      std::string buf;
      std::string key(json_string_value(s_.substr(p_ + 1, end - p_ - 2), buf));
      p_ = end;
      ws();
      if (!at(':')) return false;
      ++p_;
      ws();
      if (!value(prefix.empty() ? key : prefix + "." + key, depth)) return false;
      ws();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at('}')) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool value(const std::string& name, int depth) {
    if (p_ >= s_.size()) return false;
    char c = s_[p_];
    if (c == '"') {
      size_t end;
      if (!string_end(end)) return false;
      hole(p_ + 1, end - 1, name);
      p_ = end;
      return true;
    }
    if (c == '{' && !holes_.count(name)) return object(name, depth + 1);
    if (c == '[' || c == '{') {
      size_t start = p_;
      if (!nested_end(depth + 1, c == '[' ? ']' : '}')) return false;
      hole(start, p_, name);
      return true;
    }
    size_t start = p_;
    if (!scalar()) return false;
    hole(start, p_, name);
    return true;
  }

  // Skips a whole array or object (any JSON inside, checked loosely but
  // balanced) that closes with `close`.
  bool nested_end(int depth, char close) {
    int level = 0;
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c == '"') {
        size_t end;
        if (!string_end(end)) return false;
        p_ = end;
        continue;
      }
      if (c == '[' || c == '{') {
        if (++level + depth > kMaxDepth) return false;
      } else if (c == ']' || c == '}') {
        if (--level == 0) {
          ++p_;
          return c == close;
        }
        if (level < 0) return false;
      }
      ++p_;
    }
    return false;
  }

  bool scalar() {
    for (std::string_view lit : {"true", "false", "null"})
      if (s_.substr(p_, lit.size()) == lit) {
        p_ += lit.size();
        return true;
      }
    size_t i = p_;
    if (i < s_.size() && s_[i] == '-') ++i;
    auto digits = [&]() {
      size_t b = i;
      while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
      return i - b;
    };
    size_t ni = digits();
    if (ni == 0 || (ni > 1 && s_[i - ni] == '0')) return false;
    if (i < s_.size() && s_[i] == '.') {
      ++i;
      if (digits() == 0) return false;
    }
    if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (digits() == 0) return false;
    }
    p_ = i;
    return true;
  }

  std::string_view s_;
  Split& out_;
  const Holes& holes_;
  size_t p_ = 0;
  size_t seg_ = 0;
};

bool split_json(std::string_view line, Split& out, const Holes& holes = {}) {
  auto clear = [&] {
    out.segments.clear();
    out.values.clear();
    out.names.clear();
  };
  clear();
  if (LineSplitter(line, out, holes).run()) return true;
  clear();
  return false;
}

// A hole is a string's when the segment before it ends with a quote.
uint8_t hole_is_raw(const std::vector<std::string>& seg, size_t h) { return seg[h].empty() || seg[h].back() != '"'; }

// A template of the first lines: how many lines and bytes, the first line.
struct Seen {
  size_t count = 0, first = 0, bytes = 0;
  std::vector<std::string> names;
};

// A line's shape: its template and, per hole, the table column it fills.
struct Shape {
  std::vector<std::string> segments;
  std::vector<uint32_t> cols;
};

class JsonModel : public RowModel {
 public:
  JsonModel(std::vector<std::string> segments, std::vector<std::string> names)
      : seg_(std::move(segments)), names_(std::move(names)) {
    size_t n = seg_.empty() ? 0 : seg_.size() - 1;
    raw_.resize(n);
    for (size_t i = 0; i < n; ++i) raw_[i] = hole_is_raw(seg_, i);
  }
  // A table of several shapes: shapes[0] is the usual template; a row of
  // another shape marks the columns it lacks (cell flags), which also say
  // which shape rebuilds it. Throws QZ7Error on shapes that do not tile
  // the ncols columns that way.
  JsonModel(std::vector<Shape> shapes, std::vector<std::string> names, size_t ncols)
      : names_(std::move(names)), shapes_(std::move(shapes)) {
    auto bad = [] { throw QZ7Error("corrupt queryable container: bad template"); };
    raw_.assign(ncols, 2);  // 2: not yet seen
    for (size_t k = 0; k < shapes_.size(); ++k) {
      const Shape& sh = shapes_[k];
      if (sh.segments.empty() || sh.cols.size() != sh.segments.size() - 1) bad();
      std::string absent(ncols, '\1');
      for (size_t h = 0; h < sh.cols.size(); ++h) {
        const uint32_t c = sh.cols[h];
        if (c >= ncols || absent[c] == '\0') bad();
        absent[c] = '\0';
        const uint8_t raw = hole_is_raw(sh.segments, h);
        if (raw_[c] != 2 && raw_[c] != raw) bad();
        raw_[c] = raw;
      }
      if (!by_absent_.emplace(std::move(absent), k).second) bad();
      by_segments_.emplace(sh.segments, k);
    }
    for (uint8_t r : raw_)
      if (r == 2) bad();
    seg_ = shapes_.empty() ? std::vector<std::string>() : shapes_[0].segments;
  }
  TableKind kind() const override { return TableKind::Json; }
  size_t ncols() const override { return raw_.size(); }
  bool marks_absent() const override { return !shapes_.empty(); }
  bool json_string(size_t col) const override { return col < raw_.size() && !raw_[col]; }

  // Every cell is a view of the line's own text.
  bool fit(std::string_view text, std::vector<std::string_view>& cells, std::vector<uint8_t>& absent,
           CellArena&) const override {
    // Scratch of the calling thread: a table's row groups are fitted on
    // several at once.
    thread_local Split scratch;
    if (seg_.empty() || !split_json(text, scratch, holes_)) return false;
    if (shapes_.empty()) {
      if (scratch.segments != seg_) return false;
      cells.swap(scratch.values);
      for (size_t i = 0; i < cells.size(); ++i)
        if (raw_[i] && cells[i] == "null") cells[i] = {};  // null is the missing value
      absent.assign(cells.size(), 0);
      return true;
    }
    auto it = by_segments_.find(scratch.segments);
    if (it == by_segments_.end()) return false;
    const Shape& sh = shapes_[it->second];
    cells.assign(ncols(), std::string_view());
    absent.assign(ncols(), 1);
    for (size_t h = 0; h < sh.cols.size(); ++h) {
      const uint32_t c = sh.cols[h];
      cells[c] = scratch.values[h];
      if (raw_[c] && cells[c] == "null") cells[c] = {};
      absent[c] = 0;
    }
    return true;
  }

  void rebuild(const std::vector<std::string_view>& cells, const std::vector<uint8_t>& absent,
               std::string& out) const override {
    if (shapes_.empty()) {
      out += seg_[0];
      for (size_t i = 0; i < cells.size(); ++i) {
        if (raw_[i] && cells[i].empty()) out += "null";
        else out += cells[i];
        out += seg_[i + 1];
      }
      return;
    }
    std::string key(absent.size(), '\0');
    for (size_t c = 0; c < absent.size(); ++c) key[c] = absent[c] ? '\1' : '\0';
    auto it = by_absent_.find(key);
    if (it == by_absent_.end()) throw QZ7Error("corrupt queryable container: a row of no known shape");
    const Shape& sh = shapes_[it->second];
    out += sh.segments[0];
    for (size_t h = 0; h < sh.cols.size(); ++h) {
      const uint32_t c = sh.cols[h];
      if (raw_[c] && cells[c].empty()) out += "null";
      else out += cells[c];
      out += sh.segments[h + 1];
    }
  }

  std::optional<std::vector<std::string>> implied_names() const override {
    std::vector<std::string> out(ncols());
    if (seg_.empty()) return out;
    // The keys of a line the template makes with stand-in values.
    auto keys = [](const std::vector<std::string>& seg) -> std::optional<std::vector<std::string>> {
      std::string line = seg[0];
      for (size_t h = 0; h + 1 < seg.size(); ++h) line.append(hole_is_raw(seg, h) ? "0" : "").append(seg[h + 1]);
      Split sp;
      if (!split_json(line, sp) || sp.segments != seg) return std::nullopt;
      return std::move(sp.names);
    };
    if (shapes_.empty()) return keys(seg_);
    std::vector<uint8_t> named(ncols(), 0);
    for (const Shape& sh : shapes_) {
      auto k = keys(sh.segments);
      if (!k) return std::nullopt;
      for (size_t h = 0; h < sh.cols.size(); ++h) {
        const uint32_t c = sh.cols[h];
        if (named[c] && out[c] != (*k)[h]) return std::nullopt;
        out[c] = (*k)[h];
        named[c] = 1;
      }
    }
    return out;
  }

  std::string_view display_view(size_t col, std::string_view stored) const override {
    if (raw_[col] && stored.empty()) return "null";
    return stored;
  }

  std::vector<Cell> view(std::string_view text) const override { return cells_of(text, false); }
  // As values: a null that is no string is the missing cell, as in fitting
  // rows, and a string where the other rows hold raw values is its value
  // (a string column's cells keep their escapes, as in fitting rows).
  std::vector<Cell> view_missing_apart(std::string_view text) const override { return cells_of(text, true); }

  Bytes serialize() const override {
    Bytes b;
    if (!holes_.empty()) {
      // A leading 0 then 2: the names of the objects kept whole, then the
      // model in one of the forms below.
      b += std::string("\0\2", 2);
      encode_varint(holes_.size(), b);
      for (const auto& h : holes_) {
        encode_varint(h.size(), b);
        b += h;
      }
    }
    if (!shapes_.empty()) {
      // A leading 0 (no segments) then 1: the shaped form, which a reader of
      // the one-template form refuses as a bad template.
      b += std::string("\0\1", 2);
      encode_varint(shapes_.size(), b);
    }
    auto put_segments = [&](const std::vector<std::string>& seg) {
      encode_varint(seg.size(), b);
      for (const auto& x : seg) {
        encode_varint(x.size(), b);
        b += x;
      }
    };
    if (shapes_.empty()) put_segments(seg_);
    for (const Shape& sh : shapes_) {
      put_segments(sh.segments);
      for (uint32_t c : sh.cols) encode_varint(c, b);
    }
    return b;
  }

  static std::unique_ptr<JsonModel> read(BytesView blob, std::vector<std::string> names) {
    size_t pos = 0;
    if (blob.size() >= 2 && blob[0] == '\0' && blob[1] == '\2') {
      pos = 2;
      const uint64_t n = rd_varint(blob, pos);
      if (n == 0 || n > blob.size()) throw QZ7Error("corrupt queryable container: bad template");
      Holes holes;
      for (uint64_t i = 0; i < n; ++i) holes.emplace(rd_bytes(blob, pos, rd_varint(blob, pos)));
      if (blob.size() >= pos + 2 && blob[pos] == '\0' && blob[pos + 1] == '\2')
        throw QZ7Error("corrupt queryable container: bad template");
      std::unique_ptr<JsonModel> m = read(blob.substr(pos), std::move(names));
      m->keep_whole(std::move(holes));
      return m;
    }
    auto segments = [&]() {
      uint64_t n = rd_varint(blob, pos);
      if (n > blob.size()) throw QZ7Error("corrupt queryable container: bad template");
      std::vector<std::string> seg;
      for (uint64_t i = 0; i < n; ++i) seg.emplace_back(rd_bytes(blob, pos, rd_varint(blob, pos)));
      return seg;
    };
    if (blob.size() >= 2 && blob[0] == '\0' && blob[1] == '\1') {
      pos = 2;
      const uint64_t nshapes = rd_varint(blob, pos);
      if (nshapes < 2 || nshapes > kMaxShapes) throw QZ7Error("corrupt queryable container: bad template");
      std::vector<Shape> shapes(nshapes);
      for (auto& sh : shapes) {
        sh.segments = segments();
        if (sh.segments.empty()) throw QZ7Error("corrupt queryable container: bad template");
        for (size_t h = 0; h + 1 < sh.segments.size(); ++h) {
          const uint64_t c = rd_varint(blob, pos);
          if (c >= names.size()) throw QZ7Error("corrupt queryable container: bad template");
          sh.cols.push_back(static_cast<uint32_t>(c));
        }
      }
      if (pos != blob.size()) throw QZ7Error("corrupt queryable container: bad template");
      const size_t ncols = names.size();
      return std::make_unique<JsonModel>(std::move(shapes), std::move(names), ncols);
    }
    std::vector<std::string> seg = segments();
    if (pos != blob.size()) throw QZ7Error("corrupt queryable container: bad template");
    return std::make_unique<JsonModel>(std::move(seg), std::move(names));
  }

  static constexpr uint64_t kMaxShapes = 32;

  // Objects kept whole: a line's value of one is a column's cell.
  void keep_whole(Holes holes) { holes_ = std::move(holes); }
  const Holes& kept_whole() const { return holes_; }

 private:
  // A record's cells by name, as written or (values) as view_missing_apart
  // gives them.
  std::vector<Cell> cells_of(std::string_view text, bool values) const {
    std::vector<Cell> out(ncols());
    // A file saved "with BOM" starts its first record with one: the row is
    // kept verbatim, and its fields are still the record's.
    if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
    Split s;
    if (!split_json(text, s, holes_)) return out;
    std::string buf;
    for (size_t c = 0; c < ncols() && c < names_.size(); ++c)
      for (size_t i = 0; i < s.names.size(); ++i) {
        if (s.names[i] != names_[c]) continue;
        const bool quoted = !hole_is_raw(s.segments, i);
        if (values && !quoted && s.values[i] == "null") break;  // missing
        out[c] = std::string(values && quoted && raw_[c] ? json_string_value(s.values[i], buf) : s.values[i]);
        break;
      }
    return out;
  }

  std::vector<std::string> seg_;
  std::vector<std::string> names_;
  std::vector<uint8_t> raw_;
  std::vector<Shape> shapes_;
  std::map<std::string, size_t> by_absent_;
  std::map<std::vector<std::string>, size_t> by_segments_;
  Holes holes_;
};

}  // namespace

namespace qtable {
ModelPtr read_json_model(BytesView blob, const std::vector<std::string>& names) {
  return JsonModel::read(blob, names);
}
}  // namespace qtable

std::pair<std::vector<std::string>, std::vector<std::string>> split_line(std::string_view line) {
  Split s;
  if (!split_json(line, s)) return {};
  return {std::move(s.segments), std::vector<std::string>(s.values.begin(), s.values.end())};
}

std::vector<std::string> split_line_names(std::string_view line) {
  Split s;
  split_json(line, s);
  return s.names;
}

namespace {

// Other templates of several lines join the table as shapes of it where
// that is worth their new columns: a field they add costs a column block
// and its index entry, so it must come with enough lines to move out of
// the verbatim block. A shape needs distinct names, holes of the kind
// (string or not) their columns already have, and a set of fields of its
// own (that set tells a row's shape).
std::unique_ptr<JsonModel> pick_shapes(
    const std::vector<std::pair<const std::vector<std::string>*, const Seen*>>& ranked,
    std::vector<std::string>& names) {
  if (ranked.empty()) return std::make_unique<JsonModel>(std::vector<std::string>(), names);
  // Bytes of a template's lines each column it adds must come with.
  constexpr size_t kBytesPerNewColumn = 128;
  std::vector<Shape> shapes(1);
  shapes[0].segments = *ranked[0].first;
  std::vector<uint8_t> raw;
  std::map<std::string, uint32_t> col_of;
  for (size_t c = 0; c < names.size(); ++c) {
    shapes[0].cols.push_back(static_cast<uint32_t>(c));
    raw.push_back(hole_is_raw(shapes[0].segments, c));
    col_of.emplace(names[c], static_cast<uint32_t>(c));
  }
  std::set<std::set<uint32_t>> fields;
  fields.insert(std::set<uint32_t>(shapes[0].cols.begin(), shapes[0].cols.end()));
  for (size_t t = 1; t < ranked.size() && shapes.size() < JsonModel::kMaxShapes; ++t) {
    const auto& seg = *ranked[t].first;
    const Seen& e = *ranked[t].second;
    if (e.count < 2) break;
    Shape sh;
    sh.segments = seg;
    std::set<uint32_t> have;
    std::vector<std::string> added;
    bool ok = std::set<std::string>(e.names.begin(), e.names.end()).size() == e.names.size();
    for (size_t h = 0; ok && h < e.names.size(); ++h) {
      auto it = col_of.find(e.names[h]);
      uint32_t c;
      if (it != col_of.end()) {
        c = it->second;
        ok = raw[c] == hole_is_raw(seg, h);
      } else {
        c = static_cast<uint32_t>(names.size() + added.size());
        added.push_back(e.names[h]);
      }
      sh.cols.push_back(c);
      have.insert(c);
    }
    if (!ok || added.size() * kBytesPerNewColumn > e.bytes || fields.count(have)) continue;
    for (size_t h = 0; h < e.names.size(); ++h)
      if (!col_of.count(e.names[h])) {
        col_of.emplace(e.names[h], sh.cols[h]);
        raw.push_back(hole_is_raw(seg, h));
      }
    names.insert(names.end(), added.begin(), added.end());
    fields.insert(std::move(have));
    shapes.push_back(std::move(sh));
  }
  if (shapes.size() == 1) return std::make_unique<JsonModel>(shapes[0].segments, names);
  const size_t ncols = names.size();
  return std::make_unique<JsonModel>(std::move(shapes), names, ncols);
}


// The templates of some lines, the most frequent first.
struct Survey {
  std::map<std::vector<std::string>, Seen> seen;
  std::vector<std::pair<const std::vector<std::string>*, const Seen*>> ranked;

  void add(const Split& s, size_t line, size_t bytes) {
    auto& e = seen[s.segments];
    if (e.count++ == 0) e.first = line, e.names = s.names;
    e.bytes += bytes;
  }
  void rank() {
    for (const auto& [seg, e] : seen) ranked.emplace_back(&seg, &e);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      return a.second->count != b.second->count ? a.second->count > b.second->count : a.second->first < b.second->first;
    });
  }
};

struct Candidate {
  std::unique_ptr<JsonModel> model;
  std::vector<std::string> names;
};

// The table of a survey's most frequent template, and that of its shapes
// where it has several; the last added is the one that fits the most.
void add_candidates(const Survey& sv, const Holes& holes, std::vector<Candidate>& out) {
  std::vector<std::string> names = sv.ranked.empty() ? std::vector<std::string>() : sv.ranked[0].second->names;
  auto one = std::make_unique<JsonModel>(sv.ranked.empty() ? std::vector<std::string>() : *sv.ranked[0].first, names);
  one->keep_whole(holes);
  std::vector<std::string> shaped_names = names;
  std::unique_ptr<JsonModel> shaped = pick_shapes(sv.ranked, shaped_names);
  out.push_back({std::move(one), std::move(names)});
  if (!shaped->marks_absent()) return;
  shaped->keep_whole(holes);
  out.push_back({std::move(shaped), std::move(shaped_names)});
}

// The share of the lines' bytes a model fits.
double fitted_share(const JsonModel& m, RecordInput& lines) {
  size_t all = 0, fitted = 0;
  std::vector<std::string_view> cells;
  std::vector<uint8_t> absent;
  CellArena arena;
  lines.walk([&](Record&& r) {
    all += r.text.size() + 1;
    if (m.fit(r.text, cells, absent, arena)) fitted += r.text.size() + 1;
    return true;
  });
  return all ? double(fitted) / double(all) : 1.0;
}

// The objects whose keys differ between templates (or that are objects in
// some and values in others), outermost first: each of them kept whole
// makes those templates one. With below_top, the top-level objects are
// split and what varies inside them is kept whole.
Holes varying_objects(const Survey& sv, bool below_top) {
  std::map<std::string, std::set<std::string>> forms;
  for (const auto& [seg, e] : sv.ranked) {
    std::map<std::string, std::string> keys;  // per object: its keys in order
    std::map<std::string, std::string> last;
    for (const std::string& n : e->names) {
      for (size_t dot = n.find('.'); dot != std::string::npos; dot = n.find('.', dot + 1)) {
        const std::string parent = n.substr(0, dot);
        const size_t next = n.find('.', dot + 1);
        const std::string child = n.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
        if (last[parent] != child) keys[parent].append(child).push_back('\0'), last[parent] = child;
      }
      keys[n].push_back('\1');  // a value, not an object
    }
    for (auto& [p, k] : keys) forms[p].insert(std::move(k));
  }
  Holes out;
  for (const auto& [p, f] : forms) {  // in name order, so an object comes before its fields
    if (f.size() < 2 || (below_top && p.find('.') == std::string::npos)) continue;
    bool inside = false;
    for (size_t dot = p.find('.'); dot != std::string::npos && !inside; dot = p.find('.', dot + 1))
      inside = out.count(p.substr(0, dot)) > 0;
    if (!inside) out.insert(p);
  }
  return out;
}
}  // namespace

QueryableJSON::QueryableJSON(std::optional<int64_t> row_group, BlockBackend block_backend, uint64_t whole_size)
    : row_group_(row_group), block_backend_(block_backend), whole_size_(whole_size) {}

EncodeResult QueryableJSON::run(const std::string& path, std::optional<BytesView> data,
                                std::optional<int64_t> row_group) {
  std::unique_ptr<RecordInput> input;
  if (data) input = std::make_unique<MemoryRecords>(*data, false, false, ",");
  else input = std::make_unique<FileRecords>(path, false, false, ",");

  // The templates of the first lines: the most frequent is the table's.
  Survey full;
  size_t i = 0;
  Split s;
  std::string sample;
  input->walk([&](Record&& r) {
    if (split_json(r.text, s)) full.add(s, i, r.text.size());
    if (sample.size() + r.text.size() < kTrialBytes) sample.append(r.text).push_back('\n');
    return ++i < kTemplateSample;
  });
  full.rank();
  std::vector<Candidate> cands;
  add_candidates(full, {}, cands);
  MemoryRecords first(BytesView(sample), false, false, ",");
  // Lines of no template of the table are kept verbatim. Where many are,
  // their objects whose keys vary from line to line may be kept whole,
  // those outermost or those inside a top-level object.
  if (fitted_share(*cands.back().model, first) < 0.9) {
    std::set<Holes> tried{{}};
    for (bool below_top : {false, true}) {
      Holes h = varying_objects(full, below_top);
      if (!tried.insert(h).second) continue;
      Survey sv;
      size_t j = 0;
      first.walk([&](Record&& r) {
        if (split_json(r.text, s, h)) sv.add(s, j, r.text.size());
        ++j;
        return true;
      });
      sv.rank();
      add_candidates(sv, h, cands);
    }
  }
  const int64_t rg = row_group.value_or(row_group_.value_or(qtable::DEFAULT_ROW_GROUP));
  size_t best = 0;
  if (cands.size() > 1) {
    // Columns split a line's text apart, which costs where one field
    // repeats another: the model kept is the one the first lines come out
    // smallest with.
    uint64_t best_size = UINT64_MAX;
    for (size_t k = 0; k < cands.size(); ++k) {
      std::vector<int> types;
      for (const auto& t : type_pass(*cands[k].model, first, 0, nullptr)) types.push_back(t.type());
      EncodeSettings es;
      es.row_group = std::min(rg <= 0 ? DEFAULT_ROW_GROUP : rg, MAX_ROW_GROUP);
      es.backend = block_backend_;
      const TableOutput t = write_pass(*cands[k].model, TableKind::Json, cands[k].names, types, first, 0, es);
      const uint64_t size = packed_size(t.meta) + t.blocks.size();
      if (size < best_size) best = k, best_size = size;
    }
  }
  const JsonModel& model = *cands[best].model;
  auto typers = type_pass(model, *input, 0, nullptr);
  std::vector<int> types;
  for (const auto& t : typers) types.push_back(t.type());

  EncodeSettings es;
  es.row_group = rg;
  es.backend = block_backend_;
  es.brotli = brotli_weighed(block_backend_, whole_size_, path, data);
  return encode_table(model, TableKind::Json, cands[best].names, types, *input, 0, es, std::nullopt);
}

EncodeResult QueryableJSON::encode(const std::string& path, std::optional<int64_t> max_lines) {
  Bytes data = read_input_lines(path, max_lines);
  EncodeResult r = run(path, BytesView(data), std::nullopt);
  r.original = std::move(data);
  return r;
}

EncodeResult QueryableJSON::encode_streaming(const std::string& path, std::optional<int64_t> row_group) {
  if (!path_exists(path)) throw FileNotFoundError(path);
  return run(path, std::nullopt, row_group);
}

static std::unique_ptr<TableEngine> json_engine(const StreamSet& streams) {
  return engine_from_streams(streams, TableKind::Json, "an NDJSON table");
}

Bytes QueryableJSON::decode(const StreamSet& streams) { return json_engine(streams)->decode_all(); }

void QueryableJSON::decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) {
  json_engine(streams)->decode_to(sink);
}

Json QueryableJSON::parse_meta(BytesView meta) {
  TableIndex idx = read_index(meta);
  Json names = Json::array(), coltypes = Json::array();
  for (const auto& n : idx.names) names.push_back(utf8_replace_invalid(n));
  for (int t : idx.types) coltypes.push_back(type_name(t));
  return Json{{"kind", idx.kind == TableKind::Json ? "qjson" : "qcolumnar"},
              {"rows", idx.nrows},
              {"n_struct", idx.nstruct},
              {"columns", idx.ncols()},
              {"row_groups", idx.groups.size()},
              {"row_group", idx.row_group},
              {"names", names},
              {"coltypes", coltypes}};
}

std::vector<std::string> QueryableJSON::field_names(const StreamSet& streams) const {
  return read_index(streams.at("meta")).names;
}

QueryResult QueryableJSON::query(const StreamSet& streams, const PredicateMap& predicates,
                                 const std::optional<Projection>& projection) const {
  auto eng = json_engine(streams);
  ScanCounters k;
  QueryResult r;
  r.rows = eng->scan(predicates, projection, std::nullopt, k);
  r.stats = scan_stats(k);
  return r;
}

}  // namespace qz7
