/*
 * Checks the container that packs a named stream set into one blob, and the text report built from
 * benchmark figures. The container tests serialize a set, read it back and compare, then feed in
 * cut, extended and hand-built blobs. The report tests fill a Figures value by hand and change a
 * few fields between calls, so later checks depend on what earlier steps left in it.
 */
#include "qz7/bench_container.hpp"

#include <gtest/gtest.h>

#include "qz7/compression.hpp"
#include "qz7/varint.hpp"

namespace qz7::bench {
namespace {

StreamSet sample_streams() {
  StreamSet s;
  s.set("meta", Bytes("\x03\x01", 2));
  s.set("flags", "\x01\x01\x00");
  s.set("tape", Bytes(1000, '\x02'));
  s.set("keyvocab", "");
  s.set("values", "alpha\nbeta");
  return s;
}

TEST(BenchContainer, RoundTripsAtEveryPreset) {
  StreamSet s = sample_streams();
  // Both name readings must agree here because the sample names are plain ASCII. Preset 10 is the
  // first value past the accepted range.
  for (int preset = 0; preset <= 9; ++preset) {
    auto [blob, sizes] = serialize(s, preset);
    ASSERT_EQ(sizes.size(), s.size());
    EXPECT_EQ(deserialize(blob, NameText::Latin1), s) << preset;
    EXPECT_EQ(deserialize(blob, NameText::Utf8), s) << preset;
  }
  EXPECT_THROW(serialize(s, 10), Failure);
}

TEST(BenchContainer, EmptySetAndEmptyStream) {
  auto [blob, sizes] = serialize(StreamSet{}, 9);
  // With no streams, the blob is just the stream count, a single zero byte.
  EXPECT_EQ(blob, Bytes(1, '\0'));
  EXPECT_TRUE(sizes.empty());
  EXPECT_TRUE(deserialize(blob, NameText::Latin1).empty());

  StreamSet one;
  one.set("e", "");
  auto [b2, s2] = serialize(one, 9);
  ASSERT_EQ(s2.size(), 1u);
  EXPECT_EQ(s2[0].second.first, 0u);
  // An .xz stream without data still takes 32 bytes: a 12-byte header, an 8-byte index and a
  // 12-byte footer. The pair holds the raw size first, then the packed size.
  EXPECT_EQ(s2[0].second.second, 32u);
  EXPECT_EQ(deserialize(b2, NameText::Latin1), one);
}

TEST(BenchContainer, MalformedBlobs) {
  auto [blob, sizes] = serialize(sample_streams(), 6);
  // Extra bytes after the last payload are ignored.
  EXPECT_EQ(deserialize(blob + "junk", NameText::Latin1), sample_streams());
  // Every cut fails with a failure of the system, never a partial set.
  for (size_t cut = 0; cut < blob.size(); ++cut)
    EXPECT_THROW(deserialize(BytesView(blob).substr(0, cut), NameText::Latin1), Failure) << cut;
  // A repeated name keeps its first place and takes the last payload.
  Bytes dup = encode_varint(3);
  // Builds the layout by hand: the stream count, then for each entry the name length, name,
  // payload length and .xz payload.
  for (auto [name, data] : {std::pair<std::string, std::string>{"a", "1"}, {"b", "2"}, {"a", "3"}}) {
    Bytes p = xz_compress(data, 0);
    dup += encode_varint(name.size()) + name + encode_varint(p.size()) + p;
  }
  StreamSet got = deserialize(dup, NameText::Latin1);
  ASSERT_EQ(got.names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.at("a"), "3");
  // A zero-length payload is not an .xz stream.
  EXPECT_THROW(deserialize(Bytes("\x01\x01" "a" "\x00", 4), NameText::Latin1), Failure);
}

TEST(BenchContainer, NamesAndOutputCeiling) {
  StreamSet s;
  // Byte 0xFF is a character in Latin-1 but can never occur in UTF-8, so the same blob reads under
  // one setting and fails under the other.
  s.set("\xff", "x");
  auto [blob, sizes] = serialize(s, 0);
  EXPECT_EQ(deserialize(blob, NameText::Latin1), s);
  EXPECT_THROW(deserialize(blob, NameText::Utf8), UnicodeDecodeError);

  StreamSet big;
  big.set("a", Bytes(600, 'x'));
  big.set("b", Bytes(600, 'y'));
  auto [b2, s2] = serialize(big, 9);
  // The ceiling covers the sum of all streams and is inclusive: 600 + 600 passes at 1200 and fails
  // at 1199, though each stream alone would fit.
  EXPECT_EQ(deserialize(b2, NameText::Latin1, 1200), big);
  EXPECT_THROW(deserialize(b2, NameText::Latin1, 1199), OutputLimitExceeded);
}

TEST(BenchReport, TailLinesAndVerdicts) {
  Figures f;
  f.version = "QZ-7 v3";
  f.preset = 9;
  // Rows come out by packed size, largest first. The two 60-byte streams tie, and meta stays ahead
  // although its raw size is smaller.
  f.sizes = {{"meta", {2, 60}}, {"tape", {5000, 900}}, {"value_index", {30, 60}}};
  // Expected shares are 1000/4000 = 25% and 1500/4000 = 37.5%; the winning margin is 1500/1000 - 1
  // = 50%.
  f.container_bytes = 1000;
  f.xz_bytes = 1500;
  f.raw = Bytes(4000, 'r');
  f.decoded = f.raw;
  EXPECT_EQ(report_tail(f),
            "\nStreams (raw -> lzma):\n"
            "  tape                    5,000 ->          900\n"
            "  meta                        2 ->           60\n"
            "  value_index                30 ->           60\n"
            "\nQZ-7 v3 lossless:             1,000 bytes  (25.00% of original)\n"
            "plain LZMA (preset9):          1,500 bytes  (37.50% of original)\n"
            "Winner: QZ-7 v3 WINS by 50.0%  (1.50x)\n"
            "\nLOSSLESS (byte-for-byte): True\n");

  f.xz_bytes = 1000;  // a tie goes to LZMA
  EXPECT_NE(report_tail(f).find("Winner: LZMA WINS by 0.0%\n"), std::string::npos);

  // The texts differ at index 5. The excerpt starts at 0 and ends 30 bytes past the difference, so
  // 35 of the 44 characters are shown.
  f.raw = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH";
  f.decoded = "01234X6789abcdefghijklmnopqrstuvwxyzABCDEFGH";
  std::string t = report_tail(f);
  EXPECT_NE(t.find("\nLOSSLESS (byte-for-byte): False\n"
                   "  first diff @ 5: b'0123456789abcdefghijklmnopqrstuvwxy' vs "
                   "b'01234X6789abcdefghijklmnopqrstuvwxy'\n"
                   "  len original=44 decoded=44\n"),
            std::string::npos)
      << t;

  // The decoded bytes are a prefix of the original, so there is no differing byte to show and only
  // the lengths tell them apart.
  f.raw = Bytes(1000, 'a');
  f.decoded = Bytes(999, 'a');
  t = report_tail(f);
  EXPECT_EQ(t.find("first diff"), std::string::npos);
  EXPECT_NE(t.find("  len original=1000 decoded=999\n"), std::string::npos);

  // An empty original leaves nothing to divide by, so the report uses words in place of a
  // percentage.
  f.raw.clear();
  f.decoded.clear();
  t = report_tail(f);
  EXPECT_NE(t.find("bytes  (original is empty)\n"), std::string::npos) << t;
}

TEST(BenchReport, ScopeAndWords) {
  EXPECT_EQ(scope_text(std::nullopt), "full file");
  // A limit of 0 reads as no limit, the same as leaving it out.
  EXPECT_EQ(scope_text(0), "full file");
  EXPECT_EQ(scope_text(2500), "first 2,500 lines");
  EXPECT_EQ(last_component("a/b/c.ndjson"), "c.ndjson");
  EXPECT_EQ(last_component("c.ndjson"), "c.ndjson");
  EXPECT_EQ(parse_int_word("7"), 7);
  EXPECT_EQ(parse_int_word("-3"), -3);
  // The whole word must be an integer: leading digits as in "9x" or a lone sign are not enough.
  for (const char* bad : {"", "x", "1.5", "9x", "-"}) EXPECT_THROW(parse_int_word(bad), ValueError) << bad;
}

}  // namespace
}  // namespace qz7::bench
