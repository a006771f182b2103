/*
 * Checks the decoder on stream sets that are built by hand, damaged, or made by the encoder. The
 * helper streams packs parts into named streams; decode runs a fresh decoder on them, while
 * outcome decodes with a chosen split and turns the result or failure into one string. The tape is
 * a series of tokens: 0 is a leaf with its column, 1 an object with its member count, 2 an array
 * with its count, 3 a derived leaf with its rule. Split tests take the decode in one run as the
 * reference for several runs on several threads.
 */
#include <gtest/gtest.h>

#include <random>

#include "qz7/compression.hpp"
#include "qz7/varint.hpp"
#include "test_util.hpp"

namespace qz7 {
namespace {

using namespace qz7::testing;

// Literals and source contents alternate in the result, starting with a literal: literals "<" and
// ">" with source column 0 give "<", the content of column 0, then ">". A well-formed rule
// therefore has one literal more than it has sources; the malformed cases break that on purpose.
struct RuleSpec {
  std::vector<std::string> literals;
  std::vector<uint64_t> sources;
};

// Writes the rule count, then for each rule the literal count, each literal behind its length, the
// source count and the column ids. One rule with literals "<" and ">" and source 0 becomes 1, 2,
// 1, '<', 1, '>', 1, 0.
Bytes rules_stream(const std::vector<RuleSpec>& rules) {
  Bytes out = encode_varint(rules.size());
  for (const auto& r : rules) {
    encode_varint(r.literals.size(), out);
    for (const auto& l : r.literals) out += encode_varint(l.size()) + l;
    encode_varint(r.sources.size(), out);
    for (auto s : r.sources) encode_varint(s, out);
  }
  return out;
}

// A stream set from its parts; columns are given as texts per column.
StreamSet streams(Bytes meta, Bytes flags, Bytes tape, Bytes keyvocab = "", std::vector<RuleSpec> rules = {},
                  std::vector<std::vector<std::string>> cols = {}, Bytes verbatim = "") {
  // The index holds the column count and then the byte size of each column. Columns {"1","2"} and
  // {"a","b"} give the index 2, 3, 3 and the values 1 LF 2 NUL a LF b.
  Bytes index = encode_varint(cols.size()), values;
  for (size_t c = 0; c < cols.size(); ++c) {
    Bytes blob = join_lines(cols[c], false);
    encode_varint(blob.size(), index);
    // The NUL stands between columns only and is not counted in the sizes, so a reader has to step
    // over it after each column but the last.
    if (c) values.push_back('\0');
    values += blob;
  }
  StreamSet s;
  s.set("meta", meta);
  s.set("flags", flags);
  s.set("tape", tape);
  s.set("keyvocab", keyvocab);
  s.set("rules", rules_stream(rules));
  s.set("value_index", index);
  s.set("values", values);
  s.set("verbatim", verbatim);
  return s;
}

// A new decoder for each call keeps one case from influencing the next.
Bytes decode(const StreamSet& s) {
  ShredDeriveJSON dec;
  return dec.decode(s);
}

// Fixes how lenient the format is. Only newline byte 1 adds a final line feed, while a flag byte
// other than 0 marks a structured line, and the unknown token 9 reads as an array. In the case
// derived from an earlier line, the first record stores "o\/r" in column 0; its content is o/r, so
// the rule in the second record yields X/o/r!, whereas the leaf itself keeps its escaped text.
TEST(DeriveDecode, HandBuiltStreamSets) {
  struct Case {
    const char* what;
    StreamSet set;
    Bytes want;
  } cases[] = {
      {"all verbatim", streams(b({2, 0}), b({0, 0}), "", "", {}, {}, "a\nb"), "a\nb"},
      {"one empty verbatim line, final newline", streams(b({1, 1}), b({0}), ""), "\n"},
      {"empty last line", streams(b({2, 1}), b({0, 0}), "", "", {}, {}, "a\n"), "a\n\n"},
      {"no lines", streams(b({0, 0}), "", ""), ""},
      {"no lines, newline", streams(b({0, 1}), "", ""), "\n"},
      {"newline byte 2", streams(b({0, 2}), "", ""), ""},
      {"newline byte 255", streams(b({1, 255, 7}), b({0}), "", "", {}, {}, "x"), "x"},
      {"flag bytes 2 and 255", streams(b({2, 0}), b({2, 255}), b({1, 0, 1, 0})), "{}\n{}"},
      {"tokens 2 and 9 are arrays", streams(b({2, 0}), b({1, 1}), b({2, 0, 9, 1, 2, 0})), "[]\n[[]]"},
      {"texts emitted as stored",
       streams(b({1, 0}), b({1}), b({1, 1, 0, 0, 0}), R"("k\u00e9")", {}, {{R"("a\nb")"}}),
       R"({"k\u00e9":"a\nb"})"},
      {"derived from an earlier line",
       streams(b({2, 0}), b({1, 1}), b({1, 1, 0, 0, 0, 1, 1, 1, 3, 0}), "\"n\"\n\"u\"", {{{"X/", "!"}, {0}}},
               {{R"("o\/r")"}}),
       "{\"n\":\"o\\/r\"}\n{\"u\":\"X/o/r!\"}"},
      {"placeholder for a source without content",
       streams(b({1, 0}), b({1}), b({2, 1, 3, 0}), "", {{{"X/", ""}, {5}}}), Bytes("[\"X/\0\"]", 7)},
      {"rule without sources", streams(b({1, 0}), b({1}), b({3, 0}), "", {{{"lit"}, {}}}), "\"lit\""},
      {"columns interleave",
       streams(b({1, 0}), b({1}), b({2, 4, 0, 0, 0, 1, 0, 0, 0, 1}), "", {}, {{"1", "2"}, {"a", "b"}}),
       "[1,a,2,b]"},
      {"surplus is tolerated",
       streams(b({1, 0, 9, 9}), b({1, 1, 1}), b({1, 0, 1, 0, 7}), "\"x\"", {{{""}, {}}}, {{"1", "2"}}, "v\nw"), "{}"},
  };
  for (auto& c : cases) EXPECT_EQ(decode(c.set), c.want) << c.what;
}

// The lengths put the closing line feed at many different distances from the start of a text, so a
// scan that works on several bytes at a time is tried at each offset. The tape is one array of 41
// leaves, all from column 0.
TEST(DeriveDecode, ColumnTextsOfEveryLengthEndAtTheirLineFeed) {
  // Texts of 0 to 40 bytes, back to back in one column, each its own leaf.
  std::vector<std::string> texts;
  Bytes tape = b({2, 41});
  Bytes want = "[";
  for (size_t len = 0; len <= 40; ++len) {
    std::string t;
    // The first letter moves with the length, so neighbouring texts differ from their first byte:
    // length 3 gives def, length 4 gives efgh.
    for (size_t k = 0; k < len; ++k) t.push_back(char('a' + (len + k) % 26));
    texts.push_back(t);
    tape += b({0, 0});
    want += (len ? "," : "") + t;
  }
  want += "]";
  EXPECT_EQ(decode(streams(b({1, 0}), b({1}), tape, "", {}, {texts})), want);
}

TEST(DeriveDecode, DerivedContentOfEveryLeafStringShape) {
  // A derived value repeats the content of a leaf string: plain strings are
  // sliced, others read as JSON. Each special byte sits at every offset of
  // the first words, so the slice ends exactly where a plain string does.
  const std::string specials[] = {"\"", "\\\"", "\\u00e9", "\x01", "\x1f", "\t", " ", "\x7f", "\x80", "\xff"};
  // leaf_content serves as the reference here: where it refuses a text, the decode must fail as
  // well, and where it accepts one, the derived value must carry exactly its result.
  for (const auto& special : specials) {
    for (size_t at = 0; at < 20; ++at) {
      const std::string text = "\"" + std::string(at, 'a') + special + "bc\"";
      SCOPED_TRACE(::testing::PrintToString(text));
      const StreamSet set = streams(b({1, 0}), b({1}), b({2, 2, 0, 0, 3, 0}), "", {{{"<", ">"}, {0}}}, {{text}});
      std::string content;
      try {
        content = ndjson_derive::leaf_content(text);
      } catch (const Failure&) {
        EXPECT_THROW(decode(set), Failure);
        continue;
      }
      EXPECT_EQ(decode(set), "[" + text + ",\"<" + content + ">\"]");
    }
  }
}

// Reading past the end of a stream, or using an id outside its table, is an IndexError; a text
// whose content cannot be formed is a ValueError. The bad string leaf fails although no rule reads
// it, unlike the wide character tested after the loop.
TEST(DeriveDecode, MalformedStreamSetsFailWithTheirKind) {
  struct Case {
    const char* what;
    StreamSet set;
    std::string kind;
  } cases[] = {
      {"meta without newline byte", streams(b({1}), b({0}), ""), "IndexError"},
      {"meta varint cut", streams(b({0x80}), b({0}), ""), "IndexError"},
      {"too few flags", streams(b({2, 0}), b({0}), "", "", {}, {}, "a\nb"), "IndexError"},
      {"too few verbatim lines", streams(b({3, 0}), b({0, 0, 0}), "", "", {}, {}, "a\nb"), "IndexError"},
      {"tape ends", streams(b({1, 0}), b({1}), b({1, 2, 0})), "IndexError"},
      {"tape count cut", streams(b({1, 0}), b({1}), b({1, 0x80})), "IndexError"},
      {"column id out of range", streams(b({1, 0}), b({1}), b({0, 1}), "", {}, {{"1"}}), "IndexError"},
      {"column used up", streams(b({1, 0}), b({1}), b({2, 2, 0, 0, 0, 0}), "", {}, {{"1"}}), "IndexError"},
      {"key id out of range", streams(b({1, 0}), b({1}), b({1, 1, 1, 2, 0}), "\"a\""), "IndexError"},
      {"rule id out of range", streams(b({1, 0}), b({1}), b({3, 1}), "", {{{""}, {}}}), "IndexError"},
      {"rule without literals", streams(b({1, 0}), b({1}), b({3, 0}), "", {{{}, {}}}), "IndexError"},
      {"rule with fewer literals than sources", streams(b({1, 0}), b({1}), b({3, 0}), "", {{{"a"}, {0, 0}}}),
       "IndexError"},
      {"bad string leaf", streams(b({1, 0}), b({1}), b({0, 0}), "", {}, {{"\"abc"}}), "ValueError"},
      {"derived character above U+00FF",
       streams(b({1, 0}), b({1}), b({2, 2, 0, 0, 3, 0}), "", {{{"", ""}, {0}}}, {{R"("\u0100")"}}), "ValueError"},
  };
  for (auto& c : cases) {
    try {
      Bytes out = decode(c.set);
      ADD_FAILURE() << c.what << ": decoded to " << out.size() << " bytes";
    } catch (const Failure& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
    }
  }
  // A wide content is only an error where a rule uses it.
  EXPECT_EQ(decode(streams(b({1, 0}), b({1}), b({0, 0}), "", {}, {{R"("\u0100")"}})), R"("\u0100")");

  // Missing streams are named, looked up in a fixed order.
  StreamSet full = streams(b({0, 0}), "", "");
  // Takes one stream away at a time and expects the error to name it. The names stand in the order
  // of lookup.
  for (const char* name : {"meta", "flags", "tape", "keyvocab", "verbatim", "rules", "value_index", "values"}) {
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
  // With two streams gone, only the first one looked up can be reported. The error names verbatim,
  // so verbatim has to be looked up before values.
  StreamSet no_tail;
  for (const auto& [n, v] : full)
    if (n != "values" && n != "verbatim") no_tail.set(n, v);
  try {
    decode(no_tail);
    ADD_FAILURE() << "two streams missing";
  } catch (const KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("verbatim"), std::string::npos) << e.what();
  }
}

// Each level costs two tape bytes, so a small tape can ask for 100,000 open arrays. One call frame
// per level could use up the thread's stack, so the decoder must keep its open containers
// elsewhere.
TEST(DeriveDecode, DeepTapeUsesNoCallStack) {
  const size_t depth = 100000;
  Bytes tape;
  for (size_t i = 0; i < depth; ++i) tape += b({2, 1});
  tape += b({0, 0});
  Bytes want = std::string(depth, '[') + "1" + std::string(depth, ']');
  EXPECT_EQ(decode(streams(b({1, 0}), b({1}), tape, "", {}, {{"1"}})), want);
}

TEST(DeriveDecode, OutputIsCapped) {
  // A few kilobytes that would expand to hundreds of megabytes.
  Bytes tape = b({1}) + encode_varint(200000);
  // Each member takes three tape bytes and gives about 1,006 bytes of output: a key of 102 with
  // its quotes, a colon, a string of 902 and a comma. All 200,000 members would come to some 200
  // MB, far over the 1 MiB ceiling set below.
  for (int i = 0; i < 200000; ++i) tape += b({0, 3, 0});
  StreamSet s = streams(b({1, 0}), b({1}), tape, "\"" + std::string(100, 'k') + "\"", {{{std::string(900, 'x')}, {}}});
  ShredDeriveJSON dec;
  dec.set_max_output(1 << 20);
  EXPECT_THROW(dec.decode(s), OutputLimitExceeded);
  // The repeating tape packs to under 10,000 bytes, so the stored size says nothing about the
  // output size and the ceiling has to act during decoding.
  Bytes packed = xz_compress(s.at("tape"), 9);
  EXPECT_LT(packed.size(), 10000u);

  // Keys alone amplify too.
  Bytes keys_tape = b({1}) + encode_varint(100000);
  // Key 0 with an empty object as its value: about 5,006 bytes of output for three bytes of tape,
  // without a leaf or a rule.
  for (int i = 0; i < 100000; ++i) keys_tape += b({0, 1, 0});
  StreamSet k = streams(b({1, 0}), b({1}), keys_tape, "\"" + std::string(5000, 'k') + "\"");
  EXPECT_THROW(dec.decode(k), OutputLimitExceeded);
  // The cap admits an output of exactly its size.
  dec.set_max_output(7);
  EXPECT_EQ(dec.decode(streams(b({1, 0}), b({1}), b({2, 2, 2, 0, 2, 0}))), "[[],[]]");
  dec.set_max_output(6);
  EXPECT_THROW(dec.decode(streams(b({1, 0}), b({1}), b({2, 2, 2, 0, 2, 0}))), OutputLimitExceeded);
}

// Every outcome is the bytes or a failure of the system: no other exception,
// no crash, no runaway allocation.
void decode_must_fail_cleanly(const StreamSet& s) {
  // Damaged counts can ask for huge outputs, so the ceiling of 16 MiB bounds each attempt.
  // Reaching it raises OutputLimitExceeded, which is a Failure and so counts as a proper ending.
  ShredDeriveJSON dec;
  dec.set_max_output(16 << 20);
  try {
    dec.decode(s);
  } catch (const Failure&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << "foreign exception: " << e.what();
  }
}

// The outcome itself is not checked, because damage may well leave a set that still decodes. What
// counts is that decode_must_fail_cleanly sees nothing but a return or a Failure.
TEST(DeriveDecode, RandomAndTruncatedStreamSetsFailCleanly) {
  TempFile f;
  Bytes data = read_file(sample_path());
  write_file(f.path(), data.substr(0, 60000));
  ShredDeriveJSON enc;
  StreamSet good = enc.encode(f.path()).streams;
  // The fixed seed gives the same damage on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (const auto& [name, bytes] : good) {
    for (int i = 0; i < 12; ++i) {
      StreamSet cut = good;
      // The remainder is below the size, so a stream that is not empty loses at least one byte.
      // The test for empty avoids a division by zero.
      cut.set(name, bytes.substr(0, bytes.empty() ? 0 : rng() % bytes.size()));
      decode_must_fail_cleanly(cut);
      StreamSet flipped = good;
      Bytes m = bytes;
      // Three random overwrites; they may hit the same place or write the value already there, so
      // a flipped set can equal the good one.
      for (int j = 0; j < 3 && !m.empty(); ++j) m[rng() % m.size()] = static_cast<char>(rng());
      flipped.set(name, m);
      decode_must_fail_cleanly(flipped);
    }
  }
  for (int i = 0; i < 3000; ++i) {
    StreamSet s;
    for (const auto& [name, bytes] : good) {
      Bytes r(rng() % 24, '\0');
      // About five bytes in six fall in 0 to 3, the range of the token values and of small ids and
      // counts. Purely random bytes would mostly be stopped by the first id, and the deeper paths
      // would hardly be reached.
      for (auto& c : r) c = static_cast<char>(rng() % 6 == 0 ? rng() : rng() % 4);
      s.set(name, r);
    }
    decode_must_fail_cleanly(s);
  }
}

// A decode's bytes, or the kind and text of its failure.
std::string outcome(const StreamSet& s, const ndjson_derive::Split& split, uint64_t max_out = 64 << 20,
                    size_t* pieces = nullptr) {
  Bytes out;
  size_t n = 0;
  try {
    // The sink appends without a lock, so this relies on the pieces arriving one at a time and in
    // output order, even when several threads decode.
    ndjson_derive::decode_streams_to(
        s,
        [&](BytesView piece) {
          out += piece;
          ++n;
        },
        max_out, split);
  } catch (const Failure& e) {
    return "failed: " + e.kind() + ": " + e.what();
  }
  if (pieces) *pieces = n;
  return out;
}

// The amount of work per run, 2 to the power 40, is far beyond these inputs, so the set is decoded
// as one run on one thread. This is the reference for the other splits.
const ndjson_derive::Split kOneRun{size_t(1) << 40, 1};
// Every line its own run, or a few lines a run; the smaller a run, the
// less it may hold before it is decoded again in its turn.
const ndjson_derive::Split kSplits[] = {{1, 2}, {1, 5}, {64, 3}, {2000, 3}};

TEST(DeriveDecode, RunsSideBySideJoinToTheWhole) {
  Bytes data = read_file(sample_path());
  // Verbatim lines of every sort among the records, and a record whose
  // source texts hold escapes just before one that derives.
  data += "not json\n\n{\"a\": 1}\n{\"repo\":{\"name\":\"x\\ty\"}}\n[1,2]\n";
  // Repeating the start of the sample after the odd lines makes later records depend on column
  // positions and contents that many earlier runs have moved on.
  data += data.substr(0, 20000);
  for (bool trailing : {true, false}) {
    const Bytes input = trailing ? data : data.substr(0, data.size() - 1);
    EncodeResult r;
    ASSERT_EQ(file_round_trip(input, &r), input);
    for (const auto& split : kSplits) {
      size_t pieces = 0;
      EXPECT_EQ(outcome(r.streams, split, 64 << 20, &pieces), input) << split.piece_work << " " << split.threads;
      // Equal bytes alone would also come from a decode that delivers its output in one go; the
      // count shows that it came in parts.
      EXPECT_GT(pieces, 2u);
    }
  }
}

TEST(DeriveDecode, RunsStartWithTheStateOfTheLinesBefore) {
  // Lines of one tape value each: L a leaf of column 0, D rule 0 made of
  // column 0's latest content. Each line is a run of its own, so every
  // line after the first starts from the cursors and contents planned for it.
  const Bytes L = b({0, 0}), D = b({3, 0});
  const std::vector<RuleSpec> rule{{{"<", ">"}, {0}}};
  // In the case of plain content, lines L, L, D take "p" and "q" from column 0, so the run for the
  // third line must start with q as the latest content and give "<q>". An empty text counts as
  // content and gives "<>", while a column not yet read gives the NUL placeholder. Failures
  // planned for an early line must also win over those of later runs.
  struct Case {
    const char* what;
    StreamSet set;
    Bytes want;  // or the failure's kind
  } cases[] = {
      {"escaped content", streams(b({2, 0}), b({1, 1}), L + D, "", rule, {{R"("a\"b\u00e9")"}}),
       "\"a\\\"b\\u00e9\"\n\"<a\"b\xe9>\""},
      {"plain content", streams(b({3, 0}), b({1, 1, 1}), L + L + D, "", rule, {{"\"p\"", "\"q\""}}),
       "\"p\"\n\"q\"\n\"<q>\""},
      {"texts after the cut", streams(b({4, 0}), b({1, 1, 1, 1}), L + L + D + L, "", rule, {{"\"p\"", "\"q\"", "r"}}),
       "\"p\"\n\"q\"\n\"<q>\"\nr"},
      {"last text taken", streams(b({3, 1}), b({1, 1, 1}), L + L + D, "", rule, {{"1", "22"}}), "1\n22\n\"<22>\"\n"},
      {"empty texts", streams(b({3, 0}), b({1, 1, 1}), L + L + D, "", rule, {{"", ""}}), "\n\n\"<>\""},
      {"empty first text", streams(b({3, 0}), b({1, 1, 1}), L + D + L, "", rule, {{"", "x"}}), "\n\"<>\"\nx"},
      {"no content yet", streams(b({2, 0}), b({1, 1}), D + L, "", rule, {{"7"}}), Bytes("\"<\0>\"\n7", 7)},
      {"verbatim between", streams(b({4, 0}), b({1, 0, 0, 1}), L + D, "", rule, {{"5"}}, "v\nw"),
       "5\nv\nw\n\"<5>\""},
      {"source without a column", streams(b({2, 0}), b({1, 1}), L + b({3, 1}), "", {{{"<", ">"}, {0}}, {{"[", "]"}, {9}}},
                                          {{"5"}}),
       Bytes("5\n\"[\0]\"", 7)},
      {"wide content", streams(b({2, 0}), b({1, 1}), L + D, "", rule, {{R"("\u0100")"}}), "ValueError"},
      {"bad string leaf", streams(b({2, 0}), b({1, 1}), L + D, "", rule, {{"\"ab"}}), "ValueError"},
      {"column used up", streams(b({3, 0}), b({1, 1, 1}), L + L + D, "", rule, {{"1"}}), "IndexError"},
      {"column used up twice", streams(b({4, 0}), b({1, 1, 1, 1}), L + L + L + D, "", rule, {{"1"}}), "IndexError"},
      {"tape ends in a later run", streams(b({3, 0}), b({1, 1, 1}), L + D + b({1, 2}), "", rule, {{"1"}}), "IndexError"},
      {"too few flags for a later run", streams(b({3, 0}), b({1, 1}), L + D, "", rule, {{"1"}}), "IndexError"},
  };
  for (auto& c : cases) {
    const std::string whole = outcome(c.set, kOneRun);
    // The word Error in want marks a failure case, so an expected output must not contain it.
    if (c.want.find("Error") == std::string::npos) EXPECT_EQ(whole, c.want) << c.what;
    else EXPECT_EQ(whole.rfind("failed: " + c.want, 0), 0u) << c.what << ": " << whole;
    // The splits are held against the one-run result, not against want, so the message of a
    // failure has to agree as well.
    for (const auto& split : kSplits) EXPECT_EQ(outcome(c.set, split), whole) << c.what << " " << split.piece_work;
  }
}

TEST(DeriveDecode, RunsThatExpandFarPastTheirTapeComeOutWhole) {
  // Five tape bytes a record, a thousand bytes out: a run of a few records
  // outgrows what a run may hold while it waits, and is decoded again in
  // its turn. Every third record also reads column 0.
  const int n = 60;
  // Tape, flags, texts and the expected output grow side by side, one record per step, so that
  // they stay in line with each other.
  Bytes tape, flags;
  std::vector<std::string> texts;
  Bytes want;
  const std::string key = "\"" + std::string(100, 'k') + "\"", lit(900, 'x');
  for (int i = 0; i < n; ++i) {
    flags.push_back(1);
    if (i) want += "\n";
    if (i % 3 == 0) {
      texts.push_back(std::to_string(i));
      tape += b({2, 2, 0, 0, 3, 0});
      want += "[" + std::to_string(i) + ",\"" + lit + std::to_string(i) + "\"]";
    } else {
      tape += b({1, 1, 0, 3, 0});
      // Record 4 derives from the text 3, since 4 - 4 % 3 = 3 is the last record that took a text
      // from column 0. A run that starts at record 4 or 5 must therefore be given that content
      // from before its start.
      want += "{" + key + ":\"" + lit + std::to_string(i - i % 3) + "\"}";
    }
  }
  const StreamSet set = streams(encode_varint(n) + b({0}), flags, tape, key, {{{lit, ""}, {0}}}, {texts});
  ASSERT_EQ(outcome(set, kOneRun), want);
  for (unsigned threads : {2u, 4u}) {
    const ndjson_derive::Split split{100, threads};
    size_t pieces = 0;
    EXPECT_EQ(outcome(set, split, 64 << 20, &pieces), want);
    // More than two pieces show that the result was not delivered as a whole.
    EXPECT_GT(pieces, 2u);
    // A ceiling met inside such a run fails as in one run.
    for (uint64_t max_out : {uint64_t(5000), uint64_t(want.size() / 2), uint64_t(want.size() - 1)})
      EXPECT_EQ(outcome(set, split, max_out), outcome(set, kOneRun, max_out)) << max_out;
  }
}

TEST(DeriveDecode, OneLineThatExpandsReachesTheSinkInPieces) {
  // A few kilobytes of tape that one line turns into 64 MiB, through derived
  // leaves and through keys: a sink must not wait for the end of the line.
  const size_t n = 1024;
  const std::string text(64 << 10, 'x');
  Bytes derived_tape = b({2}) + encode_varint(n), keys_tape = b({1}) + encode_varint(n);
  for (size_t i = 0; i < n; ++i) {
    derived_tape += b({3, 0});
    keys_tape += b({0, 1, 0});
  }
  // A derived element is the text with two quotes and a comma, hence size + 3. A member adds two
  // quotes, a colon, the two braces of its empty object and a comma, hence size + 6. The outer
  // brackets add 2 and the last element has no comma, which leaves the + 1.
  const struct {
    const char* what;
    StreamSet set;
    size_t size;
  } cases[] = {
      {"derived", streams(b({1, 0}), b({1}), derived_tape, "", {{{text}, {}}}), n * (text.size() + 3) + 1},
      {"keys", streams(b({1, 0}), b({1}), keys_tape, "\"" + text + "\""), n * (text.size() + 6) + 1},
  };
  for (const auto& c : cases) {
    // The input is a single line, so cutting between lines cannot make the pieces smaller; both
    // splits have to pass on output from within the line.
    for (const auto& split : {kOneRun, ndjson_derive::Split{1, 3}}) {
      size_t largest = 0, total = 0;
      ndjson_derive::decode_streams_to(
          c.set,
          [&](BytesView piece) {
            largest = std::max(largest, piece.size());
            total += piece.size();
          },
          uint64_t(1) << 30, split);
      EXPECT_EQ(total, c.size) << c.what;
      // The whole output is over 64 MiB, yet no piece may reach 1 MiB, which bounds what a sink
      // has to take at once.
      EXPECT_LT(largest, size_t(1) << 20) << c.what << " " << split.threads;
    }
  }
}

TEST(DeriveDecode, DamagedSetsFailInRunsAsInOne) {
  TempFile f;
  write_file(f.path(), read_file(sample_path()).substr(0, 120000));
  ShredDeriveJSON enc;
  const StreamSet good = enc.encode(f.path()).streams;
  const size_t size = decode(good).size();
  // Ceilings that end the output in every run, and at its very end.
  for (uint64_t max_out : {uint64_t(0), uint64_t(1000), uint64_t(size / 3), uint64_t(size - 1), uint64_t(size)}) {
    const std::string whole = outcome(good, kOneRun, max_out);
    EXPECT_EQ(whole.rfind("failed: OutputLimitExceeded", 0) == 0, max_out < size) << max_out;
    for (const auto& split : kSplits) EXPECT_EQ(outcome(good, split, max_out), whole) << max_out;
  }
  std::mt19937 rng(11);
  for (const auto& [name, bytes] : good) {
    for (int i = 0; i < 8; ++i) {
      StreamSet cut = good;
      cut.set(name, bytes.substr(0, bytes.empty() ? 0 : rng() % bytes.size()));
      StreamSet flipped = good;
      Bytes m = bytes;
      for (int j = 0; j < 3 && !m.empty(); ++j) m[rng() % m.size()] = static_cast<char>(rng());
      flipped.set(name, m);
      // Pointers are used because a braced list of the sets themselves would copy both of them.
      for (const StreamSet* s : {&cut, &flipped}) {
        const std::string whole = outcome(*s, kOneRun);
        // A damaged set may decode or fail; the splits only have to end in the same way as one
        // run, down to the message.
        for (const auto& split : kSplits) EXPECT_EQ(outcome(*s, split), whole) << name << " " << i;
      }
    }
  }
}

// The second encode replaces the columns and keys the object worked with for the sample. Decoding
// the first result with that same object must still give the sample, so decode may draw on the
// given streams alone.
TEST(DeriveDecode, DecoderKeepsNoState) {
  Bytes data = read_file(sample_path());
  ShredDeriveJSON enc;
  EncodeResult r = enc.encode(sample_path());
  TempFile other;
  write_file(other.path(), "{\"q\":1}\n");
  enc.encode(other.path());
  EXPECT_EQ(enc.decode(r.streams), data);
}

}  // namespace
}  // namespace qz7
