#include "qz7/codec_kit.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <new>
#include <unordered_map>

#include "qz7/budget_pool.hpp"
#include "qz7/compression.hpp"
#include "qz7/errors.hpp"

namespace qz7::kit {

// The template engine: lines as a template and the values of its slots.

namespace {

// Values in one line from which its columns are sized exactly.
constexpr size_t kManyValues = size_t(1) << 16;

struct TemplateInfo {
  uint64_t uses = 0;
  size_t first_seen = 0;
  size_t seed_rank = SIZE_MAX;
  std::vector<uint8_t> cols;  // column per value slot
};
static_assert(kMaxKeyColumns <= UINT8_MAX);

struct ValuePlace {
  uint32_t at, len;
};

// The column of each slot of a template, walked as the decoder walks it: a
// whole document's template holds millions of slots, so nothing but a byte
// per slot is kept. Models hand back the same few key texts, mostly at the
// same address: the last one resolved is looked up by address first.
class SlotColumns final : public LineModel::SlotVisitor {
 public:
  SlotColumns(std::unordered_map<std::string, size_t>& key_col, std::vector<std::string>& keys)
      : key_col_(key_col), keys_(keys) {}
  std::vector<uint8_t>* cols = nullptr;
  void slots(const LineModel::Slot* batch, size_t n) override {
    for (size_t k = 0; k < n; ++k) {
      const std::string_view key = batch[k].key;
      if (key.data() != last_at_ || key.size() != last_len_) {
        last_col_ = column_of(key);
        last_at_ = key.data();
        last_len_ = key.size();
      }
      cols->push_back(last_col_);
    }
  }
  // Keys may live in a model's scratch, reused from one template to the next.
  void forget() { last_at_ = nullptr; }

 private:
  uint8_t column_of(std::string_view key) {
    std::string k(key);
    auto it = key_col_.find(k);
    if (it != key_col_.end()) return static_cast<uint8_t>(it->second);
    if (keys_.size() >= kMaxKeyColumns) return static_cast<uint8_t>(kMaxKeyColumns);
    const size_t c = keys_.size();
    keys_.push_back(k);
    key_col_.emplace(std::move(k), c);
    return static_cast<uint8_t>(c);
  }
  std::unordered_map<std::string, size_t>& key_col_;
  std::vector<std::string>& keys_;
  const char* last_at_ = nullptr;
  size_t last_len_ = 0;
  uint8_t last_col_ = 0;
};

}  // namespace

namespace {

// What an encode holds beside its lines and values: the process, the
// encoders' tables.
constexpr uint64_t kEncodeFixedBytes = uint64_t(20) << 20;
// Lines split between two checks of the memory the values will take.
constexpr size_t kGoalCheckLines = 256;

// owned: the caller's lines themselves, let go once split.
void encode_lines(const std::vector<std::string_view>& lines, std::vector<std::string_view>* owned,
                  const LineModel& model, MetaWriter& meta, StreamSet& out, Stats& stats, const std::string& prefix,
                  const std::vector<std::string>& seeds, ValueColumnCodec* columns) {
  std::unordered_map<std::string, size_t> index;
  std::vector<const std::string*> names;
  std::vector<TemplateInfo> infos;
  std::vector<std::string> keys;
  std::unordered_map<std::string, size_t> key_col;
  std::vector<std::vector<std::string_view>> cols(kMaxKeyColumns + 1);
  std::vector<std::string_view> verbatim;
  std::vector<size_t> line_tmpl;  // SIZE_MAX = verbatim
  line_tmpl.reserve(lines.size());

  SlotColumns slot_columns(key_col, keys);
  LineModel::Scratch scratch;
  // A new template is moved in (tmpl is left empty): a document's is as
  // large as its input.
  auto intern = [&](std::string& tmpl) -> size_t {
    if (auto found = index.find(tmpl); found != index.end()) return found->second;
    auto it = index.emplace(std::move(tmpl), infos.size()).first;
    names.push_back(&it->first);
    TemplateInfo info;
    info.first_seen = infos.size();
    slot_columns.cols = &info.cols;
    slot_columns.forget();
    model.walk_slots(it->first, slot_columns, scratch);
    infos.push_back(std::move(info));
    return it->second;
  };

  // Values as places from the first line's start, half the size of views
  // (all columns are alive at once); each column is listed as views when it
  // is encoded. Values out of reach are kept as views.
  const char* base = lines.empty() ? nullptr : lines[0].data();
  bool compact = true;
  std::vector<std::vector<ValuePlace>> placed(kMaxKeyColumns + 1);
  auto placeable = [&](const std::vector<std::string_view>& vs) {
    const uintptr_t from = reinterpret_cast<uintptr_t>(base);
    for (const auto v : vs) {
      const uintptr_t at = reinterpret_cast<uintptr_t>(v.data());
      if (!v.empty() && (at < from || at - from > UINT32_MAX || v.size() > UINT32_MAX - (at - from))) return false;
    }
    return true;
  };
  auto list = [&](size_t c) {
    cols[c].reserve(cols[c].size() + placed[c].size());
    for (const ValuePlace p : placed[c]) cols[c].push_back(std::string_view(base + p.at, p.len));
    std::vector<ValuePlace>().swap(placed[c]);
  };
  auto spread = [&] {
    for (size_t c = 0; c <= kMaxKeyColumns; ++c) list(c);
    compact = false;
  };

  // The columns' encode holds some 32 bytes for each value of the largest
  // column (its views, its typed form) beside the places of all of them: a
  // table of 1,000 columns, whose last column holds nine values in ten,
  // took 276 MB to encode 6 MB. Lines that would pass the compress's memory
  // goal so are kept raw, found out while they are split.
  uint64_t line_bytes = 0;
  for (const auto l : lines) line_bytes += l.size();
  auto over_goal = [&] {
    uint64_t all_values = 0, most_values = 0;
    for (size_t c = 0; c <= kMaxKeyColumns; ++c) {
      const uint64_t n = placed[c].size() + cols[c].size();
      all_values += n;
      most_values = std::max(most_values, n);
    }
    const uint64_t need = kEncodeFixedBytes + 2 * line_bytes + (compact ? 8 : 16) * all_values + 32 * most_values;
    if (need > memory_goal(line_bytes)) throw ValueError("too many values to encode within the memory goal");
  };

  std::string tmpl;
  std::vector<std::string_view> values;
  for (size_t r = 0; r < seeds.size(); ++r) {
    if (seeds[r].find('\0') != std::string::npos) continue;
    tmpl.clear();
    values.clear();
    if (!model.split(seeds[r], tmpl, values)) continue;
    size_t t = intern(tmpl);
    infos[t].seed_rank = std::min(infos[t].seed_rank, r);
  }
  for (auto line : lines) {
    tmpl.clear();
    values.clear();
    size_t t = SIZE_MAX;
    if (line.find('\0') == std::string_view::npos && model.split(line, tmpl, values)) {
      t = intern(tmpl);
      if (infos[t].cols.size() != values.size()) t = SIZE_MAX;  // model disagrees with itself
    }
    if (t == SIZE_MAX) {
      verbatim.push_back(line);
    } else {
      ++infos[t].uses;
      const std::vector<uint8_t>& tc = infos[t].cols;
      // A line of many values (a whole document) would otherwise leave its
      // columns up to twice their size.
      if (compact && !placeable(values)) spread();
      if (values.size() >= kManyValues) {
        std::array<size_t, kMaxKeyColumns + 1> need{};
        for (const uint8_t c : tc) ++need[c];
        for (size_t c = 0; c <= kMaxKeyColumns; ++c) {
          if (compact && placed[c].capacity() < placed[c].size() + need[c])
            placed[c].reserve(std::max(placed[c].size() + need[c], 2 * placed[c].capacity()));
          if (!compact && cols[c].capacity() < cols[c].size() + need[c])
            cols[c].reserve(std::max(cols[c].size() + need[c], 2 * cols[c].capacity()));
        }
      }
      if (compact)
        for (size_t i = 0; i < values.size(); ++i)
          placed[tc[i]].push_back({values[i].empty() ? 0 : static_cast<uint32_t>(values[i].data() - base),
                                   static_cast<uint32_t>(values[i].size())});
      else
        for (size_t i = 0; i < values.size(); ++i) cols[tc[i]].push_back(values[i]);
    }
    line_tmpl.push_back(t);
    if (line_tmpl.size() % kGoalCheckLines == 0) over_goal();
  }
  std::vector<std::string_view>().swap(values);
  const size_t line_count = lines.size();
  over_goal();
  // A whole file's list of lines is as large as a column's values.
  if (owned) std::vector<std::string_view>().swap(*owned);
  std::string().swap(tmpl);
  std::vector<std::string_view>().swap(scratch.literals);
  std::vector<std::string_view>().swap(scratch.keys);

  // Used templates only: seeded ones first, then by use count.
  std::vector<size_t> order;
  for (size_t t = 0; t < infos.size(); ++t)
    if (infos[t].uses) order.push_back(t);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto &x = infos[a], &y = infos[b];
    if (x.seed_rank != y.seed_rank) return x.seed_rank < y.seed_rank;
    if (x.uses != y.uses) return x.uses > y.uses;
    return x.first_seen < y.first_seen;
  });
  std::vector<uint64_t> id_of(infos.size(), 0);
  for (size_t i = 0; i < order.size(); ++i) id_of[order[i]] = i + 1;
  Bytes tids;
  for (size_t t : line_tmpl) encode_varint(t == SIZE_MAX ? 0 : id_of[t], tids);
  std::vector<size_t>().swap(line_tmpl);

  meta.varint(line_count);
  out.set(prefix + "tids", std::move(tids));
  {
    // Taken out of the index rather than copied.
    std::vector<std::string> vocab;
    vocab.reserve(order.size());
    for (const size_t t : order) vocab.push_back(std::move(index.extract(index.find(*names[t])).key()));
    out.set(prefix + "tmpl", encode_vocab(vocab));
  }
  if (!verbatim.empty()) out.set(prefix + "verb", encode_column(verbatim));
  // Value columns back to back in one stream: compressors model them as
  // well as separate streams and the per-stream overhead goes away.
  Bytes vals = encode_vocab(keys);
  size_t used_cols = 0, value_count = 0;
  for (size_t c = 0; c <= kMaxKeyColumns; ++c) used_cols += !cols[c].empty() || !placed[c].empty();
  encode_varint(used_cols, vals);
  // A column codec lets go of all but its latest columns: so do we.
  const size_t held = columns ? columns->columns_held() : 0;
  std::vector<size_t> given;
  // The split leaves the columns' growth copies free in the heap, and each
  // column's encode its trial blocks: given back on a whole file's lines.
  const bool trim = line_bytes > kTrimAbove;
  if (trim) release_free_memory();
  for (size_t c = 0; c <= kMaxKeyColumns; ++c) {
    if (!placed[c].empty()) list(c);
    if (cols[c].empty()) continue;
    value_count += cols[c].size();
    const Bytes col = columns ? columns->encode(cols[c]) : encode_column(cols[c]);
    given.push_back(c);
    if (given.size() > held) std::vector<std::string_view>().swap(cols[given[given.size() - 1 - held]]);
    if (trim) release_free_memory();
    encode_varint(c, vals);
    encode_varint(col.size(), vals);
    vals += col;
  }
  out.set(prefix + "vals", std::move(vals));
  stats["lines"] = line_count;
  stats["templates"] = order.size();
  stats["verbatim"] = verbatim.size();
  stats["columns"] = used_cols;
  stats["values"] = value_count;
}

}  // namespace

void encode_template_lines(const std::vector<std::string_view>& lines, const LineModel& model,
                           MetaWriter& meta, StreamSet& out, Stats& stats, const std::string& prefix,
                           const std::vector<std::string>& seeds, ValueColumnCodec* columns) {
  encode_lines(lines, nullptr, model, meta, out, stats, prefix, seeds, columns);
}

void encode_template_lines(std::vector<std::string_view>&& lines, const LineModel& model, MetaWriter& meta,
                           StreamSet& out, Stats& stats, const std::string& prefix,
                           const std::vector<std::string>& seeds, ValueColumnCodec* columns) {
  encode_lines(lines, &lines, model, meta, out, stats, prefix, seeds, columns);
}

void decode_template_lines(const StreamSet& in, Reader& meta, const LineModel& model, Output& out,
                           bool sep_first, const std::string& prefix, ValueColumnCodec* columns) {
  uint64_t n = meta.varint();
  const Bytes& tid_bytes = in.at(prefix + "tids");
  if (n > tid_bytes.size()) throw ValueError("line count exceeds template ids");
  Reader tids(tid_bytes);
  const Bytes& tmpl_bytes = in.at(prefix + "tmpl");
  auto [tmpls, tend] = decode_vocab_views(tmpl_bytes, 0);
  if (tend != tmpl_bytes.size()) throw ValueError("trailing bytes after vocabulary");
  const Bytes& val_bytes = in.at(prefix + "vals");
  auto [keys, kend] = decode_vocab(val_bytes, 0);
  if (keys.size() > kMaxKeyColumns) throw ValueError("too many value keys");
  std::unordered_map<std::string, size_t> key_col;
  for (size_t i = 0; i < keys.size(); ++i) key_col.emplace(keys[i], i);
  std::vector<std::unique_ptr<Column>> cols(kMaxKeyColumns + 1);
  Reader vr(val_bytes, kend);
  uint64_t present = vr.varint();
  if (present > kMaxKeyColumns + 1) throw ValueError("too many value columns");
  for (uint64_t k = 0; k < present; ++k) {
    uint64_t c = vr.varint();
    if (c > kMaxKeyColumns || cols[c]) throw ValueError("bad value column index");
    BytesView b = vr.take(vr.varint());
    // Every value but a line's first follows a delimiter of the output.
    cols[c] = columns ? columns->decode(b, out.limit() + n) : std::make_unique<Column>(b);
  }
  if (!vr.done()) throw ValueError("trailing bytes after value columns");
  std::unique_ptr<Column> verb;
  if (const Bytes* b = in.find(prefix + "verb")) verb = std::make_unique<Column>(*b);
  // Values not yet taken: a template with more slots than this cannot be
  // used, which also bounds what the parsed templates may hold.
  uint64_t remaining = 0;
  for (const auto& c : cols)
    if (c) remaining += c->size();

  // A template's first use is walked straight to the output; from its
  // second use on, its literals and columns are kept.
  struct Parsed {
    bool seen = false;
    bool ready = false;
    std::vector<std::string_view> lits;
    std::vector<Column*> cols;
  };
  std::vector<Parsed> parsed(tmpls.size());
  std::vector<std::string_view> slot_keys;
  std::vector<std::string> key_storage;
  LineModel::Scratch scratch;
  // Models hand back the same few key texts slot after slot, mostly at the
  // same address: the last ones resolved are looked up by address first.
  // Cleared before each template, as a model may reuse its key storage.
  struct Resolved {
    const char* at;
    size_t len;
    Column* col;
  };
  std::vector<Resolved> recent;
  auto resolve_new = [&](std::string_view k) -> Column* {
    auto it = key_col.find(std::string(k));
    size_t c = it == key_col.end() ? kMaxKeyColumns : it->second;
    if (!cols[c]) throw ValueError("template refers to a missing column");
    if (recent.size() >= 8) recent.erase(recent.begin());
    recent.push_back({k.data(), k.size(), cols[c].get()});
    return cols[c].get();
  };
  auto resolve = [&](std::string_view k) __attribute__((always_inline)) -> Column* {
    for (const auto& r : recent)
      if (r.at == k.data() && r.len == k.size()) return r.col;
    return resolve_new(k);
  };
  struct Emit final : LineModel::SlotVisitor {
    Output& out;
    uint64_t& remaining;
    decltype(resolve)& column_of;
    Emit(Output& o, uint64_t& r, decltype(resolve)& c) : out(o), remaining(r), column_of(c) {}
    void slots(const LineModel::Slot* batch, size_t n) override {
      if (n > remaining) throw ValueError("template needs more values than the columns hold");
      remaining -= n;
      // The values first, then the bytes: dictionary lookups miss the cache
      // often, and apart from the copies they do not wait on each other.
      constexpr size_t kRun = 256;
      const char* at_[kRun];
      size_t len[kRun];
      for (size_t at = 0; at < n; at += kRun) {
        const size_t m = std::min(kRun, n - at);
        const LineModel::Slot* run = batch + at;
        for (size_t k = 0; k < m; ++k) {
          const std::string_view v = column_of(run[k].key)->next();
          at_[k] = v.data();
          len[k] = v.size();
        }
        Output::Cursor put(out);
        for (size_t k = 0; k < m; ++k) {
          put.put(run[k].literal);
          put.put(BytesView(at_[k], len[k]));
        }
      }
    }
  } emit(out, remaining, resolve);
  for (uint64_t i = 0; i < n; ++i) {
    if (i > 0 || sep_first) out.put('\n');
    uint64_t id = tids.varint();
    if (id == 0) {
      if (!verb) throw KeyError("'" + prefix + "verb'");
      out.put(verb->next());
      continue;
    }
    if (id > tmpls.size()) throw ValueError("template id out of range");
    Parsed& p = parsed[id - 1];
    if (!p.seen) {
      p.seen = true;
      recent.clear();
      out.put(model.walk_slots(tmpls[id - 1], emit, scratch));
      continue;
    }
    if (!p.ready) {
      slot_keys.clear();
      recent.clear();
      model.parse_views(tmpls[id - 1], p.lits, slot_keys, key_storage);
      if (p.lits.size() != slot_keys.size() + 1) throw ValueError("template does not parse");
      if (slot_keys.size() > remaining) throw ValueError("template needs more values than the columns hold");
      p.cols.reserve(slot_keys.size());
      for (auto k : slot_keys) p.cols.push_back(resolve(k));
      p.ready = true;
    }
    if (p.cols.size() > remaining) throw ValueError("template needs more values than the columns hold");
    remaining -= p.cols.size();
    out.put(p.lits[0]);
    for (size_t k = 0; k < p.cols.size(); ++k) {
      out.put(p.cols[k]->next());
      out.put(p.lits[k + 1]);
    }
  }
  if (!tids.done()) throw ValueError("trailing template ids");
  for (const auto& c : cols)
    if (c && !c->done()) throw ValueError("unused column values");
  if (verb && !verb->done()) throw ValueError("unused verbatim lines");
}

}  // namespace qz7::kit
