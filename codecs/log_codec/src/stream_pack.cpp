#include "qz7/stream_pack.hpp"

#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateCCtxSize_usingCParams
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include "qz7/budget_pool.hpp"
#include "qz7/backend_table.hpp"
#include "qz7/compression.hpp"
#include "qz7/executor.hpp"
#include "qz7/errors.hpp"
#include "qz7/lzma_encoder.hpp"
#include "qz7/numtext.hpp"
#include "qz7/side_job.hpp"
#include "text_model.hpp"

namespace qz7::spack {

namespace {

enum PackId : uint8_t { kStored = 0, kLzma = 1, kZstd = 2, kBzip2 = 3, kBrotli = 4, kModel = 5 };
// kLzma is the packer's own primed LZMA2 (lzma_encode below), bzip2
// decodes its blocks side by side, and kModel is the codec's own text model;
// the rest go through the common table.
constexpr BackendId kPackRows[] = {{kStored, Method::stored, "stored"},
                                   {kLzma, Method::lzma2_raw, "lzma2"},
                                   {kZstd, Method::zstd, "zstd"},
                                   {kBzip2, Method::bzip2, "bzip2"},
                                   {kBrotli, Method::brotli, "brotli"}};
constexpr BackendTable kPackMethods{kPackRows};

constexpr size_t kTiny = 256;
constexpr size_t kLong = 256u << 10;
constexpr size_t kBrotliMax = 64u << 10;
constexpr size_t kChainMax = 32u << 10;
constexpr int kZstdLevel = 17;
constexpr size_t kSideBySide = 8u << 10;

struct LzmaParams {
  uint8_t lc, lp, pb;
};

uint8_t dict_log(size_t need) {
  uint8_t lg = 12;
  while (lg < 27 && (size_t(1) << lg) < need) ++lg;
  return lg;
}

// A dictionary just long enough for need bytes (LZMA2 takes any multiple of
// 4 KiB from 4 KiB up).
uint64_t exact_dict(uint64_t need) { return std::max<uint64_t>((need + 4095) / 4096 * 4096, 4096); }

bool lzma_filters(lzma_options_lzma& o, uint8_t params, uint8_t lg, std::string_view prime, bool encoder,
                  bool extreme = false) {
  if (lzma_lzma_preset(&o, 9 | (extreme ? LZMA_PRESET_EXTREME : 0))) return false;
  o.lc = params & 7;
  o.lp = (params >> 3) & 3;
  o.pb = (params >> 5) & 7;
  if (o.lc > 4 || o.lp > 4 || o.pb > 4 || o.lc + o.lp > 4 || lg < 12 || lg > 27) {
    if (!encoder) throw ValueError("bad LZMA2 parameters");
    return false;
  }
  o.dict_size = uint32_t(1) << lg;
  if (!prime.empty()) {
    o.preset_dict = reinterpret_cast<const uint8_t*>(prime.data());
    o.preset_dict_size = static_cast<uint32_t>(prime.size());
  }
  return true;
}

// chain: the fast mode on short streams (see below). stop: when set (read
// between pieces of the input), the encoder gives up, returning nothing.
Bytes lzma_encode(BytesView data, LzmaParams p, std::string_view prime, bool extreme, bool chain = true,
                  const std::atomic<bool>* stop = nullptr, uint64_t memory = 0) {
  lzma_options_lzma o;
  const uint8_t params = static_cast<uint8_t>(p.lc | p.lp << 3 | p.pb << 5);
  const uint8_t lg = dict_log(data.size() + prime.size());
  if (!lzma_filters(o, params, lg, prime, true, extreme)) return {};
  // The entry names the power of two the decoder sets aside; the encoder's
  // match tables need only cover the data (they grow with the dictionary,
  // about 12 bytes a byte), and within a memory bound a shorter window.
  o.dict_size = static_cast<uint32_t>(std::min<uint64_t>(exact_dict(data.size() + prime.size()), o.dict_size));
  if (memory) {
    lzma_filter probe[2] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    while (o.dict_size > (1u << 20) && lzma_raw_encoder_memusage(probe) > memory)
      o.dict_size = o.dict_size / 8 * 7 / 4096 * 4096;
  }
  // Short streams: the fast mode with the hash-chain match finder costs a
  // fraction of the normal mode's time (much of it spent on the priming
  // text) for a few percent in size. Only the encoder's effort changes,
  // never the format.
  if (data.size() < kChainMax) {
    if (chain) {
      o.mf = LZMA_MF_HC4;
      o.mode = LZMA_MODE_FAST;
      o.nice_len = 273;
    } else {
      // The normal mode's time grows with the match length it settles
      // for; on short text longer ones seldom pay.
      o.nice_len = 48;
    }
  }
  RawLzmaEncoder encoder(LZMA_FILTER_LZMA2, o, data.size());
  if (encoder.status() != LZMA_OK) return {};
  lzma_stream& s = encoder.stream();
  lzma_ret r = LZMA_OK;
  bool stopped = false;
  Bytes out = written_within(2 + data.size() + data.size() / 8 + 256, [&](char* buf, size_t cap) -> size_t {
    buf[0] = static_cast<char>(params);
    buf[1] = static_cast<char>(lg);
    s.next_out = reinterpret_cast<uint8_t*>(buf) + 2;
    s.avail_out = cap - 2;
    constexpr size_t kStep = 4u << 10;
    for (size_t at = 0; r == LZMA_OK;) {
      if (stop && stop->load(std::memory_order_relaxed)) {
        stopped = true;
        return 0;
      }
      const size_t step = stop ? std::min(kStep, data.size() - at) : data.size() - at;
      s.next_in = reinterpret_cast<const uint8_t*>(data.data()) + at;
      s.avail_in = step;
      at += step;
      const bool last = at == data.size();
      r = lzma_code(&s, last ? LZMA_FINISH : LZMA_RUN);
      if (last) break;
      if (s.avail_in != 0) r = LZMA_BUF_ERROR;  // the output bound held no more
    }
    return cap - s.avail_out;
  });
  if (stopped || r != LZMA_STREAM_END) return {};
  return out;
}

Bytes lzma_decode(BytesView payload, uint64_t size, std::string_view prime) {
  if (payload.size() < 2) throw ValueError("short LZMA2 entry");
  // The dictionary never needs to exceed the data and its priming text.
  const uint8_t lg = static_cast<uint8_t>(payload[1]);
  if (lg > dict_log(size + prime.size())) throw ValueError("LZMA2 dictionary larger than its data");
  lzma_options_lzma o;
  lzma_filters(o, static_cast<uint8_t>(payload[0]), lg, prime, false);
  lzma_filter f[2] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&s, f) != LZMA_OK) throw ValueError("LZMA2 decoder refused its parameters");
  // The output grows as data arrives, never from the announced size alone;
  // it starts at 16 bytes per payload byte (most streams need no more, so
  // are not grown step by step, each step a copy onto fresh pages).
  Bytes out(std::min<uint64_t>(size, std::max<uint64_t>(1u << 16, payload.size() * 16)), '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(payload.data()) + 2;
  s.avail_in = payload.size() - 2;
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  lzma_ret r = LZMA_OK;
  while (r == LZMA_OK) {
    if (s.avail_out == 0) {
      const size_t done = out.size();
      if (done == size) break;
      out.resize(std::min<uint64_t>(size, done * 2));
      s.next_out = reinterpret_cast<uint8_t*>(out.data()) + done;
      s.avail_out = out.size() - done;
    }
    r = lzma_code(&s, LZMA_RUN);
  }
  // All announced bytes must come out, and the stream must end there.
  const size_t produced = out.size() - s.avail_out;
  if (r == LZMA_OK) {  // output full, end not seen yet
    uint8_t extra;
    s.next_out = &extra;
    s.avail_out = 1;
    r = lzma_code(&s, LZMA_FINISH);
    if (s.avail_out == 0) r = LZMA_DATA_ERROR;
  }
  if (r == LZMA_STREAM_END && produced != size) r = LZMA_DATA_ERROR;
  lzma_end(&s);
  if (r != LZMA_STREAM_END || s.avail_in != 0) throw ValueError("corrupt LZMA2 entry");
  return out;
}

// Both sized to the data, so short streams do not pay for large windows.
// The encoder is opened on demand by libqz7_common, so that a decode never
// maps it.
Bytes brotli_encode(BytesView data, int quality) {
  constexpr int kMinWindow = 10, kMaxWindow = 24;  // brotli's window bounds
  int lgwin = kMinWindow;
  while (lgwin < kMaxWindow && (size_t(1) << lgwin) - 16 < data.size()) ++lgwin;
  try {
    return brotli_compress(data, quality, lgwin);
  } catch (const Failure&) {
    return {};
  }
}

}  // namespace

namespace {
// CRC-32 (the zlib and gzip checksum), from liblzma, which decodes load
// anyway.
uint32_t crc_of(BytesView b) {
  return lzma_crc32(reinterpret_cast<const uint8_t*>(b.data()), b.size(), 0);
}
}  // namespace

Bytes seal(BytesView pack) {
  const uint32_t c = crc_of(pack);
  Bytes out;
  out.reserve(pack.size() + 4);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((c >> (8 * i)) & 0xFF));
  out += pack;
  return out;
}

BytesView open(BytesView sealed) {
  if (sealed.size() < 4) throw ValueError("pack too short for its checksum");
  uint32_t c = 0;
  for (int i = 0; i < 4; ++i) c |= static_cast<uint32_t>(static_cast<uint8_t>(sealed[i])) << (8 * i);
  BytesView pack = sealed.substr(4);
  if (crc_of(pack) != c) throw ValueError("pack checksum mismatch (damaged stream)");
  return pack;
}

namespace {
// One compression context per thread, reused: creating one costs more
// than compressing a short column.
ZSTD_CCtx* cctx() {
  struct Holder {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ~Holder() { ZSTD_freeCCtx(c); }
  };
  thread_local Holder h;
  return h.c;
}
}  // namespace

namespace {
Bytes zstd_with(ZSTD_CCtx* c, BytesView data, int level, std::string_view prime) {
  if (!c) return {};
  return written_within(ZSTD_compressBound(data.size()), [&](char* out, size_t cap) {
    size_t n = ZSTD_compress_usingDict(c, out, cap, data.data(), data.size(), prime.data(), prime.size(), level);
    return ZSTD_isError(n) ? 0 : n;
  });
}
}  // namespace

// A context keeps the tables of the largest input it has coded: a long
// stream's (tens of MB at the high levels) would stay with its thread for
// good, so long streams get a context of their own.
constexpr size_t kKeptCtxMax = 256u << 10;
// Streams from this long leave tables of tens of MB behind them.
constexpr size_t kGiveBackFrom = 2u << 20;

Bytes zstd_small(BytesView data, int level, std::string_view prime) { return zstd_within(data, level, 0, prime); }

Bytes zstd_within(BytesView data, int level, uint64_t memory, std::string_view prime) {
  if (data.size() <= kKeptCtxMax) return zstd_with(cctx(), data, level, prime);
  // The level's parameters for this size, with a shorter window (and the
  // tables that follow it) where they would not fit the memory bound.
  ZSTD_compressionParameters cp = ZSTD_getCParams(level, data.size(), prime.size());
  const bool bounded = memory && ZSTD_estimateCCtxSize_usingCParams(cp) > memory;
  while (bounded && cp.windowLog > 20 && ZSTD_estimateCCtxSize_usingCParams(cp) > memory) {
    cp.windowLog -= 1;
    cp.chainLog = std::min(cp.chainLog, cp.windowLog);
    cp.hashLog = std::min(cp.hashLog, cp.windowLog - 1);
  }
  Bytes out;
  {
    const Executor::Hold hold(ZSTD_estimateCCtxSize_usingCParams(cp));
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> own(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!bounded) {
      out = zstd_with(own.get(), data, level, prime);
    } else {
      ZSTD_CCtx* c = own.get();
      ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
      ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, static_cast<int>(cp.windowLog));
      ZSTD_CCtx_setParameter(c, ZSTD_c_chainLog, static_cast<int>(cp.chainLog));
      ZSTD_CCtx_setParameter(c, ZSTD_c_hashLog, static_cast<int>(cp.hashLog));
      if (!prime.empty()) ZSTD_CCtx_loadDictionary(c, prime.data(), prime.size());
      out = written_within(ZSTD_compressBound(data.size()), [&](char* buf, size_t cap) {
        const size_t n = ZSTD_compress2(c, buf, cap, data.data(), data.size());
        return ZSTD_isError(n) ? 0 : n;
      });
    }
  }
  if (data.size() >= kGiveBackFrom) release_free_memory();
  return out;
}

// bzip2 with blocks no larger than the data needs: the same output as -9
// for streams below 900 kB, without its large buffers.
Bytes bz2_small(BytesView data) {
  return bz2_compress(data, static_cast<int>(std::min<size_t>(9, data.size() / 100000 + 1)));
}

uint8_t put(Bytes& out, BytesView data, const Options& opt) {
  // Stored means the data itself: no copy of it is held while the
  // back-ends try.
  Bytes best;
  uint8_t method = kStored;
  auto best_size = [&] { return method == kStored ? data.size() : best.size(); };
  auto consider = [&](Bytes cand, uint8_t m) {
    if (!cand.empty() && cand.size() < best_size()) {
      best = std::move(cand);
      method = m;
    }
  };
  auto stopped = [&] { return opt.stop && opt.stop->load(std::memory_order_relaxed); };
  if (!data.empty() && !stopped()) {
    // Long streams: judged on their head. Where zstd comes within 1/32 of
    // LZMA2 there, zstd codes the whole (it decodes several times faster);
    // where bzip2 clearly wins there, LZMA2 is skipped. bzip2 is no judge on
    // runs of one value, where it decodes slowly and LZMA2 does well.
    bool lzma = true;
    // bzip2 is kept only where it saves 1 in 20 (below): a long stream whose
    // head it does not shrink that much is not coded whole with it.
    bool bzip2_whole = opt.bzip2;
    if (data.size() > kLong) {
      BytesView head = data.substr(0, kLong / 4);
      const size_t lz = lzma_encode(head, {3, 0, 0}, opt.prime, false).size();
      const size_t bz = opt.bzip2 ? bz2_small(head).size() : SIZE_MAX;
      const size_t zs = zstd_small(head, kZstdLevel).size();
      if (zs && zs <= lz + lz / 32) {
        consider(zstd_within(data, kZstdLevel, opt.memory), kZstd);
        lzma = false;
      } else {
        lzma = !opt.bzip2 || bz * 20 > lz * 19 || bz * 64 < head.size();
      }
      const size_t other = zs ? std::min(lz, zs) : lz;
      bzip2_whole = opt.bzip2 && bz + bz / 20 < other;
    }
    // Tiny streams: the fixed costs of brotli and bzip2 outweigh them.
    // brotli and bzip2 have no priming text: short primed streams owe
    // LZMA2 too much for them to win, and brotli (the slowest to encode)
    // seldom wins on primed ones at all.
    const bool unprimed_can_win = data.size() >= opt.prime.size() * 4;
    const bool try_brotli =
        opt.brotli && !opt.quick && data.size() >= kTiny && data.size() <= kBrotliMax && opt.prime.empty();
    const bool try_bzip2 = bzip2_whole && data.size() >= kTiny && unprimed_can_win;
    // Long enough to pay for a thread: brotli and bzip2 encode beside
    // LZMA2 (the choice below only compares sizes, so it is the same).
    // The text model knows no priming text: it learns too fast to need one.
    const bool try_model = opt.model && data.size() <= kModelMax;
    Task<Bytes> brotli_job, bzip2_job, model_job;
    if (data.size() >= kSideBySide) {
      if (try_model) model_job = Executor::shared().submit([data] { return textmodel::encode(data); });
      if (try_brotli) brotli_job = Executor::shared().submit([data] { return brotli_encode(data, 10); });
      if (try_bzip2) bzip2_job = Executor::shared().submit([data] { return bz2_small(data); });
    }
    if (lzma) consider(lzma_encode(data, {3, 0, 0}, opt.prime, false, !opt.quick, opt.stop, opt.memory), kLzma);
    // brotli, one step below its best (which is several times slower),
    // decodes faster than LZMA2: kept when within 1 in 32 of it.
    if (try_brotli) {
      Bytes b = brotli_job.valid() ? brotli_job.get() : brotli_encode(data, 10);
      if (!b.empty() && b.size() < data.size() &&
          (method != kLzma || b.size() <= best_size() + best_size() / 32)) {
        best = std::move(b);
        method = kBrotli;
      }
    }
    // bzip2 decodes several times slower than the others: kept only where
    // it saves at least 1 in 20 and 1 byte in 32 of the raw data, so the
    // time it costs the decoder buys enough.
    if (try_bzip2) {
      Bytes b = bzip2_job.valid() ? bzip2_job.get() : bz2_small(data);
      if (b.size() + b.size() / 20 < best_size() && (best_size() - b.size()) * 32 >= data.size())
        consider(std::move(b), kBzip2);
    }
    if (try_model) {
      // Waited for even when stopped: the job reads data.
      Bytes m = model_job.valid() ? model_job.get() : stopped() ? Bytes() : textmodel::encode(data);
      if (!stopped()) consider(std::move(m), kModel);
    }
    if (stopped()) method = kStored;
  }
  encode_varint(data.size(), out);
  out.push_back(static_cast<char>(method));
  encode_varint(best_size(), out);
  out += method == kStored ? data : BytesView(best);
  return method;
}

namespace {

// bzip2 codes its blocks (up to 900 kB of input each) independently: a long
// stream decodes block by block side by side, each block made a stream of
// its own. A stream not exactly as expected, or a block start that was a
// chance match inside the data, is decoded whole instead, which then
// restores it or reports the damage as before.
constexpr uint64_t kBz2SplitMin = 1u << 20;
constexpr uint64_t kBz2BlockMagic = 0x314159265359ull, kBz2EndMagic = 0x177245385090ull;
constexpr uint64_t kBz2DecodeMemory = uint64_t(96) << 20;

// Bits appended high first, as bzip2 writes them.
class BitWriter {
 public:
  explicit BitWriter(Bytes& out) : out_(out) {}
  void put(uint64_t v, int n) {  // n <= 48
    acc_ = acc_ << n | (v & ((uint64_t(1) << n) - 1));
    bits_ += n;
    while (bits_ >= 8) {
      bits_ -= 8;
      out_.push_back(static_cast<char>(acc_ >> bits_));
    }
    acc_ &= (uint64_t(1) << bits_) - 1;
  }
  // Bits [from, from + n) of src (n bits in all, src read high bit first).
  void copy(const uint8_t* src, size_t src_len, uint64_t from, uint64_t n) {
    auto byte_at = [&](uint64_t bit) {
      const size_t i = bit >> 3;
      const unsigned sh = bit & 7;
      const unsigned hi = src[i], lo = i + 1 < src_len ? src[i + 1] : 0;
      return static_cast<uint8_t>(((hi << 8 | lo) >> (8 - sh)) & 0xFF);
    };
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) put(byte_at(from + k), 8);
    if (k < n) put(byte_at(from + k) >> (8 - (n - k)), static_cast<int>(n - k));
  }
  void pad() {
    if (bits_) put(0, 8 - bits_);
  }

 private:
  Bytes& out_;
  uint64_t acc_ = 0;
  int bits_ = 0;
};

// The bit offsets of the blocks of one bzip2 stream and of its end marker;
// false when the stream does not end exactly with its end marker, check and
// padding.
bool bz2_blocks(BytesView s, std::vector<uint64_t>& starts, uint64_t& end) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  if (n < 24 || s.substr(0, 3) != "BZh" || p[3] < '1' || p[3] > '9') return false;
  starts.clear();
  uint64_t w = 0;  // the 64 bits from byte i on, high first
  for (size_t k = 4; k < 11; ++k) w = w << 8 | p[k];
  for (size_t i = 4; i + 8 <= n; ++i) {
    w = w << 8 | p[i + 7];
    for (unsigned sh = 0; sh < 8; ++sh) {
      const uint64_t v = (w >> (16 - sh)) & 0xFFFFFFFFFFFFull;
      if (v == kBz2BlockMagic) {
        starts.push_back(uint64_t(i) * 8 + sh);
      } else if (v == kBz2EndMagic) {
        end = uint64_t(i) * 8 + sh;
        return !starts.empty() && starts[0] == 32 && (end + 80 + 7) / 8 == n;
      }
    }
  }
  return false;
}

Bytes bz2_decode(BytesView payload, uint64_t size) {
  std::vector<uint64_t> starts;
  uint64_t end = 0;
  if (size < kBz2SplitMin || !bz2_blocks(payload, starts, end) || starts.size() < 2)
    return bz2_decompress(payload, size);
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  auto bits32 = [&](uint64_t bit) {
    uint64_t v = 0;
    for (int k = 0; k < 5; ++k) v = v << 8 | (bit / 8 + k < payload.size() ? p[bit / 8 + k] : 0);
    return static_cast<uint32_t>((v >> (8 - bit % 8)) & 0xFFFFFFFFu);
  };
  // The stream's check folds its blocks' checks: a mismatch is damage.
  uint32_t fold = 0;
  for (uint64_t at : starts) fold = (fold << 1 | fold >> 31) ^ bits32(at + 48);
  const uint32_t combined = bits32(end + 48);
  if (fold != combined) return bz2_decompress(payload, size);
  std::vector<Bytes> parts(starts.size());
  std::vector<BudgetJob> jobs;
  // Each decoder holds about 4 bytes per block byte, and its output.
  const uint64_t block_max = uint64_t(payload[3] - '0') * 100000;
  for (size_t k = 0; k < starts.size(); ++k) jobs.push_back({k, block_max * 4 + block_max});
  // The blocks together may not pass the entry's size: past it the rest
  // stop, and the whole stream decodes in turn (refusing it as before).
  std::atomic<uint64_t> produced{0};
  try {
    run_within_budget(jobs, kBz2DecodeMemory, [&](size_t k) {
      const uint64_t from = starts[k], to = k + 1 < starts.size() ? starts[k + 1] : end;
      Bytes one(payload.substr(0, 4));
      BitWriter w(one);
      w.copy(p, payload.size(), from, to - from);
      w.put(kBz2EndMagic, 48);
      w.put(bits32(from + 48), 32);  // one block: the stream's check is the block's
      w.pad();
      parts[k] = bz2_decompress(one, size);
      if ((produced += parts[k].size()) > size) throw ValueError("bzip2 blocks larger than their entry");
    });
  } catch (const Failure&) {
    return bz2_decompress(payload, size);
  }
  if (produced != size) return bz2_decompress(payload, size);
  Bytes out;
  out.reserve(size);
  for (Bytes& b : parts) {
    out += b;
    Bytes().swap(b);
  }
  return out;
}

Bytes unpack_entry(uint64_t size, uint8_t method, BytesView payload, std::string_view prime) {
  Bytes out;
  try {
    if (method == kModel) {
      out = textmodel::decode(payload, size);
      if (out.size() != size) throw ValueError("packed stream size differs");
      return out;
    }
    const BackendId* row = kPackMethods.by_id(method);
    if (!row) throw ValueError("unknown packing method " + std::to_string(method));
    switch (row->method) {
      case Method::lzma2_raw: out = lzma_decode(payload, size, prime); break;
      case Method::bzip2: out = bz2_decode(payload, size); break;
      default: out = method_decode(row->method, payload, size);
    }
  } catch (const ValueError&) {
    throw;
  } catch (const Failure& e) {
    throw ValueError(std::string("corrupt packed stream: ") + e.what());
  }
  if (out.size() != size) throw ValueError("packed stream size differs");
  return out;
}
}  // namespace

Bytes get(Reader& r, uint64_t cap, std::string_view prime) {
  uint64_t size = r.varint();
  if (size > cap) throw ValueError("packed stream larger than the output allows");
  uint8_t method = r.byte();
  uint64_t len = r.varint();
  if (len > r.remaining()) throw ValueError("packed stream out of range");
  return unpack_entry(size, method, r.take(len), prime);
}

namespace {
constexpr size_t kCombineMax = 32u << 10;
}

namespace {

// Streams at least this long are packed on a thread of their own.
constexpr size_t kPutAsync = 4u << 10;

// Memory that put() holds at once on a stream of size bytes: LZMA2's
// encoder (about 12 bytes per dictionary byte) or, on a long stream, zstd's
// tables at its level where larger (up to 16 bytes per window byte), and
// bzip2's beside either (about 8 bytes per block byte).
uint64_t put_need(size_t size, size_t prime) {
  uint64_t need = 12 * std::min<uint64_t>(exact_dict(size + prime), uint64_t(1) << dict_log(size + prime));
  if (size > kLong)
    need = std::max<uint64_t>(need, ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(kZstdLevel, size, 0)));
  return need + 8 * std::min<uint64_t>(size, 900000);
}

// The entries of several streams, as put() makes them one by one; the long
// ones are made side by side.
std::vector<Bytes> put_each(const std::vector<std::pair<BytesView, Options>>& jobs, uint64_t memory) {
  // Entries of kPutAsync or more are packed side by side, largest first,
  // while the encoders running at once (put_need) stay within about what is
  // packed: the compress holds the input and the streams beside them, and
  // its whole stays within three times the input and 64 MB (or within the
  // caller's budget); shorter ones in turn.
  uint64_t total = 0;
  for (const auto& job : jobs) total += job.first.size();
  const uint64_t budget = memory ? memory : std::clamp<uint64_t>(total, uint64_t(32) << 20, uint64_t(128) << 20);
  std::vector<Bytes> out(jobs.size());
  std::vector<BudgetJob> big;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const auto& [data, opt] = jobs[i];
    if (data.size() < kPutAsync) {
      put(out[i], data, opt);
      continue;
    }
    big.push_back({i, put_need(data.size(), opt.prime.size()) + (opt.model ? textmodel::memory(data.size()) : 0)});
  }
  std::stable_sort(big.begin(), big.end(), [&](const BudgetJob& x, const BudgetJob& y) {
    return jobs[x.index].first.size() > jobs[y.index].first.size();
  });
  run_within_budget(big, budget, [&](size_t i) {
    Options o = jobs[i].second;
    o.memory = budget;
    put(out[i], jobs[i].first, o);
  });
  return out;
}

// Mode 0 or 1 of the given sub-streams. ready: entries already packed
// (unprimed) for some of them, or null.
Bytes finish_plain(const std::vector<BytesView>& parts, const std::vector<const Bytes*>& ready,
                   std::string_view prime, size_t combine_max, bool quick, uint64_t memory, bool bzip2,
                   bool model) {
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  // Short sets: per-entry costs outweigh what separate entries gain.
  if (total <= (combine_max ? combine_max : kCombineMax)) {
    Bytes all;
    for (const auto& p : parts) {
      encode_varint(p.size(), all);
      all += p;
    }
    Bytes one(1, '\x01');
    Options o{prime};
    o.quick = quick;
    o.bzip2 = bzip2;
    o.model = model;
    put(one, all, o);
    return one;
  }
  std::vector<std::pair<BytesView, Options>> jobs;
  std::vector<size_t> job_of(parts.size(), SIZE_MAX);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (ready[i] && (i > 0 || prime.empty())) continue;
    Options o;
    if (i == 0) o.prime = prime;
    o.quick = quick;
    o.bzip2 = bzip2;
    o.model = model;
    job_of[i] = jobs.size();
    jobs.emplace_back(parts[i], o);
  }
  const std::vector<Bytes> made = put_each(jobs, memory);
  Bytes sep(1, '\0');
  for (size_t i = 0; i < parts.size(); ++i) sep += job_of[i] == SIZE_MAX ? *ready[i] : made[job_of[i]];
  return sep;
}

// Sub-streams this short or with fewer digits are left to the general
// back-ends: the numeric model would not pay for its time.
constexpr size_t kNumMin = 64;
constexpr double kNumShare = 0.4;
constexpr size_t kNumMinTotal = 8u << 10;
constexpr size_t kNumAsync = 2u << 10;
// Packed entries at least this long decode on a thread of their own; in a
// restore on its own, text-model entries by the bytes they restore, as the
// model spends about half a microsecond on each (its payloads are short
// beside that work), while their tables together stay within
// kModelsAsideMemory. Inside a compress they keep the payload rule: their
// tables beside the compress's own would break its memory bound.
constexpr size_t kAsyncMin = 16u << 10;
constexpr size_t kModelAsyncMin = 4u << 10;
constexpr uint64_t kModelsAsideMemory = uint64_t(96) << 20;

}  // namespace

Bytes Packer::finish(std::string_view prime, size_t combine_max, bool quick, uint64_t memory) const {
  // The digit-heavy sub-streams go to the numeric model where, sharing it,
  // they code at least 1/8 smaller than alone through the general back-ends
  // and that saves at least 1 byte in 32 of their text: the model decodes
  // several times slower than those.
  std::vector<size_t> cand;
  std::vector<BytesView> cviews;
  for (size_t i = 0; i < parts_.size(); ++i)
    if (parts_[i].size() >= kNumMin && numtext::digit_share(parts_[i]) >= kNumShare) {
      cand.push_back(i);
      cviews.emplace_back(parts_[i]);
    }
  size_t cand_total = 0;
  for (BytesView v : cviews) cand_total += v.size();
  // Too little for the model to learn from: its gain would not pay for
  // the trial packing.
  if (cand_total < kNumMinTotal) {
    cand.clear();
    cviews.clear();
  }
  // The model's costs are measured beside the general entries below.
  std::vector<size_t> costs;
  Task<void> costs_job;
  if (!cand.empty()) costs_job = Executor::shared().submit([&] { numtext::encode(cviews, &costs); });
  // Entries packed for the choice are kept for mode 0; a set short enough
  // for mode 1 is packed again as one, so its choice needs sizes only.
  size_t total = 0;
  for (const auto& p : parts_) total += p.size();
  const bool sizes_only = total <= (combine_max ? combine_max : kCombineMax);
  std::vector<BytesView> rest, nums;
  std::vector<const Bytes*> ready;
  std::vector<Bytes> entries(parts_.size());
  std::vector<uint8_t> is_num(parts_.size(), 0);
  // The general entries of the candidates, made side by side up front.
  {
    std::vector<std::pair<BytesView, Options>> jobs;
    std::vector<size_t> at;
    for (size_t i : cand) {
      if (sizes_only && parts_[i].size() >= kTiny) continue;
      Options o;
      if (i == 0) o.prime = prime;
      o.brotli = !sizes_only;
      o.quick = quick;
      o.bzip2 = bzip2_;
      o.model = model_;
      jobs.emplace_back(parts_[i], o);
      at.push_back(i);
    }
    std::vector<Bytes> made = put_each(jobs, memory);
    for (size_t k = 0; k < at.size(); ++k) entries[at[k]] = std::move(made[k]);
  }
  if (costs_job.valid()) costs_job.get();
  for (size_t i = 0, c = 0; i < parts_.size(); ++i) {
    const BytesView p = parts_[i];
    bool num = false;
    if (c < cand.size() && cand[c] == i) {
      size_t gen = 0;
      if (sizes_only && p.size() >= kTiny) {
        // bzip2 alone: on digit-heavy text it is mostly the smallest of the
        // general back-ends, and it is quick on short streams.
        gen = std::min(bz2_small(p).size(), p.size()) + 4;
      } else {
        gen = entries[i].size();
      }
      num = costs[c] + gen / 8 < gen && costs[c] + p.size() / 32 < gen;
      ++c;
    }
    is_num[i] = num;
    if (num) {
      nums.push_back(p);
    } else {
      rest.push_back(p);
      ready.push_back(entries[i].empty() || i == 0 || sizes_only ? nullptr : &entries[i]);
    }
  }
  if (nums.empty()) return finish_plain(rest, ready, prime, combine_max, quick, memory, bzip2_, model_);
  Bytes out(1, '\x02');
  encode_varint(parts_.size(), out);
  for (size_t i = 0; i < parts_.size(); i += 8) {
    uint8_t b = 0;
    for (size_t j = i; j < parts_.size() && j < i + 8; ++j) b = static_cast<uint8_t>(b | is_num[j] << (j - i));
    out.push_back(static_cast<char>(b));
  }
  const Bytes payload = numtext::encode(nums);
  encode_varint(payload.size(), out);
  out += payload;
  out += finish_plain(rest, ready, prime, combine_max, quick, memory, bzip2_, model_);
  return out;
}

size_t quick_size(BytesView data, std::string_view prime) {
  if (data.empty()) return 0;
  return zstd_small(data, 3, prime).size();
}

size_t Packer::quick_size(std::string_view prime) const {
  Bytes all;
  for (const auto& p : parts_) all += p;
  return spack::quick_size(all, prime);
}

using kit::SideJob;

Unpacker::Unpacker(BytesView pack, uint64_t total, std::string_view prime) : r_(pack), prime_(prime) {
  uint8_t mode = r_.byte();
  if (mode > 2) throw ValueError("unknown pack mode");
  BytesView num_payload;
  if (mode == 2) {
    const uint64_t n = r_.count();
    is_num_.resize(n);
    const BytesView bits = r_.take((n + 7) / 8);
    for (size_t i = 0; i < n; ++i) is_num_[i] = (static_cast<uint8_t>(bits[i / 8]) >> (i % 8)) & 1;
    const uint64_t len = r_.varint();
    if (len > r_.remaining()) throw ValueError("numeric entry out of range");
    num_payload = r_.take(len);
    mode = r_.byte();
    if (mode > 1) throw ValueError("unknown pack mode");
    mixed_ = true;
  }
  combined_ = mode == 1;
  auto nums = [this, num_payload, total] {
    nums_ = numtext::decode(num_payload, total);
    check_nums();
  };
  bool any_num = false;
  for (bool b : is_num_) any_num = any_num || b;
  if (!mixed_) {
    decode_plain(total);
  } else if (num_payload.size() < kNumAsync || !any_num) {
    // Without numeric sub-streams nothing would wait for the numeric entry:
    // it is decoded (and checked) now.
    nums();
    decode_plain(total);
  } else if (num_payload.size() * 4 >= r_.remaining() * 3) {
    // A long numeric entry decodes beside the general ones; the longer of
    // the two by payload (the model costs more per byte) runs here.
    SideJob plain([this, total] { decode_plain(total); });
    nums();
    plain.finish();
  } else {
    nums_job_ = std::make_unique<SideJob>(nums);
    decode_plain(total);
  }
}

Unpacker::~Unpacker() = default;

void Unpacker::decode_plain(uint64_t total) {
  if (combined_) {
    all_ = get(r_, total, prime_);
    if (!r_.done()) throw ValueError("trailing bytes in pack");
    return;
  }
  // Every entry now: the long ones each beside the rest, the others in
  // turn meanwhile.
  struct Entry {
    uint64_t size;
    uint8_t method;
    BytesView payload;
  };
  std::vector<Entry> entries;
  uint64_t left = total;
  while (!r_.done()) {
    Entry e;
    e.size = r_.varint();
    if (e.size > left) throw ValueError("packed stream larger than the output allows");
    left -= e.size;
    e.method = r_.byte();
    const uint64_t len = r_.varint();
    if (len > r_.remaining()) throw ValueError("packed stream out of range");
    e.payload = r_.take(len);
    entries.push_back(e);
  }
  eager_.resize(entries.size());
  jobs_.resize(entries.size());
  uint64_t models_room = Executor::memory_bounded() ? 0 : kModelsAsideMemory;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry e = entries[i];
    if (e.payload.size() < kAsyncMin) {
      const uint64_t need = textmodel::memory(e.size);
      if (e.method != kModel || e.size < kModelAsyncMin || need > models_room) continue;
      models_room -= need;
    }
    const std::string_view pr = i == 0 ? prime_ : std::string_view();
    Bytes* slot = &eager_[i];
    jobs_[i] = std::make_unique<SideJob>([e, pr, slot] { *slot = unpack_entry(e.size, e.method, e.payload, pr); });
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (jobs_[i]) continue;
    const Entry& e = entries[i];
    eager_[i] = unpack_entry(e.size, e.method, e.payload, i == 0 ? prime_ : std::string_view());
  }
  // The long ones are waited for as next() reaches them.
}

Bytes Unpacker::next(uint64_t cap) {
  if (mixed_) {
    if (index_ >= is_num_.size()) throw ValueError("pack has fewer sub-streams");
    if (is_num_[index_++]) {
      if (nums_job_) {
        nums_job_->finish();
        nums_job_.reset();
      }
      Bytes b = std::move(nums_.at(num_at_++));
      if (b.size() > cap) throw ValueError("packed sub-stream out of range");
      return b;
    }
  }
  if (!combined_) {
    if (eager_at_ >= eager_.size()) throw ValueError("pack has fewer sub-streams");
    if (auto& job = jobs_[eager_at_]) {
      job->finish();
      job.reset();
    }
    Bytes b = std::move(eager_[eager_at_++]);
    if (b.size() > cap) throw ValueError("packed sub-stream out of range");
    return b;
  }
  Reader r(all_, at_);
  uint64_t n = r.varint();
  if (n > cap || n > r.remaining()) throw ValueError("packed sub-stream out of range");
  Bytes b(r.take(n));
  at_ = r.pos();
  return b;
}

void Unpacker::check_nums() const {
  size_t count = 0;
  for (bool b : is_num_) count += b;
  if (count != nums_.size()) throw ValueError("numeric sub-stream count differs");
}

void TextBuf::grow_to(size_t need) {
  const size_t cap = std::max(need, cap_ * 2);
  std::unique_ptr<char[]> b(new char[cap]);
  if (size_) std::memcpy(b.get(), buf_.get(), size_);
  buf_ = std::move(b);
  cap_ = cap;
}

bool Unpacker::done() const {
  if (mixed_ && index_ != is_num_.size()) return false;
  return combined_ ? at_ >= all_.size() : eager_at_ == eager_.size();
}

}  // namespace qz7::spack
