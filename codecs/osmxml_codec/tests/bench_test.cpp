// Benchmark container and the benchmark program's report.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "osm_fixtures.hpp"
#include "osmxml_internal.hpp"
#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/process.hpp"
#include "qz7/varint.hpp"

using namespace qz7::osmxml;
using qz7::Bytes;
using qz7::StreamSet;

namespace {

// Encodes the second sample and keeps just its streams, so the container tests work on real
// content. Each call uses a fresh codec, so no vocabulary counts carry over from one test to the
// next.
StreamSet sample_streams() {
  return OsmxmlCodec().encode(osmtest::sample_paths()[1]).streams;
}

// The report without its timings line.
std::string without_timings(const std::string& report) {
  // Timings differ from run to run, so their line has to go before a report can be compared as
  // text.
  std::string out;
  std::istringstream in(report);
  // getline drops the newline and the loop puts it back, so blank lines survive; a last line
  // without a newline would gain one.
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("timings: ")) out += line + "\n";
  return out;
}

}  // namespace

TEST(OsmBenchContainer, RoundTripInFixedOrder) {
  StreamSet s = sample_streams();
  auto ser = serialize(s, 6);
  // The loop below indexes sizes up to 7, so a wrong count has to stop the test here.
  ASSERT_EQ(ser.sizes.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(ser.sizes[i].first, stream_order()[i]);
    EXPECT_EQ(ser.sizes[i].second.raw, s.at(stream_order()[i]).size());
  }
  StreamSet back = deserialize(ser.blob);
  EXPECT_EQ(back, s);

  // Another entry order, and an entry beyond the eight, give the same blob.
  StreamSet shuffled;
  shuffled.set("extra", "ignored");
  // Steps back from end() to begin(), so the eight streams go in reversed, behind the extra entry.
  for (auto it = s.end(); it != s.begin();) {
    --it;
    shuffled.set(it->first, it->second);
  }
  EXPECT_EQ(serialize(shuffled, 6).blob, ser.blob);

  // Layout: varint 8, then name length, name, payload length, .xz payload.
  qz7::Reader r(ser.blob);
  EXPECT_EQ(r.varint(), 8u);
  EXPECT_EQ(r.take(r.varint()), "meta");
  auto payload = r.take(r.varint());
  EXPECT_EQ(qz7::xz_decompress(payload, 100), s.at("meta"));
  EXPECT_EQ(payload.size(), ser.sizes[0].second.packed);
}

// Without data an .xz file is still a 12-byte header, an 8-byte index and a 12-byte footer, 32
// bytes in all.
TEST(OsmBenchContainer, EmptyStreamIsA32BytePayload) {
  StreamSet s;
  for (const auto& n : stream_order()) s.set(n, "");
  auto ser = serialize(s);
  for (const auto& [name, sz] : ser.sizes) {
    EXPECT_EQ(sz.raw, 0u);
    EXPECT_EQ(sz.packed, 32u);
  }
  EXPECT_EQ(deserialize(ser.blob), s);
}

TEST(OsmBenchContainer, SerializeFailures) {
  StreamSet s = sample_streams();
  StreamSet missing;
  for (const auto& [k, v] : s)
    if (k != "ways") missing.set(k, v);
  EXPECT_THROW(serialize(missing), qz7::KeyError);
  EXPECT_THROW(serialize(s, 10), qz7::Failure);
  EXPECT_THROW(serialize(s, -1), qz7::Failure);
}

TEST(OsmBenchContainer, DeserializeEdgeCases) {
  // A count of 0 is a valid container without entries. The failure comes one step later, when the
  // decoder needs a stream that is not there.
  EXPECT_TRUE(deserialize(qz7::encode_varint(0)).empty());
  EXPECT_THROW(OsmxmlCodec().decode(deserialize(qz7::encode_varint(0))), qz7::KeyError);

  Bytes one = qz7::xz_compress("one", 6), two = qz7::xz_compress("two", 6);
  // Builds one entry by hand, so the cases below can pair a name with a payload that serialize
  // would not write.
  auto entry = [](const std::string& name, const Bytes& payload) {
    return qz7::encode_varint(name.size()) + name + qz7::encode_varint(payload.size()) + payload;
  };
  // A repeated name keeps its first position and takes the last value; bytes
  // after the last entry are ignored.
  StreamSet dup = deserialize(qz7::encode_varint(3) + entry("a", one) + entry("b", one) + entry("a", two) + "junk");
  EXPECT_EQ(dup.names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(dup.at("a"), "two");

  EXPECT_THROW(deserialize(qz7::encode_varint(1) + entry("n\xe9", one)), qz7::UnicodeDecodeError);
  EXPECT_THROW(deserialize(qz7::encode_varint(1) + entry("a", "")), qz7::Failure);
  EXPECT_THROW(deserialize(qz7::encode_varint(1) + entry("a", "not xz data")), qz7::Failure);
  // A length that claims more than the blob holds.
  EXPECT_THROW(deserialize(qz7::encode_varint(1) + qz7::encode_varint(1) + "a" + qz7::encode_varint(1000) + one),
               qz7::Failure);
  // The count claims 2^62 entries and no byte follows it, so the read has to fail at the first
  // entry.
  EXPECT_THROW(deserialize(qz7::encode_varint(uint64_t{1} << 62)), qz7::Failure);
}

TEST(OsmBenchContainer, OutputCeiling) {
  StreamSet s;
  for (const auto& n : stream_order()) s.set(n, n == "verbatim" ? Bytes(1 << 20, 'x') : Bytes("ab"));
  auto ser = serialize(s, 1);
  EXPECT_LT(ser.blob.size(), 2000u);
  // The limit covers the unpacked sizes of all entries together: 1,048,576 bytes of x plus seven
  // streams of 2 bytes make 1,048,590. That limit passes and one byte less fails, although the
  // blob is under 2,000 bytes.
  EXPECT_EQ(deserialize(ser.blob, (1 << 20) + 7 * 2), s);
  EXPECT_THROW(deserialize(ser.blob, (1 << 20) + 7 * 2 - 1), qz7::OutputLimitExceeded);
}

TEST(OsmBenchContainer, EveryTruncationFails) {
  auto blob = serialize(sample_streams(), 6).blob;
  OsmxmlCodec c;
  for (size_t len = 0; len < blob.size(); ++len) {
    try {
      // A cut may be noticed in deserialize or only in decode, so both run inside the try. The
      // next line is reached only if neither threw.
      c.decode(deserialize(std::string_view(blob).substr(0, len)));
      ADD_FAILURE() << "container cut to " << len << " bytes decoded";
    } catch (const qz7::Failure&) {
    }
  }
}

TEST(OsmBenchContainer, MutatedContainersFailCleanly) {
  const Bytes blob = serialize(sample_streams(), 1).blob;
  // The fixed seed makes the 400 rounds the same in each run, so a failing round can be repeated.
  std::mt19937_64 rng(7);
  OsmxmlCodec c;
  for (int round = 0; round < 400; ++round) {
    Bytes b = blob;
    if (round % 4 == 0) {
      b.resize(rng() % 64);
      for (auto& ch : b) ch = static_cast<char>(rng());
    } else {
      // Flips one to three bits: round 1 flips 2, round 2 flips 3, round 3 flips 1. Two flips may
      // hit the same bit and cancel out, so a round that decodes is no error.
      for (int k = 0; k < 1 + round % 3; ++k) b[rng() % b.size()] ^= static_cast<char>(1u << (rng() % 8));
    }
    try {
      c.decode(deserialize(b, 1 << 24), 1 << 24);
    } catch (const qz7::Failure&) {
    }
  }
}

TEST(OsmBenchReport, ExactReport) {
  qz7::TempFile f(".osm");
  const std::string text =
      "<osm>\n  <node id=\"1\" version=\"1\" timestamp=\"2020-01-05T03:04:05Z\" lat=\"1\" lon=\"2\"/>\n</osm>\n";
  qz7::write_file(f.path(), text);
  auto streams = OsmxmlCodec().encode_bytes(text).streams;
  // The preset has to equal the one given to run below, because the expected sizes come from this
  // container.
  auto ser = serialize(streams, 9);

  std::ostringstream out;
  RunResult r = run(f.path(), 9, std::nullopt, 1000000, out);
  EXPECT_TRUE(r.lossless);
  EXPECT_EQ(r.blob_size, ser.blob.size());
  std::string expect = "\n=== osmxml_codec: " + qz7::basename_of(f.path()) + " (full file) ===\n" +
                       "Original (scope):                " + std::to_string(text.size()) + " bytes\n" +
                       "Counts: {'verbatim': 2, 'nodes': 1}\n\nStreams (raw -> lzma):\n";
  for (const auto& [name, sz] : ser.sizes) {
    char line[80];
    std::snprintf(line, sizeof line, "  %-12s %14llu -> %12llu\n", name.c_str(), (unsigned long long)sz.raw,
                  (unsigned long long)sz.packed);
    expect += line;
  }
  char tail[400];
  // 1,000,000 / 1,048,576 prints as 0.95 MB, and 0.00 MB holds while the container is below about
  // 5,243 bytes. The gain is the size ratio minus one: a 500-byte container would give 199900.0%.
  std::snprintf(tail, sizeof tail,
                "\nQZ-7 lossless:       %14zu bytes  (0.00 MB)\nPBF baseline:             1,000,000 bytes  (0.95 MB)\n"
                "  QZ-7 beats PBF by %.1f%%\n\nLOSSLESS (byte-for-byte): True\n",
                ser.blob.size(), (1000000.0 / static_cast<double>(ser.blob.size()) - 1) * 100);
  expect += tail;
  EXPECT_EQ(without_timings(out.str()), expect);
  // The comparison above left this line out, so its start is checked here; 0.0s expects the tiny
  // file to encode in under 0.05 seconds.
  EXPECT_NE(out.str().find("\ntimings: encode 0.0s, +serialize "), std::string::npos);

  // A container as large as the PBF figure: PBF wins by 0.0%.
  std::ostringstream tie;
  // Two lines may give a container of another size than the figure, so only the heading is
  // checked; the full run after it is the exact tie.
  run(f.path(), 9, 2, static_cast<int64_t>(ser.blob.size()), tie);
  EXPECT_NE(tie.str().find(" (first 2 lines) ===\n"), std::string::npos);
  std::ostringstream tie2;
  run(f.path(), 9, std::nullopt, static_cast<int64_t>(ser.blob.size()), tie2);
  EXPECT_NE(tie2.str().find("\n  PBF beats QZ-7 by 0.0%\n"), std::string::npos);
  std::ostringstream nopbf;
  // A PBF size of 0 means there is no baseline, and the report then leaves out both the figure and
  // the comparison.
  run(f.path(), 9, std::nullopt, 0, nopbf);
  EXPECT_EQ(nopbf.str().find("PBF"), std::string::npos);
}

TEST(OsmBenchReport, DifferenceLines) {
  std::string a(200, 'a');
  std::string b = a;
  b[10] = 'b';
  // The excerpt runs from 40 bytes before the difference to 40 bytes from it on, clipped at the
  // start: at byte 10 that is bytes 0 to 49.
  EXPECT_EQ(diff_report(a, b), "  first diff at byte 10:\n    orig: b'" + std::string(50, 'a') + "'\n    dec : b'" +
                                   std::string(10, 'a') + "b" + std::string(39, 'a') + "'\n  len original=200 decoded=200\n");
  b = a;
  b[100] = '\n';
  std::string r = diff_report(a, b);
  EXPECT_NE(r.find("first diff at byte 100:\n    orig: b'" + std::string(80, 'a') + "'\n"), std::string::npos);
  EXPECT_NE(r.find("    dec : b'" + std::string(40, 'a') + "\\n" + std::string(39, 'a') + "'\n"), std::string::npos);
  // The shorter text is a prefix of the longer, so no byte differs and only the lengths are
  // reported.
  EXPECT_EQ(diff_report(a, a.substr(0, 199)), "  len original=200 decoded=199\n");
}

TEST(OsmBenchProgram, ArgumentsAndExitStatus) {
  const std::string path = osmtest::sample_paths()[0];
  std::ostringstream out;
  // The arguments are path, preset, line limit and PBF size. Blanks around the preset are
  // accepted, and a limit of 0 means the full file.
  EXPECT_EQ(bench_main({path, " 6 ", "0"}, out), 0);
  EXPECT_NE(out.str().find("(full file) ==="), std::string::npos);
  EXPECT_NE(out.str().find("LOSSLESS (byte-for-byte): True"), std::string::npos);
  std::ostringstream limited;
  EXPECT_EQ(bench_main({path, "9", "+1000", "20000"}, limited), 0);
  EXPECT_NE(limited.str().find("(first 1,000 lines) ==="), std::string::npos);
  EXPECT_NE(limited.str().find("PBF baseline:"), std::string::npos);
  std::ostringstream none;
  // The path is bad too, so a ValueError shows that the preset is parsed before the file is
  // opened.
  EXPECT_THROW(bench_main({"/nonexistent/file.osm", "x9"}, none), qz7::ValueError);
  EXPECT_THROW(bench_main({"/nonexistent/file.osm"}, none), qz7::OSError);
  EXPECT_THROW(bench_main({path, "12"}, none), qz7::Failure);
  // One stream is shared by the three failing calls, which shows that none of them printed part of
  // a report before it threw.
  EXPECT_TRUE(none.str().empty());

  // The program itself: failures end with status 1 and "error: " on stderr.
  const std::string bin = std::string(QZ7_BIN_DIR) + "/osmxml_bench";
  qz7::ProcessResult failed = qz7::run_process(bin, {"/nonexistent/file.osm"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("error: "));
  EXPECT_EQ(qz7::run_process(bin, {path}).status, 0);
}
