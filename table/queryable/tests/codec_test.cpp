// Round trips of the queryable codecs through the container body, and the
// equality of the in-memory and bounded-memory encodes.
#include <gtest/gtest.h>

#include <random>

#include "qz7/container.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/qcolumnar_codec.hpp"
#include "qz7/qjson_codec.hpp"
#include "qz7/stats_json.hpp"
#include "test_util.hpp"

using namespace qz7;
using qz7::testing::testdata;

namespace {

// One input and the name that failure messages print for it. data is a std::string so that it can
// hold NUL bytes.
struct Case {
  const char* name;
  std::string data;
};

// Built on the first call and kept for the whole run, so callers may hold the reference. The NUL
// case passes its length of 12 because a plain literal would end at the first NUL. The integer
// cases sit on both sides of the int64 limits: 9223372036854775807 fits and 9223372036854775808
// does not.
const std::vector<Case>& awkward() {
  static const std::vector<Case> cases = {
      {"empty", ""},
      {"one newline", "\n"},
      {"blank lines", "\n\n\n"},
      {"header only", "a,b,c\n"},
      {"no final newline", "id,v\n1,2\n3,4"},
      {"crlf", "id,name\r\n1,x\r\n2,y\r\n"},
      {"mixed endings", "id,name\r\n1,x\n2,y\r\n3,z"},
      {"lone cr", "a,b\n1,2\r"},
      {"quoted commas", "id,text\n1,\"a,b\"\n2,\"c\"\"d\"\n3,\"\"\n"},
      {"quoted newline", "id,text\n1,\"line one\nline two\"\n2,\"x\r\ny\"\n"},
      {"unbalanced quote", "id,text\n1,\"open\n2,fine\n"},
      {"quote inside", "id,text\n1,ab\"c\n2,\"x\"y\n"},
      {"empty fields", "a,b,c\n,,\n1,,3\n,2,\n"},
      {"ragged", "a,b,c\n1,2\n1,2,3,4\n5,6,7\n\n"},
      {"ints and junk", "n\n1\n-0\n007\n+5\n9223372036854775807\n9223372036854775808\n-9223372036854775808\n"},
      {"decimals", "p\n1.50\n-0.5\n0.05\n2\n-0.0\n1e5\n.5\n3.\n"},
      // No decimal mantissa holds the least int64: the column is text.
      {"least int64 before decimals", "v\n-9223372036854775808\n1.5\n0.25\n"},
      {"ndjson least int64 before decimals", "{\"v\":-9223372036854775808}\n{\"v\":-604479.05}\n{\"v\":2}\n"},
      {"invalid utf8", "a,b\n\xff\xfe,\x80\n1,\xc3\n"},
      {"nul bytes", std::string("a,b\n1,\0\n\0,2\n", 12)},
      {"only delimiters", ",,,\n,,,\n"},
      {"bom header", "\xEF\xBB\xBFid,v\n1,2\n"},
      {"numbers only", "1,2\n3,4\n"},
      {"ndjson", "{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"y\"}\n{\"a\":null,\"b\":\"z\"}\nnot json\n{\"a\":3}\n"},
      {"ndjson nested", "{\"u\":{\"id\":5,\"tags\":[1,[2],{\"x\":\"]\"}]},\"s\":\"q\\\"uote\"}\n{\"u\":{\"id\":6,\"tags\":[]},\"s\":\"\"}\n"},
      {"ndjson spaces", "{ \"a\" : 1 , \"b\" : true }\r\n{ \"a\" : 2 , \"b\" : false }\r\n"},
      {"deep nesting", std::string(200, '[') + std::string(200, ']') + "\n{" + std::string(100, '{') + "\n"},
  };
  return cases;
}

// Encodes the file, packs the streams into a container, takes that apart again and decodes what
// came out. The decoder sees only the unpacked streams, so a setting that was not written to them
// shows up as wrong output in the caller's comparison.
Bytes roundtrip(Codec& enc, Codec& dec, int codec_id, const std::string& path) {
  EncodeResult r = enc.encode(path);
  Bytes container = qz7::testing::make_container(enc, r, codec_id, r.original);
  auto [body, digest] = split_integrity(container);
  StreamSet s = unpack(body, 5);
  // The blocks stream is packed stored so readers can fetch ranges of it.
  for (const auto& e : list_streams(body, 5)) {
    if (e.name == "blocks") {
      EXPECT_EQ(e.backend, B_STORED);
    }
  }
  return dec.decode(s);
}

}  // namespace

// Runs each input through every mix of quoting and delimiter, then through the JSON codec. Most
// inputs do not fit most of these settings, and they must still come back byte for byte.
TEST(QueryableCodecs, AwkwardInputsRoundTrip) {
  for (const auto& c : awkward()) {
    TempFile f(".txt");
    write_file(f.path(), c.data);
    for (bool quotes : {false, true})
      for (const char* delim : {",", "\t", "::"}) {
        // Groups of three rows make even these small inputs cross a group border.
        QueryableColumnar enc(delim, 3, true, quotes);
        // The decoder gets no settings, so the delimiter and quoting must come from the streams.
        QueryableColumnar dec;
        EXPECT_EQ(roundtrip(enc, dec, 7, f.path()), c.data) << c.name << " quotes=" << quotes << " delim=" << delim;
      }
    QueryableJSON jenc(2), jdec;
    EXPECT_EQ(roundtrip(jenc, jdec, 8, f.path()), c.data) << c.name << " (qjson)";
  }
}

TEST(QueryableCodecs, RealFilesRoundTrip) {
  // Each file goes through both codecs whatever its format, so JSON is also split at commas and
  // CSV is also read as JSON lines.
  for (const char* rel : {"csv/airports.csv", "csv/sp500-2000.csv", "ndjson/github-events-100.ndjson",
                          "logs/sshd-journal.log", "json/movies.json"}) {
    std::string path = testdata(rel);
    // A sample that is not on disk is skipped, not counted as a failure.
    if (!is_regular_file(path)) continue;
    Bytes original = read_file(path);
    for (bool quotes : {false, true}) {
      QueryableColumnar enc(",", 500, false, quotes), dec;
      EXPECT_EQ(roundtrip(enc, dec, 7, path), original) << rel;
    }
    QueryableJSON jenc, jdec;
    EXPECT_EQ(roundtrip(jenc, jdec, 8, path), original) << rel;
  }
}

TEST(QueryableCodecs, CsvStatsSeeTypesAndHeader) {
  QueryableColumnar enc(",", std::nullopt, false, true);
  EncodeResult r = enc.encode(testdata("csv/airports.csv"));
  EXPECT_EQ(r.stats["header"], true);
  EXPECT_EQ(stats_json(r.stats)["coltypes"], Json::parse(R"(["str","str","str","str","str","dec","dec"])"));
  // rows leaves out the header: 3376 rows and the header make 3377.
  EXPECT_EQ(r.stats["rows"].as_integer() + 1, 3377);
  QueryableColumnar enc2(",", std::nullopt, false, true);
  EncodeResult r2 = enc2.encode(testdata("csv/sp500-2000.csv"));
  EXPECT_EQ(stats_json(r2.stats)["coltypes"], Json::parse(R"(["str","dec","dec","dec","dec","dec","int"])"));
  // Equal counts mean that no row of this file had to be kept verbatim.
  EXPECT_EQ(r2.stats["structured"], r2.stats["rows"]);
}

// The header counts towards the limit, so two lines are the header and one row. The newline after
// the last kept line is dropped, which is why the result is compared with r.original and not with
// the file.
TEST(QueryableCodecs, MaxLinesEncodesThePrefix) {
  TempFile f(".csv");
  write_file(f.path(), "a,b\n1,2\n3,4\n5,6");
  QueryableColumnar enc, dec;
  EncodeResult r = enc.encode(f.path(), 2);
  EXPECT_EQ(r.original, "a,b\n1,2");
  EXPECT_EQ(dec.decode(r.streams), r.original);
}

// The in-memory encoder takes the row-group size in its constructor and the streaming one takes it
// with the call; the streams and the statistics must still match. The output is then restored both
// whole and in pieces.
TEST(QueryableCodecs, StreamingEncodeIsByteIdentical) {
  // A generated table with quoting, gaps and verbatim rows mixed in.
  // Row groups of one row, a few rows, one short of the table and beyond it.
  constexpr int rows = 300;
  std::string csv = "ts,name,price,qty\n";
  // Every 17th name is quoted and holds a comma, every 13th quantity is empty, and rows 0, 101 and
  // 202 have an extra field and a CRLF ending. With quotes off, row 17 (1700000119,"n,
  // 17",17.75,3) splits into five fields instead of four.
  for (int i = 0; i < rows; ++i) {
    csv += std::to_string(1700000000 + i * 7) + ",";
    csv += (i % 17 == 0) ? "\"n, " + std::to_string(i) + "\"" : "n" + std::to_string(i % 50);
    csv += "," + std::to_string(i % 1000) + "." + std::to_string(i % 10) + "5,";
    csv += (i % 13 == 0) ? "" : std::to_string(i % 7);
    csv += (i % 101 == 0) ? ",extra\r\n" : "\n";
  }
  std::string nd;
  for (int i = 0; i < 500; ++i)
    nd += (i % 97 == 0) ? "odd line\n"
                        : "{\"t\":" + std::to_string(i) + ",\"k\":\"v" + std::to_string(i % 9) + "\"}\n";
  TempFile fc(".csv"), fj(".ndjson");
  write_file(fc.path(), csv);
  write_file(fj.path(), nd);
  for (int64_t rg : {1, 7, 100, rows - 1, 100000}) {
    for (bool quotes : {false, true}) {
      QueryableColumnar a(",", rg, true, quotes), b(",", std::nullopt, true, quotes);
      EncodeResult mem = a.encode(fc.path());
      EncodeResult str = b.encode_streaming(fc.path(), rg);
      EXPECT_TRUE(mem.streams == str.streams) << "row group " << rg;
      EXPECT_EQ(mem.stats, str.stats);
      QueryableColumnar dec;
      EXPECT_EQ(dec.decode(str.streams), csv);
      // Restored piece by piece: at most one row group (plus the header) at a time.
      std::string joined;
      size_t pieces = 0, largest = 0;
      dec.decode_to(str.streams, [&](BytesView p) {
        joined.append(p);
        ++pieces;
        largest = std::max(largest, p.size());
      });
      EXPECT_EQ(joined, csv);
      // One piece for each row group, rounded up: 300 rows give 43 pieces at 7 rows a group, 2 at
      // 299 and 1 at 100000.
      EXPECT_EQ(pieces, (rows + rg - 1) / rg);
      // With 43 pieces each is near a 43rd of the text, so a tenth leaves room for the header and
      // uneven rows while still catching a decoder that hands out everything at once. The 100-row
      // check below does the same for three pieces.
      if (rg == 7) {
        EXPECT_LT(largest, csv.size() / 10);
      }
      if (rg == 100) {
        EXPECT_LT(largest, csv.size() / 2);
      }
    }
    QueryableJSON a(rg, BlockBackend::Zstd), b(std::nullopt, BlockBackend::Zstd);
    EncodeResult mem = a.encode(fj.path());
    EncodeResult str = b.encode_streaming(fj.path(), rg);
    EXPECT_TRUE(mem.streams == str.streams) << "row group " << rg;
    QueryableJSON dec;
    EXPECT_EQ(dec.decode(str.streams), nd);
    std::string joined;
    dec.decode_to(str.streams, [&](BytesView p) { joined.append(p); });
    EXPECT_EQ(joined, nd);
  }
}

TEST(QueryableCodecs, LongBlocksEncodeAlikeOnEveryRun) {
  // Verbatim rows, line ends and columns each long enough for their block's
  // two back-ends to run side by side, and for the blocks to be made
  // together: every run must lay them out the same, in their order.
  std::string csv = "id,word,amount\n";
  // A fixed seed gives the same table on each run of the test. It must not be zero, since the
  // shifts and XORs below would then yield zero forever.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&] { return x ^= x << 13, x ^= x >> 7, x ^= x << 17; };
  for (int i = 0; i < 6000; ++i) {
    std::string word;
    // Words have 4 to 15 random letters, so they hardly repeat and the column stays long after
    // compression.
    for (uint64_t n = 4 + next() % 12; n > 0; --n) word += static_cast<char>('a' + next() % 26);
    csv += std::to_string(i) + "," + word + "," + std::to_string(next() % 100000);
    // Two extra fields on every third row make 2000 of the 6000 rows misfit the three-column
    // header; they end up verbatim, well above the 1000 checked below.
    if (i % 3 == 0) csv += "," + word + ",spill";
    csv += i % 5 == 0 ? "\r\n" : "\n";
  }
  TempFile f(".csv");
  write_file(f.path(), csv);
  for (BlockBackend bb : {BlockBackend::Auto, BlockBackend::Zstd}) {
    QueryableColumnar a(",", std::nullopt, false, false, bb), b(",", std::nullopt, false, false, bb);
    EncodeResult first = a.encode(f.path());
    EXPECT_GT(first.stats["verbatim"].as_integer(), 1000);
    // The same encoder is used for all three runs, so state left over from an earlier encode would
    // show up as well.
    for (int run = 0; run < 3; ++run) EXPECT_TRUE(b.encode(f.path()).streams == first.streams) << "run " << run;
    QueryableColumnar dec;
    EXPECT_EQ(dec.decode(first.streams), csv);
  }
}

TEST(QueryableCodecs, BlockBackendSettings) {
  QueryableColumnar c, z(",", std::nullopt, false, false, BlockBackend::Zstd);
  EXPECT_EQ(c.block_backend(), BlockBackend::Auto);
  EXPECT_EQ(z.block_backend(), BlockBackend::Zstd);
  // Typed names are read once; anything else is refused with the name.
  for (BlockBackend b : {BlockBackend::Auto, BlockBackend::Zstd})
    EXPECT_EQ(parse_block_backend(block_backend_name(b)), b);
  // Near misses count as wrong: the match is exact in case and spaces, and an empty name does not
  // fall back to a default.
  for (const char* bad : {"xz", "", "ZSTD", "auto "}) {
    // The message is compared too, so the exception is caught here by hand; ADD_FAILURE is reached
    // only when nothing was thrown.
    try {
      parse_block_backend(bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("block_backend must be 'auto' or 'zstd', not '") + bad + "'");
    }
  }
  EXPECT_EQ(c.stored_streams(), std::vector<std::string>{"blocks"});
  EXPECT_TRUE(c.offers_encode_streaming());
  EXPECT_THROW(c.encode_streaming("/nonexistent/file.csv", std::nullopt), FileNotFoundError);
}

// Segments and values alternate, with one more segment than values, so joining them in turn
// restores the line. Quotes around a string stay in the segments, nested objects are opened up
// into their fields, and an array remains one value even when a string in it holds a bracket.
TEST(QueryableJSONApi, SplitLine) {
  auto [seg, vals] = split_line(R"({"id":"7","n":{"x":-1.5e3,"ok":true},"a":[1,"]"],"z":null})");
  EXPECT_EQ(seg, (std::vector<std::string>{R"({"id":")", R"(","n":{"x":)", R"(,"ok":)", R"(},"a":)", R"(,"z":)",
                                           "}"}));
  EXPECT_EQ(vals, (std::vector<std::string>{"7", "-1.5e3", "true", R"([1,"]"])", "null"}));
  EXPECT_EQ(split_line_names(R"({"id":"7","n":{"x":1}})"), (std::vector<std::string>{"id", "n.x"}));
  // A line that is not exactly one valid object yields two empty lists; among these are a leading
  // zero, text after the object and a missing colon.
  for (const char* bad : {"", "[]", "{", "{\"a\":01}", "{\"a\":1} x", "{\"a\" 1}", "\"s\"", "{\"a\":tru}"}) {
    auto [s2, v2] = split_line(bad);
    EXPECT_TRUE(s2.empty()) << bad;
    EXPECT_TRUE(v2.empty()) << bad;
  }
  // An object without fields still has one segment, so an empty segment list can only mean a
  // refused line.
  EXPECT_EQ(split_line("{}").first, std::vector<std::string>{"{}"});
  // Arbitrary bytes never break the splitter, and what it accepts rebuilds.
  std::mt19937 rng(3);
  // Drawing mostly from JSON's own characters makes some random lines valid objects, so that the
  // rebuild check below gets to run.
  const std::string alphabet = "{}[]\":,0123456789-.eEtrufalsn \\x\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    for (int k = rng() % 40; k > 0; --k) line.push_back(alphabet[rng() % alphabet.size()]);
    auto [segs, values] = split_line(line);
    if (segs.empty()) continue;
    // This must be an ASSERT, because the loop below reads segs[v + 1] for each value.
    ASSERT_EQ(segs.size(), values.size() + 1);
    std::string back = segs[0];
    for (size_t v = 0; v < values.size(); ++v) back += values[v] + segs[v + 1];
    EXPECT_EQ(back, line);
  }
}

TEST(QueryableJSONApi, MetaFieldNamesAndQuery) {
  TempFile f(".ndjson");
  std::string nd;
  for (int i = 0; i < 50; ++i)
    nd += "{\"ts\":" + std::to_string(1000 + i) + ",\"user\":{\"name\":\"u" + std::to_string(i % 5) +
          "\"},\"amt\":" + std::to_string(i) + ".25}\n";
  // This line has another set of fields, so it does not fit the template: 51 rows, of which 50 are
  // structured.
  nd += "{\"ts\":2000,\"other\":1}\n";
  write_file(f.path(), nd.substr(0, nd.size() - 1));  // as the multi-template codec hands it over
  QueryableJSON enc(10);
  EncodeResult r = enc.encode(f.path());
  EXPECT_EQ(r.stats["structured"], 50);
  QueryableJSON sub;
  Json meta = QueryableJSON::parse_meta(r.streams.at("meta"));
  EXPECT_EQ(meta["n_struct"], 50);
  EXPECT_EQ(meta["rows"], 51);
  EXPECT_EQ(sub.field_names(r.streams), (std::vector<std::string>{"ts", "user.name", "amt"}));
  EXPECT_EQ(sub.decode(r.streams), nd.substr(0, nd.size() - 1));

  PredicateMap where;
  where.set(std::string("ts"), Predicate::range(1010, 1012));
  // Columns may be picked by name or by index, and the result keeps the order asked for: user.name
  // first, then column 0, which is ts.
  QueryResult q = sub.query(r.streams, where, Projection{std::string("user.name"), int64_t(0)});
  // Both ends of the range are included: 1010, 1011 and 1012. The first match is i = 10, whose
  // user is u0 because 10 % 5 is 0.
  ASSERT_EQ(q.rows.size(), 3u);
  EXPECT_EQ(q.rows[0], (Row{"u0", "1010"}));
  // With ten rows a group, the matches all lie in the second group and the others are ruled out
  // without a scan.
  EXPECT_EQ(q.stats["groups_scanned"], 1);
  // The verbatim line is still found by the fields it shares.
  PredicateMap late;
  // The null upper bound leaves the range open, and only the last line, with ts 2000, reaches
  // 1500. It has neither user.name nor amt, so those two cells come back as nullopt.
  late.set(std::string("ts"), Predicate::range(1500, Json()));
  QueryResult v = sub.query(r.streams, late);
  ASSERT_EQ(v.rows.size(), 1u);
  EXPECT_EQ(v.rows[0], (Row{"2000", std::nullopt, std::nullopt}));
}

TEST(QueryableJSONApi, FirstRecordAfterAByteOrderMarkIsQueried) {
  // Saved "with BOM": the first record, kept verbatim, still has its fields,
  // in the scan and in the zone maps that rule row groups out.
  TempFile f(".ndjson");
  std::string nd = "\xef\xbb\xbf";
  for (int i = 0; i < 12; ++i) nd += "{\"id\":" + std::to_string(100 + i) + ",\"u\":\"n" + std::to_string(i) + "\"}\n";
  write_file(f.path(), nd);
  // The first group holds ids 100 to 103. If its zone map missed the verbatim first record, its
  // minimum would be 101 and the query for 100 would skip the group.
  QueryableJSON enc(4);
  EncodeResult r = enc.encode(f.path());
  QueryableJSON sub;
  EXPECT_EQ(sub.decode(r.streams), nd);
  PredicateMap where;
  where.set(std::string("id"), Predicate::range(100, 100));
  QueryResult q = sub.query(r.streams, where);
  ASSERT_EQ(q.rows.size(), 1u);
  EXPECT_EQ(q.rows[0], (Row{"100", "n0"}));
}

// Cuts and alters the streams and hands them straight to the decoder, without a container around
// them. Errors must arrive as Failure; an exception of another type escapes the catch below and
// fails the test.
TEST(QueryableCodecs, DamagedStreamSetsFailCleanly) {
  TempFile f(".csv");
  std::string csv = "a,b,c\n";
  for (int i = 0; i < 200; ++i) csv += std::to_string(i) + ",x" + std::to_string(i % 3) + "," + std::to_string(i * 3) + ".5\n";
  csv += "verbatim row\n";
  write_file(f.path(), csv);
  QueryableColumnar enc(",", 50, true, true);
  EncodeResult r = enc.encode(f.path());
  for (const char* name : {"meta", "blocks"}) {
    const Bytes orig = r.streams.at(name);
    // The step grows with the stream, so about 300 positions at most are tried. Each cut drops at
    // least one byte, and each must be noticed.
    for (size_t cut = 0; cut < orig.size(); cut += 1 + orig.size() / 300) {
      StreamSet s = r.streams;
      s.set(name, orig.substr(0, cut));
      QueryableColumnar dec;
      EXPECT_THROW(dec.decode(s), Failure) << name << " cut at " << cut;
    }
    for (size_t at = 0; at < orig.size(); at += 1 + orig.size() / 300) {
      StreamSet s = r.streams;
      Bytes b = orig;
      // XOR with a nonzero constant is sure to change the byte. Unlike a cut, such a change may
      // still decode, so the test accepts either a result or a Failure.
      b[at] = static_cast<char>(b[at] ^ 0x5a);
      s.set(name, b);
      QueryableColumnar dec;
      try {
        dec.decode(s);
      } catch (const Failure&) {
      }
    }
  }
  // With no blocks stream at all, the lookup by name must fail with KeyError.
  StreamSet missing;
  missing.set("meta", r.streams.at("meta"));
  QueryableColumnar dec;
  EXPECT_THROW(dec.decode(missing), KeyError);
}
