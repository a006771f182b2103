#include "sample_matrix.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "qz7/errors.hpp"
#include "qz7/side_job.hpp"
#include "qz7/stream_pack.hpp"
#include "qz7/varint.hpp"
#include "range_coder.hpp"
#include "sample_model.hpp"

namespace qz7::vcf {

namespace {

// The follower tables: 2^kFollowLog entries each, small enough to stay in
// cache (larger ones, which decoders accept, found little more); decoders
// accept 2^kFollowLogMin to 2^kFollowLogMax.
constexpr int kFollowLog = 12, kFollowLogMin = 12, kFollowLogMax = 15;
// Segments: at least this much sample text each, and at most this many.
constexpr uint64_t kSegmentMin = uint64_t(512) << 10;
constexpr uint64_t kMaxSegments = 64;
// Segments decoded ahead of the one being read.
constexpr size_t kAhead = 4;
// Value columns up to this size go into one packed entry (as the pack's).
constexpr size_t kCombineMax = 128u << 10;
// Context keys are judged on a segment's first sample text up to this size.
constexpr uint64_t kLearnBytes = uint64_t(256) << 10;
// A context key is kept when, over at least kLearnMin new values, the value
// that came with the same context value last time is right for at least 1
// in kContextShare of them.
constexpr size_t kLearnMin = 16;
constexpr size_t kContextShare = 30;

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

Bytes SampleMatrixEncoder::finish(uint64_t memory, RefColumns* shared) {
  if (recs_.empty()) return {};
  uint64_t total = 0;
  for (const Rec& r : recs_) total += r.samples.size();
  const uint64_t per = std::max<uint64_t>(kSegmentMin, total / kMaxSegments + 1);
  // One segment: its values may go to the caller's columns, packed with
  // the rest of the input (the numeric model and LZ contexts shared).
  const bool one = shared && total < per + per / 2;
  Bytes out;
  std::vector<Bytes> segs;
  for (size_t begin = 0; begin < recs_.size();) {
    // Whole records up to the segment's size; a short tail joins it.
    size_t end = begin;
    uint64_t bytes = 0;
    while (end < recs_.size() && (bytes < per || end == begin)) bytes += recs_[end++].samples.size();
    uint64_t rest = 0;
    for (size_t r = end; r < recs_.size() && rest < per / 2; ++r) rest += recs_[r].samples.size();
    if (rest < per / 2)
      for (; end < recs_.size(); ++end) bytes += recs_[end].samples.size();
    std::vector<std::pair<std::string_view, std::string_view>> head;
    for (size_t r = begin, seen = 0; r < end && seen < kLearnBytes; seen += recs_[r++].samples.size())
      head.emplace_back(recs_[r].format, recs_[r].samples);
    const std::vector<ContextKey> keys = find_context_keys(head);
    const int lg = kFollowLog;
    Bytes seg;
    encode_varint(end - begin, seg);
    seg.push_back(static_cast<char>(lg));
    encode_varint(keys.size(), seg);
    for (const ContextKey& k : keys) {
      put_text(seg, k.key);
      put_text(seg, k.ref);
    }
    RangeEncoder coder;
    RefColumns own;
    RefColumns& fresh = one ? *shared : own;
    {
      auto model = sample_model(coder, lg, keys, fresh);
      for (size_t r = begin; r < end; ++r) {
        std::string_view format = recs_[r].format;
        size_t n = recs_[r].n;
        model->record(format, n, recs_[r].samples, UINT64_MAX);
      }
    }
    if (one) {
      encode_varint(0, seg);
    } else {
      // The segment's new values: its key columns packed on their own, so
      // that segments decode side by side from the start.
      std::string fkeys;
      for (const auto& k : own.plain.keys) line(fkeys, k);
      spack::Packer packer;
      packer.without_bzip2();
      packer.add(fkeys);
      Bytes frefs;
      own.finish(packer, frefs);
      packer.add(frefs);
      const Bytes pack = packer.finish({}, kCombineMax, false, memory);
      encode_varint(pack.size(), seg);
      seg += pack;
    }
    const Bytes payload = coder.finish();
    encode_varint(payload.size(), seg);
    seg += payload;
    segs.push_back(std::move(seg));
    begin = end;
  }
  segments_ = segs.size();
  encode_varint(segs.size(), out);
  for (const Bytes& b : segs) out += b;
  return out;
}

// Segments with payloads at least this long are decoded ahead, beside the
// records (a payload byte takes about a microsecond to decode).
constexpr uint64_t kAheadBytes = 256;

struct SampleMatrixDecoder::Impl {
  struct Segment {
    size_t records = 0;
    int follow_log = 0;
    std::vector<ContextKey> keys;
    BytesView pack, payload;
  };
  // One segment's records ("FORMAT\tsamples" each) and sample counts,
  // decoded on a side job.
  struct Decoded {
    Bytes text;
    std::vector<size_t> ends, counts;
    std::unique_ptr<kit::SideJob> job;  // last: it writes the members above
  };
  std::vector<Segment> segs;
  size_t total = 0;
  const RefReader* shared = nullptr;
  uint64_t limit = 0;
  mutable std::atomic<uint64_t> decoded_bytes{0};
  std::vector<std::unique_ptr<Decoded>> decoded;
  size_t seg = 0, rec = 0, at = 0;

  void run(size_t k, Decoded& d) const {
    const Segment& s = segs[k];
    // Its own columns, or (a single segment) those of the pack.
    RefReader own;
    if (!s.pack.empty()) {
      // Column text may outgrow the output by its terminators (one per value).
      const uint64_t cap = limit * 2 + 1024;
      spack::Unpacker u(s.pack, cap * 4, {});
      const Bytes fkeys = u.next(cap);
      own.read(u, fkeys, cap);
      own.read_refs(u.next(cap));
      if (!u.done()) throw ValueError("trailing bytes in a sample matrix pack");
    }
    const RefReader& columns = s.pack.empty() ? *shared : own;
    ColumnCursors cursors{columns, {}, {}};
    for (const Bytes& c : columns.cols) {
      cursors.at.push_back(c.data());
      cursors.end.push_back(c.data() + c.size());
    }
    RangeDecoder coder(s.payload);
    auto model = sample_model(coder, s.follow_log, s.keys, cursors);
    for (size_t r = 0; r < s.records; ++r) {
      std::string_view format;
      size_t n = 0;
      const std::string_view t = model->record(format, n, {}, limit);
      // All segments together, decoded ahead, stay within the output.
      if ((decoded_bytes += format.size() + 1 + t.size()) > limit)
        throw ValueError("samples longer than the output allows");
      d.text += format;
      d.text += '\t';
      d.text += t;
      d.ends.push_back(d.text.size());
      d.counts.push_back(n);
    }
    if (!coder.exhausted()) throw ValueError("sample matrix segment not used up exactly");
    if (cursors.at != cursors.end) throw ValueError("sample matrix segment left column values");
  }

  void start(size_t k) {
    if (k >= segs.size() || decoded[k]) return;
    // A segment on the pack's columns waits for them.
    if (segs[k].pack.empty() && !shared) return;
    decoded[k] = std::make_unique<Decoded>();
    Decoded* d = decoded[k].get();
    // A short segment is decoded when it is reached: a thread woken for it
    // would cost more than it saves (a small file's whole restore).
    d->job = std::make_unique<kit::SideJob>([this, k, d] { run(k, *d); }, segs[k].payload.size() >= kAheadBytes);
  }
};

SampleMatrixDecoder::SampleMatrixDecoder(BytesView payload, uint64_t limit) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.limit = limit;
  Reader r(payload);
  const uint64_t nseg = r.count(5);
  for (uint64_t k = 0; k < nseg; ++k) {
    Impl::Segment s;
    s.records = r.varint();
    if (s.records == 0 || s.records > limit + 1 - m.total) throw ValueError("bad sample matrix segment");
    m.total += s.records;
    s.follow_log = r.byte();
    if (s.follow_log < kFollowLogMin || s.follow_log > kFollowLogMax) throw ValueError("bad sample matrix table size");
    const uint64_t nkeys = r.count(2);
    for (uint64_t q = 0; q < nkeys; ++q) {
      ContextKey key;
      key.key = std::string(r.take(r.varint()));
      key.ref = std::string(r.take(r.varint()));
      s.keys.push_back(std::move(key));
    }
    s.pack = r.take(r.varint());
    s.payload = r.take(r.varint());
    if (s.pack.empty() && nseg != 1) throw ValueError("sample matrix segment without its columns");
    m.segs.push_back(std::move(s));
  }
  if (!r.done()) throw ValueError("trailing bytes in the sample matrix");
  m.decoded.resize(m.segs.size());
  // Segments with columns of their own start at once, beside the pack.
  for (size_t k = 0; k < kAhead; ++k) m.start(k);
}

SampleMatrixDecoder::~SampleMatrixDecoder() = default;

void SampleMatrixDecoder::share(const RefReader& columns) {
  impl_->shared = &columns;
  impl_->start(0);
}

std::pair<std::string_view, size_t> SampleMatrixDecoder::next() {
  Impl& m = *impl_;
  if (m.rec >= m.total) throw ValueError("sample records used up");
  while (m.at >= m.segs[m.seg].records) {
    m.decoded[m.seg].reset();
    ++m.seg;
    m.at = 0;
  }
  if (m.at == 0) {
    for (size_t k = m.seg; k < m.seg + kAhead; ++k) m.start(k);
    if (!m.decoded[m.seg]) throw ValueError("sample matrix columns not given");
    m.decoded[m.seg]->job->finish();
  }
  const Impl::Decoded& d = *m.decoded[m.seg];
  const size_t from = m.at ? d.ends[m.at - 1] : 0;
  const std::pair<std::string_view, size_t> out{std::string_view(d.text).substr(from, d.ends[m.at] - from),
                                                d.counts[m.at]};
  ++m.at;
  ++m.rec;
  return out;
}

bool SampleMatrixDecoder::done() const { return impl_->rec == impl_->total; }

}  // namespace qz7::vcf
