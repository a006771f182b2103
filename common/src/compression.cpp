#include "qz7/compression.hpp"

#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY  // the context size estimate
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "compression_extra.hpp"
#include "qz7/errors.hpp"
#include "qz7/executor.hpp"
#include "qz7/lzma_encoder.hpp"
#include "qz7/plugin_api.hpp"

namespace qz7 {

Backend backend_of_id(uint8_t id) { return static_cast<Backend>(id); }

bool is_known_backend(Backend b) { return static_cast<uint8_t>(b) <= static_cast<uint8_t>(Backend::Brotli); }

Backend parse_backend(const std::string& name) {
  if (name == "xz") return Backend::Xz;
  if (name == "zstd") return Backend::Zstd;
  throw ValueError("backend must be 'xz' or 'zstd', not '" + name + "'");
}

namespace {

// Enough for LZMA2 dictionaries up to 1.5 GiB; a hostile .lzma header that
// asks for more is refused instead of allocated.
constexpr uint64_t kXzMemLimit = uint64_t(2) << 30;
constexpr size_t kChunk = 1 << 16;
constexpr size_t kStreamPiece = size_t(1) << 20;
// Output pieces of the pushing decoders: small enough to stay in cache while
// the receiver hashes and writes them, and to touch few pages when the whole
// output is small.
constexpr size_t kPushPiece = size_t(1) << 16;
using detail::bounded_hint;
using detail::grow_decode;
using detail::lzma_encode_all;
using detail::LzmaEnd;

// Input pieces of the pulled encoders: the expected input and one byte more
// (so its end is seen in one pull), at most kStreamPiece.
size_t piece_for(uint64_t size_hint) {
  return static_cast<size_t>(std::min<uint64_t>(size_hint + 1, kStreamPiece));
}

[[noreturn]] void lzma_fail(lzma_ret r) {
  const char* what = "Corrupt input data";
  switch (r) {
    case LZMA_MEM_ERROR: throw Failure("MemoryError", "cannot allocate memory");
    case LZMA_MEMLIMIT_ERROR: what = "Memory usage limit was exceeded"; break;
    case LZMA_FORMAT_ERROR: what = "Input format not supported by decoder"; break;
    case LZMA_OPTIONS_ERROR: what = "Invalid or unsupported options"; break;
    case LZMA_BUF_ERROR: what = "Compressed data ended before the end-of-stream marker was reached"; break;
    case LZMA_UNSUPPORTED_CHECK: what = "Unsupported integrity check"; break;
    default: break;
  }
  throw Failure("LZMAError", what);
}

// Decoded length that an .xz stream's index records, or 0 when data is not
// exactly one well-formed stream.
uint64_t xz_indexed_size(BytesView data) {
  if (data.size() < 2 * LZMA_STREAM_HEADER_SIZE) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  lzma_stream_flags footer;
  if (lzma_stream_footer_decode(&footer, bytes + data.size() - LZMA_STREAM_HEADER_SIZE) != LZMA_OK) return 0;
  if (footer.backward_size > data.size() - 2 * LZMA_STREAM_HEADER_SIZE) return 0;
  lzma_index* index = nullptr;
  uint64_t memlimit = uint64_t(16) << 20;
  size_t pos = data.size() - LZMA_STREAM_HEADER_SIZE - footer.backward_size;
  if (lzma_index_buffer_decode(&index, &memlimit, nullptr, bytes, &pos, data.size() - LZMA_STREAM_HEADER_SIZE) !=
      LZMA_OK)
    return 0;
  const uint64_t n = lzma_index_uncompressed_size(index);
  lzma_index_end(index, nullptr);
  return n;
}

Bytes lzma_run(lzma_stream& s, BytesView data, uint64_t max_out, uint64_t hint = 0, uint64_t* consumed = nullptr) {
  LzmaEnd guard{s};  // frees the decoder on every way out, failures included
  s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  s.avail_in = data.size();
  bool ended = false;
  Bytes out = grow_decode(max_out, [&](uint8_t* dst, size_t room, size_t& produced) {
    s.next_out = dst;
    s.avail_out = room;
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    produced = room - s.avail_out;
    if (r == LZMA_STREAM_END) {
      ended = true;
      return true;
    }
    if (r != LZMA_OK) lzma_fail(r);
    return false;
  }, hint);
  if (!ended) lzma_fail(LZMA_BUF_ERROR);
  if (consumed) *consumed = s.total_in;
  return out;
}

}  // namespace

// The output starts at a fraction of the input and doubles as needed: a
// buffer of the worst-case bound would be as large as the input itself.
Bytes detail::lzma_encode_all(lzma_stream& s, BytesView data) {
  Bytes out;
  out.resize(std::min<size_t>(lzma_stream_buffer_bound(data.size()) + 1024, std::max<size_t>(kChunk, data.size() / 8)));
  s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  s.avail_in = data.size();
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  for (;;) {
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) lzma_fail(r);
    if (s.avail_out == 0) {
      size_t done = out.size();
      out.resize(out.size() * 2);
      s.next_out = reinterpret_cast<uint8_t*>(out.data()) + done;
      s.avail_out = out.size() - done;
    }
  }
  out.resize(s.total_out);
  out.shrink_to_fit();
  return out;
}

namespace {

uint64_t lzma2_memusage(lzma_options_lzma& opt) {
  lzma_filter f[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  return lzma_raw_encoder_memusage(f);
}

// The dictionary cut, in whole MiB down to 1 MiB, to the largest with
// which the encoder stays within mem_cap; left as it is when it fits.
void cap_dictionary(lzma_options_lzma& opt, uint64_t mem_cap) {
  constexpr uint32_t kMiB = uint32_t(1) << 20;
  if (opt.dict_size > kMiB && lzma2_memusage(opt) > mem_cap) {
    // Usage grows with the dictionary: the largest size that fits.
    uint32_t lo = 1, hi = opt.dict_size / kMiB;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo + 1) / 2;
      opt.dict_size = mid * kMiB;
      if (lzma2_memusage(opt) <= mem_cap) lo = mid;
      else hi = mid - 1;
    }
    opt.dict_size = lo * kMiB;
  }
}

// A preset's LZMA2 options with the dictionary no larger than the input (a
// larger one finds nothing more and only costs memory) and within mem_cap.
lzma_options_lzma xz_options(int preset, bool extreme, uint64_t input_size, uint64_t mem_cap) {
  if (preset < 0 || preset > 9) throw Failure("LZMAError", "Invalid compression preset: " + std::to_string(preset));
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, static_cast<uint32_t>(preset) | (extreme ? LZMA_PRESET_EXTREME : 0)))
    throw Failure("LZMAError", "Invalid compression preset: " + std::to_string(preset));
  const uint64_t fit = std::max<uint64_t>(input_size, LZMA_DICT_SIZE_MIN);
  if (opt.dict_size > fit) opt.dict_size = static_cast<uint32_t>(fit);
  cap_dictionary(opt, mem_cap);
  return opt;
}

void xz_encoder(lzma_stream& s, int preset, bool extreme, uint64_t input_size, uint64_t mem_cap) {
  lzma_options_lzma opt = xz_options(preset, extreme, input_size, mem_cap);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_ret r = lzma_stream_encoder(&s, filters, LZMA_CHECK_CRC64);
  if (r != LZMA_OK) lzma_fail(r);
}

}  // namespace

uint64_t xz_encoder_memusage(int preset, uint64_t input_size, uint64_t mem_cap) {
  lzma_options_lzma opt = xz_options(preset, false, input_size, mem_cap);
  return lzma2_memusage(opt);
}

Bytes xz_compress(BytesView data, int preset, bool extreme, uint64_t mem_cap) {
  const Executor::Hold hold(xz_encoder_memusage(preset, data.size(), mem_cap));
  lzma_stream s = LZMA_STREAM_INIT;
  LzmaEnd guard{s};
  xz_encoder(s, preset, extreme, data.size(), mem_cap);
  return lzma_encode_all(s, data);
}

bool xz_presets_agree(int a, int b, uint64_t input_size, uint64_t mem_cap) {
  if (a < 0 || a > 9 || b < 0 || b > 9) return false;
  const lzma_options_lzma x = xz_options(a, false, input_size, mem_cap);
  const lzma_options_lzma y = xz_options(b, false, input_size, mem_cap);
  return x.dict_size == y.dict_size && x.preset_dict == y.preset_dict && x.preset_dict_size == y.preset_dict_size &&
         x.lc == y.lc && x.lp == y.lp && x.pb == y.pb && x.mode == y.mode && x.nice_len == y.nice_len &&
         x.mf == y.mf && x.depth == y.depth;
}

Bytes xz_compress_from(const PullFn& pull, uint64_t size_hint, int preset, bool extreme, uint64_t mem_cap) {
  const Executor::Hold hold(xz_encoder_memusage(preset, size_hint, mem_cap));
  lzma_stream s = LZMA_STREAM_INIT;
  xz_encoder(s, preset, extreme, size_hint, mem_cap);
  LzmaEnd guard{s};
  // No larger than the expected input: a buffer is zero-filled when made,
  // which at 1 MiB outweighs compressing a short file.
  std::vector<uint8_t> in(piece_for(size_hint));
  // Grown as needed: a buffer sized up front would be resident from the start.
  Bytes out(std::max<size_t>(kChunk, static_cast<size_t>(std::min<uint64_t>(size_hint / 16, uint64_t(4) << 20))), '\0');
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  bool eof = false;
  for (;;) {
    if (s.avail_in == 0 && !eof) {
      const size_t got = pull(reinterpret_cast<char*>(in.data()), in.size());
      eof = got == 0;
      s.next_in = in.data();
      s.avail_in = got;
    }
    const lzma_ret r = lzma_code(&s, eof ? LZMA_FINISH : LZMA_RUN);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) lzma_fail(r);
    if (s.avail_out == 0) {
      const size_t done = out.size();
      out.resize(done * 2);
      s.next_out = reinterpret_cast<uint8_t*>(out.data()) + done;
      s.avail_out = out.size() - done;
    }
  }
  out.resize(s.total_out);
  return out;
}

Bytes xz_decompress(BytesView data, uint64_t max_out) {
  if (data.empty()) return {};
  // Streams written one after another are one .xz file and decode in turn
  // (stopping after the first lost the rest without a word); bytes after the
  // last stream that do not start another are ignored.
  static constexpr std::string_view kXzMagic("\xFD" "7zXZ\0", 6);
  Bytes out;
  for (;;) {
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_ret r = lzma_auto_decoder(&s, kXzMemLimit, 0);
    if (r != LZMA_OK) lzma_fail(r);
    const uint64_t room = max_out - out.size();
    uint64_t used = 0;
    Bytes part = lzma_run(s, data, room, bounded_hint(xz_indexed_size(data), data.size(), room), &used);
    if (out.empty()) out = std::move(part);
    else out += part;
    data.remove_prefix(static_cast<size_t>(used));
    size_t pad = 0;  // stream padding: zero bytes in fours
    while (data.substr(pad, 4) == std::string_view("\0\0\0\0", 4)) pad += 4;
    if (!data.substr(pad).starts_with(kXzMagic)) return out;
    data.remove_prefix(pad);
  }
}

namespace {
// The smallest power of two from 4 KiB that holds size bytes, at most most.
uint32_t dict_for(uint64_t size, uint32_t most) {
  uint32_t dict = 4096;
  while (dict < size && dict < most) dict *= 2;
  return std::min(dict, most);
}

// The preset dictionary, when there is one.
void prime_with(lzma_options_lzma& opt, BytesView prime) {
  if (prime.empty()) return;
  opt.preset_dict = reinterpret_cast<const uint8_t*>(prime.data());
  opt.preset_dict_size = static_cast<uint32_t>(std::min<uint64_t>(prime.size(), UINT32_MAX));
}
}  // namespace

namespace {
lzma_options_lzma lzma2_raw_options(uint64_t input_size, int preset, bool extreme, bool fitted, uint64_t prime_size,
                                    uint64_t mem_cap) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, static_cast<uint32_t>(preset) | (extreme ? LZMA_PRESET_EXTREME : 0)))
    throw Failure("LZMAError", "Invalid compression preset: " + std::to_string(preset));
  if (fitted) opt.dict_size = dict_for(input_size + prime_size, opt.dict_size);
  cap_dictionary(opt, mem_cap);
  return opt;
}
}  // namespace

uint64_t lzma2_raw_dictionary(uint64_t input_size, int preset, bool extreme, bool fitted, uint64_t mem_cap) {
  return lzma2_raw_options(input_size, preset, extreme, fitted, 0, mem_cap).dict_size;
}

Bytes lzma2_raw_compress(BytesView data, int preset, bool extreme, bool fitted, BytesView prime, uint64_t mem_cap) {
  lzma_options_lzma opt = lzma2_raw_options(data.size(), preset, extreme, fitted, prime.size(), mem_cap);
  prime_with(opt, prime);
  RawLzmaEncoder encoder(LZMA_FILTER_LZMA2, opt, data.size());
  if (encoder.status() != LZMA_OK) lzma_fail(encoder.status());
  return lzma_encode_all(encoder.stream(), data);
}

Bytes lzma2_raw_decompress(BytesView data, uint64_t max_out, uint64_t hint, BytesView prime) {
  // The decoder needs a dictionary size; the largest preset's is enough for
  // anything lzma2_raw_compress writes, and one that holds the whole output
  // (and the prime before it) for anything at all.
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 9 | LZMA_PRESET_EXTREME);
  opt.dict_size = dict_for(max_out + prime.size(), opt.dict_size);
  prime_with(opt, prime);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret r = lzma_raw_decoder(&s, filters);
  if (r != LZMA_OK) lzma_fail(r);
  return lzma_run(s, data, max_out, std::min(hint, max_out));
}

Bytes lzma_sized_compress(BytesView data, int preset, bool extreme, BytesView prime) {
  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, static_cast<uint32_t>(preset) | (extreme ? LZMA_PRESET_EXTREME : 0)))
    throw Failure("LZMAError", "Invalid compression preset: " + std::to_string(preset));
  opt.dict_size = dict_for(uint64_t(data.size()) + prime.size(), opt.dict_size);
  prime_with(opt, prime);
  return lzma_sized_encode(data, opt);
}

Bytes lzma_sized_decompress(BytesView data, uint64_t size, BytesView prime) {
  // Any preset's options read the stream, with a dictionary that holds it.
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 9 | LZMA_PRESET_EXTREME);
  opt.dict_size = dict_for(size + prime.size(), opt.dict_size);
  prime_with(opt, prime);
  return lzma_sized_decode(data, size, opt);
}

namespace {
constexpr size_t kZstdThreadedFrom = size_t(8) << 20;
int zstd_workers() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }
// What a context at level takes for size bytes (each worker has its own).
uint64_t zstd_need(int level, uint64_t size) {
  const uint64_t one = ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(level, size, 0));
  return size >= kZstdThreadedFrom ? one * uint64_t(zstd_workers()) : one;
}
}  // namespace

Bytes zstd_compress(BytesView data, int level, bool long_mode) {
  const Executor::Hold hold(zstd_need(level, data.size()));
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  if (long_mode) ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, 1);
  // Large inputs use the library's worker threads: still one standard frame.
  if (data.size() >= kZstdThreadedFrom) ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, zstd_workers());
  return written_within(ZSTD_compressBound(data.size()), [&](char* out, size_t cap) {
    size_t n = ZSTD_compress2(cctx.get(), out, cap, data.data(), data.size());
    if (ZSTD_isError(n)) throw Failure("ZstdError", ZSTD_getErrorName(n));
    return n;
  });
}

Bytes zstd_compress_from(const PullFn& pull, uint64_t size_hint, int level) {
  const Executor::Hold hold(zstd_need(level, size_hint));
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  if (size_hint >= kZstdThreadedFrom) ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_nbWorkers, zstd_workers());
  // The frame records the expected length; input of another length fails.
  ZSTD_CCtx_setPledgedSrcSize(cctx.get(), size_hint);
  std::vector<char> in(piece_for(size_hint));
  Bytes out;
  std::vector<char> piece(ZSTD_CStreamOutSize());
  bool eof = false;
  while (!eof) {
    const size_t got = pull(in.data(), in.size());
    eof = got == 0;
    ZSTD_inBuffer ib{in.data(), got, 0};
    const ZSTD_EndDirective mode = eof ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer ob{piece.data(), piece.size(), 0};
      const size_t left = ZSTD_compressStream2(cctx.get(), &ob, &ib, mode);
      if (ZSTD_isError(left)) throw Failure("ZstdError", ZSTD_getErrorName(left));
      out.append(piece.data(), ob.pos);
      if (eof ? left == 0 : ib.pos == ib.size) break;
    }
  }
  return out;
}

int64_t zstd_frame_content_size(BytesView data) {
  unsigned long long n = ZSTD_getFrameContentSize(data.data(), data.size());
  if (n == ZSTD_CONTENTSIZE_UNKNOWN || n == ZSTD_CONTENTSIZE_ERROR) return -1;
  if (n > static_cast<unsigned long long>(INT64_MAX)) return INT64_MAX;
  return static_cast<int64_t>(n);
}

Bytes zstd_decompress(BytesView data, uint64_t max_out) {
  int64_t claimed = zstd_frame_content_size(data);
  if (claimed >= 0 && static_cast<uint64_t>(claimed) > max_out) {
    throw OutputLimitExceeded("frame content size exceeds limit");
  }
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  bool ended = false;
  Bytes out = grow_decode(max_out, [&](uint8_t* dst, size_t room, size_t& produced) {
    ZSTD_outBuffer ob{dst, room, 0};
    size_t r = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(r)) throw Failure("ZstdError", ZSTD_getErrorName(r));
    produced = ob.pos;
    if (r == 0) {
      ended = true;
      return true;
    }
    // Input used up and nothing more to flush: the frame is cut short.
    if (in.pos == in.size && ob.pos < room) throw Failure("ZstdError", "truncated frame");
    return false;
  }, claimed > 0 ? bounded_hint(static_cast<uint64_t>(claimed), data.size(), max_out) : 0);
  if (!ended) throw Failure("ZstdError", "truncated frame");
  return out;
}

Bytes zstd_compress_checked(BytesView data, int level) {
  const Executor::Hold hold(zstd_need(level, data.size()));
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  return written_within(ZSTD_compressBound(data.size()) + 4, [&](char* out, size_t cap) {
    size_t n = ZSTD_compress2(cctx.get(), out, cap, data.data(), data.size());
    if (ZSTD_isError(n)) throw Failure("ZstdError", ZSTD_getErrorName(n));
    return n;
  });
}

namespace {
void check_room(uint64_t total, size_t more, uint64_t max_out) {
  if (more > max_out - std::min(total, max_out)) throw OutputLimitExceeded("output exceeds limit");
}
}  // namespace

uint64_t xz_decompress_to(const PullFn& pull, const PushFn& push, uint64_t max_out) {
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret r = lzma_auto_decoder(&s, kXzMemLimit, 0);
  if (r != LZMA_OK) lzma_fail(r);
  LzmaEnd guard{s};
  // Not zeroed: filling megabytes that are overwritten anyway was most of
  // the cost of a small container beyond the decode itself.
  const auto in = std::make_unique_for_overwrite<uint8_t[]>(kStreamPiece);
  const auto out = std::make_unique_for_overwrite<uint8_t[]>(kPushPiece);
  uint64_t total = 0;
  bool eof = false;
  for (;;) {
    if (s.avail_in == 0 && !eof) {
      size_t got = pull(reinterpret_cast<char*>(in.get()), kStreamPiece);
      if (got == 0 && s.total_in == 0) return 0;  // no data decodes to nothing, as xz_decompress
      if (got == 0) eof = true;
      s.next_in = in.get();
      s.avail_in = got;
    }
    s.next_out = out.get();
    s.avail_out = kPushPiece;
    r = lzma_code(&s, eof ? LZMA_FINISH : LZMA_RUN);
    size_t produced = kPushPiece - s.avail_out;
    if (produced) {
      check_room(total, produced, max_out);
      total += produced;
      push(BytesView(reinterpret_cast<const char*>(out.get()), produced));
    }
    if (r == LZMA_STREAM_END) return total;
    if (r != LZMA_OK) lzma_fail(r);
    if (eof && s.avail_in == 0 && produced == 0) lzma_fail(LZMA_BUF_ERROR);  // cut short
  }
}

uint64_t zstd_decompress_to(const PullFn& pull, const PushFn& push, uint64_t max_out) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  // A window is what a frame may make the decoder hold; the writer's levels
  // stay within 128 MiB (2^27).
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 27);
  const auto in = std::make_unique_for_overwrite<char[]>(kStreamPiece);
  const auto out = std::make_unique_for_overwrite<char[]>(kPushPiece);
  ZSTD_inBuffer ib{in.get(), 0, 0};
  uint64_t total = 0;
  bool eof = false, first = true;
  for (;;) {
    if (ib.pos == ib.size && !eof) {
      size_t got = pull(in.get(), kStreamPiece);
      if (got == 0) eof = true;
      ib = ZSTD_inBuffer{in.get(), got, 0};
      if (first && got) {
        first = false;
        int64_t claimed = zstd_frame_content_size(BytesView(in.get(), got));
        if (claimed >= 0 && static_cast<uint64_t>(claimed) > max_out)
          throw OutputLimitExceeded("frame content size exceeds limit");
      }
    }
    ZSTD_outBuffer ob{out.get(), kPushPiece, 0};
    size_t r = ZSTD_decompressStream(dctx.get(), &ob, &ib);
    if (ZSTD_isError(r)) throw Failure("ZstdError", ZSTD_getErrorName(r));
    if (ob.pos) {
      check_room(total, ob.pos, max_out);
      total += ob.pos;
      push(BytesView(out.get(), ob.pos));
    }
    if (r == 0) return total;
    if (eof && ib.pos == ib.size && ob.pos < ob.size) throw Failure("ZstdError", "truncated frame");
  }
}

using detail::brotli_decoding;
using detail::bzip2_coding;
using detail::zlib_coding;
namespace {
const detail::ExtraCompression& extra() { return detail::brotli_encoding(); }
// Estimates of the encoders' working memory: bzip2's is its documented
// 400 KB and eight bytes a byte of its block; brotli's best qualities keep
// a binary tree of two words a window position beside the window and a
// node of 16 bytes an input byte (the window shrinks to the input).
uint64_t bz2_need(int level) { return (400u << 10) + 8 * uint64_t(std::clamp(level, 1, 9)) * 100000; }
uint64_t brotli_need(uint64_t size, int quality, int lgwin) {
  const uint64_t window = std::min<uint64_t>(uint64_t(1) << std::clamp(lgwin, 10, 24), std::bit_ceil(size | 0xFFFF));
  return quality >= 10 ? 9 * window + 16 * size + (1u << 20) : window + 2 * size + (4u << 20);
}
}  // namespace

Bytes bz2_compress(BytesView data, int level) {
  const Executor::Hold hold(bz2_need(level));
  return bzip2_coding().bz2_compress(data, level);
}
Bytes bz2_decompress(BytesView data, uint64_t max_out) { return bzip2_coding().bz2_decompress(data, max_out); }
uint64_t bz2_decompress_to(const PullFn& pull, const PushFn& push, uint64_t max_out) {
  return bzip2_coding().bz2_decompress_to(pull, push, max_out);
}
Bytes zlib_compress(BytesView data, int level) { return zlib_coding().zlib_compress(data, level); }
Bytes zlib_decompress(BytesView data, uint64_t max_out) { return zlib_coding().zlib_decompress(data, max_out); }
Bytes gzip_compress(BytesView data, int level) { return zlib_coding().gzip_compress(data, level); }
Bytes gzip_decompress(BytesView data, uint64_t max_out) { return zlib_coding().gzip_decompress(data, max_out); }
Bytes brotli_compress(BytesView data, int quality) { return brotli_compress(data, quality, detail::kBrotliDefaultWindow); }
Bytes brotli_compress(BytesView data, int quality, int lgwin) {
  const Executor::Hold hold(brotli_need(data.size(), quality, lgwin));
  return extra().brotli_compress(data, quality, lgwin);
}
Bytes brotli_decompress(BytesView data, uint64_t max_out) { return brotli_decoding().brotli_decompress(data, max_out); }
uint64_t brotli_decompress_to(const PullFn& pull, const PushFn& push, uint64_t max_out) {
  return brotli_decoding().brotli_decompress_to(pull, push, max_out);
}
int brotli_window_for(uint64_t size) {
  int lg = 10;
  while (lg < 24 && (uint64_t(1) << lg) - 16 < size) ++lg;
  return lg;
}

}  // namespace qz7
