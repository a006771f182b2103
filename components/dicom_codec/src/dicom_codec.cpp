#include "qz7/compression.hpp"
#include "qz7/dicom_codec.hpp"
#include "qz7/plugin_api.hpp"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cstring>
#include <exception>
#include <future>
#include <thread>

#include "dicom_header.hpp"
#include "dicom_prime.hpp"
#include "image_coders.hpp"

namespace qz7 {

namespace {

constexpr char kPixelTag[] = "\xE0\x7F\x10\x00";  // (7FE0,0010), little endian
constexpr uint32_t kUndefinedLength = 0xFFFFFFFFu;
// A bare JPEG XL codestream starts with these; "DCM3" leaves them out.
constexpr char kJxlSignature[] = "\xFF\x0A";

// Layouts of the structured stream set after the tag ("DCM2", "DCM3").
enum Layout : uint8_t { kWords = 0, kFrames = 1 };
// How one frame is stored.
enum FrameCoder : uint8_t { kPlain = 0, kJxl = 1, kJpegLs = 2 };
// Added to the coder: the frame's values minus the previous frame's.
constexpr uint8_t kFromPrevious = 0x10;
enum Flags : uint8_t { kBigEndian = 1, kPlanar = 2, kSigned = 4 };

uint32_t u32le(BytesView s, size_t p) {
  return uint32_t(uint8_t(s[p])) | uint32_t(uint8_t(s[p + 1])) << 8 | uint32_t(uint8_t(s[p + 2])) << 16 |
         uint32_t(uint8_t(s[p + 3])) << 24;
}

struct PixelSpan {
  size_t start = 0, length = 0;
  size_t width = 1;
  bool found = false;
};

// The words layout (and the only one of "DCM1"): the last pixel data
// element after the header whose value fits in the file; explicit VR (OB/OW
// with a 4-byte length) or implicit VR (a 4-byte length at once).
PixelSpan find_pixels(BytesView d) {
  PixelSpan span;
  size_t from = (d.size() >= 132 && d.substr(128, 4) == "DICM") ? 132 : 0;
  size_t pos = d.rfind(BytesView(kPixelTag, 4));
  while (pos != BytesView::npos && pos >= from) {
    size_t vstart = 0;
    uint32_t len = 0;
    size_t width = 1;
    bool ok = false;
    if (pos + 12 <= d.size() && (d.substr(pos + 4, 2) == "OW" || d.substr(pos + 4, 2) == "OB") &&
        d[pos + 6] == 0 && d[pos + 7] == 0) {
      len = u32le(d, pos + 8);
      vstart = pos + 12;
      width = d[pos + 5] == 'W' ? 2 : 1;
      ok = true;
    } else if (pos + 8 <= d.size()) {
      len = u32le(d, pos + 4);
      vstart = pos + 8;
      width = 2;
      ok = true;
    }
    if (ok) {
      size_t avail = d.size() - vstart;
      if (len == kUndefinedLength) {  // encapsulated fragments: keep them whole
        span = {vstart, avail, 1, true};
        return span;
      }
      if (len <= avail) {
        if (len % width) width = 1;
        span = {vstart, len, width, true};
        return span;
      }
    }
    if (pos == 0) break;
    pos = d.rfind(BytesView(kPixelTag, 4), pos - 1);
  }
  return span;
}

void encode_words(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) {
  PixelSpan px = find_pixels(data);
  if (!px.found) px = {data.size(), 0, 1, false};
  Bytes pixels(data.substr(px.start, px.length));
  if (px.width == 2) {
    kit::delta_encode(pixels, 2, false);
    pixels = kit::shuffle_planes(pixels, 2);
  }
  meta.varint(px.width);
  out.set("head", Bytes(data.substr(0, px.start)));
  out.set("pixels", std::move(pixels));
  out.set("tail", Bytes(data.substr(px.start + px.length)));
  stats["header_bytes"] = px.start;
  stats["pixel_bytes"] = px.length;
  stats["word_bytes"] = px.width;
}

void decode_words(const StreamSet& in, Reader& meta, kit::Output& out) {
  uint64_t width = meta.varint();
  if (width != 1 && width != 2) throw ValueError("bad pixel word width");
  const Bytes& head = in.at("head");
  const Bytes& pixels = in.at("pixels");
  const Bytes& tail = in.at("tail");
  out.put(head);
  if (width == 2) {
    if (pixels.size() % 2) throw ValueError("pixel words are not whole");
    Bytes words = kit::unshuffle_planes(pixels, 2);
    kit::delta_decode(words, 2, false);
    out.put(words);
  } else {
    out.put(pixels);
  }
  out.put(tail);
}

// Description of the frames as the stream set records it.
struct FrameSet {
  uint32_t rows = 0, columns = 0, samples = 1, bytes = 2;
  uint8_t flags = 0;
  uint64_t frames = 0;
  uint64_t frame_bytes() const { return uint64_t(rows) * columns * samples * bytes; }
};

// One frame's stored sample values, pixel-interleaved, as the file holds
// them (sign-extended when signed).
std::vector<int32_t> read_values(BytesView f, const FrameSet& fs) {
  const size_t pixels = size_t(fs.rows) * fs.columns, n = pixels * fs.samples;
  std::vector<int32_t> v(n);
  const bool big = fs.flags & kBigEndian, sig = fs.flags & kSigned;
  for (size_t i = 0; i < n; ++i) {
    // Planar frames hold all first samples, then all second ones, ...
    size_t src = (fs.flags & kPlanar) ? (i % fs.samples) * pixels + i / fs.samples : i;
    int32_t x;
    if (fs.bytes == 1) {
      uint8_t b = uint8_t(f[src]);
      x = sig ? int32_t(int8_t(b)) : int32_t(b);
    } else {
      uint8_t a = uint8_t(f[2 * src]), b = uint8_t(f[2 * src + 1]);
      uint16_t word = big ? uint16_t(a << 8 | b) : uint16_t(a | b << 8);
      x = sig ? int32_t(int16_t(word)) : int32_t(word);
    }
    v[i] = x;
  }
  return v;
}

void write_values(const std::vector<int32_t>& v, const FrameSet& fs, Bytes& f) {
  const size_t pixels = size_t(fs.rows) * fs.columns;
  f.assign(v.size() * fs.bytes, '\0');
  const bool big = fs.flags & kBigEndian;
  for (size_t i = 0; i < v.size(); ++i) {
    size_t dst = (fs.flags & kPlanar) ? (i % fs.samples) * pixels + i / fs.samples : i;
    uint32_t x = uint32_t(v[i]);
    if (fs.bytes == 1) {
      f[dst] = static_cast<char>(x & 0xFF);
    } else {
      f[2 * dst + (big ? 1 : 0)] = static_cast<char>(x & 0xFF);
      f[2 * dst + (big ? 0 : 1)] = static_cast<char>((x >> 8) & 0xFF);
    }
  }
}

// Blob back-end ids: those of the numeric codecs' back-ends (0 to 4, each
// read through libqz7_common, so that a decode maps no more than that),
// then LZMA2 and bare LZMA primed with common DICOM header text.
enum : int { kBackendXz = 0, kBackendZstd = 1, kBackendBz2 = 2, kBackendZlib = 3, kBackendBrotli = 4 };
constexpr int kPrimedBackend = 5;
constexpr int kPrimedLzmaBackend = 6;

Bytes backend_decompress(int id, BytesView body, uint64_t limit) {
  switch (id) {
    case kBackendXz: return lzma2_raw_decompress(body, limit);
    case kBackendZstd: return zstd_decompress(body, limit);
    case kBackendBz2: return bz2_decompress(body, limit);
    case kBackendZlib: return zlib_decompress(body, limit);
    case kBackendBrotli: return brotli_decompress(body, limit);
    default: throw ValueError("unknown back-end of the rest stream");
  }
}

// One blob under the smallest of a few back-ends: the back-end id byte, a
// varint length, the back-end's stream. Unsized (the last blob of "DCM3"),
// a primed LZMA blob has no length: it runs to the end of meta, and its
// decoder sees its own end exactly; other back-ends may ignore bytes after
// their end, so they keep the length. Primed LZMA wins on headers of
// every size seen; xz and bzip2 stay for headers unlike any other (large
// private data). The slower zstd, zlib and brotli never won here.
void put_blob(BytesView data, Bytes& out, bool sized = true) {
  Bytes best = dicom::primed_lzma_compress(data);
  int pick = kPrimedLzmaBackend;
  for (int id : {kBackendXz, kBackendBz2}) {
    Bytes c = id == kBackendXz ? lzma2_raw_compress(data, 9, true, true) : bz2_compress(data, 9);
    if (c.size() < best.size()) {
      best = std::move(c);
      pick = id;
    }
  }
  out.push_back(static_cast<char>(pick));
  if (sized || pick != kPrimedLzmaBackend) encode_varint(best.size(), out);
  out += best;
}

Bytes take_blob(Reader& r, uint64_t limit, bool sized = true) {
  int id = r.byte();
  BytesView body = r.take(sized || id != kPrimedLzmaBackend ? r.count(1) : r.remaining());
  if (id == kPrimedBackend) return dicom::primed_decompress(body, limit);
  if (id == kPrimedLzmaBackend) return dicom::primed_lzma_decompress(body, limit);
  return backend_decompress(id, body, limit);
}

// Header and trailing bytes ("rest"): form 0 is one blob; form 1 a flags
// byte (1 preamble, 2 explicit VR, 4 big endian), then the element headers
// and the element values followed by what is left of the header and the
// tail, as two blobs; form 2 the flags byte and one blob of the element
// headers as tokens (with a varint size) followed by the values grouped
// by kind and the tail. Form 2 is written whenever the tokens give the
// header back (it is far the smallest on every header seen); otherwise the
// smaller of forms 0 and 1.
Bytes pack_rest(BytesView head, BytesView tail, const dicom::PixelLayout& px) {
  const bool preamble = head.size() >= 132 && head.substr(128, 4) == "DICM";
  const uint8_t flags = uint8_t((preamble ? 1 : 0) | (px.explicit_vr ? 2 : 0) | (px.big_endian ? 4 : 0));
  dicom::SplitHeader sh = dicom::split_header(head, preamble, px.explicit_vr, px.big_endian);
  if (auto tokens = dicom::tokenize_headers(sh.headers, preamble, px.explicit_vr, px.big_endian)) {
    bool exact = false;
    const Bytes values = sh.values + Bytes(tail);
    Bytes grouped;
    try {
      grouped = dicom::group_values(sh.headers, values, preamble, px.explicit_vr, px.big_endian);
      exact = dicom::untokenize_headers(*tokens, preamble, px.explicit_vr, px.big_endian) == sh.headers &&
              dicom::ungroup_values(sh.headers, grouped, preamble, px.explicit_vr, px.big_endian) == values;
    } catch (const Failure&) {
    }
    if (exact) {
      Bytes tokenized(1, '\2');
      tokenized.push_back(static_cast<char>(flags));
      Bytes joined = encode_varint(tokens->size()) + *tokens + grouped;
      put_blob(joined, tokenized, false);
      return tokenized;
    }
  }
  Bytes whole(1, '\0');
  put_blob(Bytes(head) + Bytes(tail), whole, false);
  Bytes split(1, '\1');
  split.push_back(static_cast<char>(flags));
  put_blob(sh.headers, split);
  put_blob(sh.values + Bytes(tail), split, false);
  return split.size() < whole.size() ? split : whole;
}

// version 2: every blob carries its length; version 3: the last one runs to
// the end.
Bytes unpack_rest(BytesView packed, uint64_t limit, int version) {
  Reader r(packed);
  const bool sized = version < 3;
  uint8_t form = r.byte();
  Bytes out;
  if (form == 0) {
    out = take_blob(r, limit, sized);
  } else if (form == 1 || form == 2) {
    uint8_t flags = r.byte();
    if (flags > 7) throw ValueError("bad header flags");
    Bytes headers, values;
    if (form == 1) {
      headers = take_blob(r, limit);
      values = take_blob(r, limit, sized);
    } else {
      // Every header token stands for at most 12 header bytes.
      Bytes joined = take_blob(r, limit, sized);
      Reader j(joined);
      headers = dicom::untokenize_headers(j.take(j.varint()), flags & 1, flags & 2, flags & 4);
      values = dicom::ungroup_values(headers, j.take(j.remaining()), flags & 1, flags & 2, flags & 4);
    }
    if (headers.size() + values.size() > limit) throw ValueError("header exceeds the declared size");
    out = dicom::join_header(headers, values, flags & 1, flags & 2, flags & 4);
  } else {
    throw ValueError("unknown form of the rest stream");
  }
  if (!r.done()) throw ValueError("rest stream holds unused bytes");
  return out;
}

dicom::FrameShape shape_of(const FrameSet& fs, uint32_t bits) {
  dicom::FrameShape s;
  s.width = fs.columns;
  s.height = fs.rows;
  s.samples = fs.samples;
  s.bytes = fs.bytes;
  s.bits = bits;
  return s;
}

struct CodedFrame {
  uint8_t coder = kPlain;
  int32_t offset = 0;
  uint32_t bits = 0;  // JPEG-LS sample bits, or the JPEG XL depth
  Bytes bytes;        // empty for plain frames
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
dicom::JxlEffort jxl_effort(const FrameSet& fs) {
  const double samples = double(fs.rows) * fs.columns * fs.samples;
  const double budget_us = 15000.0 / double(fs.frames) + 0.85 * double(fs.frame_bytes());
  dicom::JxlEffort e;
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

// Codes one frame with every coder and keeps the smallest that decodes back
// exactly. Values are shifted by their minimum so that they start at 0.
CodedFrame code_frame(BytesView f, BytesView previous, const FrameSet& fs) {
  std::vector<int32_t> v = read_values(f, fs);
  // Samples to code: the values, or their differences from the previous
  // frame when those span at most the sample width and JPEG-LS, the quick
  // coder, finds them smaller; JPEG XL then codes the chosen kind only.
  struct Kind {
    uint8_t flag;
    std::vector<int32_t> values;
  };
  std::vector<Kind> kinds;
  kinds.push_back({0, std::move(v)});
  if (!previous.empty()) {
    std::vector<int32_t> p = read_values(previous, fs);
    std::vector<int32_t> d(p.size());
    for (size_t i = 0; i < d.size(); ++i) d[i] = kinds[0].values[i] - p[i];
    auto [lo, hi] = std::minmax_element(d.begin(), d.end());
    if (int64_t(*hi) - *lo < (int64_t(1) << (8 * fs.bytes))) kinds.push_back({kFromPrevious, std::move(d)});
  }
  CodedFrame best;
  size_t best_kind = 0;
  std::vector<std::vector<uint16_t>> shifted(kinds.size());
  std::vector<dicom::FrameShape> shapes(kinds.size());
  std::vector<int32_t> offsets(kinds.size());
  // JPEG XL codes every depth from 1 bit; the signature is left out of the
  // stored bytes (a damaged or foreign stream never gets this far).
  auto consider = [&](size_t kind, uint8_t coder, std::optional<Bytes> b, const dicom::FrameShape& shape) {
    if (b && coder == kJxl) {
      if (b->compare(0, 2, kJxlSignature) != 0) return;
      b->erase(0, 2);
    }
    if (!b || (best.coder != kPlain && b->size() >= best.bytes.size()) || b->size() >= f.size()) return;
    try {
      // A lone frame's check may use the threads that no other frame needs.
      const unsigned threads = fs.frames == 1 ? std::min(4u, std::max(1u, std::thread::hardware_concurrency())) : 1;
      auto back = coder == kJxl ? dicom::jxl_decode(kJxlSignature + *b, shape, threads) : dicom::jpegls_decode(*b, shape);
      if (back != shifted[kind]) return;
    } catch (const Failure&) {
      return;
    }
    best.coder = uint8_t(coder | kinds[kind].flag);
    best.offset = offsets[kind];
    best.bits = shape.bits;
    best.bytes = std::move(*b);
    best_kind = kind;
  };
  for (size_t k = 0; k < kinds.size(); ++k) {
    const auto& x = kinds[k].values;
    auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    offsets[k] = *lo;
    shifted[k].resize(x.size());
    for (size_t i = 0; i < x.size(); ++i) shifted[k][i] = uint16_t(x[i] - *lo);
    shapes[k] = shape_of(fs, std::max<uint32_t>(2, static_cast<uint32_t>(std::bit_width(uint32_t(*hi - *lo)))));
  }
  // The depth JPEG XL declares is that of the samples too: a narrower one
  // codes smaller than the full word.
  auto jxl_of = [&](size_t k) {
    const uint32_t range = uint32_t(*std::max_element(shifted[k].begin(), shifted[k].end()));
    const dicom::FrameShape deep = shape_of(fs, std::max<uint32_t>(1, static_cast<uint32_t>(std::bit_width(range))));
    return std::make_pair(dicom::jxl_encode(shifted[k], deep, jxl_effort(fs)), deep);
  };
  // With one kind only, JPEG XL need not wait for JPEG-LS: a lone frame
  // runs both at once (frames of a multi-frame file already do).
  std::future<std::pair<std::optional<Bytes>, dicom::FrameShape>> early;
  if (kinds.size() == 1 && fs.frames == 1) early = std::async(std::launch::async, jxl_of, 0);
  for (size_t k = 0; k < kinds.size(); ++k) consider(k, kJpegLs, dicom::jpegls_encode(shifted[k], shapes[k]), shapes[k]);
  auto [jxl, deep] = early.valid() ? early.get() : jxl_of(best_kind);
  consider(best_kind, kJxl, std::move(jxl), deep);
  return best;
}

// Frames are coded independently, a few at a time; the result does not
// depend on how many run at once.
std::vector<CodedFrame> code_frames(BytesView data, size_t start, const FrameSet& fs) {
  const uint64_t per = fs.frame_bytes();
  std::vector<CodedFrame> out(fs.frames);
  const size_t workers = std::min<size_t>({fs.frames, 4, std::max(1u, std::thread::hardware_concurrency())});
  std::atomic<uint64_t> next{0};
  std::vector<std::exception_ptr> errors(workers);
  auto work = [&](size_t w) {
    try {
      for (uint64_t k; (k = next.fetch_add(1)) < fs.frames;) out[k] = code_frame(data.substr(start + k * per, per),
                                                 k ? data.substr(start + (k - 1) * per, per) : BytesView(), fs);
    } catch (...) {
      errors[w] = std::current_exception();
      next = fs.frames;
    }
  };
  if (workers <= 1) {
    work(0);
  } else {
    std::vector<std::thread> pool;
    for (size_t w = 0; w < workers; ++w) pool.emplace_back(work, w);
    for (auto& t : pool) t.join();
  }
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  return out;
}

void encode_frames(BytesView data, const dicom::PixelLayout& px, kit::MetaWriter& meta, StreamSet& out,
                   Json& stats) {
  FrameSet fs;
  fs.rows = px.rows;
  fs.columns = px.columns;
  fs.samples = px.samples;
  fs.bytes = px.bits_allocated / 8;
  fs.flags = uint8_t((px.big_endian && fs.bytes == 2 ? kBigEndian : 0) | (px.planar && px.samples > 1 ? kPlanar : 0) |
                     (px.is_signed ? kSigned : 0));
  fs.frames = px.frames;
  meta.varint(fs.rows);
  meta.varint(fs.columns);
  meta.varint(fs.samples);
  meta.varint(fs.bytes);
  meta.byte(fs.flags);
  meta.varint(fs.frames);
  meta.varint(px.start);
  const uint64_t per = fs.frame_bytes();
  Bytes coded, plain;
  Json counts = Json::object();
  // The header streams are packed while the frames are coded.
  const size_t end = px.start + fs.frames * per;
  std::future<Bytes> rest =
      std::async(std::launch::async, [&] { return pack_rest(data.substr(0, px.start), data.substr(end), px); });
  std::vector<CodedFrame> frames = code_frames(data, px.start, fs);
  for (uint64_t k = 0; k < fs.frames; ++k) {
    CodedFrame& c = frames[k];
    meta.byte(c.coder);
    if (c.coder == kPlain) {
      plain.append(data.substr(px.start + k * per, per));
      counts["plain"] = counts.value("plain", 0) + 1;
      continue;
    }
    meta.varint(zigzag(c.offset));
    meta.varint(c.bits);
    if (k + 1 < fs.frames || (c.coder & ~kFromPrevious) != kJxl) meta.varint(c.bytes.size());
    coded += c.bytes;
    const char* name = (c.coder & ~kFromPrevious) == kJxl ? "jxl" : "jpegls";
    counts[name] = counts.value(name, 0) + 1;
    if (c.coder & kFromPrevious) counts["from_previous"] = counts.value("from_previous", 0) + 1;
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
  stats["pixel_bytes"] = fs.frames * per;
  stats["frames"] = fs.frames;
  stats["frame_coders"] = counts;
}

// One frame record of meta.
struct FrameRecord {
  uint8_t coder = kPlain;  // without kFromPrevious
  bool diff = false;
  int64_t offset = 0;
  uint32_t bits = 0;
  uint64_t length = 0;
};

// version 2 ("DCM2"): the header in stream "rest", JPEG XL frames whole at
// the full word depth; version 3: the header last in meta, JPEG XL frames
// with their depth and without the signature.
void decode_frames(const StreamSet& in, Reader& meta, kit::Output& out, int version) {
  FrameSet fs;
  uint64_t rows = meta.varint(), columns = meta.varint(), samples = meta.varint(), bytes = meta.varint();
  fs.flags = meta.byte();
  if (rows == 0 || rows > 0xFFFF || columns == 0 || columns > 0xFFFF || (samples != 1 && samples != 3) ||
      (bytes != 1 && bytes != 2) || fs.flags > 7)
    throw ValueError("bad pixel description");
  fs.rows = uint32_t(rows);
  fs.columns = uint32_t(columns);
  fs.samples = uint32_t(samples);
  fs.bytes = uint32_t(bytes);
  fs.frames = meta.count();  // at least one meta byte per frame
  const uint64_t per = fs.frame_bytes();
  const uint64_t head_size = meta.varint();
  const Bytes& coded = in.at("frames");
  static const Bytes kNone;
  const Bytes* plain_stream = in.find("plain");
  const Bytes& plain = plain_stream ? *plain_stream : kNone;
  // Bounded before anything is decoded: every frame must fit the output.
  if (fs.frames > (out.limit() + 1) / per) throw ValueError("frames exceed the declared size");
  const int64_t lo = (fs.flags & kSigned) ? -(int64_t(1) << (fs.bytes * 8 - 1)) : 0;
  const int64_t hi = (fs.flags & kSigned) ? (int64_t(1) << (fs.bytes * 8 - 1)) - 1 : (int64_t(1) << (fs.bytes * 8)) - 1;
  std::vector<FrameRecord> records(fs.frames);
  for (uint64_t k = 0; k < fs.frames; ++k) {
    FrameRecord& rec = records[k];
    uint8_t coder = meta.byte();
    if (coder == kPlain) continue;
    rec.diff = coder & kFromPrevious;
    rec.coder = coder & uint8_t(~kFromPrevious);
    if (rec.coder != kJxl && rec.coder != kJpegLs) throw ValueError("unknown frame coder");
    if (rec.diff && k == 0) throw ValueError("first frame coded from a previous one");
    rec.offset = unzigzag(meta.varint());
    rec.bits = fs.bytes * 8;
    if (rec.coder == kJpegLs || version >= 3) {
      uint64_t b = meta.varint();
      if (b < (rec.coder == kJpegLs ? 2u : 1u) || b > fs.bytes * 8u) throw ValueError("bad frame depth");
      rec.bits = uint32_t(b);
    }
    // Differences span at most the sample range either way.
    const int64_t off_lo = rec.diff ? lo - hi : lo, off_hi = rec.diff ? hi - lo : hi;
    if (rec.offset < off_lo || rec.offset > off_hi) throw ValueError("bad frame offset");
    if (version >= 3 && k + 1 == fs.frames && rec.coder == kJxl) {
      // The last frame, when JPEG XL (whose decoder sees its own end), is
      // what is left of the stream.
      uint64_t used = 0;
      for (uint64_t j = 0; j < k; ++j) used += records[j].length;
      if (used > coded.size()) throw ValueError("coded frames are cut short");
      rec.length = coded.size() - used;
    } else {
      rec.length = meta.varint();
      if (rec.length > coded.size()) throw ValueError("coded frames are cut short");
    }
  }
  Bytes rest = unpack_rest(version >= 3 ? meta.take(meta.remaining()) : BytesView(in.at("rest")), out.limit(), version);
  if (head_size > rest.size()) throw ValueError("header longer than the rest stream");
  out.put(BytesView(rest).substr(0, head_size));
  // Where each coded frame lies in "frames".
  std::vector<uint64_t> starts(records.size());
  uint64_t cpos = 0;
  for (size_t k = 0; k < records.size(); ++k) {
    if (records[k].coder == kPlain) continue;
    if (records[k].length > coded.size() - cpos) throw ValueError("coded frames are cut short");
    starts[k] = cpos;
    cpos += records[k].length;
  }
  if (cpos != coded.size()) throw ValueError("frame streams hold unused bytes");
  auto decode_one = [&](size_t k, unsigned threads) {
    const FrameRecord& rec = records[k];
    dicom::FrameShape shape = shape_of(fs, rec.bits);
    BytesView c = BytesView(coded).substr(starts[k], rec.length);
    return rec.coder == kJpegLs ? dicom::jpegls_decode(c, shape)
           : version >= 3       ? dicom::jxl_decode(kJxlSignature + Bytes(c), shape, threads)
                                : dicom::jxl_decode(c, shape, threads);
  };
  // Frames are decoded a few at a time (each alone; differences from the
  // previous frame are added after), in batches so that memory stays a few
  // frames. The threads that a batch leaves over go to the groups of its
  // large frames.
  const size_t batch = std::min<size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::vector<uint16_t>> decoded(std::min(batch, records.size()));
  size_t ppos = 0;
  Bytes frame;
  std::vector<int32_t> prev;  // values of the frame before
  for (size_t k = 0; k < records.size(); ++k) {
    const FrameRecord& rec = records[k];
    if (k % batch == 0) {
      const size_t end = std::min(records.size(), k + batch);
      const unsigned threads = unsigned(batch / (end - k));
      std::vector<std::future<std::vector<uint16_t>>> jobs;
      for (size_t j = k; j < end; ++j) {
        if (records[j].coder == kPlain) continue;
        if (end - k == 1) {
          decoded[0] = decode_one(j, threads);
        } else {
          jobs.push_back(std::async(std::launch::async, decode_one, j, threads));
        }
      }
      // In frame order, so that the first damaged frame is the one named.
      size_t next = 0;
      for (size_t j = k; j < end; ++j)
        if (records[j].coder != kPlain && end - k > 1) decoded[j - k] = jobs[next++].get();
    }
    if (rec.coder == kPlain) {
      if (per > plain.size() - ppos) throw ValueError("plain frames are cut short");
      BytesView f = BytesView(plain).substr(ppos, per);
      out.put(f);
      prev = read_values(f, fs);
      ppos += per;
      continue;
    }
    std::vector<uint16_t> u = std::move(decoded[k % batch]);
    std::vector<int32_t> v(u.size());
    for (size_t i = 0; i < u.size(); ++i) {
      int64_t x = int64_t(u[i]) + rec.offset + (rec.diff ? prev[i] : 0);
      if (x < lo || x > hi) throw ValueError("sample out of range");
      v[i] = int32_t(x);
    }
    write_values(v, fs, frame);
    out.put(frame);
    prev = std::move(v);
  }
  if (ppos != plain.size()) throw ValueError("frame streams hold unused bytes");
  out.put(BytesView(rest).substr(head_size));
}

// Reads the stream sets written before frames were coded as images.
class LegacyDICOM : public kit::StructuredCodec {
 public:
  LegacyDICOM() : StructuredCodec("DCM1", "dicom", false) {}

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) override {
    encode_words(data, meta, out, stats);
  }
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override {
    decode_words(in, meta, out);
  }
};

void decode_layout(const StreamSet& in, Reader& meta, kit::Output& out, int version) {
  uint8_t layout = meta.byte();
  if (layout == kWords) return decode_words(in, meta, out);
  if (layout == kFrames) return decode_frames(in, meta, out, version);
  throw ValueError("unknown dicom layout");
}

// Reads the stream sets of tag "DCM2" (the header in its own stream).
class DICOM2 : public kit::StructuredCodec {
 public:
  DICOM2() : StructuredCodec("DCM2", "dicom", false) {}

 protected:
  void encode_structured(BytesView, kit::MetaWriter&, StreamSet&, Json&) override {
    throw ValueError("the DCM2 layout is read only");
  }
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override {
    decode_layout(in, meta, out, 2);
  }
};

}  // namespace

LosslessDICOM::LosslessDICOM() : StructuredCodec("DCM3", "dicom", false) {}

Bytes LosslessDICOM::decode(const StreamSet& streams) {
  const Bytes* meta = streams.find("meta");
  if (meta && meta->compare(0, 4, "DCM1") == 0) return LegacyDICOM().decode(streams);
  if (meta && meta->compare(0, 4, "DCM2") == 0) return DICOM2().decode(streams);
  return StructuredCodec::decode(streams);
}

std::vector<std::string> LosslessDICOM::stored_streams() const { return {"meta", "frames"}; }

void LosslessDICOM::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) {
  if (auto px = dicom::find_native_pixels(data)) {
    meta.byte(kFrames);
    encode_frames(data, *px, meta, out, stats);
    return;
  }
  meta.byte(kWords);
  encode_words(data, meta, out, stats);
}

void LosslessDICOM::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  decode_layout(in, meta, out, 3);
}

}  // namespace qz7

extern "C" qz7::Codec* qz7_create_dicom_codec(const qz7::CodecOptions*) { return new qz7::LosslessDICOM(); }
QZ7_PLUGIN_EXPORT(qz7_create_dicom_codec, qz7::CodecFactoryFn);
