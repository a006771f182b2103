#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <random>
#include <thread>

#include "qz7/compression.hpp"
#include "../src/compression_extra.hpp"
#include "qz7/lzma_encoder.hpp"
#include "qz7/text.hpp"
#include "qz7/files.hpp"
#include "qz7/testkit.hpp"

using namespace qz7;

namespace {
Bytes sample() {
  Bytes s;
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(rng() % 1000) + "\n";
  return s;
}

// At least n bytes of lines that repeat every thousand lines: xz at preset
// 9 codes them many times faster than varied lines, and what the tests of
// dictionaries, caps and blocks look at does not depend on the content.
Bytes periodic_lines(size_t n, const char* key = "event ") {
  Bytes s;
  for (int i = 0; s.size() < n; ++i) s += key + std::to_string(i * 7919 % 1000) + " ok\n";
  return s;
}

using testkit::pipe_through;
}  // namespace

struct Codec {
  const char* name;
  Bytes (*comp)(BytesView);
  Bytes (*decomp)(BytesView, uint64_t);
  const char* tool;  // decodes with the real command-line tool
};

TEST(Compression, EveryLibraryRoundTripsAndItsToolAgrees) {
  Codec cases[] = {
      {"xz", [](BytesView d) { return xz_compress(d, 6); }, xz_decompress, "xz -dc"},
      {"zstd", [](BytesView d) { return zstd_compress(d, 19); }, zstd_decompress, "zstd -dc"},
      {"bz2", [](BytesView d) { return bz2_compress(d); }, bz2_decompress, "bzip2 -dc"},
      {"gzip", [](BytesView d) { return gzip_compress(d); }, gzip_decompress, "gzip -dc"},
      {"zlib", [](BytesView d) { return zlib_compress(d); }, zlib_decompress,
       "python3 -c 'import sys,zlib;sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))'"},
      {"brotli", [](BytesView d) { return brotli_compress(d); }, brotli_decompress, "brotli -dc"},
      {"lzma2raw", [](BytesView d) { return lzma2_raw_compress(d, 9, true); },
       [](BytesView d, uint64_t max_out) { return lzma2_raw_decompress(d, max_out); },
       "xz --format=raw --lzma2=preset=9e -dc"},
  };
  Bytes data = sample();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Bytes& d : {Bytes(), Bytes("x"), data}) {
      Bytes z = c.comp(d);
      EXPECT_EQ(c.decomp(z, kUnlimited), d);
      // A limit of exactly the output holds it; one byte less does not.
      EXPECT_EQ(c.decomp(z, d.size()), d);
      if (!d.empty()) {
        EXPECT_THROW(c.decomp(z, d.size() - 1), OutputLimitExceeded);
      }
    }
    EXPECT_EQ(pipe_through(c.tool, c.comp(data)), data);
  }
}

// Pulls data in pieces of at most `piece` bytes.
PullFn pull_from(const Bytes& data, size_t piece = 7000) {
  auto pos = std::make_shared<size_t>(0);
  return [&data, pos, piece](char* buf, size_t room) -> size_t {
    size_t n = std::min({room, piece, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

TEST(Compression, StreamedCappedAndThreadedEncodersStayStandard) {
  Bytes data = sample();
  // 9 MiB of varied lines: zstd's worker threads take over from 8 MiB.
  Bytes big;
  std::mt19937 rng(3);
  while (big.size() < (size_t(9) << 20)) big += "event " + std::to_string(rng()) + " ok\n";
  // An input larger than the dictionary a 20 MiB cap leaves.
  const Bytes capped = periodic_lines((size_t(5) << 19));
  struct Case {
    const char* name;
    Bytes payload;
    const Bytes& original;
    const char* tool;
  } cases[] = {
      {"xz streamed", xz_compress_from(pull_from(data), data.size(), 9), data, "xz -dc"},
      {"xz streamed, empty", xz_compress_from(pull_from(Bytes()), 0, 9), Bytes(), "xz -dc"},
      {"xz capped", xz_compress(capped, 9, false, uint64_t(20) << 20), capped, "xz -dc"},
      {"zstd threaded", zstd_compress(big, 3), big, "zstd -dc"},
      {"zstd streamed", zstd_compress_from(pull_from(big, 1 << 20), big.size(), 3), big, "zstd -dc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pipe_through(c.tool, c.payload), c.original);
  }
  EXPECT_EQ(xz_decompress(cases[2].payload, kUnlimited), capped);
  EXPECT_EQ(zstd_frame_content_size(cases[4].payload), static_cast<int64_t>(big.size()));
  EXPECT_EQ(zstd_decompress(cases[3].payload, kUnlimited), big);
  // Input of another length than the pledged one fails rather than lies.
  EXPECT_THROW(zstd_compress_from(pull_from(data), data.size() + 1, 3), Failure);
}

TEST(Compression, XzPulledInPiecesIsTheWholeInputsStream) {
  // Callers take one form's payload for the other's: the bytes must not
  // depend on how the input arrives, and input longer than announced (a
  // file that grew) is still all compressed.
  const Bytes data = sample();
  const Bytes whole = xz_compress(data, 9, false, uint64_t(100) << 20);
  for (size_t piece : {size_t(1), size_t(4093), size_t(1) << 20})
    EXPECT_EQ(xz_compress_from(pull_from(data, piece), data.size(), 9, false, uint64_t(100) << 20), whole) << piece;
  EXPECT_EQ(xz_decompress(xz_compress_from(pull_from(data), data.size() / 10, 9), kUnlimited), data);
  // The extreme flag reaches the pulled encoder too.
  EXPECT_EQ(xz_compress_from(pull_from(data), data.size(), 9, true), xz_compress(data, 9, true));
}

// bzip2 counts its buffers in 32 bits, so data of 4 GiB and more goes to it
// in pieces: pieces of any size give the one stream, the whole input's, and
// decode it whole.
TEST(Compression, Bzip2InPiecesIsTheWholeInputsStream) {
  const Bytes data = sample();
  const Bytes whole = bz2_compress(data);
  for (size_t piece : {size_t(1), size_t(7), size_t(4096), data.size() - 1}) {
    const Bytes pieces = detail::bz2_compress_in_pieces(data, 9, piece);
    EXPECT_EQ(pieces, whole) << piece;
    EXPECT_EQ(detail::bz2_decompress_in_pieces(pieces, data.size(), piece), data) << piece;
    EXPECT_THROW(detail::bz2_decompress_in_pieces(BytesView(pieces).substr(0, pieces.size() - 1), kUnlimited, piece),
                 Failure)
        << piece;
  }
  EXPECT_EQ(bz2_decompress(detail::bz2_compress_in_pieces("", 9, 1), 0), "");
}

TEST(Compression, XzPresetsAgreeOnlyWhereTheirOptionsMeet) {
  const uint64_t cap = uint64_t(100) << 20;
  struct Case {
    int a, b;
    uint64_t size, mem_cap;
    bool agree;
  } cases[] = {
      {6, 9, 30000, UINT64_MAX, true},               // both dictionaries fitted to the input
      {6, 9, uint64_t(8) << 20, UINT64_MAX, true},   // preset 6's whole dictionary
      {6, 9, uint64_t(20) << 20, UINT64_MAX, false}, // 8 MiB against 20 MiB
      {7, 9, uint64_t(32) << 20, UINT64_MAX, false}, // 16 MiB against 32 MiB
      {7, 9, uint64_t(32) << 20, cap, true},         // the cap brings both to 8 MiB
      {5, 6, 30000, UINT64_MAX, false},              // another match length
      {1, 9, 30000, UINT64_MAX, false},              // another match finder and mode
      {6, 10, 30000, UINT64_MAX, false},             // no such preset
  };
  for (const auto& c : cases)
    EXPECT_EQ(xz_presets_agree(c.a, c.b, c.size, c.mem_cap), c.agree) << c.a << " " << c.b << " " << c.size;
  // Where they agree, so do the bytes.
  const Bytes data = sample();
  EXPECT_EQ(xz_compress(data, 6), xz_compress(data, 9));
}

// A memory cap cuts a fitted raw LZMA2 dictionary (in whole MiB, not
// below 1 MiB) and leaves one that fits; the cut stream reaches less far
// back and still decodes at the output's size.
TEST(Compression, RawLzma2DictionaryIsCutToTheMemoryCap) {
  constexpr uint64_t kMiB = uint64_t(1) << 20;
  struct Case {
    uint64_t size;
    bool fitted;
    uint64_t cap, low, high;  // the dictionary within [low, high]
  } cases[] = {
      {16 * kMiB, true, UINT64_MAX, 16 * kMiB, 16 * kMiB},  // no cap: fitted
      {300000, true, 64 * kMiB, 512 << 10, 512 << 10},      // fits: as fitted
      {16 * kMiB, true, 64 * kMiB, 2 * kMiB, 8 * kMiB},     // cut, whole MiB
      {16 * kMiB, true, 1, kMiB, kMiB},                     // never below 1 MiB
      {300000, false, 100 * kMiB, 2 * kMiB, 16 * kMiB},     // the preset's 64 MiB, cut
  };
  for (const auto& c : cases) {
    const uint64_t dict = lzma2_raw_dictionary(c.size, 9, true, c.fitted, c.cap);
    EXPECT_GE(dict, c.low) << c.size << " " << c.cap;
    EXPECT_LE(dict, c.high) << c.size << " " << c.cap;
    if (dict > kMiB) {
      EXPECT_EQ(dict % kMiB, 0u) << c.size << " " << c.cap;
    }
  }
  // A random block seen again past 1 MiB: found with the fitted 2 MiB
  // dictionary, out of reach of the 1 MiB one a cap leaves.
  std::mt19937 rng(11);
  Bytes block(64 << 10, '\0');
  for (char& ch : block) ch = static_cast<char>(rng());
  const Bytes data = block + Bytes(kMiB + (256 << 10), 'z') + block;
  const Bytes fitted = lzma2_raw_compress(data, 9, true, true);
  const Bytes capped = lzma2_raw_compress(data, 9, true, true, {}, 1);
  EXPECT_GT(capped.size(), fitted.size() + (32 << 10));
  EXPECT_EQ(lzma2_raw_decompress(fitted, data.size()), data);
  EXPECT_EQ(lzma2_raw_decompress(capped, data.size()), data);
}

TEST(Compression, ConcatenatedXzStreamsDecodeInTurn) {
  const Bytes a = sample(), b = "second stream\n";
  const Bytes two = xz_compress(a, 6) + xz_compress(b, 6);
  EXPECT_TRUE(xz_decompress(two, kUnlimited) == a + b);
  // Stream padding between streams, and bytes after the last one.
  EXPECT_TRUE(xz_decompress(xz_compress(a, 6) + Bytes(4, '\0') + xz_compress(b, 6), kUnlimited) == a + b);
  EXPECT_TRUE(xz_decompress(two + "garbage", kUnlimited) == a + b);
  EXPECT_THROW(xz_decompress(two, a.size() + b.size() - 1), OutputLimitExceeded);
  // A second stream cut short fails instead of giving the first alone.
  EXPECT_THROW(xz_decompress(BytesView(two).substr(0, two.size() - 5), kUnlimited), Failure);
}

TEST(Compression, OutputLimitIsExactAndTruncationFails) {
  Bytes data = sample();
  Bytes xz = xz_compress(data, 6), zs = zstd_compress(data, 3), bz = bz2_compress(data);
  EXPECT_EQ(xz_decompress(xz, data.size()), data);
  EXPECT_THROW(xz_decompress(xz, data.size() - 1), OutputLimitExceeded);
  EXPECT_EQ(zstd_decompress(zs, data.size()), data);
  EXPECT_THROW(zstd_decompress(zs, data.size() - 1), OutputLimitExceeded);
  EXPECT_THROW(bz2_decompress(bz, 100), OutputLimitExceeded);
  // A payload cut short is an error, never a silent prefix.
  try {
    xz_decompress(BytesView(xz).substr(0, xz.size() / 2), kUnlimited);
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), "LZMAError");
  }
  EXPECT_THROW(zstd_decompress(BytesView(zs).substr(0, zs.size() / 2), kUnlimited), Failure);
  EXPECT_THROW(bz2_decompress(BytesView(bz).substr(0, bz.size() / 2), kUnlimited), Failure);
  // Trailing bytes after an .xz stream are ignored.
  EXPECT_EQ(xz_decompress(xz + "garbage", kUnlimited), data);
  try {
    xz_decompress("not xz at all", kUnlimited);
    FAIL();
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), "LZMAError");
  }
}

namespace {
// The LZMA2 dictionary size an .xz stream of xz_compress declares: the
// one filter's property byte in the first block header.
uint64_t xz_declared_dict(BytesView xz) {
  EXPECT_GT(xz.size(), 17u);
  EXPECT_EQ(static_cast<uint8_t>(xz[14]), 0x21);  // LZMA2
  const unsigned prop = static_cast<uint8_t>(xz[16]);
  return uint64_t(2 | (prop & 1)) << (prop / 2 + 11);
}
}  // namespace

TEST(Compression, EncoderMemoryCapPicksTheLargestDictionaryThatFits) {
  constexpr uint64_t MiB = uint64_t(1) << 20;
  const Bytes big = periodic_lines(2 * MiB + 512 * 1024);
  // Without a cap the dictionary covers the input (declared sizes round up).
  EXPECT_GE(xz_declared_dict(xz_compress(big, 9)), big.size());
  EXPECT_LT(xz_declared_dict(xz_compress(sample(), 9)), big.size());
  for (uint64_t cap : {26 * MiB, 20 * MiB}) {
    SCOPED_TRACE(cap);
    const uint64_t used = xz_encoder_memusage(9, big.size(), cap);
    EXPECT_LE(used, cap);
    Bytes xz = xz_compress(big, 9, false, cap);
    const uint64_t dict = xz_declared_dict(xz);
    EXPECT_EQ(dict % MiB, 0u);
    // One MiB more would not fit: the whole cap is used.
    EXPECT_GT(xz_encoder_memusage(9, dict + MiB), cap);
    EXPECT_EQ(xz_encoder_memusage(9, dict), used);
    EXPECT_EQ(xz_decompress(xz, kUnlimited), big);
  }
  // A cap below the smallest encoder still encodes, with 1 MiB.
  EXPECT_EQ(xz_declared_dict(xz_compress(big, 9, false, 1)), MiB);
}

TEST(Compression, PushingDecodersOfBzip2AndBrotliMatchTheirWholeDecoders) {
  const Bytes data = sample() + sample();
  struct Case {
    const char* name;
    Bytes payload;
    uint64_t (*to)(const PullFn&, const PushFn&, uint64_t);
  } cases[] = {
      {"bzip2", bz2_compress(data), bz2_decompress_to},
      {"brotli", brotli_compress(data, 9), brotli_decompress_to},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t(1), size_t(977), size_t(1) << 20}) {
      Bytes got;
      EXPECT_EQ(c.to(pull_from(c.payload, piece), [&](BytesView p) { got += p; }, kUnlimited), data.size());
      EXPECT_TRUE(got == data) << piece;
    }
    // Exactly the limit passes, one byte less fails; a payload cut short and
    // bytes that are no stream fail; bytes after the stream are ignored.
    auto run = [&](const Bytes& payload, uint64_t limit) {
      return c.to(pull_from(payload), [](BytesView) {}, limit);
    };
    EXPECT_EQ(run(c.payload, data.size()), data.size());
    EXPECT_THROW(run(c.payload, data.size() - 1), OutputLimitExceeded);
    EXPECT_THROW(run(c.payload.substr(0, c.payload.size() / 2), kUnlimited), Failure);
    EXPECT_THROW(run("no stream at all", kUnlimited), Failure);
    EXPECT_EQ(run(c.payload + "more", kUnlimited), data.size());
  }
  // The fitted brotli window is the smallest that holds the data.
  EXPECT_EQ(brotli_window_for(0), 10);
  EXPECT_EQ(brotli_window_for(1008), 10);
  EXPECT_EQ(brotli_window_for(1009), 11);
  EXPECT_EQ(brotli_window_for(uint64_t(1) << 40), 24);
}

// Encoders of short inputs take the tables earlier encoders on their thread
// gave back, full of stale entries: each must code exactly as one with fresh
// tables (a new thread starts with none kept).
TEST(Compression, XzEncodersOnReusedTablesCodeAsFreshOnes) {
  std::mt19937 rng(11);
  std::vector<std::pair<Bytes, int>> runs;
  for (size_t n : {size_t(433), size_t(200000), size_t(3000), size_t(5) << 18, size_t(90), size_t(70000)}) {
    Bytes d;
    while (d.size() < n) d += "rec " + std::to_string(rng() % 5000) + (rng() % 3 ? " ok\n" : " fail\n");
    d.resize(n);
    for (int preset : {1, 6, 9}) runs.emplace_back(d, preset);
  }
  std::vector<Bytes> in_turn;
  for (const auto& [d, preset] : runs) in_turn.push_back(xz_compress(d, preset));
  for (size_t i = 0; i < runs.size(); ++i) {
    Bytes fresh;
    std::thread([&] { fresh = xz_compress(runs[i].first, runs[i].second); }).join();
    EXPECT_EQ(in_turn[i], fresh) << "run " << i;
    EXPECT_EQ(xz_decompress(in_turn[i], runs[i].first.size()), runs[i].first);
  }
}

// The sized stream is LZMA2's less its framing: the same data back at a
// few bytes less (where LZMA2 codes it at all), alone or after a prime.
// What cannot be that stream of exactly that size (cut, lengthened, read at
// another size) fails as LZMAError, never as a silent short output.
TEST(Compression, SizedLzmaIsLzma2WithoutItsFramingAndRefusesWhatDoesNotFit) {
  const Bytes prime = periodic_lines(3000, "prime ");
  const Bytes lines = sample();
  for (const Bytes& d : {Bytes("x"), lines.substr(0, 300), lines}) {
    for (BytesView p : {BytesView(), BytesView(prime)}) {
      SCOPED_TRACE(std::to_string(d.size()) + (p.empty() ? "" : " primed"));
      const Bytes z = lzma_sized_compress(d, 9, true, p);
      EXPECT_EQ(lzma_sized_decompress(z, d.size(), p), d);
      // (A byte alone LZMA2 stores as it is, in as many bytes.)
      EXPECT_LE(z.size() + (d.size() > 1 ? 7 : 0), lzma2_raw_compress(d, 9, true, true, p).size());
      auto fails = [](auto&& f) {
        try {
          f();
          ADD_FAILURE() << "decoded";
        } catch (const Failure& e) {
          EXPECT_EQ(e.kind(), "LZMAError");
        }
      };
      fails([&] { lzma_sized_decompress(BytesView(z).substr(0, z.size() - 1), d.size(), p); });
      fails([&] { lzma_sized_decompress(z + "\x5a", d.size(), p); });
      fails([&] { lzma_sized_decompress(z, d.size() + 1, p); });
      // A size no stream of this length can fill is not allocated up front.
      fails([&] { lzma_sized_decompress(z, uint64_t(1) << 40, p); });
      if (d.size() > 1) fails([&] { lzma_sized_decompress(z, d.size() - 1, p); });
    }
  }
  // Empty data is no bytes at all.
  EXPECT_EQ(lzma_sized_compress("", 9, true), "");
  EXPECT_EQ(lzma_sized_decompress("", 0), "");
  EXPECT_THROW(lzma_sized_decompress("x", 0), Failure);
}

// Short streams are coded on encoders their thread keeps, set up again with
// one dictionary size for all: each must code exactly as a fresh encoder of
// the size its caller asked for, whatever ran on the thread before. A
// dictionary shorter than the input changes the output, so it is kept.
// Encoders open at once never share a stream.
TEST(Compression, RawLzmaEncodersCodeAsFreshOnesOfTheAskedSize) {
  std::mt19937 rng(5);
  const Bytes prime = periodic_lines(2000, "prime ");
  auto encode = [](lzma_stream& s, BytesView d) {
    Bytes out(d.size() * 2 + 1024, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(d.data());
    s.avail_in = d.size();
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(s.total_out);
    return out;
  };
  struct Case {
    size_t size;
    lzma_vli filter;
    lzma_match_finder mf;
    bool primed;
    uint32_t dict;  // 0: the power of two that holds input and prime
  };
  const Case cases[] = {
      {90, LZMA_FILTER_LZMA2, LZMA_MF_BT4, false, 0},    {70000, LZMA_FILTER_LZMA2, LZMA_MF_HC4, true, 0},
      {3000, LZMA_FILTER_LZMA1EXT, LZMA_MF_BT4, true, 0}, {200000, LZMA_FILTER_LZMA2, LZMA_MF_BT4, false, 0},
      {70000, LZMA_FILTER_LZMA2, LZMA_MF_BT4, false, 4096}, {128000, LZMA_FILTER_LZMA2, LZMA_MF_BT4, true, 0},
      {5000, LZMA_FILTER_LZMA1EXT, LZMA_MF_BT4, false, 1u << 20}, {3000, LZMA_FILTER_LZMA2, LZMA_MF_HC4, false, 0},
      {90, LZMA_FILTER_LZMA2, LZMA_MF_BT4, true, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Bytes d;
    while (d.size() < c.size) d += "rec " + std::to_string(rng() % 5000) + (rng() % 3 ? " ok\n" : " fail\n");
    d.resize(c.size);
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 9 | LZMA_PRESET_EXTREME);
    opt.mf = c.mf;
    if (c.mf == LZMA_MF_HC4) opt.mode = LZMA_MODE_FAST;
    if (c.filter == LZMA_FILTER_LZMA1EXT) opt.ext_flags = 0;
    if (c.primed) {
      opt.preset_dict = reinterpret_cast<const uint8_t*>(prime.data());
      opt.preset_dict_size = static_cast<uint32_t>(prime.size());
    }
    opt.dict_size = c.dict ? c.dict : std::bit_ceil<uint32_t>(std::max<uint32_t>(4096, c.size + opt.preset_dict_size));
    RawLzmaEncoder kept(c.filter, opt, d.size());
    ASSERT_EQ(kept.status(), LZMA_OK);
    const Bytes got = encode(kept.stream(), d);
    lzma_filter filters[2] = {{c.filter, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream fresh = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_raw_encoder(&fresh, filters), LZMA_OK);
    EXPECT_EQ(got, encode(fresh, d)) << "case " << i;
    lzma_end(&fresh);
  }
  // Three short encoders of one kind open at once on this thread (two kept
  // ones and a fresh one), coded last to first: none takes another's stream.
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 9);
  opt.dict_size = 1u << 16;
  std::vector<Bytes> inputs;
  for (int k = 0; k < 3; ++k) inputs.push_back(periodic_lines(20000 + 5000 * k, k ? "beta " : "alpha "));
  std::vector<std::unique_ptr<RawLzmaEncoder>> open;
  for (const Bytes& d : inputs) open.push_back(std::make_unique<RawLzmaEncoder>(LZMA_FILTER_LZMA2, opt, d.size()));
  for (size_t k = inputs.size(); k-- > 0;) {
    ASSERT_EQ(open[k]->status(), LZMA_OK);
    const Bytes got = encode(open[k]->stream(), inputs[k]);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream fresh = LZMA_STREAM_INIT;
    ASSERT_EQ(lzma_raw_encoder(&fresh, filters), LZMA_OK);
    EXPECT_EQ(got, encode(fresh, inputs[k])) << "open encoder " << k;
    lzma_end(&fresh);
  }
}
