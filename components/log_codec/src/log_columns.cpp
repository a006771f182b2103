#include "log_columns.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <deque>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "log_text.hpp"

namespace qz7::logcols {

using namespace logtext;

namespace {

// Column kinds (one byte per variable slot in "colh").
enum Kind : uint8_t {
  kText = 0,
  kInt = 1,
  kIntDelta = 2,
  kPad = 3,
  kPadDelta = 4,
  kRankedText = 5,
  kPairedText = 6,  // ranked, predicted from an earlier slot (its distance follows)
};

// A ranked column names each value by how recently it was last seen: 0 a
// new value (its text follows in the text stream), 1 + r the value r places
// down the recency list, kRecent + 1 + id a value that has dropped off the
// list, by its id (order of first use). Repeats of a few recent values (the
// client of a session, the agent of a client) become short symbols whatever
// their length, and a value seen once costs one symbol more than as text.
//
// A paired column also remembers, for each value of an earlier slot of its
// template (its partner), the value it had the last time the partner had
// that value: symbol 1 is that value (the recency list stays as it was),
// and the others move up by one. Where one field follows from another (the
// size of a path, the agent of a client), most values become symbol 1
// however far back the pair was seen.
constexpr uint32_t kRecent = 1024;

// The partner's value as a key, the same in encoder and decoder on every
// machine (a collision only costs a worse prediction): eight bytes at a
// time, little-endian, each mixed in by a multiply and a shift.
uint64_t key_of(std::string_view v) {
  constexpr uint64_t kMul = 0xbf58476d1ce4e5b9ull;
  uint64_t h = 0x9e3779b97f4a7c15ull ^ v.size();
  size_t i = 0;
  auto mix = [&h](uint64_t w) {
    h = (h ^ w) * kMul;
    h ^= h >> 31;
  };
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    mix(w);
  }
  uint64_t w = 0;
  for (size_t k = 0; i < v.size(); ++i, ++k) w |= uint64_t(static_cast<uint8_t>(v[i])) << (8 * k);
  mix(w);
  return h;
}

// Pairs of a paired column: partner key -> id of the column's value, open
// addressing (this runs once per value of the output).
class PairMap {
 public:
  // The slot of key: its id, or kNone when the key is new (then set()).
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t& at(uint64_t key) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t i = index(key);
    while (slots_[i].id != kNone && slots_[i].key != key) i = (i + 1) & (slots_.size() - 1);
    if (slots_[i].id == kNone) {
      slots_[i].key = key;
      ++size_;
    }
    return slots_[i].id;
  }

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t id = kNone;
  };
  size_t index(uint64_t key) const { return static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> 20) & (slots_.size() - 1); }
  void grow() {
    std::vector<Slot> old(std::max<size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.id == kNone) continue;
      size_t i = index(s.key);
      while (slots_[i].id != kNone) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

class RankEncoder {
 public:
  // key: the partner's value for a paired column, else null.
  uint64_t symbol(std::string_view v, const uint64_t* key) {
    const auto [it, fresh] = ids_.try_emplace(v, static_cast<uint32_t>(ids_.size()));
    const uint32_t id = it->second;
    const uint64_t base = key ? 2 : 1;
    if (key) {
      uint32_t& pair = pairs_.at(*key);
      const bool predicted = pair == id;
      pair = id;
      if (predicted) return 1;
    }
    if (!fresh) {
      const auto at = std::find(recent_.begin(), recent_.end(), id);
      if (at != recent_.end()) {
        const uint64_t r = static_cast<uint64_t>(at - recent_.begin());
        std::rotate(recent_.begin(), at, at + 1);
        return base + r;
      }
    }
    recent_.insert(recent_.begin(), id);
    if (recent_.size() > kRecent) recent_.pop_back();
    return fresh ? 0 : base + kRecent + id;
  }

 private:
  std::unordered_map<std::string_view, uint32_t> ids_;
  PairMap pairs_;
  std::vector<uint32_t> recent_;
};

// The decoder's side: values by id (views into the text stream), the
// recency list and the partner's pairs, as the encoder kept them.
struct RankDecoder {
  std::vector<std::string_view> dict;
  std::vector<uint32_t> recent;
  PairMap pairs;
  size_t rpos = 0;     // next symbol in the rank stream
  size_t partner = 0;  // paired: distance back to the partner slot
  // The value of symbol sym (key: the partner's, when paired); new values
  // are read by next_new.
  template <class NextNew>
  std::string_view value(uint64_t sym, const uint64_t* key, NextNew&& next_new) {
    uint32_t* pair = key ? &pairs.at(*key) : nullptr;
    const uint64_t base = key ? 2 : 1;
    uint32_t id;
    if (sym == 0) {
      id = static_cast<uint32_t>(dict.size());
      dict.push_back(next_new());
    } else if (sym == 1 && pair) {
      if (*pair == PairMap::kNone) throw ValueError("paired value without its pair");
      return dict[*pair];
    } else if (sym - base < recent.size()) {
      const auto at = recent.begin() + static_cast<ptrdiff_t>(sym - base);
      id = *at;
      std::rotate(recent.begin(), at, at + 1);
      if (pair) *pair = id;
      return dict[id];
    } else if (sym - base >= kRecent && sym - base - kRecent < dict.size()) {
      id = static_cast<uint32_t>(sym - base - kRecent);
    } else {
      throw ValueError("ranked value out of range");
    }
    recent.insert(recent.begin(), id);
    if (recent.size() > kRecent) recent.pop_back();
    if (pair) *pair = id;
    return dict[id];
  }
};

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

void decode_columns(BytesView pack, uint8_t layout, uint64_t n, bool trailing, uint64_t render_ahead,
                    kit::Output& out) {
  const uint64_t cap = out.limit() * 2 + 1024;
  const bool ranked = layout == kRanked;
  spack::Unpacker u(pack, cap * 12);
  // The text and verbatim columns come last: the longest, they may still be
  // decoding on other threads while the numbers and times are rendered.
  const Bytes tpl = u.next(cap), tid = u.next(cap), colh = u.next(cap);
  const Bytes tim = u.next(cap * 4), num = u.next(cap * 4);
  // A symbol (at least one byte) per ranked value.
  const Bytes rank = ranked ? u.next(cap) : Bytes();

  const Shapes shapes = parse_templates(tpl);
  const size_t templates = shapes.count();
  if (n > tid.size()) throw ValueError("more lines than template ids");
  std::vector<uint32_t> ids(n);
  std::vector<uint64_t> counts(templates + 1, 0);
  Reader tr(tid);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t id = tr.varint();
    if (id > templates) throw ValueError("template id out of range");
    ids[i] = static_cast<uint32_t>(id);
    ++counts[id];
  }
  if (!tr.done()) throw ValueError("trailing template ids");

  // Every variable slot reads its values from one of three streams: the
  // text column (each value ended by LF), the numbers, the times (one
  // stream down the lines, whatever their template). Numbers and times are
  // rendered here, with their lengths beside them, while the text column
  // may still be decoding; on long outputs, where the rendered text would
  // add much to what the decoder holds, they are rendered line by line.
  const bool ahead = out.limit() <= render_ahead;
  enum Mode : uint8_t { kTextCol, kRendered, kLiveNum, kLiveTime, kRankedCol };
  struct Cursor {
    const Bytes* src = nullptr;
    size_t pos = 0;
    Mode mode = kTextCol;
    const uint8_t* lens = nullptr;  // kRendered
    bool delta = false;             // kLiveNum
    uint8_t width = 0;
    uint64_t prev = 0;  // kLiveNum, kLiveTime
    RankDecoder* ranks = nullptr;  // kRankedCol (src, pos: its new values)
  };
  std::deque<RankDecoder> rank_cols;
  size_t rpos = 0;
  // Slots that are some column's partner: their values' keys, line by line.
  std::vector<uint8_t> keyed(shapes.forms.size(), 0);
  size_t most_slots = 0;
  for (size_t k = 0; k < templates; ++k) most_slots = std::max(most_slots, shapes.slots(k));
  std::vector<uint64_t> line_keys(most_slots);
  std::vector<Cursor*> slot_of(shapes.forms.size(), nullptr);
  std::vector<Cursor> cols(shapes.forms.size());
  // Text columns: (cursor, value count), placed once the text arrives;
  // rendered ones: (cursor, first length), pointed at the lengths once all
  // are rendered.
  std::vector<std::pair<Cursor*, uint64_t>> text_cols, num_cols;
  Bytes rnum, rtim;
  std::vector<uint8_t> nlen, tlen;
  Cursor time_cur;
  time_cur.src = ahead ? &rtim : &tim;
  time_cur.mode = ahead ? kRendered : kLiveTime;
  Reader hr(colh);
  size_t npos = 0;
  char digits[32];
  for (size_t k = 0; k < templates; ++k) {
    const uint64_t c = counts[k + 1];
    for (size_t s = shapes.first[k]; s < shapes.first[k + 1]; ++s) {
      if (shapes.forms[s]) {
        slot_of[s] = &time_cur;
        continue;
      }
      Cursor& q = cols[s];
      slot_of[s] = &q;
      const uint8_t kind = hr.byte();
      if (kind > (ranked ? kPairedText : kPadDelta)) throw ValueError("bad column kind");
      uint8_t width = 0;
      if (kind == kPad || kind == kPadDelta) {
        uint64_t w = hr.varint();
        if (w == 0 || w > 18) throw ValueError("bad column width");
        width = static_cast<uint8_t>(w);
      }
      if (kind == kText) {
        text_cols.emplace_back(&q, c);
        continue;
      }
      if (kind == kRankedText || kind == kPairedText) {
        // Its symbols are counted here; its new values are placed in the
        // text stream with the text columns.
        RankDecoder& rd = rank_cols.emplace_back();
        if (kind == kPairedText) {
          const uint64_t d = hr.varint();
          if (d == 0 || d > s - shapes.first[k] || shapes.forms[s - d]) throw ValueError("bad partner slot");
          rd.partner = static_cast<size_t>(d);
          keyed[s - d] = 1;
        }
        rd.rpos = rpos;
        q.mode = kRankedCol;
        q.ranks = &rd;
        uint64_t fresh = 0;
        Reader rr(rank, rpos);
        for (uint64_t i = 0; i < c; ++i) fresh += rr.varint() == 0;
        rpos = rr.pos();
        text_cols.emplace_back(&q, fresh);
        continue;
      }
      const bool delta = kind == kIntDelta || kind == kPadDelta;
      if (!ahead) {
        q = Cursor{&num, npos, kLiveNum, nullptr, delta, width, 0};
        for (uint64_t i = 0; i < c; ++i) {
          const size_t e = num.find('\n', npos);
          if (e == Bytes::npos) throw ValueError("column stream used up");
          npos = e + 1;
        }
        continue;
      }
      q.src = &rnum;
      q.pos = rnum.size();
      q.mode = kRendered;
      num_cols.emplace_back(&q, nlen.size());
      const uint64_t top = width ? pow10(width) : kMaxInt + 1;
      uint64_t prev = 0;
      for (uint64_t i = 0; i < c; ++i) {
        const uint64_t d = static_cast<uint64_t>(next_signed(num, npos, "column stream used up"));
        prev = delta ? prev + d : d;
        if (prev > kMaxInt || prev >= top) throw ValueError("number out of range");
        auto r = std::to_chars(digits, digits + sizeof digits, prev);
        const size_t len = static_cast<size_t>(r.ptr - digits);
        if (len < width) rnum.append(width - len, '0');
        rnum.append(digits, len);
        nlen.push_back(static_cast<uint8_t>(std::max<size_t>(len, width)));
      }
    }
  }
  if (!hr.done() || npos != num.size() || rpos != rank.size()) throw ValueError("unused column values");
  for (auto& [q, at] : num_cols) q->lens = nlen.data() + at;
  if (ahead && std::any_of(shapes.forms.begin(), shapes.forms.end(), [](char f) { return f != 0; })) {
    // Only the templates holding times are visited line by line.
    std::vector<std::vector<char>> time_forms(templates);
    for (size_t k = 0; k < templates; ++k)
      for (size_t s = shapes.first[k]; s < shapes.first[k + 1]; ++s)
        if (shapes.forms[s]) time_forms[k].push_back(shapes.forms[s]);
    uint64_t prev_time = 0;
    size_t tpos = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (ids[i] == 0) continue;
      for (char f : time_forms[ids[i] - 1]) {
        prev_time += static_cast<uint64_t>(next_signed(tim, tpos, "column stream used up"));
        const size_t len = render_time(prev_time, f, digits);
        rtim.append(digits, len);
        tlen.push_back(static_cast<uint8_t>(len));
      }
    }
    if (tpos != tim.size()) throw ValueError("unused verbatim lines or times");
  } else if (ahead && !tim.empty()) {
    throw ValueError("unused verbatim lines or times");
  }
  time_cur.lens = tlen.data();

  const Bytes txt = u.next(cap), verb = u.next(cap);
  if (!u.done()) throw ValueError("trailing bytes in pack");
  size_t xpos = 0;
  for (auto& [q, c] : text_cols) {
    q->src = &txt;
    q->pos = xpos;
    for (uint64_t i = 0; i < c; ++i) {
      const size_t e = txt.find('\n', xpos);
      if (e == Bytes::npos) throw ValueError("column stream used up");
      xpos = e + 1;
    }
  }
  if (xpos != txt.size()) throw ValueError("unused column values");

  spack::Pieces vr(verb);
  // Lines are built in one buffer, handed to out in runs of one output
  // piece (the output limit is checked at each; a streaming output passes
  // each run on without copying it); sized once, so it never moves for
  // lines of ordinary length.
  spack::TextBuf rec(std::min<uint64_t>(out.limit(), kit::Output::kPiece + 4096));
  // Ranked values may repeat a long text many times: the line buffer never
  // grows past the room the declared size leaves.
  uint64_t room = out.limit() - out.size();
  for (uint64_t i = 0; i < n; ++i) {
    if (rec.size() >= kit::Output::kPiece) {
      out.put(rec.view());
      rec.clear();
      room = out.limit() - out.size();
    }
    if (i) rec.put('\n');
    uint32_t id = ids[i];
    if (id == 0) {
      rec.put(vr.next());
      continue;
    }
    const size_t slots = shapes.slots(id - 1);
    const std::string_view* lits = shapes.lits_of(id - 1);
    Cursor* const* row = slot_of.data() + shapes.first[id - 1];
    const uint8_t* keys = keyed.data() + shapes.first[id - 1];
    for (size_t s = 0; s < slots; ++s) {
      rec.put(lits[s]);
      const size_t value_at = rec.size();
      Cursor& q = *row[s];
      const char* v = q.src->data() + q.pos;
      size_t len;
      switch (q.mode) {
        case kRendered:
          len = *q.lens++;
          q.pos += len;
          rec.put(v, len);
          break;
        case kTextCol:
          // Present: the text column was counted for its slots.
          len = static_cast<size_t>(static_cast<const char*>(std::memchr(v, '\n', q.src->size() - q.pos)) - v);
          q.pos += len + 1;
          rec.put(v, len);
          break;
        case kLiveNum: {
          const uint64_t d = static_cast<uint64_t>(next_signed(num, q.pos, "column stream used up"));
          q.prev = q.delta ? q.prev + d : d;
          if (q.prev > kMaxInt || (q.width && q.prev >= pow10(q.width))) throw ValueError("number out of range");
          auto r = std::to_chars(digits, digits + sizeof digits, q.prev);
          len = static_cast<size_t>(r.ptr - digits);
          for (size_t z = len; z < q.width; ++z) rec.put('0');
          rec.put(digits, len);
          break;
        }
        case kLiveTime:
          q.prev += static_cast<uint64_t>(next_signed(tim, q.pos, "column stream used up"));
          rec.put(digits, render_time(q.prev, shapes.forms_of(id - 1)[s], digits));
          break;
        case kRankedCol: {
          RankDecoder& rd = *q.ranks;
          // In range: the column's symbols were read once before.
          uint64_t sym = static_cast<uint8_t>(rank[rd.rpos]);
          if (sym < 0x80) {
            ++rd.rpos;
          } else {
            Reader rr(rank, rd.rpos);
            sym = rr.varint();
            rd.rpos = rr.pos();
          }
          const uint64_t* key = rd.partner ? &line_keys[s - rd.partner] : nullptr;
          const std::string_view val = rd.value(sym, key, [&q] {
            // Present: the new values were counted for the column.
            const char* at = q.src->data() + q.pos;
            const size_t n = static_cast<size_t>(
                static_cast<const char*>(std::memchr(at, '\n', q.src->size() - q.pos)) - at);
            q.pos += n + 1;
            return std::string_view(at, n);
          });
          if (val.size() > room - std::min<uint64_t>(room, rec.size())) throw ValueError("output larger than declared");
          rec.put(val);
          break;
        }
      }
      if (keys[s]) line_keys[s] = key_of(rec.view().substr(value_at));
    }
    rec.put(lits[slots]);
  }
  const bool times_used = ahead ? time_cur.lens == tlen.data() + tlen.size() : time_cur.pos == tim.size();
  if (!vr.done() || !times_used) throw ValueError("unused verbatim lines or times");
  if (trailing) rec.put('\n');
  out.put(rec.view());
}

}  // namespace qz7::logcols
