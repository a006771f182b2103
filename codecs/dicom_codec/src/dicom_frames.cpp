#include "dicom_frames.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <thread>

#include "dicom_rest.hpp"
#include "image_coders.hpp"
#include "qz7/errors.hpp"
#include "qz7/executor.hpp"
#include "bilevel_coder.hpp"
#include "model_coder.hpp"
#include "residual_coder.hpp"

namespace qz7::dicom {

namespace {

// A bare JPEG XL codestream starts with these; from version 3 they are left
// out.
constexpr char kJxlSignature[] = "\xFF\x0A";

// How one frame is stored (the low four bits of its coder byte).
enum FrameCoder : uint8_t { kPlain = 0, kJxl = 1, kJpegLs = 2, kConstant = 3, kResidual = 4, kModel = 5, kBilevel = 6 };
// Added to the coder: the frame's values minus the previous frame's.
constexpr uint8_t kFromPrevious = 0x10;
// Added to the coder: the coded samples are indexes into a table of the
// values the frame uses, in ascending order.
constexpr uint8_t kValueTable = 0x20;
enum Flags : uint8_t { kBigEndian = 1, kPlanar = 2, kSigned = 4, kBitPacked = 8 };

// Description of the frames as the stream set records it.
struct FrameSet {
  uint32_t rows = 0, columns = 0, samples = 1, bytes = 2;
  uint8_t flags = 0;
  uint64_t frames = 0;
  bool packed() const { return flags & kBitPacked; }
  uint64_t count() const { return uint64_t(rows) * columns * samples; }
  // Bytes of one frame; a packed frame need not start on a byte.
  uint64_t frame_bytes() const { return packed() ? (count() + 7) / 8 : count() * bytes; }
  uint64_t pixel_bytes() const { return packed() ? (frames * count() + 7) / 8 : frames * frame_bytes(); }
  int64_t lowest() const { return packed() ? 0 : (flags & kSigned) ? -(int64_t(1) << (bytes * 8 - 1)) : 0; }
  int64_t highest() const {
    if (packed()) return 1;
    return (flags & kSigned) ? (int64_t(1) << (bytes * 8 - 1)) - 1 : (int64_t(1) << (bytes * 8)) - 1;
  }
};

// Frame k's sample values, pixel-interleaved, as the file holds them
// (sign-extended when signed).
std::vector<int64_t> read_values(BytesView pixels, const FrameSet& fs, uint64_t k) {
  const size_t n = fs.count(), per_plane = size_t(fs.rows) * fs.columns;
  std::vector<int64_t> v(n);
  if (fs.packed()) {
    const uint64_t first = k * n;
    for (size_t i = 0; i < n; ++i) v[i] = (uint8_t(pixels[(first + i) >> 3]) >> ((first + i) & 7)) & 1;
    return v;
  }
  const BytesView f = pixels.substr(k * fs.frame_bytes(), fs.frame_bytes());
  const bool big = fs.flags & kBigEndian, sig = fs.flags & kSigned;
  const uint32_t b = fs.bytes;
  for (size_t i = 0; i < n; ++i) {
    // Planar frames hold all first samples, then all second ones, ...
    const size_t src = (fs.flags & kPlanar) ? (i % fs.samples) * per_plane + i / fs.samples : i;
    uint32_t word = 0;
    for (uint32_t j = 0; j < b; ++j) word |= uint32_t(uint8_t(f[b * src + j])) << (8 * (big ? b - 1 - j : j));
    int64_t x = word;
    if (sig && (word >> (8 * b - 1))) x -= int64_t(1) << (8 * b);
    v[i] = x;
  }
  return v;
}

void write_values(const std::vector<int64_t>& v, const FrameSet& fs, Bytes& f) {
  const size_t per_plane = size_t(fs.rows) * fs.columns;
  const uint32_t b = fs.bytes;
  f.assign(v.size() * b, '\0');
  const bool big = fs.flags & kBigEndian;
  for (size_t i = 0; i < v.size(); ++i) {
    const size_t dst = (fs.flags & kPlanar) ? (i % fs.samples) * per_plane + i / fs.samples : i;
    const uint64_t x = uint64_t(v[i]);
    for (uint32_t j = 0; j < b; ++j) f[b * dst + j] = static_cast<char>(x >> (8 * (big ? b - 1 - j : j)));
  }
}

FrameShape shape_of(const FrameSet& fs, uint32_t bits) {
  FrameShape s;
  s.width = fs.columns;
  s.height = fs.rows;
  s.samples = fs.samples;
  s.bytes = bits <= 8 ? 1 : 2;
  s.bits = bits;
  return s;
}

// JPEG XL frames (from version 4) are coded in stripes of whole rows: the
// library's encoder takes up to some 200 bytes a pixel, and stripes keep
// that within the memory there is (at a cost of about 1% in size) and let a
// lone large frame be coded on several threads. The frame's bytes: a varint
// of rows per stripe, a varint length of every stripe but the last, then
// the stripes' codestreams without their signature.
constexpr uint64_t kJxlBytesPerPixel = 200;
// The least stripe, and the memory its encoder may take.
constexpr uint64_t kStripePixels = 1u << 16;
constexpr uint64_t kStripeBytes = kStripePixels * kJxlBytesPerPixel;

// Frames of up to this many samples (16 x 16) decode in under 0.1 ms
// (the model coder, or JPEG XL's fixed cost a frame), less than starting or
// waking a thread for them takes: a batch of them decodes on the calling
// thread.
constexpr uint64_t kTinyFrameSamples = 256;

std::optional<Bytes> jxl_striped_encode(const std::vector<uint16_t>& v, const FrameSet& fs, uint32_t bits,
                                        const JxlEffort& e, uint64_t stripe_pixels, size_t parallel) {
  const uint32_t rows = uint32_t(std::clamp<uint64_t>(stripe_pixels / fs.columns, 1, fs.rows));
  const size_t stripes = (fs.rows + rows - 1) / rows, per_row = size_t(fs.columns) * fs.samples;
  auto one = [&](size_t k) -> std::optional<Bytes> {
    const uint32_t first = uint32_t(k * rows), height = std::min(rows, fs.rows - first);
    FrameShape shape = shape_of(fs, bits);
    shape.height = height;
    std::vector<uint16_t> part(v.begin() + ptrdiff_t(first * per_row), v.begin() + ptrdiff_t((first + height) * per_row));
    std::optional<Bytes> b = jxl_encode(part, shape, e);
    if (!b || b->compare(0, 2, kJxlSignature) != 0) return std::nullopt;
    return b->substr(2);
  };
  std::vector<std::optional<Bytes>> coded(stripes);
  for (size_t k = 0; k < stripes; k += parallel) {
    std::vector<Task<std::optional<Bytes>>> jobs;
    for (size_t j = k + 1; j < std::min(stripes, k + parallel); ++j)
      jobs.push_back(Executor::shared().submit([&one, j] { return one(j); }));
    coded[k] = one(k);
    for (size_t j = k + 1; j < std::min(stripes, k + parallel); ++j) coded[j] = jobs[j - k - 1].get();
  }
  Bytes out = encode_varint(rows);
  for (size_t k = 0; k < stripes; ++k) {
    if (!coded[k]) return std::nullopt;
    if (k + 1 < stripes) encode_varint(coded[k]->size(), out);
  }
  for (const auto& c : coded) out += *c;
  return out;
}

std::vector<uint16_t> jxl_striped_decode(BytesView b, const FrameSet& fs, uint32_t bits, unsigned threads) {
  Reader r(b);
  const uint64_t rows = r.varint();
  if (rows < 1 || rows > fs.rows) throw ValueError("bad stripe height");
  const size_t stripes = size_t((fs.rows + rows - 1) / rows);
  std::vector<uint64_t> lengths(stripes);
  for (size_t k = 0; k + 1 < stripes; ++k) lengths[k] = r.varint();
  uint64_t used = 0;
  for (size_t k = 0; k + 1 < stripes; ++k) {
    if (lengths[k] > r.remaining() - used) throw ValueError("JPEG XL stripes are cut short");
    used += lengths[k];
  }
  lengths.back() = r.remaining() - used;
  std::vector<uint16_t> v;
  v.reserve(size_t(fs.count()));
  for (size_t k = 0; k < stripes; ++k) {
    FrameShape shape = shape_of(fs, bits);
    shape.height = uint32_t(std::min<uint64_t>(rows, fs.rows - k * rows));
    const std::vector<uint16_t> part = jxl_decode(kJxlSignature + Bytes(r.take(lengths[k])), shape, threads);
    v.insert(v.end(), part.begin(), part.end());
  }
  return v;
}

struct CodedFrame {
  uint8_t coder = kPlain;
  int64_t offset = 0;
  uint32_t bits = 0;           // JPEG-LS sample bits, the JPEG XL depth, or the model's largest sample
  bool reference = false;      // the model saw the frame before
  std::vector<int64_t> table;  // with kValueTable
  Bytes bytes;                 // empty for plain and constant frames
};

// The JPEG XL search by frame size, so that coding stays within about
// twice the time of xz -9e, which takes some 15 ms plus 0.85 us a byte: the
// full effort (about 3.5 us a sample) while it fits, effort 8 (2.2 us) next,
// else effort 7 with the library's own choices (0.7 us, within 1% of the
// size of the slower ones on large images). The weighted predictor mixed
// with the gradient one, its context trees learnt from every pixel, beat
// the other choices on images of every modality tried; trying every
// predictor costs five times as long. Frames of a multi-frame file share
// the fixed part.
JxlEffort jxl_effort(const FrameSet& fs) {
  const double samples = double(fs.count());
  const double budget_us = 15000.0 / double(fs.frames) + 0.85 * double(fs.frame_bytes());
  JxlEffort e;
  if (3.5 * samples <= budget_us) {
    e.effort = 9;
  } else if (2.2 * samples <= budget_us) {
    e.effort = 8;
  } else {
    e.effort = 7;
    e.predictor = -1;
  }
  return e;
}

// One way of coding a frame's samples.
struct Candidate {
  uint8_t flags;
  int64_t offset;
  std::vector<int64_t> table;
  std::vector<uint32_t> samples;
  uint32_t top;  // largest sample
  std::vector<uint32_t> reference;  // the frame before in the same terms, for the model coder
};

// Frames this small also try the residual coder, which costs little there.
constexpr uint64_t kSmallFrame = 1u << 16;
// The model coder decodes at some 0.1 to 0.3 us a sample, several times the
// pace of xz: it is tried on the frames of files whose samples are fewer
// than this, and larger files are left to the image coders; but a file of
// at most kModelledFile bytes, whose restore by xz takes milliseconds
// anyway, may hold up to kModelledFileSamples (a restore within 0.1 s).
constexpr uint64_t kModelledSamples = 1u << 17;
constexpr uint64_t kModelledFile = 1u << 20;
constexpr uint64_t kModelledFileSamples = 1u << 19;

// The model coder's shape of a frame (from tag DCM6 with the neighbourhood
// input).
ModelShape model_shape(const FrameSet& fs, uint32_t top, int version = kVersion) {
  return ModelShape{fs.columns, fs.rows, fs.samples, top, version >= 6};
}

// Loading an image library costs more than restoring a file of fewer
// samples than this by the codec's own coders, which such files are left
// to, whatever few bytes the library would save: some 5 ms for JPEG XL's
// libraries, and some 1 ms for CharLS (which builds its tables as it is
// loaded). A file JPEG XL is tried on is also tried on JPEG-LS, which
// picks what JPEG XL codes.
constexpr uint64_t kJxlLeastSamples = 1u << 16;
constexpr uint64_t kJpegLsLeastSamples = 1u << 14;

// The coders a file's frames are tried on (besides the two-level coder,
// which costs little at any size).
struct Tried {
  bool model, jpegls, jxl;
};

Tried coders_tried(const FrameSet& fs, uint64_t input_size) {
  const uint64_t samples = fs.frames * fs.count();
  return Tried{samples <= kModelledSamples || (input_size <= kModelledFile && samples <= kModelledFileSamples),
               samples >= kJpegLsLeastSamples, samples >= kJxlLeastSamples};
}

// The frame before in the terms of a candidate of this frame's values:
// shifted by the same offset, or the index of its value in the same table
// (of the nearest value above when absent), within the candidate's range.
std::vector<uint32_t> reference_of(const std::vector<int64_t>& prev, int64_t offset, const std::vector<int64_t>& table,
                                   uint32_t top) {
  std::vector<uint32_t> r(prev.size());
  for (size_t i = 0; i < prev.size(); ++i) {
    const int64_t v = table.empty() ? prev[i] - offset
                                    : int64_t(std::lower_bound(table.begin(), table.end(), prev[i]) - table.begin());
    r[i] = uint32_t(std::clamp<int64_t>(v, 0, top));
  }
  return r;
}

// Codes one frame with the coders that suit it and keeps the smallest that
// decodes back exactly. What is coded: the values or their differences from
// the previous frame, shifted to start at 0, or, when the frame uses few of
// the values its range spans, their indexes in the table of those values
// (learnt per frame: sparse levels, palette indexes, scaled data). JPEG-LS,
// the quick coder, picks among these; JPEG XL then codes the one it chose.
// The codec's own coders take what the libraries cannot and, where time
// allows, try the values with the frame before as their reference.
CodedFrame code_frame(BytesView pixels, const FrameSet& fs, uint64_t k, uint64_t stripe_pixels, size_t parallel,
                      const Tried& tried) {
  std::vector<std::vector<int64_t>> kinds;
  std::vector<uint8_t> kind_flags;
  kinds.push_back(read_values(pixels, fs, k));
  kind_flags.push_back(0);
  std::vector<int64_t> previous;
  if (k > 0) {
    previous = read_values(pixels, fs, k - 1);
    std::vector<int64_t> d(previous.size());
    for (size_t i = 0; i < d.size(); ++i) d[i] = kinds[0][i] - previous[i];
    kinds.push_back(std::move(d));
    kind_flags.push_back(kFromPrevious);
  }
  std::vector<Candidate> cands;
  for (size_t kind = 0; kind < kinds.size(); ++kind) {
    const auto& x = kinds[kind];
    auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    if (*lo == *hi) {  // a constant frame needs nothing else
      CodedFrame c;
      c.coder = uint8_t(kConstant | kind_flags[kind]);
      c.offset = *lo;
      return c;
    }
    const uint64_t range = uint64_t(*hi - *lo);
    if (range > UINT32_MAX) continue;
    Candidate shifted{kind_flags[kind], *lo, {}, std::vector<uint32_t>(x.size()), uint32_t(range), {}};
    for (size_t i = 0; i < x.size(); ++i) shifted.samples[i] = uint32_t(x[i] - *lo);
    // The values used, when they need fewer bits than the range.
    std::vector<int64_t> used(x.begin(), x.end());
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    if (std::bit_width(used.size() - 1) < std::bit_width(range)) {
      Candidate mapped{uint8_t(kind_flags[kind] | kValueTable), 0, std::move(used), std::vector<uint32_t>(x.size()), 0,
                       {}};
      mapped.top = uint32_t(mapped.table.size() - 1);
      for (size_t i = 0; i < x.size(); ++i)
        mapped.samples[i] = uint32_t(std::lower_bound(mapped.table.begin(), mapped.table.end(), x[i]) -
                                     mapped.table.begin());
      cands.push_back(std::move(mapped));
    }
    cands.push_back(std::move(shifted));
  }
  auto table_bytes = [](const Candidate& c) {
    Bytes t;
    if (!c.table.empty()) kit::put_value_table(c.table, t);
    return t.size();
  };
  // Every coding that is smaller than the samples as they are; the smallest
  // that decodes back exactly is kept.
  struct Trial {
    uint64_t size;
    uint8_t coder;
    size_t cand;
    uint32_t bits;
    Bytes bytes;
    bool reference = false;
  };
  std::vector<Trial> trials;
  auto add = [&](size_t ci, uint8_t coder, std::optional<Bytes> b, uint32_t bits, bool reference = false) {
    if (!b) return;
    const uint64_t size = b->size() + table_bytes(cands[ci]);
    if (size < fs.frame_bytes()) trials.push_back({size, coder, ci, bits, std::move(*b), reference});
  };
  auto narrow = [](const Candidate& c) {
    std::vector<uint16_t> s(c.samples.begin(), c.samples.end());
    return s;
  };
  for (size_t ci = 0; ci < cands.size(); ++ci) {
    const Candidate& c = cands[ci];
    if (c.top > 0xFFFF || !tried.jpegls) continue;
    const uint32_t bits = std::max<uint32_t>(2, uint32_t(std::bit_width(c.top)));
    add(ci, kJpegLs, jpegls_encode(narrow(c), shape_of(fs, bits)), bits);
  }
  // JPEG XL declares the samples' own depth (a narrower one codes smaller).
  // It codes the candidate JPEG-LS found smallest; and since JPEG-LS, which
  // has no colour transform, says little about how JPEG XL codes colour
  // samples as they are, those too.
  std::vector<size_t> for_jxl;
  const auto quick = std::min_element(trials.begin(), trials.end(),
                                      [](const Trial& a, const Trial& b) { return a.size < b.size; });
  if (quick != trials.end()) for_jxl.push_back(quick->cand);
  for (size_t ci = 0; ci < cands.size(); ++ci)
    if (fs.samples == 3 && cands[ci].flags == 0 && (for_jxl.empty() || ci != for_jxl[0]))
      for_jxl.push_back(ci);
  if (!tried.jxl) for_jxl.clear();
  for (size_t ci : for_jxl) {
    const Candidate& c = cands[ci];
    if (c.top > 0xFFFF) continue;
    const uint32_t bits = std::max<uint32_t>(1, uint32_t(std::bit_width(c.top)));
    add(ci, kJxl, jxl_striped_encode(narrow(c), fs, bits, jxl_effort(fs), stripe_pixels, parallel), bits);
  }
  // The residual coder takes what the image coders cannot (samples wider
  // than 16 bits), and small frames of files the model coder is tried on:
  // on larger files its LZMA runs cost about a third of the compress, and
  // it lost to the image coders on every such frame tried.
  if (trials.empty() || (tried.model && fs.count() <= kSmallFrame)) {
    for (size_t ci = 0; ci < cands.size(); ++ci)
      add(ci, kResidual, residual_encode(cands[ci].samples, fs.columns, fs.rows, fs.samples), 0);
  }
  // The model coder on the values (not their differences, which the frame
  // before already is to it), seeing that frame too.
  if (tried.model) {
    for (size_t ci = 0; ci < cands.size(); ++ci) {
      Candidate& c = cands[ci];
      if (c.flags & kFromPrevious) continue;
      const bool reference = !previous.empty();
      if (reference) c.reference = reference_of(previous, c.offset, c.table, c.top);
      const ModelShape shape = model_shape(fs, c.top);
      add(ci, kModel, model_encode(c.samples, c.reference, shape), c.top, reference);
    }
  }
  // Frames of two values (masks) through the two-level coder, which costs
  // little at any size, seeing the frame before too.
  for (size_t ci = 0; ci < cands.size() && fs.samples == 1; ++ci) {
    Candidate& c = cands[ci];
    if ((c.flags & kFromPrevious) || c.top != 1) continue;
    const bool reference = !previous.empty();
    if (reference && c.reference.empty()) c.reference = reference_of(previous, c.offset, c.table, c.top);
    add(ci, kBilevel, bilevel_encode(c.samples, reference ? c.reference : std::vector<uint32_t>(), fs.columns, fs.rows),
        1, reference);
  }
  std::stable_sort(trials.begin(), trials.end(), [](const Trial& a, const Trial& b) { return a.size < b.size; });
  CodedFrame best;
  for (Trial& t : trials) {
    const Candidate& c = cands[t.cand];
    try {
      const FrameShape shape = shape_of(fs, t.bits);
      // A lone frame's check may use the threads that no other frame needs.
      const unsigned threads = fs.frames == 1 ? std::min(4u, std::max(1u, std::thread::hardware_concurrency())) : 1;
      std::vector<uint32_t> back;
      if (t.coder == kResidual) {
        back = residual_decode(t.bytes, fs.columns, fs.rows, fs.samples, true);
      } else if (t.coder == kBilevel) {
        back = bilevel_decode(t.bytes, t.reference ? c.reference : std::vector<uint32_t>(), fs.columns, fs.rows);
      } else if (t.coder == kModel) {
        back = model_decode(t.bytes, t.reference ? c.reference : std::vector<uint32_t>(),
                            model_shape(fs, c.top));
      } else {
        auto w = t.coder == kJxl ? jxl_striped_decode(t.bytes, fs, t.bits, threads) : jpegls_decode(t.bytes, shape);
        back.assign(w.begin(), w.end());
      }
      if (back != c.samples) continue;
    } catch (const Failure&) {
      continue;
    }
    best.coder = uint8_t(t.coder | c.flags);
    best.offset = c.offset;
    best.bits = t.bits;
    best.reference = t.reference;
    best.table = c.table;
    best.bytes = std::move(t.bytes);
    break;
  }
  return best;
}

// Memory a frame takes while it is coded or decoded, per sample: its values
// and candidates (the image libraries' own is per stripe, above).
constexpr uint64_t kFrameBytesPerSample = 48;

// Memory for coding frames beside the input, its streams and the rest of
// the program, so that a whole compress stays within three times the input
// and 64 MB.
uint64_t coding_room(uint64_t input_size) { return input_size + (uint64_t(40) << 20); }

// Frames are coded independently, a few at a time (as many as the memory
// allows; a lone frame's stripes instead); the result does not depend on how
// many run at once.
std::vector<CodedFrame> code_frames(BytesView pixels, const FrameSet& fs, uint64_t input_size) {
  std::vector<CodedFrame> out(fs.frames);
  const uint64_t room = coding_room(input_size), own = fs.count() * kFrameBytesPerSample;
  const uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t workers = size_t(std::min<uint64_t>({fs.frames, 4, cores, std::max<uint64_t>(1, room / (own + kStripeBytes))}));
  // Stripes as large as the memory of a worker allows; a lone worker may
  // code several at once.
  const uint64_t spare = room / workers > own ? room / workers - own : 0;
  const uint64_t stripe_pixels = std::max<uint64_t>(kStripePixels, spare / kJxlBytesPerPixel);
  const size_t stripes_at_once = workers > 1 ? 1
                                 : size_t(std::clamp<uint64_t>(spare / (stripe_pixels * kJxlBytesPerPixel), 1,
                                                               std::min<uint64_t>(4, cores)));
  const Tried tried = coders_tried(fs, input_size);
  std::atomic<uint64_t> next{0};
  std::vector<std::exception_ptr> errors(workers);
  auto work = [&](size_t w) {
    try {
      for (uint64_t k; (k = next.fetch_add(1)) < fs.frames;)
        out[k] = code_frame(pixels, fs, k, stripe_pixels, stripes_at_once, tried);
    } catch (...) {
      errors[w] = std::current_exception();
      next = fs.frames;
    }
  };
  if (workers <= 1) {
    work(0);
  } else {
    Executor::shared().for_each(workers, workers, work);
  }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  return out;
}

// One frame record of meta.
struct FrameRecord {
  uint8_t coder = kPlain;  // without the flags
  bool diff = false;
  int64_t offset = 0;
  std::vector<int64_t> table;
  uint32_t bits = 0;
  uint64_t length = 0;
  bool reference = false;  // the model coder sees the frame before
};

}  // namespace

void encode_frames(BytesView data, const PixelLayout& px, kit::MetaWriter& meta, StreamSet& out, Stats& stats) {
  FrameSet fs;
  fs.rows = px.rows;
  fs.columns = px.columns;
  fs.samples = px.samples;
  const bool packed = px.bits_allocated == 1;
  fs.bytes = packed ? 1 : px.bits_allocated / 8;
  fs.flags = uint8_t((px.big_endian && fs.bytes > 1 ? kBigEndian : 0) | (px.planar && px.samples > 1 ? kPlanar : 0) |
                     (px.is_signed && !packed ? kSigned : 0) | (packed ? kBitPacked : 0));
  fs.frames = px.frames;
  meta.varint(fs.rows);
  meta.varint(fs.columns);
  meta.varint(fs.samples);
  meta.varint(fs.bytes);
  meta.byte(fs.flags);
  meta.varint(fs.frames);
  meta.varint(px.start);
  const BytesView pixels = data.substr(px.start, fs.pixel_bytes());
  // The bits of a packed last byte that no frame uses.
  const unsigned spare = unsigned(fs.frames * fs.count() % 8);
  if (packed && spare) meta.byte(uint8_t(uint8_t(pixels.back()) & ~((1u << spare) - 1)));
  const uint64_t per = fs.frame_bytes();
  Bytes coded, plain;
  Stats counts;
  // The header streams are packed while the frames are coded.
  const size_t end = px.start + fs.pixel_bytes();
  Task<Bytes> rest =
      Executor::shared().submit([&] { return pack_rest(data.substr(0, px.start), data.substr(end), px, data.size()); });
  std::vector<CodedFrame> frames = code_frames(pixels, fs, data.size());
  // Packed frames that do not start on a byte cannot be stored as they are.
  const bool storable = !packed || fs.count() % 8 == 0;
  for (uint64_t k = 0; k < fs.frames; ++k) {
    CodedFrame& c = frames[k];
    if (c.coder == kPlain && !storable) {
      c.coder = kResidual;
      std::vector<int64_t> v = read_values(pixels, fs, k);
      c.bytes = residual_encode(std::vector<uint32_t>(v.begin(), v.end()), fs.columns, fs.rows, fs.samples);
    }
    meta.byte(c.coder);
    const uint8_t coder = c.coder & 0x0F;
    static constexpr const char* kNames[] = {"plain", "jxl", "jpegls", "constant", "residual", "model", "bilevel"};
    const char* name = kNames[coder];
    counts[name] = counts.integer_or(name, 0) + 1;
    if (c.coder & kFromPrevious) counts["from_previous"] = counts.integer_or("from_previous", 0) + 1;
    if (c.coder & kValueTable) counts["value_table"] = counts.integer_or("value_table", 0) + 1;
    if (c.reference) {
      const char* seen = coder == kBilevel ? "bilevel_from_previous" : "model_from_previous";
      counts[seen] = counts.integer_or(seen, 0) + 1;
    }
    if (coder == kPlain) {
      plain.append(pixels.substr(k * per, per));
      continue;
    }
    if (c.coder & kValueTable) {
      Bytes t;
      kit::put_value_table(c.table, t);
      for (char ch : t) meta.byte(uint8_t(ch));
    } else {
      meta.varint(zigzag(c.offset));
    }
    if (coder == kConstant) continue;
    if (coder != kResidual) meta.varint(c.bits);
    if (coder == kModel || coder == kBilevel) meta.byte(c.reference ? 1 : 0);
    if (k + 1 < fs.frames || coder != kJxl) meta.varint(c.bytes.size());
    coded += c.bytes;
  }
  // The header comes last in meta: its own stream would only add a name
  // and a length.
  const Bytes packed_rest = rest.get();
  for (char ch : packed_rest) meta.byte(uint8_t(ch));
  stats["header_form"] = int(uint8_t(packed_rest[0]));
  stats["header_packed_bytes"] = packed_rest.size();
  out.set("frames", std::move(coded));
  if (!plain.empty()) out.set("plain", std::move(plain));
  stats["header_bytes"] = px.start;
  stats["pixel_bytes"] = fs.pixel_bytes();
  stats["frames"] = fs.frames;
  stats["frame_coders"] = counts;
}

void decode_frames(const StreamSet& in, Reader& meta, kit::Output& out, int version) {
  FrameSet fs;
  uint64_t rows = meta.varint(), columns = meta.varint(), samples = meta.varint(), bytes = meta.varint();
  fs.flags = meta.byte();
  const uint8_t max_flags = version >= 4 ? 15 : 7;
  if (rows == 0 || rows > 0xFFFF || columns == 0 || columns > 0xFFFF || (samples != 1 && samples != 3) ||
      (bytes != 1 && bytes != 2 && (bytes != 4 || version < 4)) || fs.flags > max_flags ||
      ((fs.flags & kBitPacked) && (bytes != 1 || samples != 1)))
    throw ValueError("bad pixel description");
  fs.rows = uint32_t(rows);
  fs.columns = uint32_t(columns);
  fs.samples = uint32_t(samples);
  fs.bytes = uint32_t(bytes);
  fs.frames = meta.count();  // at least one meta byte per frame
  const uint64_t n = fs.count(), per = fs.frame_bytes();
  const uint64_t head_size = meta.varint();
  // Bounded before anything is decoded: every frame must fit the output.
  if (fs.frames > (out.limit() + 1) / per) throw ValueError("frames exceed the declared size");
  const unsigned spare = unsigned(fs.frames * n % 8);
  const uint8_t spare_bits = fs.packed() && spare ? meta.byte() : 0;
  const Bytes& coded = in.at("frames");
  static const Bytes kNone;
  const Bytes* plain_stream = in.find("plain");
  const Bytes& plain = plain_stream ? *plain_stream : kNone;
  const int64_t lo = fs.lowest(), hi = fs.highest();
  std::vector<FrameRecord> records(fs.frames);
  uint64_t used = 0;
  for (uint64_t k = 0; k < fs.frames; ++k) {
    FrameRecord& rec = records[k];
    const uint8_t coder = meta.byte();
    rec.diff = coder & kFromPrevious;
    rec.coder = coder & 0x0F;
    const bool table = coder & kValueTable;
    if ((coder & ~(kFromPrevious | kValueTable | 0x0F)) || (version < 4 && (table || rec.coder > kJpegLs)) ||
        rec.coder > (version >= 5 ? kBilevel : kModel) || (rec.coder == kPlain && coder != kPlain) ||
        (table && rec.coder == kConstant) || ((rec.coder == kModel || rec.coder == kBilevel) && rec.diff) ||
        (rec.coder == kBilevel && fs.samples != 1))
      throw ValueError("unknown frame coder");
    if (rec.coder == kPlain) continue;
    if (rec.diff && k == 0) throw ValueError("first frame coded from a previous one");
    // Differences span at most the sample range either way.
    const int64_t off_lo = rec.diff ? lo - hi : lo, off_hi = rec.diff ? hi - lo : hi;
    if (table) {
      rec.table = kit::read_value_table(meta, uint64_t(1) << 32, off_lo, off_hi);
    } else {
      rec.offset = unzigzag(meta.varint());
      if (rec.offset < off_lo || rec.offset > off_hi) throw ValueError("bad frame offset");
    }
    if (rec.coder == kConstant) continue;
    rec.bits = fs.bytes * 8;
    if (rec.coder == kJpegLs || (rec.coder == kJxl && version >= 3)) {
      const uint64_t b = meta.varint();
      if (b < (rec.coder == kJpegLs ? 2u : 1u) || b > std::min<uint64_t>(16, fs.bytes * 8u + 1))
        throw ValueError("bad frame depth");
      rec.bits = uint32_t(b);
    } else if (rec.coder == kBilevel) {
      // Two values: the offset and one above, or a table of two.
      if (meta.varint() != 1 || (table && rec.table.size() != 2)) throw ValueError("bad frame range");
      rec.bits = 1;
      const uint8_t reference = meta.byte();
      if (reference > 1 || (reference && k == 0)) throw ValueError("bad frame reference");
      rec.reference = reference;
    } else if (rec.coder == kModel) {
      // The largest sample: of the value range, or of the table.
      const uint64_t top = meta.varint();
      const uint64_t most = table ? rec.table.size() - 1 : uint64_t(hi - lo);
      if (top < 1 || top > most) throw ValueError("bad frame range");
      rec.bits = uint32_t(top);
      const uint8_t reference = meta.byte();
      if (reference > 1 || (reference && k == 0)) throw ValueError("bad frame reference");
      rec.reference = reference;
    }
    if (version >= 3 && k + 1 == fs.frames && rec.coder == kJxl) {
      // The last frame, when JPEG XL (whose decoder sees its own end), is
      // what is left of the stream.
      if (used > coded.size()) throw ValueError("coded frames are cut short");
      rec.length = coded.size() - used;
    } else {
      rec.length = meta.varint();
      if (rec.length > coded.size() - std::min<uint64_t>(used, coded.size())) throw ValueError("coded frames are cut short");
    }
    used += rec.length;
  }
  Bytes rest = unpack_rest(version >= 3 ? meta.take(meta.remaining()) : BytesView(in.at("rest")), out.limit(), version);
  if (head_size > rest.size()) throw ValueError("header longer than the rest stream");
  out.put(BytesView(rest).substr(0, head_size));
  // Where each coded frame lies in "frames".
  std::vector<uint64_t> starts(records.size());
  uint64_t cpos = 0;
  for (size_t k = 0; k < records.size(); ++k) {
    if (records[k].coder == kPlain || records[k].coder == kConstant) continue;
    if (records[k].length > coded.size() - cpos) throw ValueError("coded frames are cut short");
    starts[k] = cpos;
    cpos += records[k].length;
  }
  if (cpos != coded.size()) throw ValueError("frame streams hold unused bytes");
  auto decode_one = [&](size_t k, unsigned threads) -> std::vector<uint32_t> {
    const FrameRecord& rec = records[k];
    const FrameShape shape = shape_of(fs, rec.bits);
    BytesView c = BytesView(coded).substr(starts[k], rec.length);
    if (rec.coder == kResidual) return residual_decode(c, fs.columns, fs.rows, fs.samples, version >= 7);
    if (rec.coder == kModel) return model_decode(c, {}, model_shape(fs, rec.bits, version));
    if (rec.coder == kBilevel) return bilevel_decode(c, {}, fs.columns, fs.rows);
    std::vector<uint16_t> s = rec.coder == kJpegLs ? jpegls_decode(c, shape)
                              : version >= 4       ? jxl_striped_decode(c, fs, rec.bits, threads)
                              : version >= 3       ? jxl_decode(kJxlSignature + Bytes(c), shape, threads)
                                                   : jxl_decode(c, shape, threads);
    return std::vector<uint32_t>(s.begin(), s.end());
  };
  // Model frames that see the frame before wait for it; the rest decode in
  // batches beside each other.
  auto coded_frame = [&](const FrameRecord& r) {
    return r.coder != kPlain && r.coder != kConstant && !r.reference;
  };
  // Frames are decoded a few at a time (each alone; differences from the
  // previous frame are added after), in batches so that memory stays a few
  // frames. The threads that a batch leaves over go to the groups of its
  // large frames.
  // As many at once as the memory beside the output allows (as in coding).
  // A frame's decode holds its values and its decoder's state within
  // kFrameBytesPerSample (some 43 bytes a sample measured for JPEG XL, whose
  // decoder takes far less than the encoder's kJxlBytesPerPixel): sized by
  // the encoder's need, a series of 256 x 256 frames decoded two at a time.
  const uint64_t room = coding_room(out.limit());
  const size_t batch = size_t(std::min<uint64_t>(
      {4, std::max(1u, std::thread::hardware_concurrency()), std::max<uint64_t>(1, room / (n * kFrameBytesPerSample))}));
  std::vector<std::vector<uint32_t>> decoded(std::min(batch, records.size()));
  size_t ppos = 0;
  Bytes frame;
  // Packed frames share bytes: they are gathered whole.
  Bytes bits;
  if (fs.packed()) bits.assign(fs.pixel_bytes(), '\0');
  std::vector<int64_t> prev, v;  // values of the frame before, of this one
  for (size_t k = 0; k < records.size(); ++k) {
    const FrameRecord& rec = records[k];
    if (k % batch == 0) {
      const size_t end = std::min(records.size(), k + batch);
      size_t jobs_wanted = 0;
      for (size_t j = k; j < end; ++j) jobs_wanted += coded_frame(records[j]);
      // Tiny frames decode here, one after another: handing each to another
      // thread (starting it, first) costs more than the frame.
      const bool here = jobs_wanted == 1 || n <= kTinyFrameSamples;
      const unsigned threads = here ? unsigned(batch) : unsigned(batch / std::max<size_t>(1, jobs_wanted));
      std::vector<Task<std::vector<uint32_t>>> jobs;
      for (size_t j = k; j < end; ++j) {
        if (!coded_frame(records[j])) continue;
        if (here) {
          decoded[j - k] = decode_one(j, jobs_wanted == 1 ? threads : 1);
        } else {
          jobs.push_back(Executor::shared().submit([&decode_one, j, threads] { return decode_one(j, threads); }));
        }
      }
      // In frame order, so that the first damaged frame is the one named.
      size_t next = 0;
      for (size_t j = k; j < end; ++j)
        if (coded_frame(records[j]) && !here) decoded[j - k] = jobs[next++].get();
    }
    if (rec.coder == kPlain) {
      if (per > plain.size() - ppos) throw ValueError("plain frames are cut short");
      const BytesView f = BytesView(plain).substr(ppos, per);
      ppos += per;
      v = read_values(f, fs, 0);
      if (!fs.packed()) {
        out.put(f);
        std::swap(prev, v);
        continue;
      }
    } else if (rec.coder == kConstant && !rec.diff && !fs.packed() &&
               (k + 1 == records.size() || (!records[k + 1].diff && !records[k + 1].reference))) {
      // One value throughout, that no frame after needs: its bytes repeated.
      FrameSet flat = fs;
      flat.flags &= uint8_t(~kPlanar);
      write_values(std::vector<int64_t>(std::min<uint64_t>(n, 1 << 14), rec.offset), flat, frame);
      for (uint64_t left = per; left > 0;) {
        const size_t take = size_t(std::min<uint64_t>(left, frame.size()));
        out.put(BytesView(frame).substr(0, take));
        left -= take;
      }
      continue;
    } else if (rec.coder == kConstant) {
      v.resize(n);
      for (size_t i = 0; i < n; ++i) v[i] = rec.offset + (rec.diff ? prev[i] : 0);
    } else {
      v.resize(n);
      const std::vector<uint32_t> u =
          !rec.reference ? std::move(decoded[k % batch])
          : rec.coder == kModel
              ? model_decode(BytesView(coded).substr(starts[k], rec.length),
                             reference_of(prev, rec.offset, rec.table, rec.bits),
                             model_shape(fs, rec.bits, version))
              : bilevel_decode(BytesView(coded).substr(starts[k], rec.length),
                               reference_of(prev, rec.offset, rec.table, rec.bits), fs.columns, fs.rows);
      if (u.size() != n) throw ValueError("frame does not match the pixel description");
      for (size_t i = 0; i < n; ++i) {
        int64_t x;
        if (rec.table.empty()) {
          x = int64_t(u[i]) + rec.offset;
        } else {
          if (u[i] >= rec.table.size()) throw ValueError("sample outside the value table");
          x = rec.table[u[i]];
        }
        v[i] = x + (rec.diff ? prev[i] : 0);
      }
    }
    for (size_t i = 0; i < n; ++i)
      if (v[i] < lo || v[i] > hi) throw ValueError("sample out of range");
    if (fs.packed()) {
      const uint64_t first = k * n;
      for (size_t i = 0; i < n; ++i)
        bits[(first + i) >> 3] = static_cast<char>(uint8_t(bits[(first + i) >> 3]) | (v[i] << ((first + i) & 7)));
    } else {
      write_values(v, fs, frame);
      out.put(frame);
    }
    std::swap(prev, v);
  }
  if (ppos != plain.size()) throw ValueError("frame streams hold unused bytes");
  if (fs.packed()) {
    if (spare) bits.back() = static_cast<char>(uint8_t(bits.back()) | spare_bits);
    out.put(bits);
  }
  out.put(BytesView(rest).substr(head_size));
}

}  // namespace qz7::dicom
