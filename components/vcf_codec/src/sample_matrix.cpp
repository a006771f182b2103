#include "sample_matrix.hpp"

#include <algorithm>
#include <unordered_map>

#include "qz7/errors.hpp"
#include "qz7/varint.hpp"
#include "range_coder.hpp"
#include "sample_model.hpp"

namespace qz7::vcf {

namespace {

// The hashed context table: about one entry per 16 bytes of sample text,
// so short inputs do not pay for tables they cannot fill.
constexpr int kTableLogMin = 12, kTableLogMax = 18;
// Context keys are judged on the first sample text up to this size.
constexpr uint64_t kLearnBytes = uint64_t(256) << 10;
// A context key is kept when, over at least kLearnMin new values, the value
// that came with the same context value last time is right for at least 1
// in kContextShare of them.
constexpr size_t kLearnMin = 16;
constexpr size_t kContextShare = 30;

int table_log_for(uint64_t bytes) {
  int lg = kTableLogMin;
  while (lg < kTableLogMax && (uint64_t(1) << lg) < bytes / 16) ++lg;
  return lg;
}

void split_on(std::string_view s, char sep, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = 0;
  while (true) {
    const size_t c = s.find(sep, start);
    if (c == std::string_view::npos) {
      out.push_back(s.substr(start));
      return;
    }
    out.push_back(s.substr(start, c - start));
    start = c + 1;
  }
}

void put_text(Bytes& out, std::string_view s) {
  encode_varint(s.size(), out);
  out += s;
}

}  // namespace

std::vector<ContextKey> find_context_keys(const std::vector<std::pair<std::string_view, std::string_view>>& records) {
  // Per key, per candidate context (an earlier key, or its own value above
  // when ref is empty): the last value seen with each context value, and
  // how often that was right. Values equal to the sample's own above or to
  // the sample's before it count for none: the model has them anyway.
  struct Cand {
    std::string ref;
    std::unordered_map<std::string_view, std::string_view> last;
    size_t hits = 0;
  };
  struct Key {
    std::vector<Cand> cands;
    size_t fresh = 0;
  };
  std::unordered_map<std::string, Key> by_key;
  std::vector<std::string_view> keys, samples, prev_samples, parts, left, above;
  uint64_t seen = 0;
  for (size_t r = 0; r < records.size() && seen < kLearnBytes; ++r) {
    const auto& [format, text] = records[r];
    seen += text.size();
    split_on(format, ':', keys);
    split_on(text, '\t', samples);
    const bool same_format = r > 0 && format == records[r - 1].first;
    left.clear();
    for (size_t s = 0; s < samples.size(); ++s) {
      split_on(samples[s], ':', parts);
      above.clear();
      if (same_format && s < prev_samples.size()) split_on(prev_samples[s], ':', above);
      for (size_t j = 0; j < parts.size() && j < keys.size(); ++j) {
        if ((j < above.size() && parts[j] == above[j]) || (j < left.size() && parts[j] == left[j])) continue;
        Key& k = by_key[std::string(keys[j])];
        ++k.fresh;
        // q == j stands for the key's own value above.
        for (size_t q = 0; q <= j; ++q) {
          if (q == j && j >= above.size()) break;
          const std::string_view ref = q == j ? std::string_view() : keys[q];
          Cand* c = nullptr;
          for (Cand& x : k.cands)
            if (x.ref == ref) c = &x;
          if (!c) {
            k.cands.push_back(Cand{std::string(ref), {}, 0});
            c = &k.cands.back();
          }
          std::string_view& last = c->last[q == j ? above[j] : parts[q]];
          c->hits += last == parts[j];
          last = parts[j];
        }
      }
      left.swap(parts);
    }
    prev_samples.swap(samples);
  }
  std::vector<ContextKey> out;
  for (const auto& [key, k] : by_key) {
    const Cand* best = nullptr;
    for (const Cand& c : k.cands)
      if (c.hits >= kLearnMin && c.hits * kContextShare >= k.fresh && (!best || c.hits > best->hits)) best = &c;
    if (best) out.push_back(ContextKey{key, best->ref});
  }
  // The payload lists them in one order whatever the map's.
  std::sort(out.begin(), out.end(), [](const ContextKey& a, const ContextKey& b) { return a.key < b.key; });
  return out;
}

void SampleMatrixEncoder::record(std::string_view format, std::string_view samples, size_t n) {
  recs_.push_back({format, samples, n});
}

Bytes SampleMatrixEncoder::finish(RefColumns& fresh) {
  if (recs_.empty()) return {};
  uint64_t total = 0;
  std::vector<std::pair<std::string_view, std::string_view>> head;
  for (const Rec& r : recs_) {
    if (total < kLearnBytes) head.emplace_back(r.format, r.samples);
    total += r.samples.size();
  }
  const std::vector<ContextKey> keys = find_context_keys(head);
  const int lg = table_log_for(total);
  RangeEncoder coder;
  {
    auto model = sample_model(coder, lg, keys, fresh);
    for (const Rec& r : recs_) model->record(r.format, r.n, r.samples, UINT64_MAX);
  }
  Bytes out(1, static_cast<char>(lg));
  encode_varint(keys.size(), out);
  for (const ContextKey& k : keys) {
    put_text(out, k.key);
    put_text(out, k.ref);
  }
  out += coder.finish();
  return out;
}

struct SampleMatrixDecoder::Impl {
  std::vector<ContextKey> keys;
  std::unique_ptr<RangeDecoder> coder;
  std::unique_ptr<SampleModel> model;
  uint64_t limit = 0;
};

SampleMatrixDecoder::SampleMatrixDecoder(BytesView payload, RefReader& fresh, uint64_t limit)
    : impl_(std::make_unique<Impl>()) {
  Reader r(payload);
  const int lg = r.byte();
  if (lg < kTableLogMin || lg > kTableLogMax) throw ValueError("bad sample matrix table size");
  const uint64_t n = r.count(2);
  for (uint64_t i = 0; i < n; ++i) {
    ContextKey k;
    k.key = std::string(r.take(r.varint()));
    k.ref = std::string(r.take(r.varint()));
    impl_->keys.push_back(std::move(k));
  }
  impl_->coder = std::make_unique<RangeDecoder>(payload.substr(r.pos()));
  impl_->model = sample_model(*impl_->coder, lg, impl_->keys, fresh);
  impl_->limit = limit;
}

SampleMatrixDecoder::~SampleMatrixDecoder() = default;

std::string_view SampleMatrixDecoder::next(std::string_view format, size_t n) {
  return impl_->model->record(format, n, {}, impl_->limit);
}

bool SampleMatrixDecoder::done() const { return impl_->coder->exhausted(); }

}  // namespace qz7::vcf
