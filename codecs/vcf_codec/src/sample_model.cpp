#include "sample_model.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "qz7/errors.hpp"
#include "text_memory.hpp"

namespace qz7::vcf {

namespace {

// Keys get slots by first use; the later ones share the last but one, and
// subfields past the FORMAT keys the last.
constexpr int kSlots = 64;
constexpr int kExtraSlot = kSlots - 1;
constexpr size_t kMaxParts = 250;
// Samples in a record, and FORMAT texts remembered.
constexpr size_t kMaxSamples = size_t(1) << 20;
constexpr size_t kRecentFormats = 8;
// How many of the most frequent texts are tried, for whole samples and for
// subfields.
constexpr int kWholeFrequent = 6, kPartFrequent = 4;
// Where a whole sample or a subfield came from: the candidates in the
// order they are tried (the same text is tried once), or new.
enum Source : uint8_t {
  kAbove = 0,     // the same sample (or subfield) in the record before
  kFollow0 = 1,   // what followed that text (or came with the context value)
  kFollow1 = 2,   // the time before
  kLeft = 3,      // the sample before in this record (or its subfield)
  kFrequent = 4,  // the most frequent texts, kFrequent + rank
  kNew = kFrequent + std::max(kWholeFrequent, kPartFrequent),
  kSources = kNew + 1,
  kNone = kSources  // nothing before
};
// Texts longer than these (a sample's, a subfield's) are not remembered,
// nor are the candidates tried after one this long: they seldom repeat.
constexpr size_t kMemoryWhole = 48, kMemoryPart = 24;
// Coarser classes of a source for the contexts: above, followed, left,
// frequent, new, and none before (the first sample or subfield).
constexpr int kClasses = 6;
int class_of(int source) {
  return source == kAbove ? 0 : source <= kFollow1 ? 1 : source == kLeft ? 2 : source < kNew ? 3 : source == kNew ? 4 : 5;
}
// Contexts of the whole-sample flags: the sample's own last class, the
// class of the sample before it, and how many of the last 16 samples in the
// record were new.
constexpr int kWholeContexts = kClasses * kClasses * 5;

uint64_t hash_text(std::string_view t, uint64_t seed) {
  uint64_t h = seed * 0x9E3779B97F4A7C15ull + t.size();
  size_t i = 0;
  for (; i + 8 <= t.size(); i += 8) h = (h ^ load_word(t.data() + i, 8)) * 0xFF51AFD7ED558CCDull;
  if (i < t.size()) h = (h ^ load_word(t.data() + i, t.size() - i)) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 29);
}

// Pieces are mostly a few bytes long: a plain loop beats a call per piece.
void split_on(std::string_view s, char sep, std::vector<std::string_view>& out) {
  out.clear();
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* start = p;
  for (; p != end; ++p)
    if (*p == sep) {
      out.emplace_back(start, static_cast<size_t>(p - start));
      start = p + 1;
    }
  out.emplace_back(start, static_cast<size_t>(end - start));
}

constexpr int kNoContext = -1, kOwnAbove = -2;
constexpr size_t kNoColumn = static_cast<size_t>(-1);

struct Format {
  std::string_view text;  // the key it is held under
  std::vector<std::string> keys;
  std::vector<int> ids;
  std::vector<uint8_t> slots;
  // Per subfield: whose value its values are remembered with (a subfield
  // before it, kOwnAbove, or kNoContext).
  std::vector<int> ctx_at;
  // Decoder: per subfield its value column, and the subfield before it
  // holding the value the column is coded against (-1: none).
  std::vector<size_t> col;
  std::vector<int> ref_at;
};

// Candidates for a text, in the order they are tried. A text that looks
// the same as one offered (length, head and tail folded) is not offered again:
// both sides judge alike, so a rare miss only costs a new value its
// shortcut.
struct Candidates {
  // Left uninitialised: filled as offered, read below n only.
  const char* ptr[kSources];
  uint32_t len[kSources];
  uint64_t look[kSources];
  uint8_t source[kSources];
  int n = 0;
  std::string_view text(int k) const { return {ptr[k], len[k]}; }
  void offer(std::string_view t, int src) {
    const uint64_t l = fold_text(t);
    for (int k = 0; k < n; ++k)
      if (look[k] == l) return;
    ptr[n] = t.data();
    len[n] = static_cast<uint32_t>(t.size());
    look[n] = l;
    source[n++] = static_cast<uint8_t>(src);
  }
};

// The new values' side: the encoder's columns or the decoder's reader.
template <class Coder>
struct Fresh;
template <>
struct Fresh<RangeEncoder> {
  using Type = RefColumns;
};
template <>
struct Fresh<RangeDecoder> {
  using Type = ColumnCursors;
};

template <class Coder>
class Model final : public SampleModel {
  using Columns = typename Fresh<Coder>::Type;

 public:
  Model(Coder& c, int follow_log, const std::vector<ContextKey>& keys, Columns& fresh)
      : c_(c),
        ctx_(std::make_unique<Contexts>()),
        fresh_(fresh),
        whole_follow_(follow_log),
        part_follow_(follow_log),
        frequent_(kWholeFrequent) {
    for (const ContextKey& k : keys) contexts_.emplace(k.key, k.ref);
  }

  std::string_view record(std::string_view& format_text, size_t& n, std::string_view text,
                          uint64_t limit) override {
    head(format_text, n, limit);
    const Format& f = format(format_text);
    if constexpr (Coder::kDecoding) format_text = f.text;
    const bool same_format = &f == prev_format_;
    above_of_.resize(f.ids.size());
    for (size_t j = 0; j < f.ids.size(); ++j) above_of_[j] = same_format ? static_cast<int>(j) : above_index(f, j);
    if (hist_.size() < n) hist_.resize(n, kNone);
    if constexpr (!Coder::kDecoding) {
      split_on(text, '\t', samples_);
      if (samples_.size() != n) throw ValueError("sample count differs");
    }
    cur_.clear();
    cur_start_.clear();
    cur_end_.clear();
    left_source_ = kNone;
    left_of_ = SIZE_MAX;
    new_bits_ = 0;
    new_count_ = 0;
    for (size_t s = 0; s < n; ++s) {
      if (s) cur_.push_back('\t');
      cur_start_.push_back(cur_.size());
      sample(s, f, Coder::kDecoding ? nullptr : &samples_[s]);
      cur_end_.push_back(cur_.size());
      if constexpr (Coder::kDecoding) {
        if (cur_.size() > limit) throw ValueError("samples longer than the output allows");
      }
    }
    std::swap(prev_, cur_);
    std::swap(prev_start_, cur_start_);
    std::swap(prev_end_, cur_end_);
    prev_n_ = n;
    prev_format_ = &f;
    return prev_;
  }

 private:
  // The record's FORMAT text and sample count: the same as the record
  // before, one of the recent FORMAT texts, or spelt out (its length and
  // bytes); the count the same as before, or as varint bytes. The decoder
  // gets them back (the text held by the model).
  void head(std::string_view& format_text, size_t& n, uint64_t limit) {
    Contexts& x = *ctx_;
    size_t k = 0;
    if constexpr (!Coder::kDecoding)
      while (k < recent_.size() && recent_[k] != format_text) ++k;
    if (recent_.empty() || !c_.bit(x.format_same, k == 0)) {
      int rank = -1;
      for (size_t q = 1; q < recent_.size() && rank < 0; ++q)
        if (c_.bit(x.format_rank[q], k == q)) rank = static_cast<int>(q);
      if (rank >= 0) {
        k = static_cast<size_t>(rank);
      } else {
        // Spelt out: a new text goes to the front of the recent ones.
        const size_t len = number(x.format_len, format_text.size());
        if (len >= kMaxFormat || len > limit) throw ValueError("FORMAT text too long");
        std::string t(len, '\0');
        for (size_t i = 0; i < len; ++i)
          t[i] = static_cast<char>(code_tree(c_, x.format_byte, 8, i < format_text.size() ? uint8_t(format_text[i]) : 0));
        recent_.insert(recent_.begin(), std::move(t));
        if (recent_.size() > kRecentFormats) recent_.pop_back();
        k = 0;
      }
    }
    std::rotate(recent_.begin(), recent_.begin() + static_cast<long>(k), recent_.begin() + static_cast<long>(k) + 1);
    if constexpr (Coder::kDecoding) format_text = recent_[0];  // until format() holds it
    if (!c_.bit(x.count_same, n == prev_n_)) {
      n = number(x.count_bytes, n);
      if (n == 0 || n > kMaxSamples) throw ValueError("bad sample count");
    } else {
      n = prev_n_;
    }
  }

  // A number up to 2^21 as 1 to 3 bytes of 7 bits, high bit set when more
  // follow.
  size_t number(Bit (*trees)[255], size_t v) {
    size_t out = 0;
    for (int i = 0; i < 3; ++i) {
      const uint32_t byte = code_tree(c_, trees[i], 8, static_cast<uint32_t>(((v >> (7 * i)) & 0x7F) | (v >> (7 * (i + 1)) ? 0x80 : 0)));
      out |= static_cast<size_t>(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80)) return out;
    }
    throw ValueError("number too long");
  }

  const Format& format(std::string_view text) {
    if (prev_format_ && text == prev_format_text_) return *prev_format_;
    prev_format_text_.assign(text);
    auto it = formats_.find(prev_format_text_);
    if (it != formats_.end()) return it->second;
    Format f;
    std::vector<std::string_view> keys;
    split_on(text, ':', keys);
    for (std::string_view key : keys) {
      auto k = key_ids_.emplace(std::string(key), static_cast<int>(key_ids_.size())).first;
      f.keys.emplace_back(key);
      f.ids.push_back(k->second);
      f.slots.push_back(static_cast<uint8_t>(std::min(k->second, kExtraSlot - 1)));
    }
    for (size_t j = 0; j < keys.size(); ++j) {
      int ctx = kNoContext;
      auto c = contexts_.find(f.keys[j]);
      if (c != contexts_.end()) {
        if (c->second.empty()) ctx = kOwnAbove;
        for (size_t q = 0; q < j && ctx == kNoContext; ++q)
          if (keys[q] == c->second) ctx = static_cast<int>(q);
      }
      f.ctx_at.push_back(ctx);
    }
    if constexpr (Coder::kDecoding) {
      // Subfields the columns know nothing of fail only when a new value
      // is taken for them.
      for (size_t j = 0; j < keys.size(); ++j) {
        auto c = fresh_.columns.index.find(keys[j]);
        f.col.push_back(c == fresh_.columns.index.end() ? kNoColumn : c->second);
        int at = -1;
        if (f.col[j] != kNoColumn && fresh_.columns.has_ref[f.col[j]])
          for (size_t q = 0; q < j && at < 0; ++q)
            if (keys[q] == fresh_.columns.ref[f.col[j]]) at = static_cast<int>(q);
        f.ref_at.push_back(at);
      }
    }
    auto added = formats_.emplace(prev_format_text_, std::move(f)).first;
    added->second.text = added->first;
    return added->second;
  }

  // Where the record before held key j of f, or -1.
  int above_index(const Format& f, size_t j) const {
    if (!prev_format_) return -1;
    const auto& ids = prev_format_->ids;
    for (size_t q = 0; q < ids.size(); ++q)
      if (ids[q] == f.ids[j]) return static_cast<int>(q);
    return -1;
  }

  std::string_view above(size_t s) const {
    return std::string_view(prev_).substr(prev_start_[s], prev_end_[s] - prev_start_[s]);
  }
  std::string_view left(size_t s) const {
    return std::string_view(cur_).substr(cur_start_[s - 1], cur_end_[s - 1] - cur_start_[s - 1]);
  }
  std::string_view part(size_t j) const {
    return std::string_view(cur_).substr(sub_start_[j], sub_end_[j] - sub_start_[j]);
  }

  // Codes which remembered candidate the text is, or none (-1): whether it
  // is any of them, then one by one (the last one needs no flag). build(c,
  // k) lists the candidates (from `from` on) until c holds more than k or
  // none is left: the encoder lists all, the decoder only as far as it
  // reads, and only when the text is one of them.
  template <class Build>
  int pick(const std::string_view* enc, int from, Bit& any, Bit* by_source, Candidates& c, Build build) {
    int idx = -1;
    if constexpr (!Coder::kDecoding) {
      build(c, kSources);
      for (int k = from; k < c.n && idx < 0; ++k)
        if (*enc == c.text(k)) idx = k;
    }
    if (!c_.bit(any, idx >= 0)) return -1;
    for (int k = from;; ++k) {
      build(c, k + 1);
      if (c.n <= k) throw ValueError("no candidate to take");
      if (c.n == k + 1 || c_.bit(by_source[c.source[k]], idx == k)) return k;
    }
  }

  void sample(size_t s, const Format& f, const std::string_view* enc) {
    Contexts& x = *ctx_;
    const bool has_above = s < prev_n_;
    const bool has_left = s > 0;
    const std::string_view a = has_above ? above(s) : std::string_view();
    const std::string_view b = has_left ? left(s) : std::string_view();
    const int fresh = new_count_;
    const int bucket = fresh == 0 ? 0 : fresh <= 2 ? 1 : fresh <= 6 ? 2 : fresh <= 10 ? 3 : 4;
    const int own = class_of(hist_[s]);
    const int ctx = (own * kClasses + class_of(left_source_)) * 5 + bucket;
    int source = kNew;
    uint64_t ha = 0;
    bool learn = false;
    if (has_above && c_.bit(x.whole_above[ctx], enc && *enc == a)) {
      source = kAbove;
      cur_.append(prev_, prev_start_[s], a.size());
    } else {
      // Long texts seldom come again: they are neither offered nor kept.
      learn = !has_above || a.size() <= kMemoryWhole;
      if (has_above && learn) ha = hash_text(a, 0);
      const int seen = has_above && learn && whole_follow_.has(ha);
      Candidates c;
      std::string_view fol[2];
      int nf = -1, step = 0;
      const int k = pick(enc, has_above ? 1 : 0, x.whole_any[seen][ctx], x.whole_rank[own], c, [&](Candidates& c, int want) {
        for (; c.n <= want && step < 4 + kWholeFrequent; ++step) {
          if (step == 0) {
            if (has_above) c.offer(a, kAbove);
          } else if (step <= 2) {
            if (!has_above || !learn) continue;
            if (nf < 0) nf = whole_follow_.find(ha, fol);
            if (step <= nf) c.offer(fol[step - 1], kFollow0 + step - 1);
          } else if (step == 3) {
            if (has_left) c.offer(b, kLeft);
          } else if (learn && static_cast<size_t>(step - 4) < frequent_.size()) {
            c.offer(frequent_.at(step - 4), kFrequent + step - 4);
          }
        }
      });
      if (k >= 0) {
        source = c.source[k];
        if (source == kLeft)
          cur_.append(cur_, cur_start_[s - 1], b.size());
        else
          cur_.append(c.text(k));
      }
    }
    if (source == kNew) {
      // The sample before by its subfields' places (this record's text may
      // move as it grows): known when it was coded by subfields too.
      if (has_left && left_of_ != s - 1) {
        left_parts_.clear();
        size_t start = cur_start_[s - 1];
        for (size_t i = start; i < cur_end_[s - 1]; ++i)
          if (cur_[i] == ':') {
            left_parts_.emplace_back(start, i);
            start = i + 1;
          }
        left_parts_.emplace_back(start, cur_end_[s - 1]);
      }
      parts(s, f, has_above ? &a : nullptr, has_left, enc);
    }
    // What was not the same as above is learnt: the candidates after the
    // first are only ever tried when it is not.
    if (learn && cur_.size() - cur_start_[s] <= kMemoryWhole) {
      const std::string_view t = std::string_view(cur_).substr(cur_start_[s]);
      if (has_above) whole_follow_.add(ha, t);
      frequent_.add(t);
    }
    hist_[s] = static_cast<uint8_t>(source);
    left_source_ = source;
    new_count_ += (source == kNew) - (new_bits_ >> 15);
    new_bits_ = static_cast<uint16_t>(new_bits_ << 1 | (source == kNew));
  }

  // A sample that differs from the whole candidates, subfield by subfield.
  void parts(size_t s, const Format& f, const std::string_view* a, bool has_left, const std::string_view* enc) {
    Contexts& x = *ctx_;
    if (a) split_on(*a, ':', above_parts_);
    if (enc) split_on(*enc, ':', parts_);
    const size_t m = f.ids.size();
    const size_t expected = a ? above_parts_.size() : m;
    size_t np = enc ? parts_.size() : 0;
    if (!c_.bit(x.same_count[a ? 1 : 0], np == expected)) {
      np = code_tree(c_, x.count_tree, 8, static_cast<uint32_t>(np - 1)) + 1u;
      if (np > kMaxParts) throw ValueError("too many sample subfields");
    } else {
      np = expected;
    }
    sub_start_.clear();
    sub_end_.clear();
    if constexpr (!Coder::kDecoding) before_.clear();
    int prior = kNone;
    for (size_t j = 0; j < np; ++j) {
      if (j) cur_.push_back(':');
      sub_start_.push_back(cur_.size());
      const int slot = j < m ? f.slots[j] : kExtraSlot;
      const std::string_view* va = nullptr;
      const std::string_view* vb = nullptr;
      if (a) {
        const int q = j < m ? above_of_[j] : static_cast<int>(j);
        if (q >= 0 && static_cast<size_t>(q) < above_parts_.size()) va = &above_parts_[q];
      }
      // A view into this record's text: taken afresh, used before it grows.
      std::string_view left;
      if (has_left && j < left_parts_.size()) {
        left = std::string_view(cur_).substr(left_parts_[j].first, left_parts_[j].second - left_parts_[j].first);
        vb = &left;
      }
      const std::string_view* v = enc ? &parts_[j] : nullptr;
      const int ca = j < m ? f.ctx_at[j] : kNoContext;
      const bool has_ctx = ca >= 0 || (ca == kOwnAbove && va);
      uint64_t hc = 0;
      bool learn = false;
      int source = kNew;
      const int pc = class_of(prior);
      // Whether the neighbour agrees with the value above.
      const int agree = !vb ? 0 : va && *va == *vb ? 1 : 2;
      if (va && c_.bit(x.part_above[slot][pc][agree], v && *v == *va)) {
        source = kAbove;
        cur_.append(*va);
      } else {
        learn = !va || va->size() <= kMemoryPart;
        if (has_ctx && learn)
          hc = hash_text(ca >= 0 ? part(static_cast<size_t>(ca)) : *va, static_cast<uint64_t>(f.ids[j]) + 1);
        auto& freq = part_frequent(slot);
        Candidates c;
        // Whether the context value was seen before.
        const int seen = has_ctx && learn && part_follow_.has(hc);
        std::string_view fol[2];
        int nf = -1, step = 0;
        const int k = pick(v, va ? 1 : 0, x.part_any[slot][pc][seen][agree], x.part_rank[slot], c, [&](Candidates& c, int want) {
          for (; c.n <= want && step < 4 + kPartFrequent; ++step) {
            if (step == 0) {
              if (va) c.offer(*va, kAbove);
            } else if (step <= 2) {
              // The values that came with the same value of the context key.
              if (!has_ctx || !learn) continue;
              if (nf < 0) nf = part_follow_.find(hc, fol);
              if (step <= nf) c.offer(fol[step - 1], kFollow0 + step - 1);
            } else if (step == 3) {
              if (vb) c.offer(*vb, kLeft);
            } else if (learn && static_cast<size_t>(step - 4) < freq.size()) {
              c.offer(freq.at(step - 4), kFrequent + step - 4);
            }
          }
        });
        if (k >= 0) {
          source = c.source[k];
          cur_.append(c.text(k));
        } else {
          new_value(f, j, v);
        }
      }
      sub_end_.push_back(cur_.size());
      if constexpr (!Coder::kDecoding) {
        before_.emplace_back(j < m ? std::string_view(f.keys[j]) : std::string_view(kExtraKey), parts_[j]);
      }
      if (learn && cur_.size() - sub_start_.back() <= kMemoryPart) {
        const std::string_view t = part(j);
        if (has_ctx) part_follow_.add(hc, t);
        part_frequent(slot).add(t);
      }
      prior = source;
    }
    // This sample's subfields, for the sample after it.
    left_parts_.clear();
    for (size_t j = 0; j < sub_start_.size(); ++j) left_parts_.emplace_back(sub_start_[j], sub_end_[j]);
    left_of_ = s;
  }

  // A value no candidate gives: its key's column has it.
  void new_value(const Format& f, size_t j, const std::string_view* enc) {
    const size_t m = f.ids.size();
    if constexpr (!Coder::kDecoding) {
      fresh_.add(j < m ? std::string_view(f.keys[j]) : std::string_view(kExtraKey), *enc, '\n', before_);
      cur_.append(*enc);
    } else {
      size_t col = j < m ? f.col[j] : extra_col();
      if (col == kNoColumn) throw ValueError("unknown column key");
      const std::string_view piece = fresh_.next(col);
      if (!fresh_.columns.has_ref[col]) {
        cur_.append(piece);
        return;
      }
      // Coded against the first subfield before it with the reference key
      // (for extra subfields: any before it).
      int at = j < m ? f.ref_at[j] : -1;
      if (j >= m)
        for (size_t q = 0; q < j && at < 0; ++q)
          if ((q < m ? std::string_view(f.keys[q]) : std::string_view(kExtraKey)) == fresh_.columns.ref[col])
            at = static_cast<int>(q);
      std::string_view ref;
      if (at >= 0) {
        ref_copy_.assign(part(static_cast<size_t>(at)));
        ref = ref_copy_;
      }
      get_against(value_, piece, at >= 0 ? &ref : nullptr, la_, lb_);
      cur_.append(value_);
    }
  }

  size_t extra_col() const {
    if constexpr (Coder::kDecoding) {
      auto c = fresh_.columns.index.find(kExtraKey);
      return c == fresh_.columns.index.end() ? kNoColumn : c->second;
    }
    return kNoColumn;
  }

  FrequentTexts<kMemoryPart>& part_frequent(int slot) {
    auto& p = part_frequent_[slot];
    if (!p) p = std::make_unique<FrequentTexts<kMemoryPart>>(kPartFrequent);
    return *p;
  }

  struct Contexts {
    Bit whole_above[kWholeContexts], whole_any[2][kWholeContexts], whole_rank[kClasses][kSources];
    Bit same_count[2], count_tree[255];
    Bit format_same, format_rank[kRecentFormats], format_byte[255], format_len[3][255];
    Bit count_same, count_bytes[3][255];
    Bit part_above[kSlots][kClasses][3], part_any[kSlots][kClasses][2][3], part_rank[kSlots][kSources];
  };

  Coder& c_;
  std::unique_ptr<Contexts> ctx_;
  Columns& fresh_;
  FollowTable<kMemoryWhole> whole_follow_;
  FollowTable<kMemoryPart> part_follow_;
  FrequentTexts<kMemoryWhole> frequent_;
  std::unique_ptr<FrequentTexts<kMemoryPart>> part_frequent_[kSlots];
  std::unordered_map<std::string, std::string> contexts_;
  std::vector<std::string> recent_;
  std::unordered_map<std::string, Format> formats_;
  std::unordered_map<std::string, int> key_ids_;
  const Format* prev_format_ = nullptr;
  std::string prev_format_text_;
  std::vector<int> above_of_;
  // The record before (its samples tab-separated) and this one.
  std::string prev_, cur_;
  std::vector<size_t> prev_start_, prev_end_, cur_start_, cur_end_, sub_start_, sub_end_;
  size_t prev_n_ = 0;
  std::vector<uint8_t> hist_;
  std::string ref_copy_, value_;
  // The subfields of the sample before (places in cur_), and which it is.
  std::vector<std::pair<size_t, size_t>> left_parts_;
  size_t left_of_ = SIZE_MAX;
  int left_source_ = kNone;
  uint16_t new_bits_ = 0;
  int new_count_ = 0;
  std::vector<std::string_view> samples_, above_parts_, parts_;
  std::vector<std::pair<std::string_view, std::string_view>> before_;
  std::vector<int64_t> la_, lb_;
};

}  // namespace

std::unique_ptr<SampleModel> sample_model(RangeEncoder& c, int follow_log, const std::vector<ContextKey>& keys,
                                          RefColumns& fresh) {
  return std::make_unique<Model<RangeEncoder>>(c, follow_log, keys, fresh);
}

std::unique_ptr<SampleModel> sample_model(RangeDecoder& c, int follow_log, const std::vector<ContextKey>& keys,
                                          ColumnCursors& fresh) {
  return std::make_unique<Model<RangeDecoder>>(c, follow_log, keys, fresh);
}

}  // namespace qz7::vcf
