/*
 * Tests the plain shredding codec from both ends. The encoder tests write bytes to a temporary
 * file, encode it, and compare streams, statistics and decoded bytes, with Python's JSON module as
 * a second opinion on which lines may be shredded. The decoder tests build stream sets by hand,
 * which reaches states the encoder does not produce, and expect exact output or a given kind of
 * failure. The last test runs the benchmark both as a function and as a program and compares the
 * reports.
 */
#include <gtest/gtest.h>

#include <random>

#include "../../ndjson_common/tests/codec_test_util.hpp"
#include "../../ndjson_common/tests/json_oracle.hpp"
#include "qz7/files.hpp"
#include "qz7/ndjson_shred_codec.hpp"
#include "qz7/varint.hpp"

namespace qz7 {
namespace {

using namespace qz7::testing;

EncodeResult encode_bytes(const Bytes& data, std::optional<int64_t> max_lines = std::nullopt) {
  TempFile f(".ndjson");
  write_file(f.path(), data);
  ShredJSON enc;
  return enc.encode(f.path(), max_lines);
}

Bytes round_trip(const Bytes& data) {
  EncodeResult r = encode_bytes(data);
  EXPECT_EQ(r.original, data);
  ShredJSON dec;
  return dec.decode(r.streams);
}

// Containers nested around a leaf: an object, then depth - 1 arrays.
std::string nested(size_t depth) {
  // nested(3) gives {"a":[[1]]}: the object counts as one level. The depth must be at least 1, as
  // depth - 1 is unsigned.
  return "{\"a\":" + std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']') + "}";
}

TEST(ShredEncode, SampleAndAwkwardLinesRoundTrip) {
  Bytes sample = read_file(sample_path());
  EncodeResult r = encode_bytes(sample);
  EXPECT_EQ(r.streams.names(),
            (std::vector<std::string>{"meta", "flags", "tape", "keyvocab", "value_index", "values", "verbatim"}));
  EXPECT_EQ(r.stats.at("structured").as_integer(), 100);
  std::vector<std::string> keys;
  for (const auto& [key, value] : r.stats) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"lines", "structured", "verbatim", "columns", "keys"}));
  EXPECT_EQ(round_trip(sample), sample);

  Bytes awkward;
  for (const auto& [line, utf8] : awkward_json_lines())
    if (utf8) awkward += line + "\n";
  // The carriage return and the spaces make these lines differ from their compact form, so they
  // have to survive as verbatim text.
  awkward += "{\"a\":1}\r\n{ \"spaced\" : [ 1 , 2 ] }\n\n\n" + nested(1000) + "\n";
  // U+2028 and U+0085 are line breaks in Unicode but not here, where only LF ends a line.
  awkward += "\xe2\x80\xa8\xc2\x85{\"u\":\"\xe2\x80\xa8\"}\n" + sample.substr(0, 5000) + "\n";
  for (const Bytes& d : {awkward, awkward + "{\"last\":1}", Bytes(), Bytes("\n"), Bytes("\n\n"), Bytes("{}")})
    EXPECT_EQ(round_trip(d), d);
}

TEST(ShredEncode, StructuredLinesAgreeWithPython) {
  std::vector<Bytes> lines;
  for (const auto& [line, utf8] : awkward_json_lines())
    if (utf8) lines.push_back(line);
  auto answers = python_oracle(lines, "utf-8");
  // The loop below indexes answers by line, so a short answer list has to stop the test here.
  ASSERT_EQ(answers.size(), lines.size()) << "python3 oracle did not answer";
  Bytes data;
  for (const auto& l : lines) data += l + "\n";
  const Bytes flags = encode_bytes(data).streams.at("flags");
  ASSERT_EQ(flags.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& a = answers[i];
    // Parsing as an object is not enough: the line must equal its own compact dump byte for byte.
    // A line with a space after a colon parses, but dumps without it and stays verbatim.
    bool want = !lines[i].empty() && lines[i][0] == '{' && a.status == "OK" && a.is_object && a.dumped == lines[i];
    EXPECT_EQ(flags[i] == 1, want) << lines[i];
  }
}

TEST(ShredEncode, WorkedExampleAndIds) {
  EncodeResult r = encode_bytes("{\"id\":7,\"tags\":[\"x\",\"y\"],\"user\":{\"id\":9}}\n");
  // Read as: 1 3 opens an object of three members; 0, 0 0 is key 0 with a leaf in column 0; 1, 2 2
  // is key 1 with an array of two, whose leaves 0 1 and 0 1 share column 1; 2, 1 1 is key 2 with
  // an object of one member; 0, 0 2 is key 0 again, but with a leaf in column 2, since its path
  // differs.
  EXPECT_EQ(r.streams.at("tape"), b({1, 3, 0, 0, 0, 1, 2, 2, 0, 1, 0, 1, 2, 1, 1, 0, 0, 2}));
  EXPECT_EQ(r.streams.at("keyvocab"), "\"id\"\n\"tags\"\n\"user\"");
  // The length is given because the text holds NUL bytes, one between each two columns; within a
  // column LF parts the entries.
  EXPECT_EQ(r.streams.at("values"), Bytes("7\0\"x\"\n\"y\"\0" "9", 11));
  // Three columns of 1, 7 and 1 bytes; the separators between columns are not counted.
  EXPECT_EQ(r.streams.at("value_index"), b({3, 1, 7, 1}));
  EXPECT_EQ(r.streams.at("meta"), b({1, 1}));

  r = encode_bytes("{\"b\":{\"c\":1},\"a\":2}");
  // Ids follow the walk, which goes into a value before the next member, so "c" comes before "a".
  EXPECT_EQ(r.streams.at("keyvocab"), "\"b\"\n\"c\"\n\"a\"");
  // The literal is split because \0 directly followed by 2 would be read as the single octal
  // escape \02.
  EXPECT_EQ(r.streams.at("values"), Bytes("1\0" "2", 3));

  r = encode_bytes("");
  // An empty file is one empty line without a newline, while the "\n" at the end of this test is
  // one empty line with it; only the second meta byte tells them apart.
  EXPECT_EQ(r.streams.at("meta"), b({1, 0}));
  EXPECT_EQ(r.streams.at("flags"), b({0}));
  EXPECT_EQ(r.streams.at("value_index"), b({0}));
  for (const char* name : {"tape", "keyvocab", "values", "verbatim"}) EXPECT_EQ(r.streams.at(name), "") << name;
  EXPECT_EQ(encode_bytes("\n").streams.at("meta"), b({1, 1}));
}

TEST(ShredEncode, MaxLinesAndRepeatedEncodes) {
  EncodeResult r = encode_bytes("{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n", 2);
  EXPECT_EQ(r.original, "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(r.stats["keys"], 2);
  EXPECT_EQ(encode_bytes("a\nb", 0).original, "");
  // With no line kept, the newline that ends the input still stays in scope; the input above has
  // none, so nothing is left.
  EXPECT_EQ(encode_bytes("a\nb\n", 0).original, "\n");
  EXPECT_EQ(encode_bytes("a\nb\n", 7).original, "a\nb\n");

  // One object, several encodes: each returns what a fresh object would.
  TempFile a, other;
  write_file(a.path(), "{\"x\":1}\n{\"y\":[1,2]}\n");
  write_file(other.path(), "{\"q\":\"z\"}\n");
  ShredJSON enc;
  EncodeResult first = enc.encode(a.path());
  enc.encode(other.path());
  EncodeResult again = enc.encode(a.path());
  // If ids outlived a call, the third encode would carry the key "q" of the other file as well as
  // "x" and "y".
  EXPECT_EQ(first.streams, again.streams);
  EXPECT_EQ(first.stats, again.stats);
  ShredJSON dec;
  EXPECT_EQ(dec.decode(again.streams), read_file(a.path()));
}

TEST(ShredEncode, InvalidUtf8FailsBeforeAnyLine) {
  ShredJSON enc;
  TempFile f;
  // In turn: a lone lead byte after a good line, a lead byte with a wrong second byte, an encoded
  // surrogate, and a four-byte character cut short.
  for (const Bytes& bad : {Bytes("{\"a\":1}\n\xe9\n"), Bytes("\xc3\x28"), Bytes("\xed\xa0\x80"), Bytes("ok\xf0\x9f\x98")}) {
    write_file(f.path(), bad);
    EXPECT_THROW(enc.encode(f.path()), UnicodeDecodeError);
    // The first input opens with a line that could be shredded, so an empty key list shows that
    // the check covers the whole file before any line is walked.
    EXPECT_TRUE(enc.key_list().empty());
    EXPECT_TRUE(enc.columns().empty());
  }
  EXPECT_THROW(enc.encode("/nonexistent/x.ndjson"), OSError);
}

TEST(ShredEncode, NestingLimit) {
  using ndjson_shred::kMaxNesting;
  for (size_t depth : {size_t{10000}, kMaxNesting}) {
    Bytes line = nested(depth);
    EncodeResult r = encode_bytes(line + "\n");
    EXPECT_EQ(r.stats["structured"], 1) << depth;
    ShredJSON dec;
    EXPECT_EQ(dec.decode(r.streams), line + "\n") << depth;
  }
  try {
    encode_bytes(nested(kMaxNesting + 1));
    FAIL() << "deeper than the limit must fail the encode";
  } catch (const Failure& e) {
    EXPECT_EQ(e.kind(), "RecursionError");
  }
}

// The default value_index is a single zero byte, not an empty stream, because the column count is
// stored even when it is 0.
StreamSet streams(Bytes meta, Bytes flags, Bytes tape, Bytes keyvocab = "", Bytes value_index = Bytes(1, '\0'),
                  Bytes values = "", Bytes verbatim = "") {
  StreamSet s;
  s.set("meta", meta);
  s.set("flags", flags);
  s.set("tape", tape);
  s.set("keyvocab", keyvocab);
  s.set("value_index", value_index);
  s.set("values", values);
  s.set("verbatim", verbatim);
  return s;
}

Bytes decode(const StreamSet& s) {
  ShredJSON dec;
  return dec.decode(s);
}

// In the case with columns of 3 and 5 bytes, the 0xFF between them is skipped whatever its value.
// The tape asks for column 0 once and column 1 twice, giving abc, d and e; the leftover f is no
// error. In "empty containers", a flag of 2 still marks a shredded line and token 7 is read as an
// array.
TEST(ShredDecode, HandBuiltStreamSets) {
  struct Case {
    const char* what;
    StreamSet set;
    Bytes want;
  } cases[] = {
      {"no lines", streams(b({0, 0}), "", ""), ""},
      {"no lines, newline", streams(b({0, 1}), "", ""), "\n"},
      {"one empty verbatim line", streams(b({1, 0}), b({0}), ""), ""},
      {"meta byte 2", streams(b({1, 2}), b({0}), "", "", b({0}), "", "x"), "x"},
      {"empty containers", streams(b({2, 0}), b({1, 2}), b({1, 1, 0, 2, 0, 7, 0})), "{\"k\":[]}\n[]"},
      {"columns 3 and 5 with any separator",
       streams(b({1, 0}), b({1}), b({2, 3, 0, 0, 0, 1, 0, 1}), "", b({2, 3, 5}), "abc\xff" "d\ne\nf"),
       "[abc,d,e]"},
      {"column entries run across lines", streams(b({2, 0}), b({1, 1}), b({0, 0, 0, 0}), "", b({1, 3}), "1\n2"),
       "1\n2"},
  };
  // This picks "empty containers" by position, so a case added before it must move the index too.
  // The entry includes its quotes, since the vocabulary holds keys as JSON text.
  cases[4].set.set("keyvocab", "\"k\"");
  for (auto& c : cases) EXPECT_EQ(decode(c.set), c.want) << c.what;
}

// Each set breaks one rule. "Column used up", for example, asks for two leaves from a column of
// one entry, and "blob cut inside a character" declares one column of 1 byte over the two bytes of
// a single character.
TEST(ShredDecode, MalformedStreamSetsFailWithTheirKind) {
  struct Case {
    const char* what;
    StreamSet set;
    std::string kind;
  } cases[] = {
      {"meta without newline byte", streams(b({1}), b({0}), ""), "IndexError"},
      {"too few flags", streams(b({2, 0}), b({0}), "", "", b({0}), "", "a\nb"), "IndexError"},
      {"too few verbatim lines", streams(b({3, 0}), b({0, 0, 0}), "", "", b({0}), "", "a\nb"), "IndexError"},
      {"tape ends", streams(b({1, 0}), b({1}), b({2, 1})), "IndexError"},
      {"column id out of range", streams(b({1, 0}), b({1}), b({0, 1}), "", b({1, 1}), "1"), "IndexError"},
      {"column used up", streams(b({1, 0}), b({1}), b({2, 2, 0, 0, 0, 0}), "", b({1, 1}), "1"), "IndexError"},
      {"key id out of range", streams(b({1, 0}), b({1}), b({1, 1, 3, 2, 0})), "IndexError"},
      {"keyvocab not UTF-8", streams(b({0, 0}), "", "", "\"\xff\""), "UnicodeDecodeError"},
      {"verbatim not UTF-8", streams(b({0, 0}), "", "", "", b({0}), "", "\xc3"), "UnicodeDecodeError"},
      {"blob cut inside a character", streams(b({0, 0}), "", "", "", b({1, 1}), "\xc3\xa9"), "UnicodeDecodeError"},
  };
  for (auto& c : cases) {
    try {
      decode(c.set);
      ADD_FAILURE() << c.what;
    } catch (const Failure& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
    }
  }
  // This set has no lines and decodes to nothing, yet dropping any one stream must fail with a
  // KeyError that names it: all seven are looked up even when there is nothing to restore.
  StreamSet full = streams(b({0, 0}), "", "");
  for (const char* name : {"meta", "flags", "tape", "keyvocab", "verbatim", "value_index", "values"}) {
    StreamSet s;
    for (const auto& [n, v] : full)
      if (n != name) s.set(n, v);
    try {
      decode(s);
      ADD_FAILURE() << name;
    } catch (const KeyError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST(ShredDecode, NestingLimitOnTheTape) {
  auto deep = [](size_t depth) {
    Bytes tape;
    // Each 2 1 opens an array of one element, and the closing 0 0 is the leaf, so deep(2) decodes
    // to [[1]].
    for (size_t i = 0; i < depth; ++i) tape += b({2, 1});
    return streams(b({1, 0}), b({1}), tape + b({0, 0}), "", b({1, 1}), "1");
  };
  const size_t limit = ndjson_shred::kMaxNesting;
  EXPECT_EQ(decode(deep(limit)), std::string(limit, '[') + "1" + std::string(limit, ']'));
  for (size_t depth : {limit + 1, size_t{200000}}) {
    try {
      decode(deep(depth));
      ADD_FAILURE() << depth;
    } catch (const Failure& e) {
      EXPECT_EQ(e.kind(), "RecursionError");
    }
  }
}

TEST(ShredDecode, OutputCapAndHostileStreamSets) {
  // A small tape with a huge result: 100,000 members use the same key of 5,002 bytes, each with an
  // empty object as its value. That comes to about 500 MB, so the 1 MiB cap must stop the decode
  // after some 210 members.
  Bytes tape = b({1}) + encode_varint(100000);
  for (int i = 0; i < 100000; ++i) tape += b({0, 1, 0});
  StreamSet big = streams(b({1, 0}), b({1}), tape, "\"" + std::string(5000, 'k') + "\"");
  ShredJSON dec;
  dec.set_max_output(1 << 20);
  EXPECT_THROW(dec.decode(big), OutputLimitExceeded);

  StreamSet good = encode_bytes(read_file(sample_path()).substr(0, 60000)).streams;
  // The fixed seed makes every run damage the streams in the same way, so a failure can be
  // repeated.
  std::mt19937 rng(11);
  // Damaged streams may still decode to something, so the output is not checked; what counts is
  // that an exception, if there is one, is a Failure.
  auto must_fail_cleanly = [&](const StreamSet& s) {
    try {
      dec.decode(s);
    } catch (const Failure&) {
    } catch (const std::exception& e) {
      ADD_FAILURE() << "foreign exception: " << e.what();
    }
  };
  dec.set_max_output(16 << 20);
  for (const auto& [name, bytes] : good) {
    for (int i = 0; i < 12; ++i) {
      StreamSet cut = good;
      // The test for empty avoids a remainder by zero; otherwise the cut always drops at least one
      // byte.
      cut.set(name, bytes.substr(0, bytes.empty() ? 0 : rng() % bytes.size()));
      must_fail_cleanly(cut);
      Bytes m = bytes;
      for (int j = 0; j < 3 && !m.empty(); ++j) m[rng() % m.size()] = static_cast<char>(rng());
      StreamSet flipped = good;
      flipped.set(name, m);
      must_fail_cleanly(flipped);
    }
  }
  for (int i = 0; i < 3000; ++i) {
    StreamSet s;
    for (const auto& [name, bytes] : good) {
      Bytes r(rng() % 24, '\0');
      // Most bytes are 0 to 3, which pass as tokens, small counts and small ids and so get further
      // into the decoder; about one in six may take any value.
      for (auto& c : r) c = static_cast<char>(rng() % 6 == 0 ? rng() : rng() % 4);
      s.set(name, r);
    }
    must_fail_cleanly(s);
  }
}

Ran run_program(const std::vector<std::string>& words) { return run_program_in("ndjson_shred_bench", words); }

TEST(ShredBench, ReportAndExitStatus) {
  ndjson_shred::RunResult r;
  std::string report = ndjson_shred::run_report(sample_path(), 0, 1000, &r);
  EXPECT_TRUE(r.lossless);
  // rfind with position 0 matches at the start only, so this checks how the report begins. The
  // limit of 1,000 lines exceeds the 100 in the sample, so all of them are encoded.
  EXPECT_EQ(report.rfind("\n=== ndjson_shred_codec (shredded): github-events-100.ndjson (first 1,000 lines) ===\n"
                         "Original (scope):           374,358 bytes\n"
                         "Lines: 100 | structured: 100 | verbatim: 0 | columns: 1380 | keys: 344\n"
                         "\nStreams (raw -> lzma):\n",
                         0),
            0u)
      << report;
  EXPECT_NE(report.find("\n  value_index    "), std::string::npos);
  EXPECT_NE(report.find("\nQZ-7 v2 lossless:    "), std::string::npos);
  EXPECT_NE(report.find("\nplain LZMA (preset0): "), std::string::npos);
  EXPECT_TRUE(report.ends_with("\n\nLOSSLESS (byte-for-byte): True\n"));

  Ran ran = run_program({sample_path(), "0", "1000"});
  EXPECT_EQ(ran.status, 0);
  // The program gets the same input, preset and line limit as the direct call above, so the two
  // reports must be identical.
  EXPECT_EQ(ran.out, report);

  TempFile empty;
  ran = run_program({empty.path()});
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_NE(ran.out.find("bytes  (original is empty)\n"), std::string::npos) << ran.out;

  TempFile latin1;
  write_file(latin1.path(), "{\"a\":\"\xe9\"}\n");
  // The failing calls are a file that is not UTF-8, a preset that is not a number, a negative
  // preset, and no arguments at all.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{latin1.path()}, {sample_path(), "nine"}, {sample_path(), "-1"}, {}}) {
    ran = run_program(args);
    EXPECT_EQ(ran.status, 1) << join(args, " ");
    EXPECT_EQ(ran.out.rfind("error: ", 0), 0u) << ran.out;
  }
}

}  // namespace
}  // namespace qz7
