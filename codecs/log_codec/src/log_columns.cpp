#include "log_columns.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qz7/budget_pool.hpp"
#include "log_ranks.hpp"
#include "log_text.hpp"

namespace qz7::logcols {

using namespace logtext;

namespace {

// Earlier slots tried as a column's partner, nearest first.
constexpr size_t kPartnerReach = 16;

// A column's values read one at a time from its text (each value ended by
// LF): a template of a hundred thousand lines and 28 slots would take 52 MB
// as a view per value.
class Values {
 public:
  explicit Values(std::string_view text) : rest_(text) {}
  std::string_view next() {
    const size_t e = rest_.find('\n');
    const std::string_view v = rest_.substr(0, e);
    rest_.remove_prefix(e + 1);
    return v;
  }

 private:
  std::string_view rest_;
};

size_t count_values(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The earlier slot of the template whose values best predict column s
// (cols: the template's columns as texts; times are empty columns), or s
// when none predicts enough: a value counts when the partner's pair names
// it and it differs from the value before it (which the recency list names
// cheaply anyway). n: the number of values of each column.
size_t best_partner(const std::vector<std::string_view>& cols, size_t s, size_t n) {
  if (n < 32) return s;
  std::unordered_map<std::string_view, uint32_t> ids;
  std::vector<uint32_t> id_of(n);
  Values col(cols[s]);
  for (size_t i = 0; i < n; ++i) id_of[i] = ids.try_emplace(col.next(), ids.size()).first->second;
  size_t best = s, best_hits = std::max<size_t>(8, n / 16);
  std::unordered_map<std::string_view, uint32_t> pairs;
  for (size_t d = 1; d <= kPartnerReach && d <= s; ++d) {
    if (cols[s - d].empty()) continue;
    Values part(cols[s - d]);
    pairs.clear();
    size_t hits = 0;
    for (size_t i = 0; i < n; ++i) {
      const auto [p, added] = pairs.try_emplace(part.next(), id_of[i]);
      hits += !added && p->second == id_of[i] && (i == 0 || id_of[i - 1] != id_of[i]);
      p->second = id_of[i];
    }
    if (hits > best_hits) {
      best_hits = hits;
      best = s - d;
    }
  }
  return best;
}

// Column s of a template as ranked symbols (paired with slot partner, or
// not when partner is s) and its new values, each ended by LF. n: the
// number of its values.
struct RankedCode {
  size_t partner;
  Bytes syms;
  std::string fresh;
  size_t fresh_count = 0;
};
RankedCode rank_column(const std::vector<std::string_view>& cols, size_t s, size_t partner, size_t n) {
  RankedCode code{partner, {}, {}};
  RankEncoder enc;
  uint64_t key;
  Values col(cols[s]), part(cols[partner]);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view v = col.next();
    if (partner != s) key = key_of(part.next());
    const uint64_t sym = enc.symbol(v, partner != s ? &key : nullptr);
    encode_varint(sym, code.syms);
    if (sym == 0) {
      code.fresh.append(v);
      code.fresh.push_back('\n');
      ++code.fresh_count;
    }
  }
  return code;
}

void put_ranked(const RankedCode& code, size_t s, Bytes& colh, Bytes& rank, std::string& txt) {
  colh.push_back(code.partner == s ? kRankedText : kPairedText);
  if (code.partner != s) encode_varint(s - code.partner, colh);
  rank += code.syms;
  txt += code.fresh;
}

// The value streams a set of columns adds to.
struct Streams {
  Bytes colh, rank;
  std::string num, txt;
};

// Codes column s of a template (cols: its columns side by side, each as
// its values ended by LF) into out.
void encode_column(const std::vector<std::string_view>& cols, size_t s, bool ranked, Streams& out) {
  const std::string_view joined = cols[s];
  const size_t n = count_values(joined);
  std::vector<uint64_t> ints;
  ints.reserve(n);
  bool canon = true, same_width = true;
  uint64_t v;
  Values col(joined);
  const size_t width = joined.find('\n');
  for (size_t i = 0; i < n; ++i) {
    const std::string_view x = col.next();
    canon = canon && canonical_int(x, v);
    same_width = same_width && x.size() == width && digits_only(x, v);
    if (!canon && !same_width) break;
    ints.push_back(v);
  }
  // A number column goes to the numbers, unless a partner predicts it so
  // well that its ranked symbols and new values code clearly smaller by a
  // quick estimate (which, unlike the numbers' own model, learns little
  // from a column this short).
  if ((canon || same_width) && ranked) {
    const size_t partner = best_partner(cols, s, n);
    if (partner != s) {
      RankedCode code = rank_column(cols, s, partner, n);
      if ((spack::quick_size(code.syms) + spack::quick_size(code.fresh)) * 10 < spack::quick_size(joined) * 9) {
        put_ranked(code, s, out.colh, out.rank, out.txt);
        return;
      }
    }
  }
  if (canon || same_width) {
    bool delta = prefer_delta(ints);
    out.colh.push_back(static_cast<char>(canon ? (delta ? kIntDelta : kInt) : (delta ? kPadDelta : kPad)));
    if (!canon) encode_varint(width, out.colh);
    uint64_t prev = 0;
    for (uint64_t x : ints) {
      put_signed(out.num, static_cast<int64_t>(delta ? x - prev : x));
      prev = x;
    }
    return;
  }
  // A text column is ranked when some value repeats or a partner predicts
  // it.
  if (ranked) {
    RankedCode code = rank_column(cols, s, best_partner(cols, s, n), n);
    if (code.partner != s || code.fresh_count < n) {
      put_ranked(code, s, out.colh, out.rank, out.txt);
      return;
    }
  }
  out.colh.push_back(kText);
  out.txt += joined;
}

// Finds the sets of slots that make shared columns (the same slot of at
// least two templates, behind the same literal text, not a time), marks
// them in shared_of (template -> slot -> column + 1) and codes each column
// into out: its kind to colh, its values to the value streams. Returns the
// number of shared columns.
uint64_t shared_columns(const std::vector<std::string_view>& tmpls, const std::vector<std::vector<std::string>>& cols,
                        const std::vector<uint32_t>& line_ids, std::vector<std::vector<uint32_t>>& shared_of,
                        Streams& out) {
  std::unordered_map<std::string, std::vector<uint32_t>> members;  // slot and literal -> templates
  std::vector<std::string> order;
  for (size_t k = 0; k < tmpls.size(); ++k) {
    const Shape shape = parse_template(tmpls[k]);
    for (size_t s = 0; s < shape.forms.size(); ++s) {
      if (shape.forms[s]) continue;
      std::string key = std::to_string(s);
      key.push_back('\0');
      key.append(shape.lits[s]);
      auto [it, added] = members.try_emplace(std::move(key));
      if (added) order.push_back(it->first);
      it->second.push_back(static_cast<uint32_t>(k));
    }
  }
  uint64_t count = 0;
  // Each template's lines, so that a column visits only its own.
  std::vector<std::vector<uint32_t>> lines_of(tmpls.size());
  for (size_t i = 0; i < line_ids.size(); ++i)
    if (line_ids[i]) lines_of[line_ids[i] - 1].push_back(static_cast<uint32_t>(i));
  std::vector<size_t> at(tmpls.size());
  std::vector<std::pair<uint32_t, uint32_t>> rows;  // line, template
  auto estimate = [](const Streams& st) { return spack::quick_size(st.num + st.txt + st.rank); };
  for (const std::string& key : order) {
    const std::vector<uint32_t>& ks = members[key];
    if (ks.size() < 2) continue;
    const size_t s = std::stoul(key);
    // The column's values in line order, taken from each template's column.
    rows.clear();
    for (uint32_t k : ks) {
      at[k] = 0;
      for (uint32_t i : lines_of[k]) rows.emplace_back(i, k);
    }
    std::sort(rows.begin(), rows.end());
    std::string joined;
    for (const auto& [line, k] : rows) {
      const std::string& col = cols[k][s];
      const size_t e = col.find('\n', at[k]);
      joined.append(col, at[k], e + 1 - at[k]);
      at[k] = e + 1;
    }
    // Shared where that codes smaller than the templates' own columns (each
    // alone, by the same quick estimate).
    Streams one, apart;
    encode_column({joined}, 0, true, one);
    for (uint32_t k : ks) encode_column({cols[k][s]}, 0, true, apart);
    if (estimate(one) >= estimate(apart)) continue;
    ++count;
    for (uint32_t k : ks) {
      if (shared_of[k].empty()) shared_of[k].assign(cols[k].size(), 0);
      shared_of[k][s] = static_cast<uint32_t>(count);
    }
    out.colh += one.colh;
    out.rank += one.rank;
    out.num += one.num;
    out.txt += one.txt;
  }
  return count;
}

}  // namespace

Columns make_columns(BytesView data, ColumnOptions opt) {
  Columns c;
  c.layout = opt.ranked ? kRanked : kColumns;
  bool trailing = false;
  auto lines = kit::split_views(data, &trailing);

  std::unordered_map<std::string, uint32_t> ids;
  std::vector<std::string_view> tmpls;
  // template -> slot -> values, each ended by LF (times go to their own
  // stream instead): about as many bytes as the values, not a view each.
  std::vector<std::vector<std::string>> cols;
  Bytes tid, verb;
  std::string tim;
  uint64_t prev_time = 0;
  std::string t;
  std::vector<Var> vars;
  std::vector<uint32_t> line_ids;
  size_t verbatim = 0;
  // First the distinct templates, to learn which of their words vary.
  std::optional<WordVars> words;
  if (opt.word_vars) {
    std::unordered_set<std::string> seen;
    std::vector<std::string_view> distinct;
    for (std::string_view line : lines)
      if (split_line(line, t, vars, opt.group_quotes, opt.split_decimals) && seen.size() < kMaxTemplates) {
        const auto [it, added] = seen.insert(t);
        if (added) distinct.push_back(*it);
      }
    words.emplace(distinct);
  }
  std::string merged;
  for (std::string_view line : lines) {
    uint32_t id = 0;
    if (split_line(line, t, vars, opt.group_quotes, opt.split_decimals)) {
      // t stays as it is while vars may point into it.
      const std::string& tm = words && words->apply(t, vars, merged) ? merged : t;
      auto it = ids.find(tm);
      if (it != ids.end()) {
        id = it->second;
      } else if (ids.size() < kMaxTemplates) {
        id = static_cast<uint32_t>(ids.size() + 1);
        it = ids.emplace(tm, id).first;
        tmpls.push_back(it->first);
        cols.emplace_back(vars.size());
      }
    }
    encode_varint(id, tid);
    line_ids.push_back(id);
    if (id == 0) {
      verb.append(line);
      verb.push_back('\n');
      ++verbatim;
      continue;
    }
    auto& slots = cols[id - 1];
    // Times run down the lines, whatever their template: neighbouring
    // lines are close in time.
    for (size_t s = 0; s < vars.size(); ++s) {
      if (vars[s].is_time) {
        put_signed(tim, static_cast<int64_t>(vars[s].time - prev_time));
        prev_time = vars[s].time;
      } else {
        slots[s].append(vars[s].text);
        slots[s].push_back('\n');
      }
    }
  }

  // The lines are split: their views and the varying words go, and on a
  // whole file the heap gives back what they and the columns' growth left
  // free, before the columns are coded beside the columns' values.
  const uint64_t line_count = line_ids.size();
  words.reset();
  decltype(lines)().swap(lines);
  if (data.size() > kit::kTrimAbove) release_free_memory();

  // Slots that take the same place in many templates behind the same text
  // (the process id after the time, a key of a record) hold one field: each
  // such set of slots is one shared column, its values in line order,
  // coded before the templates' own columns (which they may partner).
  std::vector<std::vector<uint32_t>> shared_of(tmpls.size());  // template -> slot -> column + 1
  Streams shared;
  uint64_t shared_count = 0;
  if (opt.shared) shared_count = shared_columns(tmpls, cols, line_ids, shared_of, shared);

  Bytes tpl;
  Streams own;
  if (opt.ranked) encode_varint(shared_count, own.colh);
  for (size_t k = 0; k < tmpls.size(); ++k) {
    tpl.append(tmpls[k]);
    tpl.push_back('\n');
    Shape shape = parse_template(tmpls[k]);
    // The template's columns side by side (a time slot's is empty), so that
    // a column can be coded against an earlier one of the same lines.
    // Values never hold LF.
    const std::vector<std::string_view> texts(cols[k].begin(), cols[k].end());
    for (size_t s = 0; s < cols[k].size(); ++s) {
      if (shape.forms[s]) continue;
      if (!shared_of[k].empty() && shared_of[k][s]) {
        own.colh.push_back(kShared);
        encode_varint(shared_of[k][s] - 1, own.colh);
        continue;
      }
      encode_column(texts, s, opt.ranked, own);
    }
    for (std::string& joined : cols[k]) std::string().swap(joined);
  }
  Bytes colh = std::move(own.colh), rank = std::move(own.rank);
  std::string num = std::move(own.num), txt = std::move(own.txt);
  colh += shared.colh;
  rank += shared.rank;
  num += shared.num;
  txt += shared.txt;

  // The values now live in the streams: the per-line structures go before
  // the streams are packed, and the packer takes the streams over.
  c.trailing = trailing;
  c.lines = line_count;
  c.templates = tmpls.size();
  c.verbatim = verbatim;
  decltype(cols)().swap(cols);
  if (opt.ranked) {
    for (Bytes* b : {&tpl, &tid, &colh, &tim, &num, &rank, &txt, &verb}) c.packer.add(std::move(*b));
  } else {
    for (Bytes* b : {&tpl, &tid, &colh, &tim, &num, &txt, &verb}) c.packer.add(std::move(*b));
  }
  return c;
}

ColumnOptions choose_options(BytesView data) {
  // Quoted texts as one variable or cut into tokens, words that vary as
  // variables or in the templates, slots of many templates as shared
  // columns or each template's own, decimals whole or in two: whichever
  // codes the leading lines smaller, by a quick estimate.
  constexpr size_t kSample = 512u << 10;
  BytesView sample = data;
  if (sample.size() > kSample) {
    const size_t cut = sample.rfind('\n', kSample);
    sample = sample.substr(0, cut == BytesView::npos ? kSample : cut + 1);
  }
  // Each choice in turn, kept where it codes clearly smaller than without.
  ColumnOptions best;
  best.ranked = true;
  size_t best_size = make_columns(sample, best).packer.quick_size();
  for (bool ColumnOptions::*choice :
       {&ColumnOptions::shared, &ColumnOptions::group_quotes, &ColumnOptions::word_vars,
        &ColumnOptions::split_decimals}) {
    if (choice == &ColumnOptions::group_quotes && data.find('"') == BytesView::npos) continue;
    ColumnOptions opt = best;
    opt.*choice = true;
    const size_t size = make_columns(sample, opt).packer.quick_size();
    // The estimate is rough: a choice must win by 1 in 50.
    if (size + best_size / 50 < best_size) {
      best = opt;
      best_size = size;
    }
  }
  return best;
}

}  // namespace qz7::logcols
