/*
 * Checks the container format and the search that fills it. One group of tests builds containers
 * by hand from a chosen transform and back-end, then compares bytes, offsets and digests, or
 * damages them and expects a failure. The other calls compress_column and checks the error bound,
 * the rounding and the choice among equal sizes. They share one list of sample columns, some
 * fixed, some from a seeded generator and some from test data files. A decoded column is accepted
 * on the strength of a SHA-256 trailer over the restored values, which many expectations here rely
 * on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "backend_tools.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/json.hpp"
#include "qz7/numeric/backends.hpp"
#include "qz7/numeric/intcode.hpp"
#include "qz7/numeric/npy.hpp"
#include "qz7/optimize/optimize.hpp"
#include "qz7/testkit.hpp"

using namespace qz7;
using namespace qz7::optimize;

namespace {
constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t MIN = std::numeric_limits<int64_t>::min();

// A lossless container of x with a chosen transform and back-end.
Bytes build(const Column& x, int method, int codec) {
  Encoded e = transform(method).encode(x);
  Bytes payload = numeric::backend_compress(codec, numeric::varint_pack(e.residual));
  // Mode 0 and step 0 mark a lossless container. The last argument is the column that decoding
  // should restore; the trailer is its digest.
  return pack(0, method, codec, e.params, payload, x.size(), 0, x);
}

// Reads one integer column, with field counted from 0. Each data row needs at least that many
// commas, and quoted commas are not understood.
Column column_of_csv(const std::string& path, size_t field) {
  Bytes text = read_file(path);
  Column col;
  size_t pos = text.find('\n') + 1;  // skip the header row
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl == Bytes::npos ? text.size() : nl + 1;
    size_t start = 0;
    // Each pass moves start just past the next comma: in "a,b,5" with field 2 it goes from 0 to 2
    // and then to 4.
    for (size_t k = 0; k < field; ++k) start = line.find(',', start) + 1;
    col.push_back(std::stoll(line.substr(start, line.find(',', start) - start)));
  }
  return col;
}

// Tests pick entries by position, [3] for the random walk and [6] for the volume, so new columns
// belong at the end. The fixed seed gives the same walk on each run.
std::vector<std::pair<std::string, Column>> columns() {
  std::vector<std::pair<std::string, Column>> out;
  std::mt19937_64 rng(99);
  Column walk(4000);
  int64_t v = 1000000;
  // Steps run from -20 to 20. The cast comes before the subtraction, which would otherwise wrap in
  // unsigned arithmetic.
  for (auto& w : walk) w = v += static_cast<int64_t>(rng() % 41) - 20;
  // Neighbours such as MIN and MAX differ by more than 64 bits can hold, so the transforms must
  // wrap and unwrap here.
  Column extremes = {MIN, MAX, 0, -1, MIN, MIN + 1, MAX - 1, MAX};
  Bytes bytes = read_file(std::string(QZ7_TESTDATA) + "/csv/airports.csv").substr(0, 6000);
  Column raw(bytes.begin(), bytes.end());
  // char may be signed; the mask brings each value into 0 to 255.
  for (auto& b : raw) b &= 0xFF;
  std::string npy = std::string(QZ7_TESTDATA) + "/npy/";
  out.push_back({"empty", {}});
  out.push_back({"constant", Column(500, -77)});
  out.push_back({"extremes", extremes});
  out.push_back({"random walk", walk});
  out.push_back({"raw bytes", raw});
  out.push_back({"close cents", numeric::npy_to_int64(numeric::read_npy(npy + "sp500-close-cents.npy"), numeric::FloatToInt::RequireExact)});
  out.push_back({"volume", numeric::npy_to_int64(numeric::read_npy(npy + "sp500-volume.npy"), numeric::FloatToInt::RequireExact)});
  out.push_back({"topo", numeric::npy_to_int64(numeric::read_npy(npy + "topobathy-topo.npy"), numeric::FloatToInt::Truncate)});
  out.push_back({"csv volume", column_of_csv(std::string(QZ7_TESTDATA) + "/csv/sp500-2000.csv", 6)});
  return out;
}

// Expects two digits and a space per byte, so "14 00 " gives the bytes 20 and 0. The space after
// the last byte may be left out.
Bytes hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 3) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

using testkit::pipe_through;
}  // namespace

TEST(OptContainer, EveryTransformAndBackendRoundTripsEveryColumn) {
  for (const auto& [name, x] : columns()) {
    for (int method = 0; method < kTransformCount; ++method) {
      // An empty column is tried with two transforms only: fft_encode, for one, refuses it, while
      // arlpc_encode passes short columns through.
      if (x.empty() && method != kIdentity && method != kArLpc) continue;
      for (int codec : numeric::offered_backends()) {
        Bytes blob;
        try {
          blob = build(x, method, codec);
        } catch (const ValueError&) {
          EXPECT_EQ(method, kFftSparse) << name;  // coefficients beyond 64 bits
          // Encoding failed before the back-end mattered, so the other back-ends would fail alike.
          break;
        }
        auto [col, meta] = decompress_column(blob);
        EXPECT_EQ(col, x) << name << " " << method << " " << codec;
        EXPECT_EQ(meta.method, transform(method).name);
        EXPECT_EQ(meta.codec, numeric::backend_name(codec));
        EXPECT_EQ(meta.mode, Mode::Lossless);
      }
    }
    Bytes best = compress_column(x);
    EXPECT_EQ(decompress_column(best).first, x) << name;
    // Never worse than the plain values under the best back-end.
    Bytes raw = numeric::varint_pack(x);
    size_t plain = SIZE_MAX;
    for (int codec : numeric::offered_backends()) plain = std::min(plain, numeric::backend_compress(codec, raw).size());
    // 64 is the fixed cost of a container: 32 bytes of header and 32 of trailer.
    EXPECT_LE(best.size(), plain + 64) << name;
  }
}

// Cuts the compressed payload out of a container and feeds it to an outside decoder, which shows
// that the payload is a standard stream and not merely something this library can read back.
TEST(OptContainer, PayloadOfEveryBackendDecodesWithTheRealTool) {
  const auto& tools = numeric::testing::kBackendDecoders;
  Column x = columns()[3].second;
  for (int codec : numeric::offered_backends()) {
    Bytes blob = build(x, kDelta, codec);
    // The low byte of the parameter length. The delta transform has no parameters, so the payload
    // starts right after the header, at byte 32.
    uint32_t plen = static_cast<uint8_t>(blob[24]);
    ASSERT_EQ(plen, 0u);
    size_t clen = 0;
    // The payload length is a 32-bit little-endian number at byte 28.
    for (int k = 3; k >= 0; --k) clen = (clen << 8) | static_cast<uint8_t>(blob[28 + k]);
    ASSERT_EQ(blob.size(), 64 + clen);
    EXPECT_EQ(pipe_through(tools[codec], blob.substr(32, clen)), numeric::varint_pack(delta_encode(x).residual))
        << numeric::backend_name(codec);
  }
}

TEST(OptContainer, HeaderLayoutMetaAndCertificate) {
  Column x = {4, 8, 15};
  Bytes payload = numeric::backend_compress(3, numeric::varint_pack(delta_encode(x).residual));
  Bytes blob = pack(0, 1, 3, "", payload, 3, 0, x);
  // In order: four magic bytes, version 2, mode 0, method 1, back-end 3, the count 3 in eight
  // bytes, the step 0 in eight bytes and the parameter length 0 in four. The comparison stops
  // before the payload length, which depends on the back-end's output.
  EXPECT_EQ(blob.substr(0, 28), hex("51 5A 37 4F 02 00 01 03 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "));
  EXPECT_EQ(blob.size(), 64 + payload.size());
  // The trailer covers the restored values, each as eight little-endian bytes, and not the bytes
  // of the container.
  Bytes le;
  for (int64_t v : x)
    for (int k = 0; k < 8; ++k) le.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * k)) & 0xFF));
  EXPECT_EQ(blob.substr(blob.size() - 32), sha256(le));
  EXPECT_EQ(render_map(decompress_column(blob).second.to_json()),
            "{'mode': 'lossless', 'method': 'delta', 'codec': 'zlib', 'max_abs_error': 0}");

  // The same payload with step 20: the decoded indices 4, 8 and 15 are multiplied to 80, 160 and
  // 300. The step appears at byte 16 as hex 14.
  Bytes bounded = pack(1, 1, 3, "", payload, 3, 20, Column{80, 160, 300});
  EXPECT_EQ(bounded.substr(5, 1), "\x01");
  EXPECT_EQ(bounded.substr(16, 8), hex("14 00 00 00 00 00 00 00 "));
  EXPECT_EQ(decompress_column(bounded).first, (Column{80, 160, 300}));

  Json lossless = bound_certificate(blob);
  std::string digest = sha256_hex(blob);
  EXPECT_EQ(lossless["container_sha256"], digest);
  // The certificate digest is taken over mode, error and container digest joined by bars, so a
  // change to one of them changes it.
  EXPECT_EQ(lossless["certificate_sha256"], sha256_hex("lossless|0|" + digest));
  EXPECT_EQ(lossless.size(), 4u);
  // Keys keep their order of insertion; sorted by name, "certificate_sha256" would come first.
  EXPECT_EQ(lossless.begin().key(), "mode");

  // Steps 1, 4 and 5 report 0, 2 and 2.
  for (auto [step, err] : {std::pair{1, 0}, {4, 2}, {5, 2}}) {
    // The indices are stored and multiplied by the step on decoding. Rounding to the nearest
    // multiple moves an integer by at most half a step, and 5 / 2 in whole numbers is 2.
    Column idx = {1, 2, 3};
    Column restored = {step, 2 * step, 3 * step};
    Bytes p = numeric::backend_compress(0, numeric::varint_pack(idx));
    Bytes b = pack(1, 0, 0, "", p, 3, step, restored);
    auto [col, meta] = decompress_column(b);
    EXPECT_EQ(col, restored);
    EXPECT_EQ(meta.max_abs_error, err);
    EXPECT_EQ(meta.mode, Mode::Bounded);
    Json cert = bound_certificate(b);
    EXPECT_EQ(cert["certificate_sha256"], sha256_hex("bounded|" + std::to_string(err) + "|" + sha256_hex(b)));
  }

  // The version byte is never compared, but the certificate covers it;
  // bytes after the trailer are ignored and covered as well.
  Bytes v9 = blob;
  v9[4] = 9;
  EXPECT_EQ(decompress_column(v9).first, x);
  EXPECT_NE(bound_certificate(v9)["certificate_sha256"], lossless["certificate_sha256"]);
  EXPECT_EQ(decompress_column(blob + "tail").first, x);
  EXPECT_NE(bound_certificate(blob + "tail")["container_sha256"], digest);
}

TEST(OptContainer, DamagedContainersFailWithTheirMessages) {
  Column x = columns()[3].second;
  Bytes good = build(x, kDelta, 0);
  // Each helper changes a copy, so good stays intact for the next case. The offsets used below are
  // 6 for the method, 7 for the back-end, 8 for the count, 16 for the step, 24 for the parameter
  // length and 28 for the payload length.
  auto with = [&](size_t at, char c) {
    Bytes b = good;
    b[at] = c;
    return b;
  };
  auto set_le = [](Bytes b, size_t at, uint64_t v, int size) {
    for (int k = 0; k < size; ++k) b[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    return b;
  };
  // An empty kind accepts any Failure, an empty message any text. The "wrong transform" case
  // decompresses without trouble and is caught by the trailer alone. The "step changed" case
  // expects a trailer mismatch too, so the step field counts even when the mode byte says
  // lossless.
  struct Case {
    const char* name;
    Bytes blob;
    std::string kind;
    std::string message;  // empty: any text
  } cases[] = {
      {"first byte changed", with(0, 'X'), "RuntimeError", "not an QZ7O container"},
      {"too short for the magic", "QZ7", "RuntimeError", "not an QZ7O container"},
      {"cut inside the header", good.substr(0, 20), "ValueError", ""},
      {"cut inside the payload length", good.substr(0, 30), "ValueError", ""},
      {"cut by one byte", good.substr(0, good.size() - 1), "ValueError", "integrity check failed (QZ7O trailer mismatch)"},
      {"trailer byte changed", with(good.size() - 1, static_cast<char>(good.back() ^ 1)), "ValueError",
       "integrity check failed (QZ7O trailer mismatch)"},
      {"back-end byte 7", with(7, 7), "KeyError", "unknown back-end id 7"},
      {"method byte 9", with(6, 9), "KeyError", "unknown transform id 9"},
      {"wrong transform", with(6, 0), "ValueError", "integrity check failed (QZ7O trailer mismatch)"},
      {"payload byte changed", with(40, static_cast<char>(good[40] ^ 0x55)), "", ""},
      {"huge value count", set_le(good, 8, uint64_t{1} << 60, 8), "", ""},
      {"count one too many", set_le(good, 8, x.size() + 1, 8), "IndexError", ""},
      {"huge parameter length", set_le(good, 24, 0xFFFFFFF0u, 4), "ValueError", ""},
      {"huge payload length", set_le(good, 28, 0xFFFFFFF0u, 4), "", ""},
      {"zstd id on an xz payload", with(7, 1), "", ""},
      {"step changed", set_le(good, 16, 3, 8), "ValueError", "integrity check failed (QZ7O trailer mismatch)"},
  };
  for (const auto& c : cases) {
    try {
      decompress_column(c.blob);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const Failure& e) {
      if (!c.kind.empty()) {
        EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      }
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.name;
      }
    }
  }
  // The back-end is looked up before anything is decompressed, the transform after.
  Bytes both = with(7, 7);
  // With both ids wrong, the message tells which lookup came first.
  both[6] = 9;
  EXPECT_THROW(decompress_column(both), KeyError);
  try {
    decompress_column(both);
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "unknown back-end id 7");
  }
  // Hostile spectral parameters: a kept count far beyond what they hold.
  Encoded fe = fft_encode(x);
  Bytes params = fe.params;
  // Bytes 4 to 7 of the spectral parameters hold the kept count, now 2^32 - 1. fft_decode compares
  // it with the bytes present before it applies the fixed limit, hence IndexError and not
  // ValueError.
  params[4] = params[5] = params[6] = params[7] = '\xff';
  Bytes bad = pack(0, kFftSparse, 3, params, numeric::backend_compress(3, numeric::varint_pack(fe.residual)), x.size(), 0, x);
  EXPECT_THROW(decompress_column(bad), IndexError);
}

TEST(OptSearch, BoundedModeExamples) {
  struct Case {
    Column x;
    double frac;
    Column restored;
    int64_t step;
  } cases[] = {
      {{0, 30, 50, 70, 1000}, 0.01, {0, 40, 40, 80, 1000}, 20},
      {{5, 6}, 1.0, {4, 6}, 2},
      {Column(6, 31), 0.4, Column(6, 31), 1},
  };
  for (const auto& c : cases) {
    Bytes blob = compress_column(c.x, c.frac);
    auto [col, meta] = decompress_column(blob);
    EXPECT_EQ(col, c.restored);
    EXPECT_EQ(meta.mode, Mode::Bounded);
    EXPECT_EQ(meta.max_abs_error, c.step / 2);
    int64_t step = 0;
    // Reads the step back from header bytes 16 to 23, lowest byte first.
    for (int k = 7; k >= 0; --k) step = (step << 8) | static_cast<uint8_t>(blob[16 + k]);
    EXPECT_EQ(step, c.step);
  }
  // A fraction of zero, below zero or NaN selects lossless mode, shown by mode byte 0 and by the
  // 64-bit limits coming back unchanged.
  for (double frac : {0.0, -1.0, std::nan("")}) {
    Column ext = {MIN, MAX, 0, 17};
    Bytes blob = compress_column(ext, frac);
    EXPECT_EQ(blob[5], 0);
    EXPECT_EQ(decompress_column(blob).first, ext);
  }
  // Bounded mode refuses an empty column, while lossless mode stores it.
  EXPECT_THROW(compress_column(Column{}, 0.01), ValueError);
  EXPECT_EQ(decompress_column(compress_column(Column{})).first, Column{});
  // An infinite step, or one beyond 64 bits, must be refused before it is converted to an integer.
  EXPECT_THROW(compress_column(Column{1, 5}, INFINITY), ValueError);
  EXPECT_THROW(compress_column(Column{1, 5}, 1e308), ValueError);
  EXPECT_THROW(compress_column(Column{0, int64_t{1} << 62}, 2.0), ValueError);  // step 2^64
  // Floating-point input is truncated toward zero before anything else.
  std::vector<double> d = {2.9, -2.9};
  EXPECT_EQ(decompress_column(compress_column(std::span<const double>(d))).first, (Column{2, -2}));
  // NaN has no integer to truncate to, so it is an error.
  std::vector<double> nan = {1.0, std::nan("")};
  EXPECT_THROW(compress_column(std::span<const double>(nan)), ValueError);
}

TEST(OptSearch, BoundHoldsForEveryValueIncludingTheLimits) {
  std::mt19937_64 rng(3);
  Column big = {0, MAX, MAX - 1, int64_t{1} << 62, MAX / 3 * 2};
  Column neg = {MIN, MIN + 1, -1, MIN / 3 * 2, 0};
  Column wide;
  // The shift gives values from 0 to 2^63 - 1, so subtracting 2^61 cannot overflow.
  for (int i = 0; i < 200; ++i) wide.push_back(static_cast<int64_t>(rng() >> 1) - (int64_t{1} << 61));
  for (const Column& x : {big, neg, wide, columns()[6].second}) {
    // Fractions stay below 0.5 because the range of neg is 2^63: at 0.49 the step is about 0.98 *
    // 2^63 and still fits in int64_t.
    for (double frac : {0.001, 0.1, 0.3, 0.49}) {
      auto [col, meta] = decompress_column(compress_column(x, frac));
      ASSERT_EQ(col.size(), x.size());
      for (size_t i = 0; i < x.size(); ++i) {
        // The difference is taken in 128 bits, so that a badly wrong result shows up as a large
        // error instead of overflowing.
        __int128 err = static_cast<__int128>(col[i]) - x[i];
        if (err < 0) err = -err;
        EXPECT_LE(err, meta.max_abs_error) << "frac " << frac << " value " << x[i];
      }
    }
  }
  EXPECT_THROW(quantise(MAX, 2), ValueError);  // ties to 2^62, whose multiple does not fit
  // MAX - 1 is even, so its half, 2^62 - 1, is exact. The next three are ties that go to the even
  // neighbour: -2.5 to -2, 3.5 to 4 and -3.5 to -4.
  EXPECT_EQ(quantise(MAX - 1, 2), (int64_t{1} << 62) - 1);
  EXPECT_EQ(quantise(-5, 2), -2);
  EXPECT_EQ(quantise(7, 2), 4);
  EXPECT_EQ(quantise(-7, 2), -4);
}

// Repeats the whole search by hand and compares each candidate with the one that try_all and
// compress_column settled on.
TEST(OptSearch, TiesKeepTheEarlierTransformAndBackend) {
  // A constant column: identity and delta totals may tie, and every
  // candidate of the search is at least as large as the one kept.
  for (const Column& x : {Column(64, 5), Column{1, 2, 3}, columns()[3].second}) {
    Bytes blob = compress_column(x);
    auto best = try_all(x);
    ASSERT_TRUE(best);
    EXPECT_EQ(blob.size(), best->total + 64);
    EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(blob[6])), best->method);
    EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(blob[7])), best->codec);
    for (int m = 0; m < kTransformCount; ++m) {
      Encoded e;
      try {
        e = transform(m).encode(x);
      } catch (const std::exception&) {
        // A transform that cannot encode the column is no candidate, so it is passed over.
        continue;
      }
      for (int c : numeric::offered_backends()) {
        // Size means parameters plus compressed payload; the fixed 64 bytes are the same for each
        // candidate and cannot change the ranking.
        uint64_t tot = e.params.size() + numeric::backend_compress(c, numeric::varint_pack(e.residual)).size();
        EXPECT_GE(tot, best->total);
        if (tot == best->total) {
          // An equal total is allowed only for the winner itself, for a later transform, or for
          // the same transform with a back-end further down the offered list. Position in that
          // list decides, not the back-end's id.
          EXPECT_TRUE(m > best->method || (m == best->method && c == best->codec) ||
                      (m == best->method && std::find(numeric::offered_backends().begin(), numeric::offered_backends().end(), c) >
                                                std::find(numeric::offered_backends().begin(), numeric::offered_backends().end(), best->codec)));
        }
      }
    }
  }
}

TEST(OptContainer, RandomlyDamagedContainersFailCleanlyOrDecodeVerified) {
  std::mt19937_64 rng(2024);
  Column x = columns()[3].second;
  x.resize(600);
  std::vector<Bytes> good;
  // One container per transform, with back-end 3 for odd method ids and 1 for even ones. The
  // rounds below take them in turn.
  for (int method = 0; method < kTransformCount; ++method) good.push_back(build(x, method, method % 2 ? 3 : 1));
  int failures = 0;
  for (int round = 0; round < 600; ++round) {
    Bytes b = good[static_cast<size_t>(round) % good.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = static_cast<char>(rng()); break;
        // Cutting at position 0 leaves nothing, and the next edit would then divide by zero in
        // rng() % b.size(); the check after the switch ends the edits in that case.
        case 1: b.resize(at); break;
        default: b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8))); break;
      }
      if (b.empty()) break;
    }
    try {
      auto [col, meta] = decompress_column(b);
      EXPECT_EQ(col, x) << round;  // only harmless edits (version byte, tail) decode
    } catch (const Failure&) {
      ++failures;
    }
  }
  // Guards the test itself: were most of the 600 rounds to decode, the edits would not be doing
  // real damage.
  EXPECT_GT(failures, 500);
}
