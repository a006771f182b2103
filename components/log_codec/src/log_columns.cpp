#include "log_columns.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "log_ranks.hpp"
#include "log_text.hpp"

namespace qz7::logcols {

using namespace logtext;

namespace {

// Earlier slots tried as a column's partner, nearest first.
constexpr size_t kPartnerReach = 16;

// The earlier slot of the template whose values best predict col (values
// of slot s; times are empty columns), or s when none predicts enough: a
// value counts when the partner's pair names it and it differs from the
// value before it (which the recency list names cheaply anyway).
size_t best_partner(const std::vector<std::vector<std::string_view>>& views, size_t s) {
  const auto& col = views[s];
  if (col.size() < 32) return s;
  std::unordered_map<std::string_view, uint32_t> ids;
  std::vector<uint32_t> id_of(col.size());
  for (size_t i = 0; i < col.size(); ++i) id_of[i] = ids.try_emplace(col[i], ids.size()).first->second;
  size_t best = s, best_hits = std::max<size_t>(8, col.size() / 16);
  std::unordered_map<std::string_view, uint32_t> pairs;
  for (size_t d = 1; d <= kPartnerReach && d <= s; ++d) {
    const auto& part = views[s - d];
    if (part.empty()) continue;
    pairs.clear();
    size_t hits = 0;
    for (size_t i = 0; i < col.size(); ++i) {
      const auto [p, added] = pairs.try_emplace(part[i], id_of[i]);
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

}  // namespace

namespace {

// Column s of a template as ranked symbols (paired with slot partner, or
// not when partner is s) and its new values, each ended by LF.
struct RankedCode {
  size_t partner;
  Bytes syms;
  std::string fresh;
  size_t fresh_count = 0;
};
RankedCode rank_column(const std::vector<std::vector<std::string_view>>& views, size_t s, size_t partner) {
  const auto& col = views[s];
  RankedCode code{partner, {}, {}};
  RankEncoder enc;
  uint64_t key;
  for (size_t i = 0; i < col.size(); ++i) {
    if (partner != s) key = key_of(views[partner][i]);
    const uint64_t sym = enc.symbol(col[i], partner != s ? &key : nullptr);
    encode_varint(sym, code.syms);
    if (sym == 0) {
      code.fresh.append(col[i]);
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
  size_t verbatim = 0;
  // First the distinct templates, to learn which of their words vary.
  std::optional<WordVars> words;
  if (opt.word_vars) {
    std::unordered_set<std::string> seen;
    std::vector<std::string_view> distinct;
    for (std::string_view line : lines)
      if (split_line(line, t, vars, opt.group_quotes) && seen.size() < kMaxTemplates) {
        const auto [it, added] = seen.insert(t);
        if (added) distinct.push_back(*it);
      }
    words.emplace(distinct);
  }
  std::string merged;
  for (std::string_view line : lines) {
    uint32_t id = 0;
    if (split_line(line, t, vars, opt.group_quotes)) {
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

  Bytes tpl, colh, rank;
  std::string num, txt;
  std::vector<uint64_t> ints;
  for (size_t k = 0; k < tmpls.size(); ++k) {
    tpl.append(tmpls[k]);
    tpl.push_back('\n');
    Shape shape = parse_template(tmpls[k]);
    // The template's columns side by side (a time slot's is empty), so that
    // a column can be coded against an earlier one of the same lines.
    std::vector<std::vector<std::string_view>> views(cols[k].size());
    for (size_t s = 0; s < cols[k].size(); ++s) {
      const std::string& joined = cols[k][s];
      // Values are never empty and never hold LF.
      for (size_t p = 0, e; p < joined.size(); p = e + 1) {
        e = joined.find('\n', p);
        views[s].push_back(std::string_view(joined).substr(p, e - p));
      }
    }
    for (size_t s = 0; s < cols[k].size(); ++s) {
      const std::string& joined = cols[k][s];
      if (shape.forms[s]) continue;
      const std::vector<std::string_view>& col = views[s];
      ints.clear();
      bool canon = true, same_width = true;
      uint64_t v;
      for (std::string_view x : col) {
        canon = canon && canonical_int(x, v);
        same_width = same_width && x.size() == col[0].size() && digits_only(x, v);
        if (!canon && !same_width) break;
        ints.push_back(v);
      }
      // A number column goes to the numbers, unless a partner predicts it so
      // well that its ranked symbols and new values code clearly smaller by
      // a quick estimate (which, unlike the numbers' own model, learns
      // little from a column this short).
      if ((canon || same_width) && opt.ranked) {
        const size_t partner = best_partner(views, s);
        if (partner != s) {
          RankedCode code = rank_column(views, s, partner);
          if ((spack::quick_size(code.syms) + spack::quick_size(code.fresh)) * 10 < spack::quick_size(joined) * 9) {
            put_ranked(code, s, colh, rank, txt);
            continue;
          }
        }
      }
      if (canon || same_width) {
        bool delta = prefer_delta(ints);
        colh.push_back(static_cast<char>(canon ? (delta ? kIntDelta : kInt) : (delta ? kPadDelta : kPad)));
        if (!canon) encode_varint(col[0].size(), colh);
        uint64_t prev = 0;
        for (uint64_t x : ints) {
          put_signed(num, static_cast<int64_t>(delta ? x - prev : x));
          prev = x;
        }
        continue;
      }
      // A text column is ranked when some value repeats or a partner
      // predicts it.
      if (opt.ranked) {
        RankedCode code = rank_column(views, s, best_partner(views, s));
        if (code.partner != s || code.fresh_count < col.size()) {
          put_ranked(code, s, colh, rank, txt);
          continue;
        }
      }
      colh.push_back(kText);
      txt += joined;
    }
    decltype(views)().swap(views);
    for (std::string& joined : cols[k]) std::string().swap(joined);
  }

  // The values now live in the streams: the per-line structures go before
  // the streams are packed, and the packer takes the streams over.
  c.trailing = trailing;
  c.lines = lines.size();
  c.templates = tmpls.size();
  c.verbatim = verbatim;
  decltype(lines)().swap(lines);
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
  // variables or in the templates: whichever codes the leading lines
  // smaller, by a quick estimate.
  constexpr size_t kSample = 1u << 20;
  BytesView sample = data;
  if (sample.size() > kSample) {
    const size_t cut = sample.rfind('\n', kSample);
    sample = sample.substr(0, cut == BytesView::npos ? kSample : cut + 1);
  }
  const bool quotes = data.find('"') != BytesView::npos;
  ColumnOptions best;
  size_t best_size = SIZE_MAX;
  for (int k = 0; k < 4; ++k) {
    ColumnOptions opt;
    opt.ranked = true;
    opt.group_quotes = k & 1;
    opt.word_vars = k & 2;
    if (opt.group_quotes && !quotes) continue;
    const size_t size = make_columns(sample, opt).packer.quick_size();
    if (size < best_size) {
      best = opt;
      best_size = size;
    }
  }
  return best;
}

}  // namespace qz7::logcols
