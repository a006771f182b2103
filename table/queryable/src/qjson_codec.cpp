#include "qz7/json.hpp"
#include "qz7/qjson_codec.hpp"

#include <map>

#include "qz7/byte_source.hpp"
#include "qz7/files.hpp"
#include "qz7/varint.hpp"
#include "table.hpp"

namespace qz7 {

using namespace qtable;

namespace {

constexpr int kMaxDepth = 64;
constexpr size_t kTemplateSample = 4096;

struct Split {
  std::vector<std::string> segments;
  std::vector<std::string> values;
  std::vector<std::string> names;
};

// Recursive-descent walk over one JSON object line; nesting is bounded.
class LineSplitter {
 public:
  LineSplitter(std::string_view s, Split& out) : s_(s), out_(out) {}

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
      std::string key(s_.substr(p_ + 1, end - p_ - 2));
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
    if (c == '{') return object(name, depth + 1);
    if (c == '[') {
      size_t start = p_;
      if (!array_end(depth + 1)) return false;
      hole(start, p_, name);
      return true;
    }
    size_t start = p_;
    if (!scalar()) return false;
    hole(start, p_, name);
    return true;
  }

  // Skips a whole array (any JSON inside, checked loosely but balanced).
  bool array_end(int depth) {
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
          return c == ']';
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
  size_t p_ = 0;
  size_t seg_ = 0;
};

bool split_json(std::string_view line, Split& out) {
  out.segments.clear();
  out.values.clear();
  out.names.clear();
  if (LineSplitter(line, out).run()) return true;
  out.segments.clear();
  out.values.clear();
  out.names.clear();
  return false;
}

class JsonModel : public RowModel {
 public:
  JsonModel(std::vector<std::string> segments, std::vector<std::string> names)
      : seg_(std::move(segments)), names_(std::move(names)) {
    size_t n = seg_.empty() ? 0 : seg_.size() - 1;
    raw_.resize(n);
    for (size_t i = 0; i < n; ++i) raw_[i] = seg_[i].empty() || seg_[i].back() != '"';
  }
  TableKind kind() const override { return TableKind::Json; }
  size_t ncols() const override { return raw_.size(); }

  bool fit(std::string_view text, std::vector<std::string>& cells, std::vector<uint8_t>& quoted) const override {
    if (seg_.empty() || !split_json(text, tmp_) || tmp_.segments != seg_) return false;
    cells = std::move(tmp_.values);
    for (size_t i = 0; i < cells.size(); ++i)
      if (raw_[i] && cells[i] == "null") cells[i].clear();  // null is the missing value
    quoted.assign(cells.size(), 0);
    return true;
  }

  void rebuild(const std::vector<std::string_view>& cells, const std::vector<uint8_t>&,
               std::string& out) const override {
    out += seg_[0];
    for (size_t i = 0; i < cells.size(); ++i) {
      if (raw_[i] && cells[i].empty()) out += "null";
      else out += cells[i];
      out += seg_[i + 1];
    }
  }

  std::string display(size_t col, std::string_view stored) const override {
    if (raw_[col] && stored.empty()) return "null";
    return std::string(stored);
  }

  std::vector<Cell> view(std::string_view text) const override {
    std::vector<Cell> out(ncols());
    Split s;
    if (!split_json(text, s)) return out;
    for (size_t c = 0; c < ncols() && c < names_.size(); ++c)
      for (size_t i = 0; i < s.names.size(); ++i)
        if (s.names[i] == names_[c]) {
          out[c] = s.values[i];
          break;
        }
    return out;
  }

  Bytes serialize() const override {
    Bytes b;
    encode_varint(seg_.size(), b);
    for (const auto& s : seg_) {
      encode_varint(s.size(), b);
      b += s;
    }
    return b;
  }

  static std::unique_ptr<JsonModel> read(BytesView blob, std::vector<std::string> names) {
    size_t pos = 0;
    uint64_t n = rd_varint(blob, pos);
    if (n > blob.size()) throw QZ7Error("corrupt queryable container: bad template");
    std::vector<std::string> seg;
    for (uint64_t i = 0; i < n; ++i) seg.emplace_back(rd_bytes(blob, pos, rd_varint(blob, pos)));
    if (pos != blob.size()) throw QZ7Error("corrupt queryable container: bad template");
    return std::make_unique<JsonModel>(std::move(seg), std::move(names));
  }

 private:
  std::vector<std::string> seg_;
  std::vector<std::string> names_;
  std::vector<uint8_t> raw_;
  mutable Split tmp_;  // encoder-side scratch; readers never call fit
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
  return {std::move(s.segments), std::move(s.values)};
}

std::vector<std::string> split_line_names(std::string_view line) {
  Split s;
  split_json(line, s);
  return s.names;
}

QueryableJSON::QueryableJSON(std::optional<int64_t> row_group, BlockBackend block_backend)
    : row_group_(row_group), block_backend_(block_backend) {}

EncodeResult QueryableJSON::run(const std::string& path, std::optional<BytesView> data,
                                std::optional<int64_t> row_group) {
  std::unique_ptr<RecordInput> input;
  if (data) input = std::make_unique<MemoryRecords>(*data, false, false, ",");
  else input = std::make_unique<FileRecords>(path, false, false, ",");

  // The most frequent template of the first lines.
  std::map<std::vector<std::string>, std::pair<size_t, size_t>> seen;
  Split best;
  size_t best_count = 0, best_first = 0, i = 0;
  Split s;
  input->walk([&](Record&& r) {
    if (split_json(r.text, s)) {
      auto& e = seen[s.segments];
      if (e.first++ == 0) e.second = i;
      if (e.first > best_count || (e.first == best_count && e.second < best_first)) {
        best_count = e.first;
        best_first = e.second;
        best = s;
      }
    }
    return ++i < kTemplateSample;
  });
  JsonModel model(best.segments, best.names);
  auto typers = type_pass(model, *input, 0, nullptr);
  std::vector<int> types;
  for (const auto& t : typers) types.push_back(t.type());
  std::vector<std::string> names = best.names;

  return encode_table(model, TableKind::Json, names, types, *input, 0,
                      row_group.value_or(row_group_.value_or(qtable::DEFAULT_ROW_GROUP)), false, block_backend_,
                      std::nullopt);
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
