#include "table_internal.hpp"

#include <lzma.h>

#include "qz7/backend_table.hpp"
#include "qz7/compression.hpp"
#include "qz7/executor.hpp"
#include "lzma2_block.hpp"

namespace qz7::qtable {
using namespace table_detail;

// ---- blocks -----------------------------------------------------------------------

enum : uint8_t { M_STORED = 0, M_LZMA2 = 1, M_ZSTD = 2, M_BROTLI = 3 };
constexpr BackendId kBlockRows[] = {{M_STORED, Method::stored, "stored"},
                                    {M_LZMA2, Method::lzma2_raw, "lzma2"},
                                    {M_ZSTD, Method::zstd, "zstd"},
                                    {M_BROTLI, Method::brotli, "brotli"}};
constexpr BackendTable kBlockMethods{kBlockRows};

// A block's zstd frame carries its checksum.
static Bytes zstd_block(BytesView raw) {
  EncodeParams p;
  p.level = 19;
  p.checksum = true;
  return method_encode(Method::zstd, raw, p);
}

static std::optional<Bytes> lzma2_small(BytesView raw) {
  // A dictionary no larger than the block keeps the encoder's set-up cheap;
  // the decoder's larger dictionary reads it all the same.
  try {
    EncodeParams p;
    p.fitted = true;
    return method_encode(Method::lzma2_raw, raw, p);
  } catch (const Failure&) {
    return std::nullopt;
  }
}

Lzma2BlockDecoder::Lzma2BlockDecoder(BytesView payload, uint64_t raw_len) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  uint32_t dict = 4096;
  while (dict < raw_len && dict < (uint32_t(1) << 26)) dict <<= 1;
  opt.dict_size = dict;
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  ready_ = lzma_raw_decoder(&s_, filters) == LZMA_OK;
  s_.next_in = reinterpret_cast<const uint8_t*>(payload.data());
  s_.avail_in = payload.size();
}

// Decodes a raw LZMA2 stream of exactly raw_len bytes; the output grows as
// data arrives.
static Bytes lzma2_sized_decode(BytesView payload, uint64_t raw_len) {
  Lzma2BlockDecoder dec(payload, raw_len);
  if (!dec.ready()) corrupt("LZMA2 decoder set-up failed");
  lzma_stream& s = dec.stream();
  Bytes out(static_cast<size_t>(std::min<uint64_t>(raw_len + 1, 65536)), '\0');
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  while (true) {
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) corrupt("bad block (LZMAError)");
    if (s.avail_out == 0) {
      if (out.size() > raw_len) corrupt("block larger than its header says");
      size_t done = out.size();
      out.resize(static_cast<size_t>(std::min<uint64_t>(raw_len + 1, uint64_t(done) * 2)));
      s.next_out = reinterpret_cast<uint8_t*>(out.data()) + done;
      s.avail_out = out.size() - done;
    } else if (s.avail_in == 0) {
      corrupt("block cut off");
    }
  }
  out.resize(s.total_out);
  return out;
}

// Blocks of these lengths make their two candidates on two threads; past
// the upper one the encoders' tables grow large, and the columns already
// keep the cores busy.
constexpr size_t kBlockSideBySide = 8u << 10;
constexpr size_t kBlockSideBySideMax = 256u << 10;

// The smaller of the stored block and the block of payload by method.
static Bytes smaller_block(BytesView raw, const std::optional<Bytes>& payload, uint8_t method) {
  Bytes head;
  encode_varint(raw.size(), head);
  if (payload && payload->size() < raw.size()) {
    Bytes cand(1, char(method));
    cand += head;
    cand += *payload;
    return cand;
  }
  Bytes stored(1, char(M_STORED));
  stored += head;
  stored += raw;
  return stored;
}

// zstd decodes several times faster than LZMA: it is kept where it comes
// within 1% of LZMA's size (on typed blocks it often does, or wins).
Bytes auto_block(BytesView raw, std::optional<Bytes> lzma, Bytes zstd) {
  if (!lzma || zstd.size() * 100 <= lzma->size() * 101) return smaller_block(raw, std::move(zstd), M_ZSTD);
  return smaller_block(raw, lzma, M_LZMA2);
}

Bytes or_brotli(BytesView raw, Bytes block) {
  EncodeParams p;
  p.level = 11;
  p.window = brotli_window_for(raw.size());
  std::optional<Bytes> payload;
  try {
    payload = method_encode(Method::brotli, raw, p);
  } catch (const Failure&) {
    return block;  // as a failed LZMA2 candidate: the others stand
  }
  Bytes cand = smaller_block(raw, payload, M_BROTLI);
  return cand.size() < block.size() ? std::move(cand) : std::move(block);
}

Bytes compress_block(BytesView raw, BlockBackend bb, TableBlockTrial* trial, std::optional<Bytes> lzma_made,
                     bool brotli) {
  if (raw.size() < 24) return smaller_block(raw, std::nullopt, M_STORED);
  if (bb == BlockBackend::Zstd) return smaller_block(raw, zstd_block(raw), M_ZSTD);
  if (trial && raw.size() >= TableBlockTrial::kDeferFrom) {
    if (trial->deferring()) {
      trial->begin_deferred(raw);
      std::optional<Bytes> lzma = lzma_made ? std::move(lzma_made) : lzma2_small(raw);
      Bytes block = smaller_block(raw, lzma, M_LZMA2);
      if (brotli) block = or_brotli(raw, std::move(block));
      trial->note_deferred(raw, std::move(lzma), block.size(), brotli);
      return block;
    }
    if (auto block = trial->settled_block(raw)) return std::move(*block);
  }
  // Both are made in full whichever is kept; a long block makes them side
  // by side (the choice compares sizes only, so it is the same).
  Task<Bytes> zstd_job;
  if (raw.size() >= kBlockSideBySide && raw.size() <= kBlockSideBySideMax)
    zstd_job = Executor::shared().submit([raw] { return zstd_block(raw); });
  std::optional<Bytes> lzma = lzma_made ? std::move(lzma_made) : lzma2_small(raw);
  Bytes z = zstd_job.valid() ? zstd_job.get() : zstd_block(raw);
  Bytes block = auto_block(raw, std::move(lzma), std::move(z));
  return brotli ? or_brotli(raw, std::move(block)) : block;
}

Bytes decompress_block(BytesView blk) {
  size_t pos = 0;
  uint8_t method = rd_byte(blk, pos);
  uint64_t raw_len = rd_varint(blk, pos);
  if (raw_len > MAX_BLOCK_RAW) corrupt("block larger than the block limit");
  BytesView payload = blk.substr(pos);
  Bytes out;
  try {
    const BackendId* row = kBlockMethods.by_id(method);
    if (!row) corrupt("unknown block method");
    // LZMA2 blocks decode with a dictionary fitted to their stated length.
    out = row->method == Method::lzma2_raw ? lzma2_sized_decode(payload, raw_len)
                                           : method_decode(row->method, payload, raw_len);
  } catch (const QZ7Error&) {
    throw;
  } catch (const Failure& e) {
    corrupt(std::string("bad block (") + e.kind() + ")");
  }
  if (out.size() != raw_len) corrupt("block size differs from its header");
  return out;
}

}  // namespace qz7::qtable
