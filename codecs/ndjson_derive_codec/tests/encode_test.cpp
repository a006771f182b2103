/*
 * Checks what the encoder writes and that decoding gives back the input bytes. Some tests send
 * whole files or chunks through encode and decode; others pass lines to encode_lines and compare
 * tape, columns and statistics byte by byte. A line becomes structured only if it can be rebuilt
 * exactly from its parsed form, and otherwise it is kept verbatim. An encoder object can be asked
 * for its columns after a call, and these describe the latest call only.
 */
#include <gtest/gtest.h>

#include "../../ndjson_common/tests/json_oracle.hpp"
#include "qz7/json.hpp"
#include "qz7/stats_json.hpp"
#include "qz7/varint.hpp"
#include "test_util.hpp"

namespace qz7 {
namespace {

using namespace qz7::testing;
using ndjson_derive::T_ARRAY;
using ndjson_derive::T_DERIVED;
using ndjson_derive::T_LEAF;
using ndjson_derive::T_OBJECT;

// nested(3) gives {"a":[[1]]}. The argument must be at least 1, since containers - 1 is unsigned
// and would wrap around at 0.
std::string nested(size_t containers) {
  // An object holding containers - 1 nested arrays around a leaf.
  return "{\"a\":" + std::string(containers - 1, '[') + "1" + std::string(containers - 1, ']') + "}";
}

Bytes awkward_file() {
  Bytes data;
  for (const auto& [line, utf8] : awkward_json_lines()) data += line + "\n";
  // These lines are valid JSON, but writing them out again would lose the carriage return, or the
  // spaces in the next one, so they test that such bytes survive.
  data += "{\"a\":1}\r\n{\"b\":2}\r\n";
  data += "{ \"spaced\" : [ 1 , 2 ] }\n";
  data += "\n\n";
  data += nested(1000) + "\n";
  data += "[" + std::string(5000, '[') + "\n";  // not a candidate line: never read
  // The length is given because the literal starts with a NUL, where a plain C string would end at
  // once.
  data += Bytes("\x00\x01\x80\xff{\"x\":\"\xc3\x28\"}", 14) + "\n";
  Bytes sample = read_file(sample_path());
  // Searching for a line feed from byte 20,000 on ends the excerpt after a complete line.
  data += sample.substr(0, sample.find('\n', 20000) + 1);
  data += "{\"last\":\"no final newline\"}";
  return data;
}

TEST(DeriveEncode, SampleRoundTripsAndDerives) {
  Bytes data = read_file(sample_path());
  EncodeResult r;
  EXPECT_EQ(file_round_trip(data, &r), data);
  EXPECT_EQ(r.original, data);
  EXPECT_EQ(r.streams.names(), (std::vector<std::string>{"meta", "flags", "tape", "keyvocab", "rules", "value_index",
                                                           "values", "verbatim"}));
  const Json st = stats_json(r.stats);
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"lines", "structured", "verbatim", "columns", "keys", "derived"}));
  EXPECT_EQ(st["lines"], 100);
  EXPECT_EQ(st["structured"], 100);
  EXPECT_GT(st["derived"].get<int>(), 0);
  // The chunk size may change how the data is cut up, but not the bytes that come back.
  for (size_t chunk : {1, 7, 64}) EXPECT_EQ(streamed_round_trip(data, chunk), data) << chunk;
}

TEST(DeriveEncode, AwkwardLinesRoundTrip) {
  Bytes data = awkward_file();
  for (bool final_nl : {true, false}) {
    Bytes d = final_nl ? data + "\n" : data;
    EXPECT_EQ(file_round_trip(d), d);
    for (size_t chunk : {1, 3, 50}) EXPECT_EQ(streamed_round_trip(d, chunk), d) << chunk;
  }
  for (const Bytes& tiny : {Bytes(), Bytes("\n"), Bytes("\n\n"), Bytes("\r"), Bytes("{}"), Bytes(1, '\0')}) {
    EXPECT_EQ(file_round_trip(tiny), tiny);
    EXPECT_EQ(streamed_round_trip(tiny, 1), tiny);
  }
}

TEST(DeriveEncode, StructuredLinesAgreeWithPython) {
  std::vector<Bytes> lines;
  for (const auto& [line, utf8] : awkward_json_lines()) lines.push_back(line);
  // Latin-1 maps each byte to one character, so lines that are not valid UTF-8 reach Python
  // unchanged too.
  auto answers = python_oracle(lines, "latin-1");
  // Stops here if Python gave no answers, since the loop below indexes them by line.
  ASSERT_EQ(answers.size(), lines.size()) << "python3 oracle did not answer";
  ShredDeriveJSON enc;
  ChunkResult r = enc.encode_lines(lines, true);
  const Bytes& flags = r.streams.at("flags");
  ASSERT_EQ(flags.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& a = answers[i];
    // A line is structured exactly when it starts with a brace, parses as an object and dumps to
    // the same bytes. {"a": 1} parses, but its space would be lost, so it has to stay verbatim.
    bool want = !lines[i].empty() && lines[i][0] == '{' && a.status == "OK" && a.is_object && a.dumped == lines[i];
    EXPECT_EQ(flags[i] == 1, want) << lines[i];
  }
}

// An empty file counts as one empty verbatim line without a final newline, so meta is 1, 0 and
// flags holds one zero. A file of one line feed is the same line with newline byte 1, and two line
// feeds make two empty lines, whose joined verbatim text is a single line feed.
TEST(DeriveEncode, EmptyAndNewlineFiles) {
  EncodeResult r;
  file_round_trip("", &r);
  EXPECT_EQ(r.streams.at("meta"), Bytes("\x01\x00", 2));
  EXPECT_EQ(r.streams.at("flags"), Bytes(1, '\0'));
  EXPECT_EQ(r.streams.at("tape"), "");
  EXPECT_EQ(r.streams.at("keyvocab"), "");
  EXPECT_EQ(r.streams.at("value_index"), Bytes(1, '\0'));
  EXPECT_EQ(r.streams.at("values"), "");
  EXPECT_EQ(r.streams.at("verbatim"), "");
  EXPECT_EQ(stats_json(r.stats).dump(), R"({"lines":1,"structured":0,"verbatim":1,"columns":0,"keys":0,"derived":0})");
  // Every rule is written, its sources pointing at column 0.
  Reader rr(r.streams.at("rules"));
  // The reader only moves forward, so the checks must follow the stored order: rule count,
  // literals, sources. The closing done() shows that nothing comes after the last rule.
  ASSERT_EQ(rr.varint(), 15u);
  for (const auto& rule : ndjson_derive::rules()) {
    ASSERT_EQ(rr.varint(), rule.literals.size());
    for (const auto& lit : rule.literals) EXPECT_EQ(rr.take(rr.varint()), lit);
    ASSERT_EQ(rr.varint(), rule.sources.size());
    for (size_t i = 0; i < rule.sources.size(); ++i) EXPECT_EQ(rr.varint(), 0u);
  }
  EXPECT_TRUE(rr.done());

  file_round_trip("\n", &r);
  EXPECT_EQ(r.streams.at("meta"), Bytes("\x01\x01", 2));
  file_round_trip("\n\n", &r);
  EXPECT_EQ(r.streams.at("verbatim"), "\n");
  EXPECT_EQ(r.streams.at("meta"), Bytes("\x02\x01", 2));
}

TEST(DeriveEncode, MaxLines) {
  // max_lines acts like the end of a slice: 2 keeps a and b, 9 keeps all three lines, -1 drops the
  // last one. The newline byte comes from the whole file, so 0 lines of a file that ends in a line
  // feed still give one line feed.
  struct Case {
    Bytes file;
    int64_t max_lines;
    Bytes raw;
    char trailing;
  } cases[] = {
      {"a\nb\nc\n", 2, "a\nb\n", 1}, {"a\nb\nc", 2, "a\nb", 0},       {"a\nb\nc\n", 0, "\n", 1},
      {"a\nb\nc", 0, "", 0},         {"a\nb\nc\n", 9, "a\nb\nc\n", 1}, {"a\nb\nc\n", -1, "a\nb\n", 1},
  };
  for (const auto& c : cases) {
    TempFile f;
    write_file(f.path(), c.file);
    ShredDeriveJSON enc;
    EncodeResult r = enc.encode(f.path(), c.max_lines);
    EXPECT_EQ(r.original, c.raw) << c.max_lines;
    EXPECT_EQ(r.streams.at("meta").back(), c.trailing);
    ShredDeriveJSON dec;
    EXPECT_EQ(dec.decode(r.streams), c.raw);
  }
  ShredDeriveJSON enc;
  EXPECT_THROW(enc.encode("/nonexistent/file.ndjson"), OSError);
}

TEST(DeriveEncode, EncodingIsIndependentOfHistory) {
  std::vector<std::string> lines = {R"({"repo":{"name":"o/r","url":"https://api.github.com/repos/o/r"}})",
                                    R"({"x":[1,{"y":2}]})", "plain"};
  ShredDeriveJSON enc;
  ChunkResult first = enc.encode_lines(lines, true);
  // The sample fills the object with many columns and keys; the next call must start from none of
  // them, or its ids would differ from the first result.
  enc.encode(sample_path());
  ChunkResult again = enc.encode_lines(lines, true);
  EXPECT_EQ(first.streams, again.streams);
  EXPECT_EQ(first.stats, again.stats);
  ShredDeriveJSON fresh;
  EXPECT_EQ(fresh.encode_lines(lines, true).streams, first.streams);
}

TEST(DeriveEncode, TapeGrammarAndIds) {
  ShredDeriveJSON enc;
  // The second line is 1, 1, 0, 0, 0: object, one member, key 0, leaf, column 0. In the third
  // line, b is key 1 and holds an object whose key 2 has an empty array; then key 0 holds two
  // nested arrays around a leaf of column 1.
  ChunkResult r = enc.encode_lines({"{}", R"({"a":1})", R"({"b":{"c":[]},"a":[[1]]})"}, false);
  EXPECT_EQ(r.streams.at("tape"), Bytes("\x01\x00"
                                        "\x01\x01\x00\x00\x00"
                                        "\x01\x02\x01\x01\x01\x02\x02\x00\x00\x02\x01\x02\x01\x00\x01",
                                        22));
  // Key ids follow first appearance, and the vocabulary keeps each key with its quotes.
  EXPECT_EQ(r.streams.at("keyvocab"), "\"a\"\n\"b\"\n\"c\"");
  // Column 0 is /a, column 1 is /a/*/*.
  EXPECT_EQ(r.streams.at("values"), Bytes("1\0" "1", 3));
  EXPECT_EQ(enc.column_texts(1), std::vector<std::string>{"1"});
  // The key a/b of the line's object and b inside a share one path.
  enc.encode_lines({R"({"a/b":1,"a":{"b":2}})"}, false);
  // Both members have the path /a/b, so their texts share column 0 in the order of the line.
  EXPECT_EQ(enc.column_count(), 1u);
  EXPECT_EQ(enc.column_texts(0), (std::vector<std::string>{"1", "2"}));
}

TEST(DeriveEncode, DerivationRules) {
  ShredDeriveJSON enc;
  // url after name derives; the target path gets no column.
  ChunkResult r = enc.encode_lines({R"({"repo":{"id":1,"name":"o/r","url":"https://api.github.com/repos/o/r"}})"}, false);
  EXPECT_EQ(r.stats["derived"], 1);
  // The last three bytes are key 3, token 3 and rule 0: url is stored as a derivation. The columns
  // counted below are therefore those of id and name only.
  EXPECT_EQ(r.streams.at("tape"), Bytes("\x01\x01\x00\x01\x03\x01\x00\x00\x02\x00\x01\x03\x03\x00", 14));
  EXPECT_EQ(enc.column_count(), 2u);

  // url before name: alone it cannot derive; after an earlier line it can.
  const std::string url_first = R"({"repo":{"url":"https://api.github.com/repos/o/r","name":"o/r"}})";
  r = enc.encode_lines({url_first}, false);
  EXPECT_EQ(r.stats["derived"], 0);
  EXPECT_EQ(enc.column_texts(0), std::vector<std::string>{"\"o/r\""});  // source column came first
  // The first line leaves o/r as the latest content of the name column, so the url of the second
  // line can be derived before its own name is read.
  r = enc.encode_lines({R"({"repo":{"name":"o/r"}})", url_first}, false);
  EXPECT_EQ(r.stats["derived"], 1);

  // Escapes in the source never derive, even when the texts are equal.
  r = enc.encode_lines({R"({"actor":{"login":"a\"b","display_login":"a\"b"}})",
                        R"({"actor":{"login":"ab","display_login":"ab","id":42,)"
                        R"("avatar_url":"https://avatars.githubusercontent.com/u/42?"}})"},
                       false);
  EXPECT_EQ(r.stats["derived"], 2);
  // The result is built from the latest content, ab of the second line, not from the escaped login
  // before it.
  EXPECT_EQ(enc.derive(3, {enc.col_id("/actor/login")}), "\"ab\"");
  EXPECT_EQ(enc.derive(2, {enc.col_id("/actor/id")}), "\"https://avatars.githubusercontent.com/u/42?\"");
  // A source without content yields a NUL in the derived text, the same placeholder that the
  // decoder writes.
  EXPECT_NE(enc.derive(0, {enc.col_id("/never/seen")}).find('\0'), std::string::npos);

  // A number at a target path is stored; the rule's source column exists, empty.
  r = enc.encode_lines({R"({"repo":{"url":5}})"}, false);
  EXPECT_EQ(r.stats["derived"], 0);
  // Two columns: column 0 belongs to the rule's source path and has 0 bytes, column 1 holds the
  // text 5 in 1 byte.
  EXPECT_EQ(r.streams.at("value_index"), Bytes("\x02\x00\x01", 3));
  // A rule names the column id its source path has at the end of the call.
  r = enc.encode_lines({R"({"x":1,"repo":{"url":5}})"}, false);
  Reader rr(r.streams.at("rules"));
  ASSERT_EQ(rr.varint(), 15u);
  ASSERT_EQ(rr.varint(), 2u);
  EXPECT_EQ(rr.take(rr.varint()), std::string(ndjson_derive::API_BASE) + "/repos/");
  EXPECT_EQ(rr.take(rr.varint()), "");
  ASSERT_EQ(rr.varint(), 1u);
  // Here x takes column 0 first, so the source path gets column 1 and the rule must name 1.
  EXPECT_EQ(rr.varint(), 1u);
  for (const Bytes& data :
       {Bytes(R"({"repo":{"url":5}})"), Bytes(R"({"payload":{"commits":[{"url":"u","sha":"1"},{"sha":"2","url":"x"}]}})")})
    EXPECT_EQ(file_round_trip(data), data);
}

TEST(DeriveEncode, LeafContent) {
  using ndjson_derive::leaf_content;
  // A string gives its text without quotes and with escapes resolved, one byte per character;
  // other leaves give their text as it stands.
  EXPECT_EQ(leaf_content("\"\""), "");
  EXPECT_EQ(leaf_content(R"("a\nb")"), "a\nb");
  EXPECT_EQ(leaf_content("\"\xe9\""), "\xe9");
  for (const char* same : {"42", "-1.5", "true", "false", "null", "NaN"}) EXPECT_EQ(leaf_content(same), same);
  bool wide = false;
  // With the flag passed in, a character above U+00FF is reported through it and does not throw
  // here. It matters only once a rule wants that content.
  leaf_content(R"("\u0100")", &wide);
  EXPECT_TRUE(wide);
  EXPECT_THROW(leaf_content("\"ab"), ValueError);
}

TEST(DeriveEncode, NestingLimit) {
  ShredDeriveJSON enc;
  EXPECT_EQ(file_round_trip(nested(1000) + "\n"), nested(1000) + "\n");
  ChunkResult r = enc.encode_lines({nested(1000)}, false);
  EXPECT_EQ(r.stats["structured"], 1);
  try {
    // Too much nesting fails the whole call, even though the line before it is fine; the deep line
    // does not fall back to verbatim.
    enc.encode_lines({"{}", nested(ndjson_derive::kMaxNesting + 1)}, false);
    FAIL() << "a line nested past the limit must fail the encode";
  } catch (const Failure& e) {
    EXPECT_EQ(e.kind(), "RecursionError");
  }
  // Lines that are not candidates are never read, however deep.
  std::string deep_array = std::string(200000, '[') + std::string(200000, ']');
  // The same encoder is used again after the failed call, so a failure must leave it fit for the
  // next one.
  r = enc.encode_lines({deep_array}, false);
  EXPECT_EQ(r.stats["verbatim"], 1);
}

}  // namespace
}  // namespace qz7
