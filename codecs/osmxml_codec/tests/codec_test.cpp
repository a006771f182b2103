// Encoder and decoder: stream layout, round trips on real samples and their
// variants, adversarial blocks, malformed and cut stream sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "osm_fixtures.hpp"
#include "osmxml_stream_invariant.hpp"
#include "qz7/compression.hpp"
#include "qz7/errors.hpp"
#include "qz7/varint.hpp"

using namespace qz7::osmxml;
using qz7::Bytes;
using qz7::BytesView;
using qz7::StreamSet;

namespace {

// Head and tail frame the elements in most tests here. Their three lines are never structured, so
// a file made of them and canonical elements counts three verbatim blocks, and the first element's
// opcode is at index 2.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<osm version=\"0.6\">\n";
const std::string kTail = "</osm>\n";

// A kind that did not occur has no key in counts, so it is read as 0 here instead of being looked
// up directly.
uint64_t count_of(const EncodeOutput& e, const char* key) {
  return e.counts.contains(key) ? e.counts[key].get<uint64_t>() : 0;
}

// Counts the elements stored as fields; an element the encoder could not rebuild exactly counts
// under verbatim instead.
uint64_t structured(const EncodeOutput& e) {
  return count_of(e, "nodes") + count_of(e, "ways") + count_of(e, "relations");
}

// Encodes, decodes on a fresh object and expects the exact input back.
EncodeOutput round_trip(const std::string& text) {
  OsmxmlCodec enc;
  EncodeOutput out = enc.encode_bytes(text);
  EXPECT_EQ(out.raw, text);
  EXPECT_EQ(out.streams.names(), stream_order());
  // The second object knows nothing of the encoder's vocabularies or delta bases, so a match
  // proves that the streams alone carry everything needed.
  OsmxmlCodec dec;
  EXPECT_EQ(dec.decode(out.streams), text);
  return out;
}

// Joins signed varints without a count or separator, the form in which ids, timestamps,
// coordinates and references appear in the expected records.
Bytes sv(std::initializer_list<int64_t> values) {
  Bytes b;
  for (int64_t v : values) qz7::encode_signed_varint(v, b);
  return b;
}

// Builds a node line in the exact layout the encoder recognises: two blanks, this attribute order,
// self-closed. The values go in unescaped and unchecked, so a test can spoil one field and leave
// the rest canonical.
std::string node(const std::string& id, const std::string& ts = "2020-01-05T03:04:05Z",
                 const std::string& lat = "49.61", const std::string& lon = "6.13",
                 const std::string& version = "1") {
  return "  <node id=\"" + id + "\" version=\"" + version + "\" timestamp=\"" + ts + "\" lat=\"" + lat +
         "\" lon=\"" + lon + "\"/>\n";
}

}  // namespace

TEST(OsmEncoder, EmptyInputs) {
  OsmxmlCodec c;
  // Empty text still splits into one empty line: one verbatim opcode 0 and a text of length 0. The
  // meta byte 0 says that no final newline follows.
  auto e = c.encode_bytes("");
  EXPECT_EQ(e.streams.at("opcodes"), Bytes(1, '\0'));
  EXPECT_EQ(e.streams.at("verbatim"), Bytes(1, '\0'));
  EXPECT_EQ(e.streams.at("meta"), Bytes(1, '\0'));
  EXPECT_EQ(qz7::render_map(e.counts), "{'verbatim': 1}");
  EXPECT_EQ(c.decode(e.streams), "");

  // The same single empty line as before; only the meta byte changes to 1, and the decoder adds
  // the newline because of it.
  auto nl = c.encode_bytes("\n");
  EXPECT_EQ(nl.streams.at("opcodes"), Bytes(1, '\0'));
  EXPECT_EQ(nl.streams.at("meta"), Bytes(1, '\1'));
  EXPECT_EQ(c.decode(nl.streams), "\n");

  // A limit of 0 keeps no line at all, which is not the same as one empty line: there are no
  // opcodes and no counts. The final newline of the input is still recorded, so the result is a
  // lone newline.
  auto zero = c.encode_bytes("a\nb\n", 0);
  EXPECT_EQ(zero.raw, "\n");
  EXPECT_EQ(zero.streams.at("meta"), Bytes(1, '\1'));
  EXPECT_TRUE(zero.streams.at("opcodes").empty());
  EXPECT_TRUE(zero.streams.at("verbatim").empty());
  EXPECT_EQ(zero.counts.size(), 0u);
  EXPECT_EQ(c.decode(zero.streams), "\n");
}

TEST(OsmEncoder, LineLimit) {
  OsmxmlCodec c;
  // Whether the result ends in a newline depends on the whole input, not on the cut: this input
  // has none at its end, so the kept part gets none after b.
  EXPECT_EQ(c.encode_bytes("a\nb\nc", 2).raw, "a\nb");
  EXPECT_EQ(c.encode_bytes("a\nb\nc", 5).raw, "a\nb\nc");
  EXPECT_EQ(c.encode_bytes("a\nb\nc\n", 2).raw, "a\nb\n");
  // A negative limit counts from the end, like a Python slice: -1 drops the last of three lines.
  // With -5 nothing is left but the final newline.
  EXPECT_EQ(c.encode_bytes("a\nb\nc\n", -1).raw, "a\nb\n");
  EXPECT_EQ(c.encode_bytes("a\nb\nc\n", -5).raw, "\n");
  auto e = c.encode_bytes("a\nb\nc", 2);
  EXPECT_EQ(c.decode(e.streams), "a\nb");
}

TEST(OsmEncoder, NodeIdDeltasAndCoordinates) {
  std::string text = kHead + node("100") + node("98", "2020-01-05T03:04:06Z") + kTail;
  auto e = round_trip(text);
  // id 100, version 1, ts, lat, lon, no tags; then -2, 1, +1, same coordinates.
  Bytes expect = sv({100}) + qz7::encode_varint(1) + sv({1578193445, 496100000, 61300000}) + qz7::encode_varint(0) +
                 sv({-2}) + qz7::encode_varint(1) + sv({1, 496100000, 61300000}) + qz7::encode_varint(0);
  // The timestamp is a delta, so the second node stores 1 for one second later, but coordinates
  // are stored in full both times, in units of 10^-7 degrees: 49.61 becomes 496100000.
  EXPECT_EQ(e.streams.at("nodes"), expect);
  // The length has to be given, because the literal starts with a zero byte and would otherwise
  // read as empty. The codes are two head lines, two nodes and the tail.
  EXPECT_EQ(e.streams.at("opcodes"), Bytes("\0\0\1\1\0", 5));
  EXPECT_EQ(qz7::render_map(e.counts), "{'verbatim': 3, 'nodes': 2}");
}

TEST(OsmEncoder, WayReferencesRunAcrossWays) {
  const std::string w = "  <way id=\"1\" version=\"1\" timestamp=\"2020-01-05T03:04:05Z\">\n";
  const std::string w2 = "  <way id=\"3\" version=\"2\" timestamp=\"2020-01-05T03:04:05Z\">\n";
  std::string text = kHead + w + "    <nd ref=\"10\"/>\n  </way>\n" + w2 +
                     "    <nd ref=\"5\"/>\n    <nd ref=\"7\"/>\n    <nd ref=\"6\"/>\n    <tag k=\"b\" v=\"x\"/>\n"
                     "  </way>\n" + kTail;
  auto e = round_trip(text);
  // Each record is id delta, version, timestamp delta, reference count and deltas, then tags. The
  // reference base is not reset between ways: after 10 in the first way, references 5, 7 and 6 are
  // stored as -5, 2 and -1. The tag is key index 0, value length 1 and the value itself.
  Bytes expect = sv({1}) + qz7::encode_varint(1) + sv({1578193445}) + qz7::encode_varint(1) + sv({10}) +
                 qz7::encode_varint(0) + sv({2}) + qz7::encode_varint(2) + sv({0}) + qz7::encode_varint(3) +
                 sv({-5, 2, -1}) + qz7::encode_varint(1) + qz7::encode_varint(0) + qz7::encode_varint(1) + "x";
  EXPECT_EQ(e.streams.at("ways"), expect);
  EXPECT_EQ(e.streams.at("tag_keys"), qz7::encode_vocab({"b"}));
  EXPECT_EQ(e.streams.at("roles"), qz7::encode_vocab({}));
  // A kind that does not occur leaves no count behind, yet its stream is still present and empty,
  // because the decoder requires all eight names.
  EXPECT_FALSE(e.counts.contains("relations"));
  EXPECT_TRUE(e.streams.at("relations").empty());
}

TEST(OsmEncoder, RelationMembersAndRoleVocabulary) {
  const std::string r = "  <relation id=\"5\" version=\"1\" timestamp=\"2020-01-05T03:04:05Z\">\n";
  std::string text = kHead + r + "    <member type=\"way\" ref=\"20\" role=\"outer\"/>\n" +
                     "    <member type=\"node\" ref=\"3\" role=\"\"/>\n    <member type=\"relation\" ref=\"4\" role=\"\"/>\n" +
                     "    <tag k=\"type\" v=\"multipolygon\"/>\n  </relation>\n" + kTail;
  auto e = round_trip(text);
  // The empty role is used twice and outer once, so the empty role gets index 0 although outer
  // comes first in the file.
  EXPECT_EQ(e.streams.at("roles"), qz7::encode_vocab({"", "outer"}));
  // A member is type code, reference delta and role index, with node 0, way 1 and relation 2. All
  // types share one reference base: 20, then 3 as -17, then 4 as 1. The tag ends the record with
  // key index 0, length 12 and the value.
  Bytes expect = sv({5}) + qz7::encode_varint(1) + sv({1578193445}) + qz7::encode_varint(3) +  //
                 qz7::encode_varint(1) + sv({20}) + qz7::encode_varint(1) +                   //
                 qz7::encode_varint(0) + sv({-17}) + qz7::encode_varint(0) +                  //
                 qz7::encode_varint(2) + sv({1}) + qz7::encode_varint(0) +                    //
                 qz7::encode_varint(1) + qz7::encode_varint(0) + qz7::encode_varint(12) + "multipolygon";
  EXPECT_EQ(e.streams.at("relations"), expect);
}

TEST(OsmEncoder, VocabularyByFallingCountThenFirstSeen) {
  auto tagged = [](const std::string& id, const std::vector<std::string>& keys) {
    std::string s = "  <node id=\"" + id + "\" version=\"1\" timestamp=\"2020-01-05T03:04:05Z\" lat=\"1\" lon=\"2\">\n";
    for (const auto& k : keys) s += "    <tag k=\"" + k + "\" v=\"v\"/>\n";
    return s + "  </node>\n";
  };
  std::string text = kHead + tagged("1", {"A", "B", "C"}) + tagged("2", {"A", "B", "C", "B"}) +
                     tagged("3", {"A", "B", "C", "B"}) + kTail;
  OsmxmlCodec c;
  auto e = c.encode_bytes(text);
  // B occurs 1 + 2 + 2 = 5 times, A and C three times each. The tie is settled by first
  // appearance, so A stays ahead of C.
  EXPECT_EQ(c.tag_keys(), (std::vector<std::string>{"B", "A", "C"}));
  // A second encode on the same object sums the counts of both inputs.
  std::string more = kHead + tagged("4", {"C", "C", "C"}) + kTail;
  auto e2 = c.encode_bytes(more);
  // C now has 3 + 3 = 6 uses and passes B with 5, while A stays at 3. The same input could thus
  // give other streams on a used object than on a fresh one.
  EXPECT_EQ(c.tag_keys(), (std::vector<std::string>{"C", "B", "A"}));
  // Fresh decoders are enough for both outputs, since each stream set carries the key order its
  // indexes refer to, whatever the encoder counted afterwards.
  EXPECT_EQ(OsmxmlCodec().decode(e.streams), text);
  EXPECT_EQ(OsmxmlCodec().decode(e2.streams), more);
}

TEST(OsmEncoder, UnclosedElementTakesTheRest) {
  std::string text = kHead + "  <way id=\"1\" version=\"1\" timestamp=\"2020-01-05T03:04:05Z\">\n    <nd ref=\"1\"/>\n" +
                     node("2") + kTail;
  auto e = round_trip(text);
  // The two head lines are one block each; the open way, the canonical node after it and the tail
  // form the third. Verbatim therefore counts blocks, not lines, and the node is not structured.
  EXPECT_EQ(qz7::render_map(e.counts), "{'verbatim': 3}");
}

TEST(OsmEncoder, InvalidUtf8Fails) {
  OsmxmlCodec c;
  // The byte 0xff cannot occur in UTF-8, so the input is refused as a whole instead of being kept
  // as a verbatim block.
  EXPECT_THROW(c.encode_bytes("<osm>\xff</osm>\n"), qz7::UnicodeDecodeError);
}

TEST(OsmRoundTrip, RealSamplesAndVariants) {
  for (const auto& path : osmtest::sample_paths()) {
    SCOPED_TRACE(path);
    const std::string original = qz7::read_file(path);
    const std::string canonical = osmtest::canonicalize(original);
    // If a sample were canonical already, the verbatim check on the original and the structured
    // check below would contradict each other, so the test stops here.
    ASSERT_NE(canonical, original);

    // As shipped: other indentation or full metadata, so everything is verbatim.
    auto raw = round_trip(original);
    EXPECT_EQ(structured(raw), 0u);

    auto canon = round_trip(canonical);
    uint64_t elements = structured(canon);
    uint64_t verbatim_elements = 0;
    for (const auto& l : qz7::split_lines(canonical, nullptr))
      if (l.starts_with("  <node") || l.starts_with("  <way") || l.starts_with("  <relation")) ++verbatim_elements;
    // The loop counted the opening lines of all top-level elements; taking away the structured
    // ones leaves those kept verbatim. With 100 elements, 10 of them verbatim, the check below
    // compares 90 with 40.
    verbatim_elements -= elements;
    EXPECT_GT(elements, 50u);
    // Coordinates written with trailing zeros (about one in ten here) keep
    // their element verbatim; everything else is structured.
    EXPECT_GE(elements, 4 * verbatim_elements) << "canonical layout should be mostly structured";

    // Apart from the missing final newline, these variants change the layout of the element lines
    // themselves, so no element may be structured although the data is the same.
    for (const auto& [name, variant] : std::vector<std::pair<std::string, std::string>>{
             {"crlf", osmtest::to_crlf(canonical)},
             {"tabs", osmtest::tab_indent(canonical)},
             {"metadata", osmtest::full_metadata(canonical)},
             {"no final newline", canonical.substr(0, canonical.size() - 1)},
             {"crlf original", osmtest::to_crlf(original)}}) {
      SCOPED_TRACE(name);
      auto e = round_trip(variant);
      // Dropping the last newline changes only the meta byte and no element line, so the number of
      // structured elements has to stay the same.
      if (name != "no final newline") EXPECT_EQ(structured(e), 0u);
      else EXPECT_EQ(structured(e), elements);
    }

    // A line limit encodes exactly the kept lines.
    OsmxmlCodec c;
    auto head = c.encode(path, 40);
    EXPECT_EQ(head.raw, qz7::read_input_lines(path, 40));
    EXPECT_EQ(OsmxmlCodec().decode(head.streams), head.raw);
  }
}

// Blocks that look canonical but whose values would not come back in the
// same form must be stored verbatim; canonical ones with extreme values stay
// structured. Either way the bytes come back exactly.
TEST(OsmRoundTrip, AdversarialBlocks) {
  const std::string way_open = "  <way id=\"1\" version=\"1\" timestamp=\"2020-01-05T03:04:05Z\">\n";
  const std::string rel_open = "  <relation id=\"1\" version=\"1\" timestamp=\"2020-01-05T03:04:05Z\">\n";
  // The flag says whether the encoder should split the block into fields. It is checked apart from
  // the round trip, because storing everything verbatim would pass the round trip as well.
  struct Case {
    std::string what;
    std::string block;
    bool structured;
  };
  // A field qualifies only if writing its parsed value gives the same text again: 49.6100000 would
  // return as 49.61, and 007 as 7. Coordinates count units of 10^-7, so 123456789012.1234567 needs
  // about 1.2 * 10^18 units, beyond 2^53. A NUL is fine in a value, which is stored with its
  // length, but not in a key or role, which ends at a NUL in its vocabulary.
  const std::vector<Case> cases = {
      {"plain node", node("5"), true},
      {"trailing zeros", node("5", "2020-01-05T03:04:05Z", "49.6100000"), false},
      {"one-digit time fields", node("5", "2020-1-5T3:4:5Z"), false},
      {"lower-case t and z", node("5", "2020-01-05t03:04:05z"), false},
      {"id with plus", node("+5"), false},
      {"id with leading zero", node("007"), false},
      {"id minus zero", node("-0"), false},
      {"id with blank", node(" 5"), false},
      {"id not a number", node("1.5"), false},
      {"id beyond 64 bits", node("99999999999999999999"), false},
      {"id below 64 bits", node("-9223372036854775809"), false},
      {"negative id", node("-5"), true},
      {"largest id", node("9223372036854775807"), true},
      {"smallest id", node("-9223372036854775808"), true},
      {"more than 7 decimals", node("5", "2020-01-05T03:04:05Z", "49.123456789"), false},
      {"8 decimals ending in 0", node("5", "2020-01-05T03:04:05Z", "49.12345670"), false},
      {"exponent coordinate", node("5", "2020-01-05T03:04:05Z", "1e-3"), false},
      {"coordinate 5.0", node("5", "2020-01-05T03:04:05Z", "5.0"), false},
      {"coordinate .5", node("5", "2020-01-05T03:04:05Z", ".5"), false},
      {"coordinate -0", node("5", "2020-01-05T03:04:05Z", "-0"), false},
      {"coordinate +5", node("5", "2020-01-05T03:04:05Z", "+5"), false},
      {"coordinate nan", node("5", "2020-01-05T03:04:05Z", "nan"), false},
      {"coordinate inf", node("5", "2020-01-05T03:04:05Z", "49.61", "inf"), false},
      {"coordinate empty", node("5", "2020-01-05T03:04:05Z", ""), false},
      {"coordinate huge", node("5", "2020-01-05T03:04:05Z", "1e300"), false},
      {"coordinate beyond 2^53 units", node("5", "2020-01-05T03:04:05Z", "123456789012.1234567"), false},
      {"tiny coordinate", node("5", "2020-01-05T03:04:05Z", "-0.0000001", "180"), true},
      {"second 60", node("5", "2020-01-05T03:04:60Z"), false},
      {"no such day", node("5", "2015-02-29T12:00:00Z"), false},
      {"fractional second", node("5", "2020-01-05T03:04:05.5Z"), false},
      {"earliest time", node("5", "0001-01-01T00:00:00Z"), true},
      {"latest time", node("5", "9999-12-31T23:59:59Z"), true},
      {"negative version", node("5", "2020-01-05T03:04:05Z", "1", "2", "-1"), false},
      {"version zero", node("5", "2020-01-05T03:04:05Z", "1", "2", "0"), true},
      {"version beyond 64 bits", node("5", "2020-01-05T03:04:05Z", "1", "2", "99999999999999999999"), false},
      {"version with leading zero", node("5", "2020-01-05T03:04:05Z", "1", "2", "01"), false},
      {"NUL in key",
       "  <node id=\"5\" version=\"1\" timestamp=\"2020-01-05T03:04:05Z\" lat=\"1\" lon=\"2\">\n    <tag k=\"a" +
           std::string(1, '\0') + "b\" v=\"x\"/>\n  </node>\n",
       false},
      {"NUL in value",
       "  <node id=\"5\" version=\"1\" timestamp=\"2020-01-05T03:04:05Z\" lat=\"1\" lon=\"2\">\n    <tag k=\"ab\" v=\"x" +
           std::string(1, '\0') + "y\"/>\n  </node>\n",
       true},
      {"NUL in role", rel_open + "    <member type=\"way\" ref=\"2\" role=\"o" + std::string(1, '\0') + "\"/>\n  </relation>\n",
       false},
      {"entities and unicode in tags",
       "  <node id=\"5\" version=\"1\" timestamp=\"2020-01-05T03:04:05Z\" lat=\"1\" lon=\"2\">\n"
       "    <tag k=\"name:de\" v=\"Stra\xc3\x9f" "e &amp; &quot;Platz&quot; \xe2\x80\xa8\"/>\n    <tag k=\"\" v=\"\"/>\n  </node>\n",
       true},
      {"nd beyond 64 bits", way_open + "    <nd ref=\"18446744073709551616\"/>\n  </way>\n", false},
      {"nd largest", way_open + "    <nd ref=\"9223372036854775807\"/>\n    <nd ref=\"0\"/>\n  </way>\n", true},
      {"member ref beyond 64 bits",
       rel_open + "    <member type=\"node\" ref=\"99999999999999999999\" role=\"\"/>\n  </relation>\n", false},
      {"member ref leading zero", rel_open + "    <member type=\"node\" ref=\"01\" role=\"\"/>\n  </relation>\n", false},
      {"open and close without child",
       "  <node id=\"5\" version=\"1\" timestamp=\"2020-01-05T03:04:05Z\" lat=\"1\" lon=\"2\">\n  </node>\n", false},
      {"closing line with trailing blank", way_open + "    <nd ref=\"1\"/>\n  </way> \n", false},
  };
  // Each case alone, then all of them in one file (deltas across mixed blocks).
  std::string all = kHead;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = round_trip(kHead + c.block + kTail);
    // Each case holds a single element, so the count is 0 or 1 and tells which way that block
    // went.
    EXPECT_EQ(structured(e) > 0, c.structured);
    all += c.block;
  }
  // Here verbatim and structured blocks alternate. Encoder and decoder have to agree on which
  // blocks move the delta bases; if a verbatim one moved the last id on one side only, later ids
  // would come back shifted.
  round_trip(all + kTail);
  // Ids and references that jump across the whole 64-bit range.
  round_trip(kHead + node("9223372036854775807") + node("-9223372036854775808") + node("9223372036854775807") +
             way_open + "    <nd ref=\"9223372036854775807\"/>\n    <nd ref=\"0\"/>\n    <nd ref=\"9223372036854775807\"/>\n  </way>\n" +
             kTail);
}

TEST(OsmDecoder, OpcodeAboveThreeIsARelation) {
  auto e = OsmxmlCodec().encode_bytes(kHead + "  <relation id=\"4\" version=\"1\" timestamp=\"2020-01-05T03:04:05Z\"/>\n" + kTail);
  StreamSet s = e.streams;
  Bytes ops = s.at("opcodes");
  // Index 2 is the relation, behind the two head lines; the test stops if that is not so, since it
  // would change some other block's code.
  ASSERT_EQ(ops[2], '\3');
  // As a signed char 200 is negative, so this also shows that a code with the top bit set still
  // counts as above three.
  ops[2] = static_cast<char>(200);
  s.set("opcodes", ops);
  EXPECT_EQ(OsmxmlCodec().decode(s), e.raw);
}

TEST(OsmDecoder, ExtraEntriesAndOrderDoNotMatter) {
  auto e = OsmxmlCodec().encode_bytes(kHead + node("1") + kTail);
  StreamSet s;
  s.set("extra", "zzz");
  // Adds the streams from last to first behind an unknown entry, so the decoder has to find each
  // one by name and pass over the rest.
  for (auto it = e.streams.end(); it != e.streams.begin();) {
    --it;
    s.set(it->first, it->second);
  }
  EXPECT_EQ(OsmxmlCodec().decode(s), e.raw);
}

TEST(OsmDecoder, MalformedStreamsFail) {
  auto base = OsmxmlCodec().encode_bytes(kHead + node("1") + kTail);
  // Copies the valid set and replaces one stream, so that a failure can be traced to that stream
  // alone.
  auto with = [&](const std::string& name, const Bytes& value) {
    StreamSet s = base.streams;
    s.set(name, value);
    return s;
  };
  OsmxmlCodec c;
  StreamSet missing;
  for (const auto& [k, v] : base.streams)
    if (k != "roles") missing.set(k, v);
  // No relation occurs in this input, yet the roles stream is still required.
  EXPECT_THROW(c.decode(missing), qz7::KeyError);
  EXPECT_THROW(c.decode(with("meta", "")), qz7::IndexError);
  // The vocabulary announces one entry, but length 4 leaves out the literal's own NUL, so the
  // entry has no end mark.
  EXPECT_THROW(c.decode(with("tag_keys", Bytes("\1abc", 4))), qz7::ValueError);
  // Length 3 takes in the literal's NUL, so this entry does end properly; it fails because 0xff is
  // not UTF-8.
  EXPECT_THROW(c.decode(with("tag_keys", Bytes("\1\xff", 3))), qz7::ValueError);
  // A verbatim length past the end of the stream fails at once.
  EXPECT_THROW(c.decode(with("verbatim", base.streams.at("verbatim") + "\x05" "ab")), qz7::ValueError);
  // Bytes left over after the last record: the opcode stream was cut.
  EXPECT_THROW(c.decode(with("nodes", base.streams.at("nodes") + Bytes(1, '\0'))), qz7::ValueError);
  // A tag key index equal to the vocabulary size, a member type 3, a role out of range.
  Bytes n = sv({1}) + qz7::encode_varint(1) + sv({0, 0, 0}) + qz7::encode_varint(1) + qz7::encode_varint(0) +
            qz7::encode_varint(0);
  // The base node has no tags, so the key vocabulary is empty and even index 0 is past its end.
  EXPECT_THROW(c.decode(with("nodes", n)), qz7::IndexError);
  StreamSet r = with("opcodes", Bytes(1, '\3'));
  // With a single relation opcode nothing would read the old verbatim and node data, and leftover
  // bytes are an error of their own. Both are emptied so that the relation record is what fails.
  r.set("verbatim", "");
  r.set("nodes", "");
  r.set("relations", sv({1}) + qz7::encode_varint(1) + sv({0}) + qz7::encode_varint(1) + qz7::encode_varint(3) +
                         sv({1}) + qz7::encode_varint(0) + qz7::encode_varint(0));
  // Type codes end at 2. The role vocabulary is empty, so role index 0 would not resolve either,
  // but the error expected is the one for the type.
  EXPECT_THROW(c.decode(r), qz7::KeyError);
  // A timestamp base that cannot be written.
  r.set("relations", sv({1}) + qz7::encode_varint(1) + sv({INT64_MAX}) + qz7::encode_varint(0) + qz7::encode_varint(0));
  // The record has no members and no tags, so only the timestamp can fail: INT64_MAX seconds lies
  // far past the year 9999, the last one the format can write.
  EXPECT_THROW(c.decode(r), qz7::ValueError);
  // Output ceiling: a long key referenced by many tags.
  StreamSet big = with("opcodes", Bytes(1, '\1'));
  big.set("verbatim", "");
  big.set("tag_keys", qz7::encode_vocab({std::string(20000, 'k')}));
  Bytes tags = qz7::encode_varint(1000);
  // Each tag takes two bytes, key index 0 and value length 0, so about 2,000 bytes stand for 1,000
  // copies of a 20,000-byte key.
  for (int i = 0; i < 1000; ++i) tags += qz7::encode_varint(0) + qz7::encode_varint(0);
  big.set("nodes", sv({1}) + qz7::encode_varint(1) + sv({0, 0, 0}) + tags);
  // The keys alone make 20,000,000 bytes and the markup around them adds more, so the set is valid
  // and only a limit can stop it.
  EXPECT_GT(c.decode(big).size(), 20000000u);
  EXPECT_THROW(c.decode(big, 1000000), qz7::OutputLimitExceeded);
}

// Cutting any one stream short, at any length, must fail rather than decode
// to a shorter output.
TEST(OsmDecoder, EveryTruncationFails) {
  const std::string text = osmtest::canonicalize(qz7::read_file(osmtest::sample_paths()[0]));
  auto e = OsmxmlCodec().encode_bytes(text);
  OsmxmlCodec c;
  for (const auto& name : stream_order()) {
    const Bytes& full = e.streams.at(name);
    // Trying each length would be slow for long streams, so about 300 are sampled, with single
    // steps near the end. For 3,000 bytes the step is 10 up to length 2,960, then 1, which makes
    // 336 cuts. An empty stream is skipped, as it cannot be cut.
    size_t step = std::max<size_t>(1, full.size() / 300);
    for (size_t len = 0; len < full.size(); len += (full.size() - len <= 40 ? 1 : step)) {
      StreamSet s = e.streams;
      s.set(name, full.substr(0, len));
      EXPECT_THROW(c.decode(s), qz7::Failure) << name << " cut to " << len;
    }
  }
}

// Random and mutated stream sets (osmxml_fuzz explores more): decoding fails
// only with a Failure, and what it accepts round-trips.
TEST(OsmDecoder, RandomAndMutatedStreamSetsKeepTheFuzzInvariant) {
  // With a fixed seed the round number in a failure message is enough to find the same stream set
  // again.
  std::mt19937_64 rng(12345);
  const std::string text = osmtest::canonicalize(qz7::read_file(osmtest::sample_paths()[1]));
  auto e = OsmxmlCodec().encode_bytes(text);
  OsmxmlCodec c;
  auto random_bytes = [&](size_t n) {
    Bytes b(n, '\0');
    for (auto& ch : b) ch = static_cast<char>(rng() & 0xFF);
    return b;
  };
  int decoded = 0;
  for (int round = 0; round < 3000; ++round) {
    StreamSet s;
    if (round % 2 == 0) {
      // Even rounds are pure noise. Opcodes are kept to at most 7 bytes and the others to 39, so
      // small sets are tried.
      for (const auto& name : stream_order()) s.set(name, random_bytes(rng() % (name == "opcodes" ? 8 : 40)));
      // Every fourth round has only verbatim opcodes, up to three of them, or none at all.
      if (round % 4 == 0) s.set("opcodes", Bytes(rng() % 4, '\0'));
    } else {
      s = e.streams;
      const auto& name = stream_order()[rng() % stream_order().size()];
      Bytes b = s.at(name);
      int flips = 1 + static_cast<int>(rng() % 3);
      // Flips one to three bits in one stream of a valid set, which gets deeper into the decoder
      // than noise does. The check for an empty stream keeps the modulo from dividing by zero.
      for (int k = 0; k < flips && !b.empty(); ++k) b[rng() % b.size()] ^= static_cast<char>(1u << (rng() % 8));
      s.set(name, b);
    }
    const Bytes input = fuzz::bytes_of(s);
    // The set has to survive packing into a single fuzz input, or the invariant below would be
    // tested on other streams than those decoded here.
    ASSERT_TRUE(fuzz::streams_from(input) == s) << "round " << round;
    // An empty text means the invariant holds; otherwise the text goes into the failure message.
    EXPECT_EQ(fuzz::broken_invariant(input), "") << "round " << round;
    try {
      // The 16 MiB limit bounds the output of a set whose lengths or counts were changed; reaching
      // it is a Failure like the others.
      c.decode(s, 1 << 24);
      ++decoded;
    } catch (const qz7::Failure&) {
    }
  }
  // Some mutations decode, so the round trip above was taken.
  EXPECT_GT(decoded, 0);
}

// The fuzz target's seeds in the repository: each keeps the invariant, the
// encodings of real samples among them decode, and a cut input still reads
// as streams (the last one short, the rest missing).
TEST(OsmDecoder, FuzzSeedsKeepTheInvariant) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(QZ7_SOURCE_DIR) / "codecs/osmxml_codec/fuzz/seeds";
  size_t seeds = 0, decoded = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().filename().string());
    const Bytes b = qz7::read_file(entry.path().string());
    ++seeds;
    EXPECT_EQ(fuzz::broken_invariant(b), "");
    try {
      OsmxmlCodec().decode(fuzz::streams_from(b));
      ++decoded;
    } catch (const qz7::Failure&) {
    }
  }
  // An empty directory would pass the loop without testing anything, so a minimum number of seeds
  // is required.
  EXPECT_GE(seeds, 4u);
  // All seeds have to decode, not just some, so adding one that is meant to be rejected would fail
  // here.
  EXPECT_EQ(decoded, seeds);
  const std::string text = osmtest::canonicalize(qz7::read_file(osmtest::sample_paths()[0]));
  const StreamSet full = OsmxmlCodec().encode_bytes(text).streams;
  const Bytes b = fuzz::bytes_of(full);
  EXPECT_TRUE(fuzz::streams_from(b) == full);
  // Half of the packed input ends inside some stream, and the names after that point are absent
  // from the set.
  const StreamSet cut = fuzz::streams_from(BytesView(b).substr(0, b.size() / 2));
  EXPECT_LT(cut.size(), full.size());
  EXPECT_THROW(OsmxmlCodec().decode(cut), qz7::Failure);
  // A set that the decoder refuses with a Failure still keeps the invariant, so the cut input that
  // threw above must give an empty text here.
  EXPECT_EQ(fuzz::broken_invariant(BytesView(b).substr(0, b.size() / 2)), "");
}
