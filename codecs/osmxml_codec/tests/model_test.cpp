// Element model: block parsing, canonical rendering, value conversions.
#include <gtest/gtest.h>

#include "qz7/errors.hpp"
#include "qz7/osmxml_codec.hpp"
#include "qz7/varint.hpp"

using namespace qz7::osmxml;
using Lines = std::vector<std::string>;

namespace {

// The tag is left open after lon, so a test adds "/>" for a self-closing node or ">" when child
// lines follow.
const std::string kNodeHead = R"(  <node id="1" version="2" timestamp="2020-01-05T03:04:05Z" lat="49.61" lon="6.13")";

// True when parse_block gives a record whose rendering equals the lines.
bool renders_back(const Lines& lines) {
  // Parsing comes first because a block that gives no record has nothing to render; such a block
  // counts as not rendering back.
  auto p = OsmxmlCodec::parse_block(lines);
  if (!p) return false;
  auto r = OsmxmlCodec::reconstruct(p->op, p->record);
  // The comparison is on whole lines, so one differing blank, quote or attribute is enough for
  // false. An empty result from reconstruct is also false and is never dereferenced.
  return r && *r == lines;
}

}  // namespace

TEST(OsmModel, SelfClosingNodeParsesAndRendersBack) {
  // With no children the node is one line, so the block holds a single string.
  Lines block = {kNodeHead + "/>"};
  auto p = OsmxmlCodec::parse_block(block);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->op, OP_NODE);
  EXPECT_EQ(p->record.id, "1");
  EXPECT_EQ(p->record.version, "2");
  EXPECT_EQ(p->record.ts, "2020-01-05T03:04:05Z");
  EXPECT_EQ(p->record.lat, "49.61");
  EXPECT_EQ(p->record.lon, "6.13");
  EXPECT_TRUE(p->record.tags.empty());
  // Calls build_node directly instead of going through reconstruct, so a failure here points at
  // the node rendering and not at the choice by op.
  EXPECT_EQ(OsmxmlCodec::build_node(p->record), block);
}

// Parsing is lenient and rendering strict. A row with parses true and renders_back false is a
// block whose fields can be read but whose text differs from the canonical form. A row with parses
// false must have renders_back false too, since the helper stops at the failed parse.
TEST(OsmModel, RenderingDecidesStructuredBlocks) {
  struct Case {
    const char* what;
    Lines block;
    bool parses;
    bool renders_back;
  };
  const std::string way = R"(  <way id="7" version="1" timestamp="2020-01-05T03:04:05Z")";
  const std::string rel = R"(  <relation id="9" version="3" timestamp="2020-01-05T03:04:05Z")";
  // Numbers show the difference well: ref 007 parses but does not render back, as the record holds
  // a number without the leading zeros, while -5 and 99999999999999999999 (above
  // 18446744073709551615, the largest unsigned 64-bit value) do not parse at all. In the tab case
  // substr(2) removes the two blanks of the head before the tab is put in front.
  const std::vector<Case> cases = {
      {"tag with entity", {kNodeHead + ">", R"(    <tag k="name" v="A &amp; B"/>)", "  </node>"}, true, true},
      {"open and close without child", {kNodeHead + ">", "  </node>"}, true, false},
      {"extra attribute", {R"(  <node id="1" version="2" timestamp="2020-01-05T03:04:05Z" lat="49.61" lon="6.13" user="x"/>)"}, true, false},
      {"other attribute order", {R"(  <node version="2" id="1" timestamp="2020-01-05T03:04:05Z" lat="49.61" lon="6.13"/>)"}, true, false},
      {"tab indent", {"\t" + kNodeHead.substr(2) + "/>"}, true, false},
      {"four-blank indent", {"  " + kNodeHead + "/>"}, true, false},
      {"no timestamp", {R"(  <node id="1" version="2" lat="49.61" lon="6.13"/>)"}, true, false},
      {"nd child in node", {kNodeHead + ">", R"(    <nd ref="5"/>)", "  </node>"}, false, false},
      {"blank before />", {kNodeHead + ">", R"(    <tag k="a" v="b" />)", "  </node>"}, false, false},
      {"single quotes", {kNodeHead + ">", R"(    <tag k='a' v='b'/>)", "  </node>"}, false, false},
      {"way nds then tags", {way + ">", R"(    <nd ref="5"/>)", R"(    <nd ref="6"/>)", R"(    <tag k="highway" v="residential"/>)", "  </way>"}, true, true},
      {"way tag before nd", {way + ">", R"(    <tag k="highway" v="residential"/>)", R"(    <nd ref="5"/>)", "  </way>"}, true, false},
      {"way self-closing", {way + "/>"}, true, true},
      {"nd ref 007", {way + ">", R"(    <nd ref="007"/>)", "  </way>"}, true, false},
      {"nd ref -5", {way + ">", R"(    <nd ref="-5"/>)", "  </way>"}, false, false},
      {"nd ref beyond 64 bits", {way + ">", R"(    <nd ref="99999999999999999999"/>)", "  </way>"}, false, false},
      {"member with empty role", {rel + ">", R"(    <member type="way" ref="12" role=""/>)", "  </relation>"}, true, true},
      {"member unknown type", {rel + ">", R"(    <member type="area" ref="12" role=""/>)", "  </relation>"}, false, false},
      {"relation self-closing", {rel + "/>"}, true, true},
      {"no closing line", {way + ">", R"(    <nd ref="5"/>)", R"(    <nd ref="6"/>)"}, true, false},
      {"carriage return", {kNodeHead + "/>\r"}, true, false},
      {"<nodes takes the node branch", {R"(  <nodes id="1"/>)"}, true, false},
      {"not an element", {"  <bounds minlat=\"1\"/>"}, false, false},
  };
  for (const auto& c : cases) {
    // Both checks compare plain booleans, so without the trace a failure would not tell which row
    // it came from.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OsmxmlCodec::parse_block(c.block).has_value(), c.parses);
    EXPECT_EQ(renders_back(c.block), c.renders_back);
  }
}

// Attribute values are stored as raw text: the blank in " 2" and the entity in "outer &lt;"
// survive. A member's ref is the exception, as it becomes a number and 0012 turns into 12.
TEST(OsmModel, ParsedFieldsKeepTextAsWritten) {
  auto p = OsmxmlCodec::parse_block(
      Lines{R"(  <relation id="+5" id="6" version=" 2" timestamp="x">)",
            R"(    <member type="relation" ref="0012" role="outer &lt;"/>)", R"(    <tag k="type" v="multipolygon"/>)",
            "  </relation>"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->op, OP_REL);
  EXPECT_EQ(p->record.id, "6");  // a later attribute replaces an earlier one
  EXPECT_EQ(p->record.version, " 2");
  EXPECT_EQ(p->record.ts, "x");
  // ASSERT and not EXPECT, because the next check indexes members[0] and must not run on an empty
  // list.
  ASSERT_EQ(p->record.members.size(), 1u);
  EXPECT_EQ(p->record.members[0], (Member{"relation", 12, "outer &lt;"}));
  EXPECT_EQ(p->record.tags, (std::vector<Tag>{{"type", "multipolygon"}}));
}

// Only id is set. The unset version and timestamp come out as the word None, and with neither nds
// nor tags the way closes itself on one line.
TEST(OsmModel, AbsentFieldRendersAsNone) {
  Element e;
  e.id = "1";
  EXPECT_EQ(OsmxmlCodec::build_way(e),
            Lines{R"(  <way id="1" version="None" timestamp="None"/>)"});
  // OP_VERBATIM has no element form, so reconstruct gives an empty result instead of lines.
  EXPECT_FALSE(OsmxmlCodec::reconstruct(OP_VERBATIM, e));
}

TEST(OsmModel, Quant) {
  const std::vector<std::pair<std::string, int64_t>> ok = {
      {"49.61", 496100000},       {"-122.4194155", -1224194155}, {"6.12345678", 61234568},
      {"0.00000005", 0},          {"0.00000015", 2},            {"0.00000025", 2},
      {"0.00000035", 4},          {"49.6100000", 496100000},    {"5.0", 50000000},
      {"-0.0", 0},                {"-0", 0},                    {"+5", 50000000},
      {".5", 5000000},            {"1e-3", 10000},              {" 7 ", 70000000},
      {"1e-400", 0}};
  for (const auto& [text, units] : ok) EXPECT_EQ(quant(text), units) << text;
  // Too large is an error while too small is not: 1e400 is refused but 1e-400 above gives 0. 1e15
  // is a valid number, yet its 1e22 units do not fit in int64_t.
  for (const char* bad : {"nan", "inf", "-inf", "abc", "", "1e400", "1e15", "0x10", "--1", "+-1", "1,5"})
    EXPECT_THROW(quant(bad), qz7::ValueError) << bad;
}

// Trailing zeros are dropped, and the point with them when no fraction is left: 10000000 units
// give "1", 5000000 give "0.5". The sign must survive a zero whole part, as in -1 unit. Text such
// as "49.6100000" therefore comes back as "49.61".
TEST(OsmModel, FmtCoord) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {496100000, "49.61"}, {10000000, "1"}, {0, "0"}, {-1, "-0.0000001"}, {61234567, "6.1234567"},
      {50000000, "5"},      {5000000, "0.5"}, {10000, "0.001"}, {-1800000000, "-180"}};
  for (const auto& [units, text] : cases) EXPECT_EQ(fmt_coord(units), text) << units;
}

// Several spellings give the same second, so parsing alone does not prove that a timestamp can be
// restored as written: "2020-1-5T3:4:5Z" and the zero-padded form both give 1578193445.
TEST(OsmModel, ParseTs) {
  const std::vector<std::pair<std::string, int64_t>> ok = {
      {"2020-01-05T03:04:05Z", 1578193445}, {"2020-1-5T3:4:5Z", 1578193445},
      {"2020-01-05t03:04:05z", 1578193445}, {"2020-01- 5T03:04:05Z", 1578193445},
      {"1969-12-31T23:59:59Z", -1},         {"2016-02-29T12:00:00Z", 1456747200},
      {"0001-01-01T00:00:00Z", -62135596800}, {"9999-12-31T23:59:59Z", 253402300799}};
  for (const auto& [text, secs] : ok) EXPECT_EQ(parse_ts(text), secs) << text;
  // Day limits follow the calendar: 29 February is refused for 2015 but accepted for 2016 above.
  // Second 60, fractions, offsets and a missing Z are errors too.
  for (const char* bad : {"2015-02-29T12:00:00Z", "2020-01-05T03:04:60Z", "2020-01-05T03:04:05.5Z",
                          "2020-01-05 03:04:05Z", "2020-01-05T03:04:05+01:00", "0000-01-01T00:00:00Z",
                          "2020-13-01T00:00:00Z", "2020-00-01T00:00:00Z", "2020-01-32T00:00:00Z",
                          "2020-01-05T24:00:00Z", "2020-01-05T03:60:00Z", "20200-01-05T03:04:05Z",
                          "2020-01-05T03:04:05", "", "2020-001-05T03:04:05Z"})
    EXPECT_THROW(parse_ts(bad), qz7::ValueError) << bad;
}

// The range runs from the first second of year 1 to the last second of year 9999. Both ends must
// format, and one second beyond either must throw.
TEST(OsmModel, FmtTs) {
  EXPECT_EQ(fmt_ts(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(fmt_ts(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(fmt_ts(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(fmt_ts(-62135596800), "0001-01-01T00:00:00Z");
  EXPECT_EQ(fmt_ts(1456747200), "2016-02-29T12:00:00Z");
  EXPECT_THROW(fmt_ts(253402300800), qz7::ValueError);
  EXPECT_THROW(fmt_ts(-62135596801), qz7::ValueError);
  EXPECT_THROW(fmt_ts(INT64_MIN), qz7::ValueError);
  // The samples include days on which century leap rules matter: 951782400 is 29 February 2000,
  // and -2208988800 is the start of 1900, which was no leap year.
  for (int64_t s : {int64_t{0}, int64_t{951782400}, int64_t{-2208988800}, int64_t{4102444799}})
    EXPECT_EQ(parse_ts(fmt_ts(s)), s);
}

// The value is written as a plain varint and read back as signed, which pins the mapping itself:
// even z gives z/2 and odd z gives -(z+1)/2, so 5 reads as -3.
TEST(OsmModel, SignedVarintReadsZigzag) {
  for (uint64_t z = 0; z < 8; ++z) {
    const int64_t expect[8] = {0, -1, 1, -2, 2, -3, 3, -4};
    EXPECT_EQ(qz7::decode_signed_varint(qz7::encode_varint(z), 0).first, expect[z]);
  }
}

// The two lookups fail differently: an unknown name gives an empty result, an unknown code throws
// KeyError.
TEST(OsmModel, MemberTypeTable) {
  EXPECT_EQ(member_type_code("node"), 0u);
  EXPECT_EQ(member_type_code("way"), 1u);
  EXPECT_EQ(member_type_code("relation"), 2u);
  EXPECT_FALSE(member_type_code("area"));
  EXPECT_EQ(member_type_name(2), "relation");
  EXPECT_THROW(member_type_name(3), qz7::KeyError);
}
