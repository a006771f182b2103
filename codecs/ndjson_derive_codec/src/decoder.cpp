// The pure stream decoder of codec id 1: every length and id is checked
// against what its stream holds, nothing is reserved on a count's word, the
// value walk keeps its own stack, and the output has a ceiling. A large set
// is cut into runs of lines that decode side by side: a first walk over the
// tape alone finds where each run starts in every column.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "qz7/compression.hpp"
#include "qz7/executor.hpp"
#include "qz7/ndjson_derive_codec.hpp"
#include "qz7/tape_walk.hpp"
#include "qz7/varint.hpp"

namespace qz7::ndjson_derive {
namespace {

// Index of the first byte at or after i that is a quotation mark, a
// backslash or below 0x20 (s.size() when none). Eight bytes at a time: every
// leaf string is scanned, and this scan was most of the decoder's time.
size_t plain_run(BytesView s, size_t i) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // Per byte, the high bit marks a zero byte (quote, backslash) or one
      // below 0x20; bytes above a true mark may be marked falsely, so only
      // the lowest mark counts.
      const uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
      const uint64_t hit = (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHighs;
      if (hit) return i + size_t(std::countr_zero(hit) >> 3);
    }
  }
  while (i < s.size() && s[i] != '"' && s[i] != '\\' && static_cast<unsigned char>(s[i]) >= 0x20) ++i;
  return i;
}

// Position of the first LF at or after i (npos when none). Most texts are
// short: the first 16 bytes are looked at in place, the rest by memchr.
size_t line_end(BytesView s, size_t i) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    for (int k = 0; k < 2 && i + 8 <= s.size(); ++k, i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      const uint64_t x = w ^ (kOnes * '\n');
      const uint64_t hit = (x - kOnes) & ~x & kHighs;  // lowest mark exact
      if (hit) return i + size_t(std::countr_zero(hit) >> 3);
    }
  }
  return s.find('\n', i);
}

// Moves pos just past the k-th LF at or after it and returns true; when
// fewer follow, moves it to the end, takes the LFs found off k and returns
// false. Sixteen bytes at a time: the planner walks every column this way,
// and most texts are a few bytes long.
bool skip_lines(BytesView s, size_t& pos, uint64_t& k) {
  if (k == 0) return true;
#if defined(__SSE2__)
  const __m128i lf = _mm_set1_epi8('\n');
  for (; pos + 16 <= s.size(); pos += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + pos));
    // One step per LF (no popcount instruction is assumed).
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))); mask; mask &= mask - 1) {
      if (--k == 0) {
        pos += static_cast<size_t>(std::countr_zero(mask)) + 1;
        return true;
      }
    }
  }
#endif
  for (; pos < s.size(); ++pos) {
    if (s[pos] == '\n' && --k == 0) {
      ++pos;
      return true;
    }
  }
  return false;
}

struct Rule {
  std::vector<BytesView> literals;
  std::vector<uint64_t> sources;
};

// Cursor values of a column that has no text left at a cut: the walk took
// its last text (kDone), or it has fewer texts than the tape asks for
// (kGone: an earlier run fails on it).
constexpr size_t kDone = std::numeric_limits<size_t>::max() - 1;
constexpr size_t kGone = std::numeric_limits<size_t>::max();

// A column's LF-separated texts, read in order as the tape asks for them
// (no per-value index is built: a whole file has millions of values).
struct Column {
  BytesView blob;
  size_t pos = 0;
  bool done = false;

  BytesView next() {
    if (done) throw IndexError("column has no text left");
    const size_t p = line_end(blob, pos);
    if (p == BytesView::npos) {
      done = true;
      return blob.substr(pos);
    }
    BytesView text = blob.substr(pos, p - pos);
    pos = p + 1;
    // A record reads from hundreds of columns far apart: without a hint,
    // every text that starts a new cache line of its column waits for
    // memory.
    if (pos + 64 < blob.size()) __builtin_prefetch(blob.data() + pos + 64);
    return text;
  }

  // The cursor a walk leaves after taking texts up to a cut (see kDone).
  void place(size_t cursor) {
    done = cursor >= kDone;
    pos = done ? blob.size() : cursor;
  }

  // The text taken last before the cursor, if any (kGone has none).
  std::optional<BytesView> previous(size_t cursor) const {
    if (cursor == kGone || cursor == 0) return std::nullopt;
    const size_t end = cursor == kDone ? blob.size() : cursor - 1;  // the LF after it
    const size_t lf = end == 0 ? BytesView::npos : blob.rfind('\n', end - 1);
    const size_t begin = lf == BytesView::npos ? 0 : lf + 1;
    return blob.substr(begin, end - begin);
  }
};

// Content of the latest stored leaf of a column.
struct Content {
  std::string owned;
  BytesView text;
  bool present = false;
  bool wide = false;

  void set(BytesView leaf) {
    present = true;
    wide = false;
    if (leaf.empty() || leaf[0] != '"') {
      text = leaf;
      return;
    }
    // Most strings hold no escape: their content is a slice of the stream.
    const size_t i = plain_run(leaf, 1);
    if (i + 1 == leaf.size() && leaf[i] == '"') {
      text = leaf.substr(1, i - 1);
      return;
    }
    owned = json::read_string(leaf, json::Text::Latin1, &wide);
    text = owned;
  }
};

// The stream set read once, shared by every walk.
struct Parsed {
  ndjson::Meta meta;
  BytesView flags, tape;
  std::vector<BytesView> keys, verbatim;
  std::vector<Rule> rules;
  std::vector<BytesView> blobs;
  // The columns rules read, each once.
  std::vector<uint64_t> sources;

  explicit Parsed(const StreamSet& s) {
    meta = ndjson::read_meta(s.at("meta"));
    flags = s.at("flags");
    tape = s.at("tape");
    keys = tape::split_all(s.at("keyvocab"));
    verbatim = tape::split_all(s.at("verbatim"));

    Reader rr(s.at("rules"));
    const uint64_t n_rules = rr.varint();
    for (uint64_t r = 0; r < n_rules; ++r) {
      Rule rule;
      const uint64_t n_lit = rr.varint();
      for (uint64_t i = 0; i < n_lit; ++i) {
        uint64_t len = rr.varint();
        rule.literals.push_back(rr.take(std::min<uint64_t>(len, rr.remaining())));
      }
      const uint64_t n_src = rr.varint();
      for (uint64_t i = 0; i < n_src; ++i) rule.sources.push_back(rr.varint());
      rules.push_back(std::move(rule));
    }

    const Bytes& value_index = s.at("value_index");
    blobs = tape::cut_columns(value_index, s.at("values"));
    for (const Rule& rule : rules)
      for (uint64_t c : rule.sources)
        if (c < blobs.size()) sources.push_back(c);
    std::sort(sources.begin(), sources.end());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  }
};

// Where a run of lines starts: the line, the tape and verbatim positions,
// and per column how many texts come before it (then, once placed, the
// column's cursor there).
struct Cut {
  uint64_t line = 0;
  size_t tpos = 0;
  size_t vbi = 0;
  std::vector<size_t> at;
};

// One walk over lines, from the start or from a cut.
class Walker {
 public:
  Walker(const Parsed& p, uint64_t max_out) : p_(p), out_(max_out) {
    cols_.reserve(p.blobs.size());
    for (BytesView blob : p.blobs) cols_.push_back(Column{blob});
    contents_ = std::vector<Content>(cols_.size());
  }

  // Column cursors and the contents rules read, as the walk from the start
  // leaves them at the cut.
  void start_at(const Cut& cut) {
    tpos_ = cut.tpos;
    if (cut.at.empty()) return;  // the first run
    for (size_t c = 0; c < cols_.size(); ++c) cols_[c].place(cut.at[c]);
    for (uint64_t c : p_.sources)
      if (auto text = cols_[c].previous(cut.at[c])) contents_[c].set(*text);
  }

  // Lines [from, to); with a sink, the output goes there about every kPiece
  // bytes.
  void lines(uint64_t from, uint64_t to, size_t vbi, const std::function<void(BytesView)>* sink) {
    sink_ = sink;
    ndjson::restore_line_range(p_.meta, p_.flags, p_.verbatim, out_, from, to, vbi, [this] {
      spill();
      tpos_ = tape::unshred(
          p_.tape, tpos_, p_.keys, tape::kNoDepthLimit,
          [this](BytesView piece) {
            out_.put(piece);
            spill();
          },
          [this](uint8_t tok, size_t& tpos) { return scalar(tok, tpos); });
    });
    sink_ = nullptr;
  }

  ndjson::CappedOutput& out() { return out_; }

  static constexpr size_t kPiece = size_t(1) << 18;

 private:
  uint64_t tape_varint(size_t& tpos) {
    if (tpos < p_.tape.size() && static_cast<uint8_t>(p_.tape[tpos]) < 0x80)
      return static_cast<uint8_t>(p_.tape[tpos++]);
    auto [v, next] = decode_varint(p_.tape, tpos);
    tpos = next;
    return v;
  }

  bool scalar(uint8_t tok, size_t& tpos) {
    if (tok == T_LEAF) {
      leaf(tape_varint(tpos));
      return true;
    }
    if (tok == T_DERIVED) {
      derived(tape_varint(tpos));
      return true;
    }
    return false;
  }

  void leaf(uint64_t c) {
    if (c >= cols_.size()) throw IndexError("column id out of range");
    BytesView text = cols_[c].next();
    out_.put(text);
    contents_[c].set(text);
  }

  void derived(uint64_t r) {
    if (r >= p_.rules.size()) throw IndexError("rule id out of range");
    const Rule& rule = p_.rules[r];
    if (rule.literals.empty() || rule.literals.size() < rule.sources.size())
      throw IndexError("rule has too few literal parts");
    uint64_t size = 2;
    for (size_t i = 0; i < rule.sources.size(); ++i) {
      size += rule.literals[i].size();
      const uint64_t c = rule.sources[i];
      if (c < contents_.size() && contents_[c].present) {
        if (contents_[c].wide) throw ValueError("derived value holds a character above U+00FF");
        size += contents_[c].text.size();
      } else {
        size += 1;
      }
    }
    size += rule.literals.back().size();
    out_.ensure_room(size);
    out_.put("\"");
    for (size_t i = 0; i < rule.sources.size(); ++i) {
      out_.put(rule.literals[i]);
      const uint64_t c = rule.sources[i];
      if (c < contents_.size() && contents_[c].present) out_.put(contents_[c].text);
      else out_.put(BytesView("\0", 1));
    }
    out_.put(rule.literals.back());
    out_.put("\"");
    spill();
  }

  // Keys and derived leaves repeat stored texts, so one line can expand far
  // past its streams: with a sink, hand over inside the line too.
  void spill() {
    if (sink_ && out_.held() >= kPiece) out_.hand_over(*sink_);
  }

  const Parsed& p_;
  std::vector<Column> cols_;
  std::vector<Content> contents_;
  size_t tpos_ = 0;
  ndjson::CappedOutput out_;
  const std::function<void(BytesView)>* sink_ = nullptr;
};

// Most column cursors kept for all cuts together; past it runs get longer.
constexpr size_t kMaxCursors = size_t(1) << 22;
// Each walk keeps a cursor and a content per column: a set with more
// columns than this decodes in one run rather than hold them once per thread.
constexpr size_t kMaxSplitColumns = size_t(1) << 16;
// Four runs at once already outpace the receiver's hashing; more only take
// processors from it on a busy machine.
constexpr unsigned kMaxThreads = 4;

// Output a run is reckoned to make: a tape byte counts eight, a verbatim
// line its length.
uint64_t reckoned_work(const Parsed& p) {
  uint64_t total = uint64_t(p.tape.size()) * 8 + p.verbatim.size();
  for (BytesView v : p.verbatim) total += v.size();
  return total;
}

// Walks flags and tape without output and cuts the lines into runs of
// about `step` reckoned bytes, placing every column's cursor at each cut.
// A damaged set just ends the cutting: the last run then goes to the end
// and fails where one run would.
class Planner {
 public:
  Planner(const Parsed& p, uint64_t step)
      : p_(p),
        step_(step),
        count_(p.blobs.size(), 0),
        placed_(p.blobs.size(), 0),
        pos_(p.blobs.size(), 0),
        done_(p.blobs.size(), 0) {}

  // Calls on_cut(Cut&&) for each cut after the first, in order, while
  // keep_going() holds.
  template <class OnCut, class KeepGoing>
  void run(OnCut&& on_cut, KeepGoing&& keep_going) {
    const size_t n_cols = p_.blobs.size();
    size_t tpos = 0, vbi = 0;
    uint64_t since = 0;
    // The first runs are short, so the receiver starts early.
    uint64_t step = std::max<uint64_t>(step_ / 16, 1);
    auto scalar = [&](uint8_t tok, size_t& t) {
      if (tok != T_LEAF && tok != T_DERIVED) return false;
      uint64_t id;
      if (t < p_.tape.size() && static_cast<uint8_t>(p_.tape[t]) < 0x80) {
        id = static_cast<uint8_t>(p_.tape[t++]);
      } else {
        auto [v, next] = decode_varint(p_.tape, t);
        id = v;
        t = next;
      }
      if (tok == T_LEAF) {
        if (id >= n_cols) throw IndexError("column id out of range");
        ++count_[id];
      }
      return true;
    };
    for (uint64_t i = 0; i < p_.meta.n_lines; ++i) {
      if (i >= p_.flags.size()) return;
      if (p_.flags[i] == 0) {
        if (vbi >= p_.verbatim.size()) return;
        since += p_.verbatim[vbi++].size() + 1;
      } else {
        const size_t from = tpos;
        tpos = tape::unshred(p_.tape, tpos, p_.keys, tape::kNoDepthLimit, [](BytesView) {}, scalar);
        since += (tpos - from) * 8;
      }
      if (since >= step && i + 1 < p_.meta.n_lines) {
        if (!keep_going()) return;
        on_cut(Cut{i + 1, tpos, vbi, place()});
        since = 0;
        step = std::min(step * 2, step_);
      }
    }
  }

 private:
  // The cursors where the texts counted so far end, each column's scan
  // going on from the cut before.
  std::vector<size_t> place() {
    std::vector<size_t> at(count_.size());
    for (size_t c = 0; c < count_.size(); ++c) {
      uint64_t seen = placed_[c];
      if (seen < count_[c] && !done_[c]) {
        // The texts wanted end at LFs, the last one perhaps at the end.
        uint64_t k = count_[c] - seen;
        if (skip_lines(p_.blobs[c], pos_[c], k)) {
          seen = count_[c];
        } else {
          done_[c] = 1;
          seen = count_[c] - k + 1;
        }
        placed_[c] = seen;
        // The next cut scans on from here: fetch its first lines now
        // rather than wait for memory column after column.
        const BytesView blob = p_.blobs[c];
        for (size_t ahead = 0; ahead < 256 && pos_[c] + ahead < blob.size(); ahead += 64)
          __builtin_prefetch(blob.data() + pos_[c] + ahead);
      }
      at[c] = seen < count_[c] ? kGone : done_[c] ? kDone : pos_[c];
    }
    return at;
  }

  const Parsed& p_;
  const uint64_t step_;
  std::vector<uint64_t> count_, placed_;
  std::vector<size_t> pos_;
  std::vector<uint8_t> done_;
};

// Decodes runs of lines as tasks while a planner task cuts them, and hands
// their outputs to sink in order, at most a few runs ahead of it. The first
// run that fails, in line order, fails the decode, as it would have in one
// run.
void run_split(const Parsed& p, uint64_t step, unsigned threads, uint64_t max_out,
               const std::function<void(BytesView)>& sink) {
  struct Run {
    Bytes out;
    std::exception_ptr error;
    bool ready = false;
    bool oversized = false;
  };
  // A run that would hold more than this (records that expand far beyond
  // their reckoning, or the ceiling met) is given up and decoded again in
  // its turn, straight to the sink: a waiting run never holds more.
  const uint64_t run_cap = std::min<uint64_t>({step * 16, uint64_t(64) << 20, max_out});
  const size_t window = size_t(threads) * 2;
  const size_t run_reserve = static_cast<size_t>(std::min<uint64_t>(step + step / 2, run_cap));
  std::vector<std::shared_ptr<const Cut>> cuts{std::make_shared<const Cut>()};
  std::deque<Run> runs;  // runs[k - handed] for run k
  std::vector<Bytes> spare;
  std::mutex m;  // never held while calling into the executor
  size_t next = 0, handed = 0;
  bool planned = false;
  std::atomic<bool> quit{false};
  using Jobs = std::vector<std::function<void()>>;

  auto run_one = [&](size_t k, std::shared_ptr<const Cut> cut, uint64_t end, Bytes buf) {
    if (quit) return;  // the caller has left
    Run r;
    std::optional<Walker> w;
    try {
      w.emplace(p, run_cap);
      w->out().reuse(std::move(buf));
      w->out().reserve(run_reserve);
      w->start_at(*cut);
      w->lines(cut->line, end, cut->vbi, nullptr);
    } catch (const OutputLimitExceeded&) {
      r.oversized = true;
    } catch (...) {
      r.error = std::current_exception();
    }
    if (w && !r.oversized) r.out = w->out().take();
    r.ready = true;
    std::lock_guard<std::mutex> lock(m);
    runs[k - handed] = std::move(r);
  };
  // Run k can start once its end is known, and while it is within the
  // window. Called locked; the jobs are posted once m is let go.
  auto claim = [&](Jobs& jobs) {
    while (!quit && (next + 1 < cuts.size() || (planned && next < cuts.size())) && next < handed + window) {
      const size_t k = next++;
      const uint64_t end = k + 1 < cuts.size() ? cuts[k + 1]->line : p.meta.n_lines;
      Bytes buf;
      if (!spare.empty()) {
        buf = std::move(spare.back());
        spare.pop_back();
      }
      jobs.push_back([&run_one, k, cut = cuts[k], end, buf = std::move(buf)]() mutable {
        run_one(k, std::move(cut), end, std::move(buf));
      });
    }
  };
  auto post = [](Jobs& jobs) {
    for (auto& job : jobs) Executor::shared().post(std::move(job));
    jobs.clear();
  };
  auto planner = [&] {
    Jobs jobs;
    try {
      Planner(p, step).run(
          [&](Cut&& cut) {
            auto c = std::make_shared<const Cut>(std::move(cut));
            {
              std::lock_guard<std::mutex> lock(m);
              runs.emplace_back();  // first: a spare entry is harmless
              cuts.push_back(std::move(c));
              claim(jobs);
            }
            post(jobs);
          },
          [&] { return !quit.load(std::memory_order_relaxed); });
    } catch (...) {
      // Cutting ends here; the last run goes to the end and meets the fault.
    }
    {
      std::lock_guard<std::mutex> lock(m);
      planned = true;
      claim(jobs);
    }
    post(jobs);
  };

  // The planner, the runs and this thread, on no more threads than the
  // workers asked for and the two beside them; however the caller leaves,
  // the runs not started are dropped and the others waited for.
  runs.emplace_back();
  Executor::Width width(Executor::shared(), size_t(threads) + 2);
  struct Quit {
    std::atomic<bool>& quit;
    ~Quit() { quit = true; }
  } leave{quit};
  Executor::shared().post(planner);

  ndjson::CappedOutput ceiling(max_out);
  for (size_t k = 0;; ++k) {
    Run r;
    std::shared_ptr<const Cut> cut;
    uint64_t end;
    Executor::shared().help_until([&] {
      std::lock_guard<std::mutex> lock(m);
      return (k < cuts.size() && runs[k - handed].ready) || (planned && k >= cuts.size());
    });
    {
      std::lock_guard<std::mutex> lock(m);
      if (k >= cuts.size()) return;
      r = std::move(runs.front());
      cut = cuts[k];
      end = k + 1 < cuts.size() ? cuts[k + 1]->line : p.meta.n_lines;
    }
    if (r.oversized) {
      // Under the same ceiling, what went before counted, as in one run.
      Walker w(p, max_out);
      w.out().count_handed(ceiling.size());
      const std::function<void(BytesView)> pass = [&](BytesView piece) {
        ceiling.count_handed(piece.size());
        sink(piece);
      };
      w.start_at(*cut);
      w.lines(cut->line, end, cut->vbi, &pass);
      w.out().hand_over(pass);
    } else {
      // What the run put before it failed counts against the ceiling first,
      // as in one run.
      ceiling.count_handed(r.out.size());
      if (r.error) std::rethrow_exception(r.error);
      sink(BytesView(r.out));
    }
    Jobs jobs;
    {
      std::lock_guard<std::mutex> lock(m);
      runs.pop_front();
      spare.push_back(std::move(r.out));
      cuts[k].reset();  // no run starts there again
      ++handed;
      claim(jobs);
    }
    post(jobs);
  }
}

unsigned thread_count(unsigned asked) {
  if (asked) return asked;
  const unsigned hw = std::thread::hardware_concurrency();
  // One processor stays with the receiver, which hashes and writes.
  return std::clamp(hw > 1 ? hw - 1 : 1u, 1u, kMaxThreads);
}

void decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink, uint64_t max_out,
               const Split& split) {
  const Parsed p(streams);
  const unsigned threads = thread_count(split.threads);
  const uint64_t total = reckoned_work(p);
  const uint64_t max_cuts = std::max<uint64_t>(1, kMaxCursors / std::max<size_t>(p.blobs.size(), 1));
  const uint64_t step = std::max<uint64_t>({split.piece_work, total / max_cuts + 1, 1});
  if (threads > 1 && total >= 2 * step && p.blobs.size() <= kMaxSplitColumns) {
    run_split(p, step, threads, max_out, sink);
    return;
  }
  Walker w(p, max_out);
  w.out().reserve(Walker::kPiece + Walker::kPiece / 4);
  w.lines(0, p.meta.n_lines, 0, &sink);
  w.out().hand_over(sink);
}

}  // namespace

Bytes decode_streams(const StreamSet& streams, uint64_t max_out) {
  Bytes out;
  decode_to(streams, [&out](BytesView piece) { out += piece; }, max_out, Split{});
  return out;
}

void decode_streams_to(const StreamSet& streams, const std::function<void(BytesView)>& sink, uint64_t max_out) {
  decode_to(streams, sink, max_out, Split{});
}

void decode_streams_to(const StreamSet& streams, const std::function<void(BytesView)>& sink, uint64_t max_out,
                       const Split& split) {
  decode_to(streams, sink, max_out, split);
}

}  // namespace qz7::ndjson_derive
