/*
 * Checks that a frame sequence survives coding into a container and back, from the varint layer up
 * to whole blobs. Helpers build test sequences, read fields out of an encoded blob and join
 * containers byte by byte, so that the decoder tests can present streams with chosen faults. The
 * layout they share is a 19-byte header, one method byte per frame, a length-prefixed motion
 * payload, a length-prefixed residual payload and a 32-byte digest. Round-trip tests compare
 * sample values, while the corruption tests expect an exception or, for a few bytes, unchanged
 * frames.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/hash.hpp"
#include "qz7/numeric/intcode.hpp"
#include "qz7/video/coder.hpp"
#include "qz7/video/predict.hpp"

using namespace qz7;
using namespace qz7::video;

namespace {
constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t MIN = std::numeric_limits<int64_t>::min();

FrameSequence constant_frames(size_t n, size_t h, size_t w, int64_t v) {
  FrameSequence s(h, w);
  for (size_t i = 0; i < n; ++i) s.append(std::vector<int64_t>(h * w, v));
  return s;
}

FrameSequence moving_clip(size_t n, size_t h, size_t w, unsigned seed) {
  std::mt19937 rng(seed);
  // The 8 spare rows and columns leave room for the window, which shifts by at most 3 rows and 2
  // columns, so the index below stays inside the texture.
  std::vector<int64_t> texture((h + 8) * (w + 8));
  for (auto& t : texture) t = rng() % 200;
  FrameSequence s(h, w);
  for (size_t f = 0; f < n; ++f) {
    std::vector<int64_t> v(h * w);
    // Each frame is a window onto the same texture: frame 1 starts at (1, 1), frame 3 at (3, 0),
    // frame 4 at (0, 1). The stride is w + 8, the texture's width, not the frame's.
    for (size_t i = 0; i < h; ++i)
      for (size_t j = 0; j < w; ++j) v[i * w + j] = texture[(i + f % 4) * (w + 8) + j + (f % 3)];
    s.append(v);
  }
  return s;
}

std::string methods_of(const Bytes& c, size_t n) { return c.substr(HEADER_SIZE, n); }

uint32_t u32_at(const Bytes& c, size_t pos) {
  uint32_t v = 0;
  // Little-endian. The cast through unsigned char stops a byte such as 0x80 from being
  // sign-extended and setting all the higher bits of the result.
  for (int k = 0; k < 4; ++k) v |= uint32_t(static_cast<unsigned char>(c[pos + k])) << (8 * k);
  return v;
}

void put_u32(Bytes& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// A container assembled by hand from its parts.
Bytes assemble(uint32_t n, uint32_t h, uint32_t w, int res_id, int mv_id, const std::string& methods,
               const Bytes& motion, const Bytes& residual, const Bytes& trailer) {
  Bytes out("QZ7V\x01", 5);
  put_u32(out, n);
  put_u32(out, h);
  put_u32(out, w);
  // The residual back-end id comes before the motion one, although the motion payload precedes the
  // residual payload further down.
  out.push_back(char(res_id));
  out.push_back(char(mv_id));
  out += methods;
  put_u32(out, motion.size());
  out += motion;
  put_u32(out, residual.size());
  out += residual;
  return out + trailer;
}

// The tests pair this packing with back-end id 3 in the matching id field.
Bytes zlib_of(const std::vector<int64_t>& vals) { return zlib_compress(numeric::varint_pack(vals), 9); }
}  // namespace

TEST(VideoVarint, SharedCodingMatchesExamples) {
  // Signed values are zigzag-mapped before packing: 0, -1, 1 become 0, 1, 2, and 64 becomes 128,
  // which needs two bytes (80 01). The explicit length 5 keeps the leading zero byte from ending
  // the literal.
  EXPECT_EQ(numeric::varint_pack(std::vector<int64_t>{0, -1, 1, 64}), Bytes("\x00\x01\x02\x80\x01", 5));
  Bytes buf("\x00\x01\x02\x80\x01", 5);
  auto a = unvarint(buf, 2, 1);
  EXPECT_EQ(a.values, (std::vector<int64_t>{-1, 1}));
  EXPECT_EQ(a.pos, 3u);
  auto b = unvarint(buf, 1, a.pos);
  EXPECT_EQ(b.values, (std::vector<int64_t>{64}));
  EXPECT_EQ(b.pos, 5u);
  // Asking for no values hands back the start position untouched, even when it lies past the
  // 5-byte buffer.
  EXPECT_EQ(unvarint(buf, 0, 7).pos, 7u);
  EXPECT_TRUE(unvarint("", 0, 7).values.empty());
  // The second value has its continuation bit set but no byte follows, so the read must fail
  // instead of returning a partial number.
  EXPECT_THROW(unvarint(Bytes("\x02\x80", 2), 2, 0), IndexError);
}

TEST(VideoBackends, EveryOfferedBackendRoundTripsWithoutExtremeFlag) {
  for (int id : numeric::offered_backends()) {
    for (const Bytes& data : {Bytes(), Bytes(5000, 'a'), numeric::varint_pack(std::vector<int64_t>{1, -2, 300})}) {
      Bytes c = numeric::backend_compress(id, data, backend_options());
      EXPECT_EQ(numeric::backend_decompress(id, c, data.size() + 1, backend_options()), data) << id;
    }
  }
  EXPECT_FALSE(backend_options().xz_extreme);
  EXPECT_EQ(best_codec(""), (std::pair<int, Bytes>{0, ""}));
}

// A constant frame of 5 leaves a single intra residual of 5, while repeating it from the previous
// frame leaves none, so the 4 charged for inter is the price of its one block's vector. Equal
// costs go to the earlier method in the order raw, intra, inter. The first frame has no
// predecessor and cannot be inter.
TEST(FrameCoder, FrameChoicesOfTheExamples) {
  struct Case {
    FrameSequence frames;
    std::string methods;
  } cases[] = {
      {constant_frames(1, 16, 16, 0), std::string(1, M_RAW)},                 // zero costs 0 raw and intra
      {constant_frames(2, 16, 16, 5), std::string{char(M_INTRA), char(M_INTER)}},  // 4 < 5
      {constant_frames(2, 16, 16, 4), std::string{char(M_INTRA), char(M_INTRA)}},  // 4 == 4: intra first
      {constant_frames(3, 15, 40, 9), std::string{char(M_INTRA), char(M_INTRA), char(M_INTRA)}},  // too small
  };
  for (const auto& c : cases) {
    Bytes blob = encode_frames(c.frames);
    EXPECT_EQ(methods_of(blob, c.frames.size()), c.methods);
    EXPECT_TRUE(decode_frames(blob).same_values(c.frames));
  }
}

TEST(FrameCoder, SingleFrameHasEmptyMotionFields) {
  FrameSequence one = moving_clip(1, 24, 20, 4);
  Bytes blob = encode_frames(one);
  EXPECT_EQ(blob[18], 0);                         // motion back-end id
  EXPECT_EQ(u32_at(blob, HEADER_SIZE + 1), 0u);   // Lm
  // The residual length sits at this offset only because the motion payload is empty; otherwise it
  // would move by Lm bytes.
  uint32_t lr = u32_at(blob, HEADER_SIZE + 5);
  // 60 is 19 header bytes, 1 method byte, two 4-byte lengths and the 32-byte digest.
  EXPECT_EQ(blob.size(), 60u + lr);
  EXPECT_EQ(blob.substr(blob.size() - 32), frames_digest(one));
}

TEST(FrameCoder, MovingClipUsesMotionAndRoundTrips) {
  FrameSequence clip = moving_clip(6, 48, 40, 5);
  Bytes blob = encode_frames(clip);
  std::string m = methods_of(blob, 6);
  // The first frame has nothing to predict from, so at most 5 of the 6 can be inter; the bound
  // leaves one frame of slack.
  EXPECT_GE(std::count(m.begin(), m.end(), char(M_INTER)), 4);
  FrameSequence back = decode_frames(blob);
  EXPECT_TRUE(back.same_values(clip));
  EXPECT_EQ(back.sample_type(), SampleType::U8);
}

TEST(FrameCoder, WrapAroundValuesRoundTrip) {
  std::mt19937_64 rng(9);
  for (int t = 0; t < 4; ++t) {
    // Both sides stay at 16 or more, so motion prediction remains possible and its arithmetic is
    // exercised with extreme values too.
    size_t h = 16 + t * 3, w = 17 + t;
    FrameSequence s(h, w);
    std::vector<int64_t> v(h * w);
    for (int f = 0; f < 3; ++f) {
      for (auto& x : v) x = int64_t(rng());
      if (f == 1) std::fill(v.begin(), v.end(), MIN);
      // Even positions become MAX and odd ones keep fresh random values. Against the all-MIN frame
      // before it, MAX - MIN wraps to -1, which decoding must undo exactly.
      if (f == 2) for (size_t k = 0; k < v.size(); k += 2) v[k] = MAX;
      s.append(v);
    }
    FrameSequence back = decode_frames(encode_frames(s));
    EXPECT_TRUE(back.same_values(s));
    EXPECT_EQ(back.sample_type(), SampleType::I64);
  }
}

TEST(FrameCoder, SixteenBitAndNegativeSamplesKeepTheirType) {
  FrameSequence s(17, 18);
  std::vector<int64_t> v(17 * 18);
  // The largest sample is 305 * 211 = 64355: too big for 8 bits or signed 16 bits, but it fits
  // unsigned 16.
  for (size_t k = 0; k < v.size(); ++k) v[k] = int64_t(k * 211 % 65536);
  s.append(v);
  EXPECT_EQ(s.sample_type(), SampleType::U16);
  FrameSequence back = decode_frames(encode_frames(s));
  EXPECT_EQ(back.sample_type(), SampleType::U16);
  EXPECT_TRUE(back.same_values(s));
  // One negative sample beside 64355 rules out both 16-bit types, so the whole sequence widens to
  // I32.
  v[0] = -3;
  s.append(v);
  EXPECT_EQ(s.sample_type(), SampleType::I32);
  EXPECT_TRUE(decode_frames(encode_frames(s)).same_values(s));
}

TEST(FrameCoder, TrailerCoversLow32BitsOnly) {
  FrameSequence a(1, 2), b(1, 2);
  a.append(std::vector<int64_t>{1, 2});
  // 1 + 2^32 has the same low 32 bits as 1, so equal digests do not prove equal samples; the round
  // trip has to compare the values themselves.
  b.append(std::vector<int64_t>{1 + (int64_t(1) << 32), 2});
  EXPECT_EQ(frames_digest(a), frames_digest(b));
  EXPECT_TRUE(decode_frames(encode_frames(b)).same_values(b));
}

// The refusal is the encoder's alone: the decoder accepts a container whose frame count is 0.
TEST(FrameCoder, EmptySequenceIsRefused) { EXPECT_THROW(encode_frames(FrameSequence(4, 4)), ValueError); }

TEST(FrameDecoder, TolerantCases) {
  FrameSequence clip = moving_clip(3, 32, 32, 6);
  Bytes blob = encode_frames(clip);
  Bytes appended = blob + "extra";
  // The digest is located by walking the lengths from the front, so bytes after it do not disturb
  // decoding.
  EXPECT_TRUE(decode_frames(appended).same_values(clip));
  Bytes version = blob;
  version[4] = 7;
  EXPECT_TRUE(decode_frames(version).same_values(clip));
  // n = 0 with empty payloads and the digest of nothing.
  EXPECT_TRUE(decode_frames(assemble(0, 5, 5, 0, 0, "", "", "", sha256(""))).empty());
  // A method byte of 3 reads like 2.
  std::vector<int64_t> frame(256, 5);
  FrameSequence two = constant_frames(2, 16, 16, 5);
  // Residuals of all frames share one stream: 256 intra values for the first frame, then 256 zeros
  // for the second, which equals its prediction.
  Bytes res = zlib_of([&] {
    std::vector<int64_t> r = grad_fwd(two.frame(0)).v;
    r.resize(512, 0);
    return r;
  }());
  Bytes c = assemble(2, 16, 16, 3, 3, std::string{char(M_INTRA), char(3)}, zlib_of({0, 0}), res, frames_digest(two));
  EXPECT_TRUE(decode_frames(c).same_values(two));
}

TEST(FrameDecoder, CorruptContainersFailCleanly) {
  FrameSequence two = constant_frames(2, 16, 16, 5);
  Bytes good = encode_frames(two);
  Bytes digest = frames_digest(two);
  std::vector<int64_t> intra = grad_fwd(two.frame(0)).v;
  std::vector<int64_t> both = intra;
  // With 512 values this stream is complete for two 16 x 16 frames; the intra part alone is half
  // of that and serves as the short stream.
  both.resize(512, 0);
  // Cutting 40 bytes removes the digest and 8 residual bytes, whereas cutting 5 only shortens the
  // digest. In the varint overflow, nine bytes carry 63 bits, so the 0x02 in the tenth would set
  // bit 64. The bomb expands to 1000 bytes for a frame of 4 samples.
  struct Case {
    const char* name;
    Bytes blob;
    const char* message;  // part of the expected message
  } cases[] = {
      {"empty", "", "not an QZ7V container"},
      {"wrong magic", "QZ7O" + good.substr(4), "not an QZ7V container"},
      {"short header", good.substr(0, 12), "too short"},
      {"method bytes cut", good.substr(0, HEADER_SIZE + 1), "too short"},
      {"motion length cut", good.substr(0, HEADER_SIZE + 3), "too short"},
      {"residual payload past end", good.substr(0, good.size() - 40), "past the end"},
      {"trailer altered", good.substr(0, good.size() - 1) + "!", "integrity check failed (QZ7V trailer mismatch)"},
      {"trailer cut", good.substr(0, good.size() - 5), "integrity check failed (QZ7V trailer mismatch)"},
      {"unknown back-end", assemble(2, 16, 16, 9, 3, std::string{1, 2}, zlib_of({0, 0}), zlib_of(both), digest),
       "unknown back-end id 9"},
      {"garbage payload", assemble(2, 16, 16, 3, 3, std::string{1, 2}, zlib_of({0, 0}), "garbage!", digest),
       "corrupt residual stream"},
      {"residual too short", assemble(2, 16, 16, 3, 3, std::string{1, 2}, zlib_of({0, 0}), zlib_of(intra), digest),
       "fewer values"},
      {"empty residual for frames", assemble(1, 16, 16, 0, 0, std::string{0}, "", "", digest), "fewer values"},
      {"huge frame claim", assemble(1, 65535, 65535, 3, 0, std::string{0}, "", zlib_of({1, 2, 3}), digest),
       "fewer values"},
      {"huge count claim", assemble(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, "", "", "", digest), "too short"},
      {"motion stream short", assemble(2, 16, 16, 3, 3, std::string{1, 2}, zlib_of({0}), zlib_of(both), digest),
       "fewer vectors"},
      {"motion first frame", assemble(2, 16, 16, 3, 3, std::string{2, 2}, zlib_of({0, 0, 0, 0}), zlib_of(both), digest),
       "no previous frame"},
      {"vector outside frame", assemble(2, 16, 16, 3, 3, std::string{1, 2}, zlib_of({1, 0}), zlib_of(both), digest),
       "outside the previous frame"},
      {"vector overflow", assemble(2, 16, 16, 3, 3, std::string{1, 2}, zlib_of({MIN, MAX}), zlib_of(both), digest),
       "outside the previous frame"},
      {"varint overflow", assemble(1, 1, 1, 3, 0, std::string{0}, "", zlib_compress(Bytes("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 10), 9), digest),
       "bad value"},
      {"stream bomb", assemble(1, 2, 2, 3, 0, std::string{0}, "", zlib_compress(Bytes(1000, '\0'), 9), digest),
       "larger than its frames"},
  };
  for (const auto& c : cases) {
    try {
      // Only ValueError is caught below, so any other exception type also fails the test.
      decode_frames(c.blob);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(FrameDecoder, EveryCutAndFlippedByteFailsOrDecodesSafely) {
  FrameSequence clip = moving_clip(3, 32, 33, 7);
  Bytes good = encode_frames(clip);
  // Every proper prefix must throw, including the one that lacks just the digest's last byte.
  for (size_t k = 0; k < good.size(); ++k) EXPECT_THROW(decode_frames(good.substr(0, k)), Failure) << k;
  for (size_t k = 0; k < good.size(); ++k) {
    // The masks flip the lowest bit, the highest bit and all bits. A motion byte 2 becomes 3, 0x82
    // or 0xFD, all still read as motion; an intra byte 1 turned into 0x81 must be rejected.
    for (unsigned char mask : {0x01, 0x80, 0xFF}) {
      Bytes bad = good;
      bad[k] = static_cast<char>(bad[k] ^ mask);
      try {
        FrameSequence f = decode_frames(bad);
        // Only the version byte, or a motion method byte turned into
        // another value of 2 or more (read alike), may change unnoticed.
        bool method = k >= HEADER_SIZE && k < HEADER_SIZE + 3 && static_cast<unsigned char>(good[k]) >= 2 &&
                      static_cast<unsigned char>(bad[k]) >= 2;
        EXPECT_TRUE(k == 4 || method) << k;
        EXPECT_TRUE(f.same_values(clip));
      } catch (const Failure&) {
      }
    }
  }
}
