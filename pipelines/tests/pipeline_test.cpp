#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/refusal.hpp"
#include "qz7/testkit.hpp"
#include "qz7/text.hpp"
#include "qz7/varint.hpp"
#include "raw_fallback.hpp"
#include "test_codecs.hpp"

using namespace qz7;
using namespace std::string_literals;
using testing_codecs::Identity;
using testing_codecs::Override;

namespace {

// Runs f, which returns a pipeline's report, and gives the lines the
// command line prints from it; the pipeline itself must print nothing.
template <typename F>
std::string printed(F f) {
  testing::internal::CaptureStdout();
  std::string text;
  try {
    text = f().text();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  return text;
}

// The report a refusal carries for the command line, with nothing printed.
template <typename F>
std::string refusal_of(F f) {
  testing::internal::CaptureStdout();
  std::string text = "<no GateRefusal>";
  try {
    f();
  } catch (const GateRefusal& e) {
    text = refusal_report(e);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  return text;
}

std::string qz7_message(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  std::string msg = "<no QZ7Error>";
  try {
    f();
  } catch (const QZ7Error& e) {
    msg = e.what();
  }
  testing::internal::GetCapturedStdout();
  return msg;
}

Bytes log_text(int lines) {
  Bytes s;
  for (int i = 0; i < lines; ++i) s += "2024-01-01 12:00:" + std::to_string(i % 60) + " host app[" + std::to_string(i) + "]: event\n";
  return s;
}

struct Dir : testkit::Scratch {
  Dir() : testkit::Scratch("qz7test") {}
  std::string file(const std::string& name) const { return path(name); }
  size_t count() const { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {})); }
};

// Identity codecs for every domain; "broken" decodes wrongly.
Override identity_everywhere(bool broken = false, bool lie = false) {
  return Override([=](const std::string& d) -> CodecPtr {
    if (d == "nope") return nullptr;
    return std::make_unique<Identity>(broken, lie);
  });
}

}  // namespace

TEST(Compress, RoundTripAndReportLines) {
  Override hook([](const std::string&) -> CodecPtr { return std::make_unique<testing_codecs::Counting>(); });
  Dir dir;
  std::string in = dir.file("app.log"), out = dir.file("app.qz7"), back = dir.file("back.log");
  write_file(in, testing_codecs::Counting::text(20000));
  uint64_t written = 0;
  std::string report = printed([&] {
    auto report = compress("log", in, out);
    written = report.container_size;
    return report;
  });
  EXPECT_EQ(written, file_size(out));
  std::vector<std::string> lines = split(report, '\n');
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "[log] app.log");
  EXPECT_EQ(lines[1].substr(0, 13), "  original : ");
  EXPECT_EQ(lines[1].size(), 13u + 14 + 6);
  EXPECT_NE(lines[2].find("% of original)  [log transform]"), std::string::npos);
  EXPECT_EQ(lines[3].rfind("  vs structured ", 0), 0u);
  EXPECT_EQ(lines[4], "  stats    : {'lines': 20000}");
  EXPECT_EQ(lines[5].rfind("  LOSSLESS (byte-for-byte): True   (", 0), 0u);
  Bytes container = read_file(out);
  EXPECT_EQ(container.substr(0, 5), MAGIC + "\x03");
  EXPECT_EQ(container.substr(container.size() - 36, 32), sha256(read_file(in)));
  std::string d = printed([&] { return decompress(out, back); });
  EXPECT_EQ(read_file(back), read_file(in));
  EXPECT_EQ(d, "[log] decompressed -> " + back + " (" + with_commas(uint64_t(file_size(in))) +
                   " bytes)\n  integrity: SHA-256 verified (decode == original)\n");
}

TEST(Compress, RawFallbackKeepQueryableAndQuiet) {
  auto hook = identity_everywhere();
  Dir dir;
  std::string in = dir.file("t.csv"), out = dir.file("t.qz7");
  write_file(in, log_text(500));
  // The identity codec's container is larger than raw by the stream header.
  std::string r = printed([&] { return compress("qcolumnar", in, out); });
  EXPECT_EQ(r.rfind("  note: RAW fallback won on size", 0), 0u);
  EXPECT_NE(r.find("; NOT queryable: the raw form was smaller (--keep-queryable keeps it queryable)]"),
            std::string::npos);
  EXPECT_NE(r.find("[RAW-LZMA fallback"), std::string::npos);
  EXPECT_EQ(read_file(out)[4], '\xff');
  Bytes first = read_file(out);
  printed([&] { return compress("qcolumnar", in, out); });
  EXPECT_EQ(read_file(out), first);
  CompressOptions keep;
  keep.keep_queryable = true;
  // Kept queryable, the raw form is never made.
  r = printed([&] { return compress("qjson2", in, out, keep); });
  EXPECT_NE(r.find("[qjson2 transform (kept queryable)]\n  vs structured "), std::string::npos) << r;
  EXPECT_NE(r.find(" / raw-lzma not made\n"), std::string::npos) << r;
  EXPECT_EQ(read_file(out)[4], '\x0b');
  r = printed([&] { return compress("log", in, out, keep); });
  EXPECT_NE(r.find("[RAW-LZMA fallback"), std::string::npos);
  EXPECT_EQ(r.find("note:"), std::string::npos);
  // zstd raw container still reports raw-lzma and decodes.
  CompressOptions z;
  z.backend = B_ZSTD;
  printed([&] { return compress("log", in, out, z); });
  Bytes c = read_file(out);
  EXPECT_EQ(c.substr(4, 2), "\xff\x01");
  printed([&] { return decompress(out, dir.file("x")); });
  EXPECT_EQ(read_file(dir.file("x")), read_file(in));
}

// Random words of a small vocabulary: bzip2's block sorting beats the
// dictionary coders on them.
Bytes word_text(size_t size) {
  static const char* const words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta",
                                      "eta",   "theta", "iota", "kappa", "lambda",  "mu"};
  std::mt19937 rng(5);
  Bytes s;
  while (s.size() < size) {
    for (int n = 3 + rng() % 10; n > 0; --n) s += std::string(words[rng() % 12]) + (n > 1 ? " " : "\n");
  }
  return s;
}

// Against a structured form that codes nothing (the identity codec, its
// stream stored), the raw form wins with the back-end that codes the input
// smallest among those offered for its size and preset, and restores it.
TEST(Compress, RawFormTakesTheSmallestOfferedBackEnd) {
  Override hook([](const std::string&) -> CodecPtr {
    auto c = std::make_unique<Identity>();
    c->store({"data"});
    return c;
  });
  Dir dir;
  const struct {
    const char* what;
    Bytes input;
    int preset;
    Backend backend;
    Backend expected;
  } cases[] = {
      {"short log lines: brotli", log_text(100), 9, B_XZ, B_BROTLI},
      {"words: bzip2", word_text(250000), 9, B_XZ, B_BZIP2},
      {"words past the sizes bzip2 and brotli are offered for: xz", word_text(1100000), 9, B_XZ, B_XZ},
      {"another preset: xz alone", word_text(250000), 6, B_XZ, B_XZ},
      {"back-end zstd: zstd alone", log_text(100), 9, B_ZSTD, B_ZSTD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string in = dir.file("t.log"), out = dir.file("t.qz7"), back = dir.file("back");
    write_file(in, c.input);
    CompressOptions o;
    o.preset = c.preset;
    o.backend = c.backend;
    std::string r = printed([&] { return compress("log", in, out, o); });
    EXPECT_NE(r.find("[RAW-LZMA fallback"), std::string::npos) << r;
    const Bytes container = read_file(out);
    EXPECT_EQ(container[4], '\xff');
    EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(container[5])), static_cast<int>(c.expected));
    printed([&] { return decompress(out, back); });
    EXPECT_EQ(read_file(back), c.input);
  }
  // At preset 9 the xz candidate is xz -9e's own stream.
  const Bytes words = word_text(1100000);
  write_file(dir.file("w"), words);
  printed([&] { return compress("log", dir.file("w"), dir.file("w.qz7")); });
  const Bytes c = read_file(dir.file("w.qz7"));
  EXPECT_EQ(c.substr(6, c.size() - 6 - 36), xz_compress(words, 9, true));
  // Short inputs are coded both with and without the extreme setting, and
  // keep the smaller: on this real VCF plain -9 is the smaller by 0.6%.
  const Bytes vcf = read_file(std::string(QZ7_TESTDATA) + "/wide/vcf/mutationalpatterns/blood-AC.vcf");
  write_file(dir.file("v"), vcf);
  printed([&] { return compress("log", dir.file("v"), dir.file("v.qz7")); });
  const Bytes v = read_file(dir.file("v.qz7"));
  const Bytes plain = xz_compress(vcf, 9, false), extreme = xz_compress(vcf, 9, true);
  ASSERT_LT(plain.size(), extreme.size());
  EXPECT_EQ(static_cast<int>(static_cast<uint8_t>(v[5])), static_cast<int>(B_XZ));
  EXPECT_EQ(v.substr(6, v.size() - 6 - 36), plain);
}

// Past the size measured whole, a sample tells when the raw form cannot
// win: then it is not made at all.
TEST(Compress, RawFormIsNotMadeWhereTheStructuredOneIsClearlySmaller) {
  Override hook([](const std::string&) -> CodecPtr { return std::make_unique<testing_codecs::Counting>(); });
  Dir dir;
  const std::string in = dir.file("n.txt"), out = dir.file("n.qz7"), back = dir.file("back");
  write_file(in, testing_codecs::Counting::text(200000));
  ASSERT_GT(file_size(in), uint64_t(1) << 20);
  const std::string r = printed([&] { return compress("log", in, out); });
  EXPECT_NE(r.find("[log transform]\n  vs structured "), std::string::npos) << r;
  EXPECT_NE(r.find(" / raw-lzma not made\n"), std::string::npos) << r;
  printed([&] { return decompress(out, back); });
  EXPECT_EQ(read_file(back), read_file(in));
}

// A codec that keeps its input raw (here: a table of 1,000 columns, nearly
// all empty, whose columns would pass the memory goal) leaves the raw
// candidate to be written; its own body is not packed.
TEST(Compress, CodecKeptRawWritesTheRawCandidate) {
  Dir dir;
  const std::string in = dir.file("wide.csv"), out = dir.file("wide.qz7"), back = dir.file("back");
  Bytes wide;
  for (int r = 0; r < 1300; ++r) wide += std::to_string(r) + Bytes(999, ',') + "\n";
  write_file(in, wide);
  CompressOptions o;
  o.preset = 6;
  const std::string r = printed([&] { return compress("columnar", in, out, o); });
  EXPECT_NE(r.find("[RAW-LZMA fallback]\n  vs structured not made / raw-lzma "), std::string::npos) << r;
  EXPECT_NE(r.find("'mode': 'raw'"), std::string::npos) << r;
  printed([&] { return decompress(out, back); });
  EXPECT_EQ(read_file(back), wide);
}

// The sample's estimate is lowered by what the stronger preset gains on
// the sample, and a little more for the whole's reach: nothing past that
// reach on noise (where xz -9e gains nothing on -6), never more than 5%
// anywhere, and nothing where the sample was coded at the preset itself.
TEST(Compress, RawEstimateLowersByTheGainLearntOnItsSample) {
  std::mt19937_64 rng(3);
  Bytes noise(size_t(3) << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const Bytes words = word_text(3000000);
  const struct {
    const char* what;
    const Bytes& input;
    Backend backend;
    int preset;
    double low_from, low_to;  // of the expected size
  } cases[] = {
      {"noise at preset 9", noise, B_XZ, 9, 0.979, 0.981},
      {"words at preset 9", words, B_XZ, 9, 0.949, 0.981},
      {"words at preset 6", words, B_XZ, 6, 0.999, 1.0},
      {"words through zstd", words, B_ZSTD, 9, 0.999, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const raw::Estimate e = raw::estimate(raw::Source{"", c.input, c.input.size()}, c.backend, c.preset);
    ASSERT_GT(e.expected, 0u);
    const double low = double(e.low) / double(e.expected);
    EXPECT_GE(low, c.low_from);
    EXPECT_LE(low, c.low_to);
  }
}

// An array whose head through its codec comes out far larger than through
// the raw form's coder is written raw without its structured encode; one
// whose head codes smaller, or a short one, is encoded as ever.
TEST(Compress, ArrayWhoseHeadLosesIsWrittenRawWithoutItsEncode) {
  Dir dir;
  enum class Kind { stores, packs, counts };
  struct Case {
    const char* what;
    Bytes input;
    Kind codec;
    bool structured_made;
  };
  const Case cases[] = {
      {"a codec that stores what compresses well (700 KB)", log_text(16000), Kind::stores, false},
      {"the same under the screened length (170 KB)", log_text(4000), Kind::stores, true},
      {"a codec that packs it as raw does", log_text(16000), Kind::packs, true},
      {"a codec that cannot code the head (its last record cut)", testing_codecs::Counting::text(100000),
       Kind::counts, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Override hook([&](const std::string&) -> CodecPtr {
      if (c.codec == Kind::counts) return std::make_unique<testing_codecs::Counting>();
      auto id = std::make_unique<Identity>();
      if (c.codec == Kind::stores) id->store({"data"});
      return id;
    });
    const std::string in = dir.file("a.npy"), out = dir.file("a.qz7"), back = dir.file("back");
    write_file(in, c.input);
    CompressOptions o;
    o.preset = 6;  // xz alone: brotli's strongest would take seconds here
    const std::string r = printed([&] { return compress("embed", in, out, o); });
    EXPECT_EQ(r.find("  vs structured not made / raw-lzma ") == std::string::npos, c.structured_made) << r;
    if (!c.structured_made) {
      EXPECT_NE(r.find("[RAW-LZMA fallback]"), std::string::npos) << r;
    }
    printed([&] { return decompress(out, back); });
    EXPECT_EQ(read_file(back), c.input);
  }
  // A real one: float64 pixels that the raw form codes to 0.64 of the
  // structured body.
  const std::string lfw = std::string(QZ7_TESTDATA) + "/wide/npy/skimage/lfw_subset.npy";
  const std::string r = printed([&] { return compress("embed", lfw, dir.file("lfw.qz7")); });
  EXPECT_NE(r.find("[RAW-LZMA fallback]\n  vs structured not made / raw-lzma "), std::string::npos) << r;
  printed([&] { return decompress(dir.file("lfw.qz7"), dir.file("lfw")); });
  EXPECT_EQ(sha256_file(dir.file("lfw")), sha256_file(lfw));
}

TEST(Compress, GateRefusesWithoutTouchingOutput) {
  Dir dir;
  std::string in = dir.file("in.log"), out = dir.file("out.qz7");
  write_file(in, log_text(100));
  write_file(out, "old content");
  for (bool lie : {false, true}) {
    auto hook = identity_everywhere(!lie, lie);
    EXPECT_EQ(refusal_of([&] { compress("log", in, out); }),
              "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n");
    EXPECT_EQ(read_file(out), "old content");
    EXPECT_EQ(dir.count(), 2u);  // no temporary left
  }
}

// What the last look before publishing throws abandons the container: the
// old output stays, on the raw route and on the structured one.
TEST(Compress, AbandonedBeforePublishingLeavesTheOutputAsItWas) {
  Dir dir;
  std::string in = dir.file("in.log"), out = dir.file("out.qz7");
  write_file(out, "old content");
  for (const std::string& text : {log_text(100), std::string("\x01\x02\x03 no structure")}) {
    write_file(in, text);
    CompressOptions o;
    o.before_publish = [] { throw OSError("changed while it was compressed"); };
    EXPECT_THROW(compress("log", in, out, o), OSError);
    EXPECT_EQ(read_file(out), "old content");
    EXPECT_EQ(dir.count(), 2u);  // no temporary left
  }
}

TEST(Compress, EmptyInputAndMaxLines) {
  auto hook = identity_everywhere();
  Dir dir;
  std::string in = dir.file("e"), out = dir.file("e.qz7");
  write_file(in, "");
  std::string r = printed([&] { return compress("log", in, out); });
  EXPECT_NE(r.find("(empty input)"), std::string::npos);
  EXPECT_EQ(read_file(out).substr(read_file(out).size() - 36, 32), sha256(""));
  write_file(in, "a\nb\nc\n");
  CompressOptions o;
  o.max_lines = 2;
  printed([&] { return compress("log", in, out, o); });
  printed([&] { return decompress(out, dir.file("back")); });
  EXPECT_EQ(read_file(dir.file("back")), "a\nb\n");
}

TEST(Decompress, MalformedContainersAndIntegrity) {
  auto hook = identity_everywhere();
  Dir dir;
  std::string c = dir.file("c.qz7"), out = dir.file("out");
  struct Case {
    Bytes content;
    std::string message;
  } cases[] = {
      {"", "not an QZ-7 file (only 0 bytes)"},
      {MAGIC, "not an QZ-7 file (only 4 bytes)"},
      {MAGIC + Bytes(32, 'x') + INTEG_MAGIC, "not an QZ-7 file (only 4 bytes)"},
      {"PK\x03\x04zipdata", "not an QZ-7 file (bad magic b'PK\\x03\\x04')"},
      {MAGIC + "\xff", "truncated raw container"},
      {MAGIC + "\x0d", "unknown codec id 13"},
      {MAGIC_STREAM + "\xff\x00"s, "unknown codec id 255"},
      {MAGIC_STREAM + "\x0c\x00"s, "unknown codec id 12"},
      {MAGIC_STREAM + "\x03\x05\x00"s, "frame length out of range"},
      {MAGIC_STREAM + "\x03\x05\x05\x00\x00"s, "frame length out of range"},
      {MAGIC_STREAM + "\x03\x05\x01\x01"s, "truncated raw frame"},
  };
  for (const auto& k : cases) {
    write_file(c, k.content);
    write_file(out, "keep me");
    EXPECT_EQ(qz7_message([&] { decompress(c, out); }), k.message);
    EXPECT_EQ(read_file(out), "keep me");
    EXPECT_EQ(dir.count(), 2u);
  }
  // A raw container with an empty payload goes to the back-end.
  write_file(c, MAGIC + "\xff\x00"s);
  printed([&] { return decompress(c, out); });
  EXPECT_EQ(read_file(out), "");
  // No trailer: restored without comparison.
  std::string in = dir.file("in");
  write_file(in, log_text(50));
  printed([&] { return compress("log", in, c); });
  Bytes good = read_file(c);
  write_file(c, good.substr(0, good.size() - 36));
  std::string r = printed([&] { return decompress(c, out); });
  EXPECT_NE(r.find("  (no integrity hash in file)"), std::string::npos);
  EXPECT_EQ(read_file(out), read_file(in));
  // A flipped digest byte: no output, existing file untouched, no report.
  Bytes bad = good;
  bad[bad.size() - 10] ^= 1;
  write_file(c, bad);
  write_file(out, "keep me");
  testing::internal::CaptureStdout();
  std::string msg;
  try {
    decompress(c, out);
  } catch (const QZ7Error& e) {
    msg = e.what();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(msg.rfind("INTEGRITY CHECK FAILED -- decoded bytes do not match", 0), 0u);
  EXPECT_EQ(read_file(out), "keep me");
  // A flipped body byte fails in the back-end.
  bad = good;
  bad[10] ^= 0x55;
  write_file(c, bad);
  EXPECT_THROW(printed([&] { return decompress(c, out); }), Failure);
  EXPECT_EQ(read_file(out), "keep me");
}

TEST(Stream, ChunksFramesAndReport) {
  auto hook = identity_everywhere();
  Dir dir;
  std::string in = dir.file("big.log"), out = dir.file("big.qz7"), back = dir.file("back");
  struct Case {
    Bytes content;
    int64_t chunk;
    uint64_t frames;
  } cases[] = {
      {"", 10, 0},
      {"a\nb\nc\nd\n", 2, 2},
      {"a\nb\nc\nd", 2, 2},
      {"a\r\n\xff\xfe\n", 1, 2},
      {"\n", 5, 1},
      {log_text(1000), 300, 4},
      {log_text(7), 0, 7},
  };
  for (const auto& k : cases) {
    write_file(in, k.content);
    StreamOptions o;
    o.chunk_lines = k.chunk;
    std::string r = printed([&] { return compress_stream("log", in, out, o); });
    EXPECT_NE(r.find("(" + std::to_string(k.frames) + " frames x " + with_commas(k.chunk) + " lines, "),
              std::string::npos)
        << r;
    if (k.content.empty()) {
      EXPECT_NE(r.find("(empty input)"), std::string::npos);
      EXPECT_EQ(read_file(out), MAGIC_STREAM + "\x03" + encode_varint(10) + sha256("") + INTEG_MAGIC);
    }
    printed([&] { return decompress(out, back); });
    EXPECT_EQ(read_file(back), k.content);
  }
  EXPECT_THROW(
      {
        try {
          compress_stream("osm", in, out);
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(),
                       "domain 'osm' does not support streaming (use ['columnar', 'json', 'log', 'ssh', 'vcf'])");
          throw;
        }
      },
      ValueError);
}

TEST(Stream, FailuresLeaveNoContainerAndGateKeepsIt) {
  Dir dir;
  std::string in = dir.file("in"), out = dir.file("out.qz7");
  EXPECT_THROW(compress_stream("log", dir.file("missing"), out), OSError);
  EXPECT_EQ(dir.count(), 0u);
  write_file(in, log_text(100));
  {
    auto hook = identity_everywhere(true);
    StreamOptions o;
    o.chunk_lines = 10;
    const std::string r = refusal_of([&] { compress_stream("log", in, out, o); });
    EXPECT_NE(r.find("LOSSLESS (byte-for-byte): False"), std::string::npos);
    EXPECT_NE(r.find("  !! REFUSING TO TRUST THIS OUTPUT\n"), std::string::npos);
    EXPECT_TRUE(path_exists(out));
  }
  // A damaged frame leaves an existing output untouched and no partial file.
  auto hook = identity_everywhere();
  StreamOptions o;
  o.chunk_lines = 10;
  printed([&] { return compress_stream("log", in, out, o); });
  Bytes c = read_file(out);
  c[c.size() / 2] ^= 0x40;
  write_file(out, c);
  std::string back = dir.file("back");
  write_file(back, "keep me");
  EXPECT_THROW(printed([&] { return decompress(out, back); }), Failure);
  EXPECT_EQ(read_file(back), "keep me");
  EXPECT_EQ(dir.count(), 3u);
}

// Chunks are encoded side by side: frames still come in input order, the
// container is the same on every run, and a chunk that fails to encode ends
// the run with its failure and no container.
TEST(Stream, ChunksEncodedSideBySideKeepTheirOrder) {
  struct FailsOnMarker : Identity {
    ChunkResult encode_lines(const std::vector<std::string>& lines, bool trailing) override {
      for (const auto& l : lines)
        if (l == "BOOM") throw QZ7Error("cannot encode this chunk");
      return Identity::encode_lines(lines, trailing);
    }
  };
  Override hook([](const std::string&) -> CodecPtr { return std::make_unique<FailsOnMarker>(); });
  Dir dir;
  const std::string in = dir.file("in"), out = dir.file("out.qz7"), back = dir.file("back");
  Bytes text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i * 7919 % 3001) + "\n";
  write_file(in, text);
  StreamOptions o;
  o.chunk_lines = 7;
  std::string r = printed([&] { return compress_stream("log", in, out, o); });
  EXPECT_NE(r.find("(429 frames x 7 lines, "), std::string::npos) << r;
  const Bytes first = read_file(out);
  printed([&] { return compress_stream("log", in, out, o); });
  EXPECT_EQ(read_file(out), first);
  printed([&] { return decompress(out, back); });
  EXPECT_EQ(read_file(back), text);

  write_file(in, text + "BOOM\n" + text);
  remove_quietly(out);
  testing::internal::CaptureStdout();
  EXPECT_THROW(compress_stream("log", in, out, o), QZ7Error);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(path_exists(out));
}

TEST(QueryableStreaming, SameBytesAsWholeFileAndGate) {
  Dir dir;
  std::string in = dir.file("t.csv"), a = dir.file("a.qz7"), b = dir.file("b.qz7");
  write_file(in, log_text(300));
  {
    auto hook = Override([](const std::string&) -> CodecPtr {
      auto c = std::make_unique<Identity>();
      c->store({"data"});
      return c;
    });
    CompressOptions keep;
    keep.keep_queryable = true;
    printed([&] { return compress("qcolumnar", in, a, keep); });
    std::string r = printed([&] { return compress_queryable_streaming("qcolumnar", in, b); });
    EXPECT_EQ(r.rfind("[qcolumnar stream] t.csv\n", 0), 0u);
    EXPECT_NE(r.find("  [bounded-memory]"), std::string::npos);
    EXPECT_EQ(read_file(a), read_file(b));
    EXPECT_EQ(list_streams(read_file(b), 5)[0].backend, B_STORED);
  }
  auto hook = identity_everywhere(true);
  EXPECT_EQ(refusal_of([&] { compress_queryable_streaming("qjson", in, dir.file("c.qz7")); }),
            "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n");
  EXPECT_FALSE(path_exists(dir.file("c.qz7")));
}

TEST(Verify, ReportAndFirstDifference) {
  Dir dir;
  std::string in = dir.file("app.log");
  write_file(in, log_text(20));
  {
    auto hook = identity_everywhere();
    std::string r = printed([&] { return verify("log", in); });
    EXPECT_EQ(r.rfind("[log] app.log: original=" + with_commas(uint64_t(file_size(in))) + "  qz7=", 0), 0u);
    EXPECT_NE(r.find("  LOSSLESS=True\n"), std::string::npos);
  }
  auto hook = identity_everywhere(true);
  const std::string r = refusal_of([&] { verify("log", in); });
  EXPECT_NE(r.find("  LOSSLESS=False\n  first diff @ "), std::string::npos);
}

TEST(Registry, UnknownDomainsAndPlugins) {
  for (const char* d : {"JSON", "auto", ""}) {
    try {
      make_codec(d);
      FAIL() << d;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown domain: ") + d);
    }
  }
}
