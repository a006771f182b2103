// Whole-file compress, bounded-memory queryable encode and verify: every
// output passes the verification gate before anything is written.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>

#include "qz7/budget_pool.hpp"
#include "qz7/core.hpp"
#include "qz7/executor.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/progress.hpp"
#include "qz7/refusal.hpp"
#include "autoselect_internal.hpp"
#include "memory_goal.hpp"
#include "raw_fallback.hpp"
#include "report.hpp"

namespace qz7 {
namespace {

bool is_queryable_domain(const std::string& d) {
  const DomainInfo* info = find_domain(d);
  return info && info->queryable;
}

// Compares a decoded copy, handed over in pieces, with a file read as a
// stream, so neither side needs to be held whole.
class FileComparer {
 public:
  // Reads in pieces no larger than the file needs: each read zero-fills its
  // buffer first, which at 1 MiB outweighs comparing a short file.
  explicit FileComparer(const std::string& path)
      : in_(path), piece_(static_cast<size_t>(std::min<uint64_t>(file_size(path) + 1, 1 << 20))) {}
  void feed(BytesView piece) {
    while (equal_ && !piece.empty()) {
      if (pos_ == buf_.size()) {
        if (!in_.read_chunk(buf_, piece_)) {
          equal_ = false;  // decoded copy is longer than the file
          return;
        }
        pos_ = 0;
      }
      size_t n = std::min(piece.size(), buf_.size() - pos_);
      if (BytesView(buf_).substr(pos_, n) != piece.substr(0, n)) equal_ = false;
      pos_ += n;
      piece.remove_prefix(n);
    }
  }
  // True when everything fed matched and the file has nothing more.
  bool finish() {
    if (!equal_) return false;
    if (pos_ < buf_.size()) return false;
    return !in_.read_chunk(buf_, 1);
  }

 private:
  InputFile in_;
  size_t piece_;
  Bytes buf_;
  size_t pos_ = 0;
  bool equal_ = true;
};

// Whole-file compress keeps its peak within 3x the input plus 64 MiB. Of
// that, the process and what the estimates below leave out (buffers, heap
// slack, which grow with the input) take slack(), and a structured encoder
// holds up to about 2.5x the input plus its packers' fixed tables (some
// 24 MiB) while it runs beside the raw candidate.
constexpr uint64_t kMiB = uint64_t(1) << 20;

uint64_t slack(uint64_t input_size) { return 16 * kMiB + input_size / 5 * 2; }

bool is_xz_preset(Backend backend, int preset) {
  return backend != B_STORED && backend != B_ZSTD && preset >= 0 && preset <= 9;
}

// Memory an xz encoder of the back-end needs for size bytes (other
// back-ends hold little beside their input).
uint64_t encoder_need(Backend backend, int preset, uint64_t size) {
  return is_xz_preset(backend, preset) ? xz_encoder_memusage(preset, size) : 0;
}

uint64_t total_size(const StreamSet& streams) {
  uint64_t n = 0;
  for (const auto& [name, data] : streams) n += data.size();
  return n;
}

// The largest stream the back-end encodes (stored streams are copied).
uint64_t largest_encoded(const StreamSet& streams, const std::vector<std::string>& stored) {
  uint64_t n = 0;
  for (const auto& [name, data] : streams)
    if (std::find(stored.begin(), stored.end(), name) == stored.end()) n = std::max<uint64_t>(n, data.size());
  return n;
}

// A bake-off's packed body is this compress's own when every stream xz
// packs would be packed with the same options at this preset.
bool body_carries_over(const SelectionWork& w, const StreamSet& streams, const std::vector<std::string>& stored,
                       int preset, Backend backend) {
  if (backend != B_XZ) return false;
  for (const auto& [name, data] : streams) {
    const bool kept = std::find(stored.begin(), stored.end(), name) != stored.end();
    if (!kept && !xz_presets_agree(w.body_preset, preset, data.size())) return false;
  }
  return true;
}

template <typename T>
T take(std::optional<T>& slot) {
  T value = std::move(*slot);
  slot.reset();
  return value;
}

[[noreturn]] void refuse() { throw ReportedRefusal("reconstruction mismatch", kRefusal); }

// ---- plan: what this compress makes and what it takes over ----------------

struct Plan {
  CodecOptions codec;
  bool whole = true;               // the whole file, not its first lines
  SelectionWork* prior = nullptr;  // an auto-selection's work to take over
  bool ready_encode = false;       // prior holds this very encode
  uint64_t input_size = 0;
  bool raw_wanted = true;
  std::vector<Backend> raw_backends;
};

Plan plan_compress(const std::string& domain, const std::string& input_path, const CompressOptions& o) {
  Plan p;
  p.codec.template_csv = o.template_csv;
  p.codec.delimiter = o.delimiter;
  p.codec.quote_aware = o.quote_aware;
  p.codec.row_group = o.row_group;
  p.codec.bloom = o.bloom;
  p.codec.block_backend = o.block_backend;
  p.codec.header_row = o.header_row;
  p.whole = !o.max_lines;
  // What an auto-selection already made on this file is taken over where it
  // is what this compress would make: the same codec with the same options
  // on the whole file, the raw outlook of the same back-ends and preset.
  p.prior = p.whole ? o.prior.get() : nullptr;
  p.ready_encode = p.prior && p.prior->encoded && p.prior->domain == domain && p.prior->options == p.codec;
  p.input_size = file_size(input_path);
  // A queryable container kept queryable by request never takes the raw
  // form: nothing of it is made.
  p.raw_wanted = !(o.keep_queryable && is_queryable_domain(domain));
  if (p.raw_wanted) p.raw_backends = raw::backends_for(o.backend, o.preset, p.input_size);
  return p;
}

// ---- pack: the streams into the structured body ------------------------------

// The packers get what the memory goal leaves beside the streams and the
// outlook's encoders (one sample's at most). A trial's packed body is this
// compress's own when the packers get their full dictionaries at the same
// options.
Bytes pack_body(const Plan& p, EncodeResult& enc, const std::vector<std::string>& stored, const CompressOptions& o) {
  const uint64_t goal = memory_goal(std::max<uint64_t>(p.input_size, enc.original.size()));
  const uint64_t streams_size = total_size(enc.streams);
  const uint64_t outlook_need = p.raw_backends.empty() ? 0 : 3 * xz_encoder_memusage(9, raw::kWholeMax);
  const uint64_t largest_need = encoder_need(o.backend, o.preset, largest_encoded(enc.streams, stored));
  const uint64_t held = streams_size + outlook_need + slack(p.input_size);
  const uint64_t budget = std::max(goal > held ? goal - held : 0, 16 * kMiB);
  Bytes body = p.ready_encode && budget >= largest_need &&
                       body_carries_over(*p.prior, enc.streams, stored, o.preset, o.backend)
                   ? std::move(p.prior->body)
                   : pack_within(std::move(enc.streams), o.preset, o.backend, stored, budget,
                                 smallest_streams_for(p.whole ? p.input_size : enc.original.size()))
                         .body;
  enc.streams = StreamSet();
  return body;
}

// ---- gate: the body must restore the input ---------------------------------

struct Restored {
  Bytes digest;
  uint64_t size = 0;
};

// A whole-file encode must restore the file itself, not just what the codec
// says it read; a line-limited one restores what it read.
Restored gate(const std::string& domain, const std::string& delimiter, const Bytes& body, const Plan& p,
              const std::string& input_path, BytesView expected, const std::string& name) {
  CodecOptions vo;
  vo.delimiter = delimiter;
  CodecPtr verifier = make_codec(domain, vo);
  std::optional<FileComparer> file_cmp;
  if (p.whole) file_cmp.emplace(input_path);
  bool same = true;
  Sha256 sha;
  Restored r;
  Progress progress("verifying " + name, p.whole ? p.input_size : uint64_t(expected.size()));
  verifier->decode_to(unpack(body), [&](BytesView piece) {
    sha.update(piece);
    progress.add(piece.size());
    if (file_cmp) {
      file_cmp->feed(piece);
    } else if (same) {
      same = piece.size() <= expected.size() - std::min<uint64_t>(r.size, expected.size()) &&
             expected.substr(r.size, piece.size()) == piece;
    }
    r.size += piece.size();
  });
  if (file_cmp ? !file_cmp->finish() : !(same && r.size == expected.size())) refuse();
  r.digest = sha.digest();
  return r;
}

// A raw container's length without its trailer: magic, raw id, back-end.
uint64_t raw_len(uint64_t payload) { return MAGIC.size() + 2 + payload; }

// ---- screen: an array whose structure cannot pay -----------------------------

// An array's codec codes every element of a column by the same rules, so
// its head stands for the whole. Where the head, coded with the back-ends
// the whole would get, comes out far larger than through the raw form's
// coder, the file is written raw without a structured encode: on a float64
// array of photos' pixels the structured body was 1.6 times the raw one
// (1.5 to 1.8 times on heads of 32 KiB to 128 KiB), and its encode, on the
// lane beside the raw candidate's, took as long. Every other sample array
// came out at most 0.9 times its raw form, head and whole alike. Shorter
// arrays encode in less time than the screen would add.
constexpr uint64_t kHeadScreenFrom = uint64_t(512) << 10;
constexpr uint64_t kHeadSlice = uint64_t(32) << 10;
constexpr double kHeadMargin = 1.25;

bool structure_loses(const std::string& domain, const Plan& p, const std::string& input_path, int preset) {
  if (domain != "embed" || !p.whole || p.ready_encode || p.raw_backends.empty() || p.input_size < kHeadScreenFrom)
    return false;
  // The trial's working memory goes back before the encode takes its own.
  struct Release {
    ~Release() { release_free_memory(); }
  } release;
  try {
    const Bytes head = read_head(input_path, kHeadSlice);
    TempFile slice(".qz7head");
    write_file(slice.path(), head);
    const std::optional<uint64_t> structured = structured_trial_size(domain, slice.path(), std::nullopt, p.input_size);
    if (!structured) return false;
    // At a middle preset: the strongest costs twice as much on a short head
    // and codes it a few hundredths smaller, well within the margin.
    const uint64_t raw =
        raw_len(raw::make(raw::Source{"", head, head.size()}, p.raw_backends.front(), std::min(preset, 6)).size());
    // A head of one value codes to a few dozen bytes either way.
    return static_cast<double>(*structured) > kHeadMargin * static_cast<double>(raw) &&
           *structured > raw + kHeadSlice / 64;
  } catch (const std::exception&) {
    return false;  // the encode finds out for itself
  }
}

// ---- choose: the structured body or the smallest raw payload -----------------

// The raw candidates: those the outlook made, and those it says may still
// beat the structured form, made now at full strength.
std::vector<raw::Made> raw_candidates(std::optional<raw::Outlook>& outlook, const Plan& p, const std::string& input_path,
                                      BytesView original, uint64_t structured_len, int preset) {
  std::vector<raw::Made> raws;
  if (!outlook) return raws;
  raws = std::move(outlook->made);
  const raw::Source src = p.whole ? raw::Source{input_path, {}, p.input_size}
                                  : raw::Source{"", original, original.size()};
  for (const Backend b : raw::worth_making(*outlook, structured_len)) raws.push_back({b, raw::make(src, b, preset)});
  return raws;
}

// The smallest, the first listed on a tie (xz before the others).
const raw::Made* smallest(const std::vector<raw::Made>& raws) {
  const raw::Made* best = nullptr;
  for (const raw::Made& m : raws)
    if (!best || m.payload.size() < best->payload.size()) best = &m;
  return best;
}

// What a raw payload restores, as its digest and size; each piece is also
// handed to also, where given.
Restored restore_raw(const raw::Made& m, const std::function<void(BytesView)>& also = {}) {
  Sha256 sha;
  Restored r;
  size_t at = 0;
  const Bytes& p = m.payload;
  backend_decompress_to(
      [&](char* buf, size_t room) {
        const size_t k = std::min(room, p.size() - at);
        std::memcpy(buf, p.data() + at, k);
        at += k;
        return k;
      },
      [&](BytesView piece) {
        sha.update(piece);
        r.size += piece.size();
        if (also) also(piece);
      },
      m.backend);
  r.digest = sha.digest();
  return r;
}

// The gate of a raw payload written without a structured body: it must
// restore the file itself.
Restored gate_raw(const raw::Made& m, const Plan& p, const std::string& input_path, const std::string& name) {
  FileComparer file_cmp(input_path);
  Progress progress("verifying " + name, p.input_size);
  const Restored r = restore_raw(m, [&](BytesView piece) {
    file_cmp.feed(piece);
    progress.add(piece.size());
  });
  if (!file_cmp.finish()) refuse();
  return r;
}

// The raw payload is proven as the structured one was: it must restore the
// bytes the gate compared, and a file that changed meanwhile shows.
void prove_raw(const Restored& restored, const Restored& gated) {
  if (restored.size != gated.size || restored.digest != gated.digest)
    throw QZ7Error("input changed while it was compressed; nothing written");
}

// How the report names what was kept.
void describe_method(CompressReport& report, const std::string& domain, const raw::Made* kept_raw, bool raw_wanted) {
  if (kept_raw) {
    report.method = "RAW-LZMA fallback";
    if (kept_raw->backend == B_BZIP2 || kept_raw->backend == B_BROTLI)
      report.method += std::string(" (") + backend_name(kept_raw->backend) + ")";
    // The user asked for a queryable container: the report line itself
    // says it is not one.
    if (is_queryable_domain(domain)) {
      report.method += "; NOT queryable: the raw form was smaller (--keep-queryable keeps it queryable)";
      report.raw_not_queryable = true;
    }
  } else if (!raw_wanted) {
    report.method = domain + " transform (kept queryable)";
  } else {
    report.method = domain + " transform";
  }
}

// ---- write ------------------------------------------------------------------

uint64_t write_container(const std::string& output_path, const raw::Made* kept_raw, int codec_id, const Bytes& body,
                         const Bytes& digest, const std::function<void()>& before_publish) {
  AtomicOutput out(output_path);
  if (kept_raw) {
    out.write(MAGIC + static_cast<char>(RAW_ID) + static_cast<char>(kept_raw->backend));
    out.write(kept_raw->payload);
  } else {
    out.write(MAGIC);
    out.write(Bytes(1, static_cast<char>(codec_id)));
    out.write(body);
  }
  out.write(digest + INTEG_MAGIC);
  const uint64_t total = out.bytes_written();
  if (before_publish) before_publish();
  out.commit();
  return total;
}

}  // namespace

CompressReport compress(const std::string& domain, const std::string& given_path, const std::string& output_path,
                        const CompressOptions& o) {
  check_output_path(output_path);
  const RepeatableInput input(given_path);
  const std::string& input_path = input.path();
  const Plan plan = plan_compress(domain, input_path, o);
  // Its workers' memory stays within the goal, whatever the machine's size.
  const uint64_t goal = memory_goal(plan.input_size);
  Executor::Width width(Executor::shared(), lanes_within(goal, plan.input_size, lane_work(domain)),
                        encoders_memory(goal, plan.input_size));
  CodecPtr encoder = make_codec(domain, plan.codec);
  Stopwatch clock;
  const bool whole = plan.whole;
  std::vector<Backend> raw_backends = plan.raw_backends;

  // The raw outlook: taken over from the auto-selection, or measured beside
  // the encode where xz alone is offered; an input short enough for bzip2
  // and brotli too is measured once the codec has given its working memory
  // back (their encoders would otherwise add to the codec's).
  std::optional<raw::Outlook> outlook;
  SelectionWork* prior = plan.prior;
  if (prior && prior->raw && prior->raw->size == plan.input_size && prior->raw->backends == raw_backends &&
      prior->raw->preset == o.preset)
    outlook = std::move(prior->raw->outlook);
  std::atomic<bool> abandoned{false};
  // Leaving early (a codec failure, a refusal) stops the outlook at its
  // next step instead of waiting for it to finish.
  struct Abandon {
    std::atomic<bool>& flag;
    ~Abandon() { flag = true; }
  } abandon_on_exit{abandoned};
  Task<raw::Outlook> outlook_job;
  auto start_outlook = [&] {
    if (whole && !outlook && !raw_backends.empty() && !outlook_job.valid())
      outlook_job = Executor::shared().submit([&] {
        return raw::measure(raw::Source{input_path, {}, plan.input_size}, raw_backends, o.preset, &abandoned);
      });
  };
  const std::string name = o.label ? *o.label : basename_of(given_path);
  CompressReport report;
  report.domain = domain;
  report.name = name;

  // The whole input written raw, its structure not encoded or left unused;
  // false where no raw candidate is made.
  auto written_raw = [&](const Stats& stats) {
    if (!outlook && !outlook_job.valid()) return false;
    if (!outlook) outlook = outlook_job.get();
    const std::vector<raw::Made> raws = raw_candidates(outlook, plan, input_path, {}, UINT64_MAX, o.preset);
    const raw::Made* best_raw = smallest(raws);
    if (!best_raw) return false;
    const Restored proved = gate_raw(*best_raw, plan, input_path, name);
    describe_method(report, domain, best_raw, plan.raw_wanted);
    report.container_size = write_container(output_path, best_raw, 0, {}, proved.digest, o.before_publish);
    report.original_size = proved.size;
    report.raw_size = raw_len(best_raw->payload.size());
    report.stats = stats.render();
    report.seconds = clock.seconds();
    return true;
  };
  const bool loses = structure_loses(domain, plan, input_path, o.preset);
  if (loses || plan.input_size > std::max(raw::kBzip2Max, raw::kBrotliMax)) start_outlook();
  if (loses && written_raw(Stats())) return report;

  // Encode.
  EncodeResult enc = plan.ready_encode ? take(prior->encoded) : encoder->encode(input_path, o.max_lines);
  // A codec that kept the input raw (its structure would take more memory
  // than the compress may hold) leaves a body that is the input packed
  // whole, as the raw candidate is: it is not packed a second time (on a
  // 6 MB table of 1,000 columns, that was a second xz -9e of the input).
  const StatValue* mode = enc.stats.find("mode");
  if (whole && mode && *mode == StatValue("raw")) {
    start_outlook();
    if (written_raw(enc.stats)) return report;
  }
  // Declared after enc: on every way out it is waited for before enc goes.
  Task<raw::Outlook> outlook_mem_job;
  if (!whole) {
    // Only the lines encoded are the original: the raw form codes them.
    if (plan.raw_wanted) raw_backends = raw::backends_for(o.backend, o.preset, enc.original.size());
    if (!raw_backends.empty())
      outlook_mem_job = Executor::shared().submit([&] {
        return raw::measure(raw::Source{"", enc.original, enc.original.size()}, raw_backends, o.preset, &abandoned);
      });
  } else {
    Bytes().swap(enc.original);
  }
  // The encoder's working state goes before the streams are packed.
  const std::vector<std::string> stored = encoder->stored_streams();
  encoder.reset();
  release_free_memory();
  start_outlook();

  Plan packing = plan;
  packing.raw_backends = raw_backends;
  const Bytes body = pack_body(packing, enc, stored, o);
  release_free_memory();
  const uint64_t structured_len = MAGIC.size() + 1 + body.size();
  // The outlook, where its job is done (or once waited for).
  auto take_outlook = [&](bool wait) {
    for (Task<raw::Outlook>* job : {&outlook_job, &outlook_mem_job})
      if (!outlook && job->valid() && (wait || job->ready())) outlook = job->get();
  };
  // A raw payload the outlook has made already and that is smaller than the
  // body is what gets written (or a smaller one still): it is restored
  // beside the gate rather than after it.
  take_outlook(false);
  const raw::Made* early = outlook ? smallest(outlook->made) : nullptr;
  Task<Restored> early_restore;
  if (early && raw_len(early->payload.size()) < structured_len)
    early_restore = Executor::shared().submit([early] { return restore_raw(*early); });
  const Restored gated = gate(domain, o.delimiter, body, plan, input_path, enc.original, name);
  // Taken before the candidates move: the payload it reads must stay put.
  struct Early {
    Backend backend;
    Restored restored;
  };
  const std::optional<Early> early_done =
      early_restore.valid() ? std::optional<Early>(Early{early->backend, early_restore.get()}) : std::nullopt;

  take_outlook(true);
  const std::vector<raw::Made> raws = raw_candidates(outlook, plan, input_path, enc.original, structured_len, o.preset);
  const raw::Made* best_raw = smallest(raws);
  const bool keep_raw = best_raw && raw_len(best_raw->payload.size()) < structured_len;
  if (keep_raw)
    prove_raw(early_done && early_done->backend == best_raw->backend ? early_done->restored : restore_raw(*best_raw),
              gated);

  describe_method(report, domain, keep_raw ? best_raw : nullptr, plan.raw_wanted);
  report.container_size = write_container(output_path, keep_raw ? best_raw : nullptr, codec_id_of(domain), body,
                                          gated.digest, o.before_publish);
  report.original_size = gated.size;
  report.structured_size = structured_len;
  if (best_raw) report.raw_size = raw_len(best_raw->payload.size());
  report.stats = enc.stats.render();
  report.seconds = clock.seconds();
  return report;
}

std::optional<uint64_t> raw_container_size(BytesView original, Backend backend, int preset, uint64_t structured_len) {
  const raw::Source src{"", original, original.size()};
  raw::Outlook outlook = raw::measure(src, raw::backends_for(backend, preset, original.size()), preset);
  std::optional<uint64_t> best;
  for (const raw::Made& m : outlook.made) best = std::min(best.value_or(UINT64_MAX), uint64_t(m.payload.size()));
  for (const Backend b : raw::worth_making(outlook, structured_len))
    best = std::min(best.value_or(UINT64_MAX), uint64_t(raw::make(src, b, preset).size()));
  if (best) *best = raw_len(*best);
  return best;
}

CompressReport compress_queryable_streaming(const std::string& domain, const std::string& given_path,
                                            const std::string& output_path, const CompressOptions& o) {
  check_output_path(output_path);
  const RepeatableInput input(given_path);
  const std::string& input_path = input.path();
  CodecOptions eo;
  eo.delimiter = o.delimiter;
  eo.quote_aware = o.quote_aware;
  eo.row_group = o.row_group;
  eo.bloom = o.bloom;
  eo.block_backend = o.block_backend;
  eo.header_row = o.header_row;
  CodecPtr encoder = make_codec(domain, eo);
  Stopwatch clock;
  EncodeResult enc = encoder->encode_streaming(input_path, o.row_group);
  // Packed as the whole-file route packs the same stream set.
  Bytes body =
      pack(enc.streams, o.preset, o.backend, encoder->stored_streams(), smallest_streams_for(file_size(input_path)))
          .body;
  enc.streams = StreamSet();  // the body holds it now

  {
    CodecOptions vo;
    vo.delimiter = o.delimiter;
    CodecPtr verifier = make_codec(domain, vo);
    FileComparer cmp(input_path);
    Progress progress("verifying " + basename_of(input_path), file_size(input_path));
    verifier->decode_to(unpack(body), [&](BytesView piece) {
      cmp.feed(piece);
      progress.add(piece.size());
    });
    if (!cmp.finish()) refuse();
  }

  const uint64_t input_size = file_size(input_path);
  AtomicOutput out(output_path);
  out.write(MAGIC);
  out.write(Bytes(1, static_cast<char>(codec_id_of(domain))));
  out.write(body);
  out.write(sha256_file(input_path) + INTEG_MAGIC);
  const uint64_t total = out.bytes_written();
  if (o.before_publish) o.before_publish();
  out.commit();

  CompressReport report;
  report.route = CompressReport::Route::queryable_stream;
  report.domain = domain;
  report.name = o.label ? *o.label : basename_of(given_path);
  report.original_size = input_size;
  report.container_size = total;
  report.stats = enc.stats.render();
  report.seconds = clock.seconds();
  return report;
}

VerifyReport verify(const std::string& domain, const std::string& input_path, const VerifyOptions& o) {
  CodecOptions eo;
  eo.template_csv = o.template_csv;
  eo.delimiter = o.delimiter;
  eo.quote_aware = o.quote_aware;
  CodecPtr encoder = make_codec(domain, eo);
  EncodeResult enc = encoder->encode(input_path, o.max_lines);
  Bytes body = pack(enc.streams, o.preset).body;
  CodecOptions vo;
  vo.delimiter = o.delimiter;
  Bytes rec = make_codec(domain, vo)->decode(unpack(body));
  VerifyReport report;
  report.domain = domain;
  report.name = basename_of(input_path);
  report.original_size = enc.original.size();
  report.container_size = body.size() + 5;
  report.lossless = rec == enc.original;
  if (report.lossless) return report;
  const Bytes& a = enc.original;
  size_t n = std::min(a.size(), rec.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == rec[i]) continue;
    size_t lo = i >= 30 ? i - 30 : 0;
    auto range = [&](const Bytes& b) { return BytesView(b).substr(lo, std::min(b.size(), i + 30) - lo); };
    report.first_difference =
        "  first diff @ " + std::to_string(i) + ": " + byte_literal(range(a)) + " vs " + byte_literal(range(rec));
    break;
  }
  throw ReportedRefusal("reconstruction mismatch", report.text());
}

}  // namespace qz7
