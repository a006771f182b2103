// MultiTemplateJSON on its own: stream layout, ranking of templates, the
// edge cases of line splitting and max_lines, statistics, temporary files,
// template listing, and malformed stream sets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/qjson_codec.hpp"
#include "qz7/qjson_multi_codec.hpp"
#include "qz7/stats_json.hpp"
#include "qz7/varint.hpp"
#include "test_util.hpp"

using namespace qz7;
using qj2test::Scratch;
using namespace std::string_literals;

namespace {

// Encodings are joined with no separator, as in the meta stream, so tests can write expected or
// damaged meta bytes by hand.
Bytes varints(std::initializer_list<uint64_t> vs) {
  Bytes b;
  for (auto v : vs) encode_varint(v, b);
  return b;
}

// Each call overwrites in.ndjson in the scratch directory, so one Scratch can serve several
// encodes in turn. Pass a codec when the test later asks it for stored_streams(); otherwise a
// local one is used and dropped on return.
EncodeResult encode_bytes(const Scratch& s, const Bytes& content, std::optional<int64_t> max_lines = std::nullopt,
                          MultiTemplateJSON* codec = nullptr) {
  write_file(s("in.ndjson"), content);
  MultiTemplateJSON local;
  return (codec ? *codec : local).encode(s("in.ndjson"), max_lines);
}

// Decoding with a new codec proves that the streams alone carry what is needed, and that nothing
// is taken from the state an encode left behind.
Bytes decode_fresh(const StreamSet& streams) {
  MultiTemplateJSON fresh;
  return fresh.decode(streams);
}

// Leftover shard files of this process's encodes.
size_t shard_files_in(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // rfind with position 0 can match only at the start, so it serves as a prefix test.
    if (name.rfind("qz7_qj2_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".qj2") ++n;
  }
  return n;
}

}  // namespace

// Expected names, counts and fields come from the generator's helpers, so a change to the
// generated mix must keep ranked_variants() and variant_counts() in step with it.
TEST(Qjson2Encode, HeterogeneousStreamLayoutStatsAndTemplates) {
  Scratch s;
  Bytes input = qj2test::hetero_ndjson(2000);
  MultiTemplateJSON codec;
  EncodeResult r = encode_bytes(s, input, std::nullopt, &codec);
  ASSERT_TRUE(r.original == input);

  const auto& variants = qj2test::ranked_variants();
  const auto counts = qj2test::variant_counts(2000);
  const size_t k = variants.size();

  // Per template its sub-encoder's streams in order, then the three own.
  std::vector<std::string> names, stored;
  for (size_t t = 0; t < k; ++t) {
    names.push_back("t" + std::to_string(t) + ":meta");
    names.push_back("t" + std::to_string(t) + ":blocks");
    stored.push_back("t" + std::to_string(t) + ":blocks");
  }
  names.insert(names.end(), {"meta", "line_map", "verbatim"});
  // The vectors are compared element by element, so the order of the streams is checked as well as
  // their presence.
  EXPECT_EQ(r.streams.names(), names);
  EXPECT_EQ(codec.stored_streams(), stored);

  // 2000 generated rows plus 5 extra lines make 2005. One line in 20 gives 100 of each of two
  // kinds, and with the 5 extra ones 205 lines stay verbatim.
  const int64_t rows = 2005, verbatim = 2000 / 20 * 2 + 5;
  // Meta is the row count, one raw byte for the final newline, then the template count. The middle
  // byte is not a varint.
  EXPECT_EQ(r.streams.at("meta"), varints({2005}) + '\x01' + varints({k}));
  // Coverage is structured over rows, rounded to three decimals: (2005 - 205) / 2005 = 0.8978,
  // shown as 0.898.
  EXPECT_EQ(stats_json(r.stats).dump(), Json({{"rows", rows},
                                  {"templates", k},
                                  {"verbatim", verbatim},
                                  {"structured", rows - verbatim},
                                  {"coverage", 0.898}})
                                .dump());

  auto listed = codec.templates(r.streams);
  ASSERT_EQ(listed.size(), k);
  for (size_t t = 0; t < k; ++t) {
    SCOPED_TRACE(variants[t].name);
    EXPECT_EQ(listed[t], (MultiTemplateJSON::TemplateInfo{int64_t(t), variants[t].fields, counts[t]}));
  }
  // The verbatim lines, in input order, are the garbage, blank and rare lines.
  const Bytes& verb = r.streams.at("verbatim");
  EXPECT_EQ(verb.substr(0, 8), "garbage ");
  // The stream ends right after the last line's text, with no newline behind it, so newlines
  // separate the verbatim lines rather than end them.
  EXPECT_EQ(verb.substr(verb.size() - 10), "{\"rare\":4}");

  EXPECT_TRUE(decode_fresh(r.streams) == input);
}

// One row per edge case: input, max_lines, and the expected encoding.
struct EdgeCase {
  std::string name;
  Bytes input;
  std::optional<int64_t> max_lines;
  uint64_t rows;
  // Expected raw byte between the two counts in meta: 1 when the input ends with a newline, 0 when
  // it does not, whatever max_lines cuts away.
  char trailing;
  uint64_t templates;
  int64_t verbatim;
  // Share of rows held by templates, rounded to three decimals; with no rows at all it is 1.0.
  double coverage;
  // The text that remains after max_lines is applied. The encoder must report it and a decode must
  // return it.
  Bytes original;
};

std::vector<EdgeCase> edge_cases() {
  // Eight lines of one shape are the fewest that become a template; seven stay verbatim. These two
  // inputs sit on either side of that limit.
  std::string eight = qj2test::shapes_ndjson(1, 8), seven = qj2test::shapes_ndjson(1, 7);
  // The single extra k0 line lifts only that shape to eight, so 8 of 15 rows are structured and
  // coverage is 0.533.
  std::string both = qj2test::shapes_ndjson(2, 7) + qj2test::shapes_ndjson(1, 1);  // k0 x8, k1 x7
  // The s suffix builds the strings with their full length; without it the text would end at the
  // NUL byte. Three lines are too few for a template, so these bytes pass through the verbatim
  // stream.
  std::string odd = "{\"a\":\"x\\r\"}\r\n"s + "{\"a\":\"\xe9\xff\"}\n"s + "nul\0here\n"s;
  std::string bytes_mix;
  // Eight lines of one shape put the carriage returns and the non-UTF-8 bytes through the template
  // path. The raw line added below stays verbatim, giving 8 / 9 = 0.889.
  for (int i = 0; i < 8; ++i) bytes_mix += "{\"a\":\"caf\xe9 \x80\xff\"}\r\n";
  bytes_mix += "raw \0 \x01 \x7f \xfe\r\n"s;
  std::string three = "{\"a\":1}\n{\"a\":2}\n{\"a\":3}";
  // An empty file counts as one empty line, and only the trailing byte tells it from a lone
  // newline. A negative max_lines drops lines from the end: -1 keeps 2 of 3, and -3 keeps none.
  // When the input ends with a newline the cut text does too, so max_lines 0 gives back "\n", but
  // "" for input without one.
  return {
      {"empty file", "", std::nullopt, 1, 0, 0, 1, 0.0, ""},
      {"lone newline", "\n", std::nullopt, 1, 1, 0, 1, 0.0, "\n"},
      {"no final newline", "x\ny", std::nullopt, 2, 0, 0, 2, 0.0, "x\ny"},
      {"eight lines kept", eight, std::nullopt, 8, 1, 1, 0, 1.0, eight},
      {"seven lines verbatim", seven, std::nullopt, 7, 1, 0, 7, 0.0, seven},
      {"eight beside seven", both, std::nullopt, 15, 1, 1, 7, 0.533, both},
      {"CR, NUL and high bytes verbatim", odd, std::nullopt, 3, 1, 0, 3, 0.0, odd},
      {"CR and high bytes in a template", bytes_mix, std::nullopt, 9, 1, 1, 1, 0.889, bytes_mix},
      {"max_lines 0", three + "\n", 0, 0, 1, 0, 0, 1.0, "\n"},
      {"max_lines 0 without newline", three, 0, 0, 0, 0, 0, 1.0, ""},
      {"max_lines 2 without newline", three, 2, 2, 0, 0, 2, 0.0, "{\"a\":1}\n{\"a\":2}"},
      {"max_lines 2 with newline", three + "\n", 2, 2, 1, 0, 2, 0.0, "{\"a\":1}\n{\"a\":2}\n"},
      {"max_lines above the count", three, 10, 3, 0, 0, 3, 0.0, three},
      {"max_lines -1", three + "\n", -1, 2, 1, 0, 2, 0.0, "{\"a\":1}\n{\"a\":2}\n"},
      {"max_lines -3", three, -3, 0, 0, 0, 0, 1.0, ""},
      {"max_lines 8 of nine template lines", qj2test::shapes_ndjson(1, 9), 8, 8, 1, 1, 0, 1.0, eight},
  };
}

TEST(Qjson2Encode, EdgeTableEncodesAndDecodesExactly) {
  for (const auto& c : edge_cases()) {
    SCOPED_TRACE(c.name);
    Scratch s;
    MultiTemplateJSON codec;
    EncodeResult r = encode_bytes(s, c.input, c.max_lines, &codec);
    EXPECT_TRUE(r.original == c.original);
    EXPECT_EQ(r.streams.at("meta"), varints({c.rows}) + c.trailing + varints({c.templates}));
    EXPECT_EQ(r.stats["rows"], c.rows);
    EXPECT_EQ(r.stats["templates"], c.templates);
    EXPECT_EQ(r.stats["verbatim"], c.verbatim);
    EXPECT_EQ(r.stats["coverage"].get<double>(), c.coverage);
    // Line map entries are varints. With so few templates each takes one byte, so the size in
    // bytes equals the number of rows.
    EXPECT_EQ(r.streams.at("line_map").size(), c.rows);
    EXPECT_EQ(codec.stored_streams().size(), c.templates);
    // Without templates just the codec's own three streams may exist, with no empty per-template
    // ones beside them.
    if (c.templates == 0) {
      EXPECT_EQ(r.streams.names(), (std::vector<std::string>{"meta", "line_map", "verbatim"}));
    }
    EXPECT_TRUE(decode_fresh(r.streams) == c.original);
  }
}

TEST(Qjson2Encode, EmptyFileAndLoneNewlineHaveOneEmptyVerbatimLine) {
  Scratch s;
  for (const Bytes& in : {Bytes(""), Bytes("\n")}) {
    EncodeResult r = encode_bytes(s, in);
    // A line map entry of 0 means verbatim. The single empty line therefore costs one zero byte
    // here and nothing in the verbatim stream, which means that an empty verbatim stream still
    // stands for one empty line.
    EXPECT_EQ(r.streams.at("line_map"), Bytes(1, '\0'));
    EXPECT_EQ(r.streams.at("verbatim"), "");
    EXPECT_EQ(r.stats["structured"], 0);
  }
}

TEST(Qjson2Encode, ThirtyThreeTiedTemplatesKeepTheFirstThirtyTwo) {
  Scratch s;
  // 33 shapes with 8 lines each all qualify, but at most 32 templates are kept. Ties go to the
  // earlier first line, so shape k32 loses and its 8 lines turn verbatim.
  Bytes input = qj2test::shapes_ndjson(33, 8);
  MultiTemplateJSON codec;
  EncodeResult r = encode_bytes(s, input, std::nullopt, &codec);
  EXPECT_EQ(r.stats["templates"], 32);
  EXPECT_EQ(r.stats["verbatim"], 8);
  EXPECT_EQ(codec.stored_streams().size(), 32u);
  EXPECT_EQ(codec.stored_streams().back(), "t31:blocks");
  auto listed = codec.templates(r.streams);
  ASSERT_EQ(listed.size(), 32u);
  for (int j = 0; j < 32; ++j) EXPECT_EQ(listed[j].field_names, std::vector<std::string>{"k" + std::to_string(j)});
  // Line map: per row, shapes 0..31 go to templates 1..32, shape 32 verbatim.
  Bytes row;
  // Entries are template number plus one, because 0 is taken by verbatim lines. The input goes
  // round the shapes row by row, so the same 33 entries repeat eight times.
  for (int j = 1; j <= 32; ++j) encode_varint(j, row);
  row.push_back('\0');
  Bytes expect;
  for (int i = 0; i < 8; ++i) expect += row;
  EXPECT_EQ(r.streams.at("line_map"), expect);
  EXPECT_NE(r.streams.at("verbatim").find("{\"k32\":"), Bytes::npos);
  EXPECT_TRUE(decode_fresh(r.streams) == input);
}

TEST(Qjson2Encode, MoreLinesRankFirstAndTiesGoByFirstLine) {
  Scratch s;
  // Shape b appears first but a has more lines; c ties with b and comes later.
  Bytes input;
  for (int i = 0; i < 9; ++i) input += "{\"b\":" + std::to_string(i) + "}\n";
  for (int i = 0; i < 10; ++i) input += "{\"a\":" + std::to_string(i) + "}\n";
  for (int i = 0; i < 9; ++i) input += "{\"c\":" + std::to_string(i) + "}\n";
  MultiTemplateJSON codec;
  EncodeResult r = encode_bytes(s, input, std::nullopt, &codec);
  auto listed = codec.templates(r.streams);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], (MultiTemplateJSON::TemplateInfo{0, {"a"}, 10}));
  EXPECT_EQ(listed[1], (MultiTemplateJSON::TemplateInfo{1, {"b"}, 9}));
  EXPECT_EQ(listed[2], (MultiTemplateJSON::TemplateInfo{2, {"c"}, 9}));
  // The first line has shape b, which ranks second as template 1, so its entry is 2. Offset 9 is
  // the first a line, template 0, so its entry is 1.
  EXPECT_EQ(r.streams.at("line_map").substr(0, 1), "\x02");
  EXPECT_EQ(r.streams.at("line_map").substr(9, 1), "\x01");
}

TEST(Qjson2Encode, RowGroupAndBlockBackendReachTheSubEncoder) {
  Scratch s;
  Bytes input = qj2test::hetero_ndjson(400);
  write_file(s("in"), input);
  // Reads the row group back from the sub-encoder's own meta for template 0, so the test sees the
  // value that was really used and not the one that was passed in.
  auto row_group_of = [](const StreamSet& st) {
    return QueryableJSON::parse_meta(MultiTemplateJSON::sub_streams(st, 0).at("meta"))["row_group"].get<int64_t>();
  };
  MultiTemplateJSON codec(16);
  EXPECT_EQ(row_group_of(codec.encode(s("in")).streams), 16);
  // A row group of 0 means "not given" and falls back to the constructor's 16, while the 32 in the
  // next call overrides it.
  EXPECT_EQ(row_group_of(codec.encode(s("in"), std::nullopt, 0).streams), 16);
  EXPECT_EQ(row_group_of(codec.encode(s("in"), std::nullopt, 32).streams), 32);

  MultiTemplateJSON zstd_codec(16, BlockBackend::Zstd);
  EncodeResult z = zstd_codec.encode(s("in"));
  EXPECT_TRUE(decode_fresh(z.streams) == input);
  // Equal streams would mean that the chosen back-end never reached the block encoder.
  EXPECT_FALSE(codec.encode(s("in")).streams == z.streams);

  // A back-end the sub-encoder does not know is refused where it is typed,
  // before any codec sees it.
  EXPECT_THROW(parse_block_backend("lzma"), ValueError);
}

TEST(Qjson2Encode, ShardFilesAreRemovedAndFailuresLeaveStateAlone) {
  Scratch s;
  write_file(s("in"), qj2test::hetero_ndjson(200));
  // A private temporary directory, so tests running beside this one cannot
  // change the count.
  const char* old = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the text getenv returned. After this, old
  // serves only to tell whether the variable was set at all.
  std::string saved = old ? old : "";
  std::filesystem::create_directories(s("tmp"));
  ::setenv("TMPDIR", s("tmp").c_str(), 1);
  MultiTemplateJSON codec;
  codec.encode(s("in"));
  EXPECT_EQ(shard_files_in(s("tmp")), 0u);
  // Also catches leftovers whose names do not fit the shard file pattern.
  EXPECT_TRUE(std::filesystem::is_empty(s("tmp")));
  // Kept to compare after the failing encode, which must leave the list of the last successful one
  // in place.
  auto names = codec.stored_streams();
  ASSERT_FALSE(names.empty());

  // No place for the shard files: the encode fails with the file error.
  ::setenv("TMPDIR", s("missing-dir").c_str(), 1);
  // The outcome goes into a flag so that TMPDIR is put back before it is checked.
  bool failed_with_os_error = false;
  try {
    codec.encode(s("in"));
  } catch (const OSError&) {
    failed_with_os_error = true;
  }
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_TRUE(failed_with_os_error);
  EXPECT_EQ(codec.stored_streams(), names);

  // TMPDIR is restored by now, so the missing input is what makes this call fail.
  EXPECT_THROW(codec.encode(s("no-such-file")), FileNotFoundError);
}

TEST(Qjson2Decode, SplitMetaAndSubStreams) {
  StreamSet st;
  // t1 and t10 share a beginning, and x1 has the right number but the wrong letter. A match must
  // cover the whole prefix up to and including the colon, or streams of another template would
  // leak in.
  st.set("t1:meta", "A");
  st.set("t10:meta", "B");
  st.set("t1:blocks", "C");
  st.set("x1:meta", "D");
  // Bytes after the template count are tolerated by split_meta.
  st.set("meta", varints({5}) + '\x07' + varints({2}) + "ignored");
  auto m = MultiTemplateJSON::split_meta(st);
  EXPECT_EQ(m.rows, 5u);
  EXPECT_EQ(m.trailing, 7);
  EXPECT_EQ(m.templates, 2u);
  StreamSet one = MultiTemplateJSON::sub_streams(st, 1);
  EXPECT_EQ(one.names(), (std::vector<std::string>{"meta", "blocks"}));
  EXPECT_EQ(one.at("meta"), "A");
  // A template with no streams gives an empty set here and not an exception; the failure comes
  // later, when a stream is looked up.
  EXPECT_TRUE(MultiTemplateJSON::sub_streams(st, 3).empty());
}

TEST(Qjson2Decode, VerbatimOnlySetsAndAnyTrailingByte) {
  StreamSet st;
  st.set("meta", varints({3}) + '\xff' + varints({0}));
  // Only the first three entries are read, since meta gives 3 rows. They consume "a", the empty
  // line and "c", so "unreferenced" never reaches the output.
  st.set("line_map", Bytes(3, '\0') + "extra bytes are ignored");
  st.set("verbatim", "a\n\nc\nunreferenced");
  st.set("unrelated", "x");
  EXPECT_EQ(decode_fresh(st), "a\n\nc\n");
  st.set("meta", varints({0}) + '\x00' + varints({0}));
  EXPECT_EQ(decode_fresh(st), "");
  // Whatever value other than 0 the trailing byte has, one final newline is written, even with no
  // rows.
  st.set("meta", varints({0}) + '\x02' + varints({0}));
  EXPECT_EQ(decode_fresh(st), "\n");
}

// One row per malformed stream set: how a valid one is damaged, and the
// kind of failure expected.
struct Malformed {
  std::string name;
  // Edits a private copy of the valid stream set in place.
  std::function<void(StreamSet&)> damage;
  // Compared with Failure::kind(), so a case fails if the decoder stops with a different kind of
  // error than the one listed.
  std::string kind;
};

StreamSet without(const StreamSet& st, const std::string& drop) {
  StreamSet out;
  for (const auto& [n, b] : st)
    if (n != drop) out.set(n, b);
  return out;
}

TEST(Qjson2Decode, MalformedStreamSetsFailCleanly) {
  Scratch s;
  // Two templates of 8 lines and one verbatim line: N 17, K 2.
  Bytes input = qj2test::shapes_ndjson(2, 8) + "plain\n";
  EncodeResult r = encode_bytes(s, input);
  ASSERT_EQ(r.stats["templates"], 2);
  // The trailing byte stays 1, so the cases built with this differ from the valid meta in the two
  // counts only.
  auto meta = [](uint64_t n, uint64_t k) { return varints({n}) + '\x01' + varints({k}); };
  // The valid line map alternates 1 and 2 for sixteen lines and ends with 0. Entry 16 set to 1
  // asks template 0 for a ninth row of 8, and entry 0 set to 0 asks for a second verbatim line
  // where there is one. A count of 33 is over the limit and gives IndexError, while 3 is allowed
  // but has no t2 streams, hence KeyError.
  std::vector<Malformed> cases = {
      {"no meta", [](StreamSet& st) { st = without(st, "meta"); }, "KeyError"},
      {"no verbatim", [](StreamSet& st) { st = without(st, "verbatim"); }, "KeyError"},
      {"no line map", [](StreamSet& st) { st = without(st, "line_map"); }, "KeyError"},
      {"empty meta", [](StreamSet& st) { st.set("meta", ""); }, "IndexError"},
      {"meta ends after N", [](StreamSet& st) { st.set("meta", varints({17})); }, "IndexError"},
      {"meta ends after the trailing byte", [](StreamSet& st) { st.set("meta", varints({17}) + '\x01'); }, "IndexError"},
      {"overlong varint in meta", [](StreamSet& st) { st.set("meta", Bytes(11, '\x80') + "\x01"); }, "ValueError"},
      {"33 templates", [&](StreamSet& st) { st.set("meta", meta(17, 33)); }, "IndexError"},
      {"huge template count", [&](StreamSet& st) { st.set("meta", meta(17, ~uint64_t(0))); }, "IndexError"},
      {"template count above the templates present", [&](StreamSet& st) { st.set("meta", meta(17, 3)); }, "KeyError"},
      {"line count above the line map", [&](StreamSet& st) { st.set("meta", meta(18, 2)); }, "IndexError"},
      {"huge line count", [&](StreamSet& st) { st.set("meta", meta(~uint64_t(0) >> 1, 2)); }, "IndexError"},
      {"line map cut inside a varint",
       [&](StreamSet& st) {
         st.set("meta", meta(2, 2));
         // The first entry is complete. The second has its continuation bit set but no byte
         // follows, so the two rows promised by meta cannot be read.
         st.set("line_map", "\x01\x80");
       },
       "IndexError"},
      {"entry above the template count", [](StreamSet& st) { st["line_map"][0] = '\x03'; }, "IndexError"},
      {"cursor past a template's rows", [](StreamSet& st) { st["line_map"][16] = '\x01'; }, "IndexError"},
      {"cursor past the verbatim lines", [](StreamSet& st) { st["line_map"][0] = '\x00'; }, "IndexError"},
      {"verbatim stream emptied then referenced twice",
       [](StreamSet& st) {
         // An emptied stream still holds one empty line, so the reference from entry 0 succeeds.
         // The one from the last entry then finds nothing left.
         st.set("verbatim", "");
         st["line_map"][0] = '\x00';
       },
       "IndexError"},
      {"template index stream missing", [](StreamSet& st) { st = without(st, "t1:meta"); }, "KeyError"},
      {"template index damaged", [](StreamSet& st) { st["t0:meta"][0] ^= 0x55; }, "QZ7Error"},
      {"template blocks cut", [](StreamSet& st) { st["t1:blocks"].resize(st.at("t1:blocks").size() / 2); }, "QZ7Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSet st = r.streams;
    c.damage(st);
    try {
      decode_fresh(st);
      // Reached only if no exception was thrown; without it a damaged set that decodes would pass
      // unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const Failure& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
  // templates reads the same counts and fails the same way.
  StreamSet st = r.streams;
  st.set("meta", meta(17, 40));
  MultiTemplateJSON codec;
  EXPECT_THROW(codec.templates(st), IndexError);
  EXPECT_THROW(codec.templates(without(r.streams, "t0:meta")), KeyError);
}

TEST(Qjson2Decode, RandomlyDamagedStreamSetsNeverCrash) {
  Scratch s;
  EncodeResult r = encode_bytes(s, qj2test::hetero_ndjson(200, 7));
  // The fixed seed makes every run damage the same bytes, so a failing round can be repeated.
  qj2test::Lcg rng(42);
  std::vector<std::string> names = r.streams.names();
  size_t decoded = 0, failed = 0;
  for (int round = 0; round < 600; ++round) {
    StreamSet st = r.streams;
    const std::string& name = names[rng.below(names.size())];
    Bytes& b = st[name];
    switch (rng.below(3)) {
      case 0:
        // The mask is never 0, so the chosen byte really changes.
        if (!b.empty()) b[rng.below(b.size())] ^= static_cast<char>(1 + rng.below(255));
        break;
      case 1:
        // Cuts the stream to a shorter length, possibly to nothing; an empty one stays empty.
        b.resize(b.empty() ? 0 : rng.below(b.size()));
        break;
      default:
        // The extra 1 in the bound allows an insertion at the very end as well.
        b.insert(b.begin() + static_cast<long>(rng.below(b.size() + 1)), static_cast<char>(rng.below(256)));
    }
    try {
      // Damage may go unnoticed and yield other bytes, so the output is not compared. What matters
      // is that decoding either returns or throws a Failure; another exception type would escape
      // and fail the test.
      decode_fresh(st);
      ++decoded;
    } catch (const Failure&) {
      ++failed;
    }
  }
  EXPECT_EQ(decoded + failed, 600u);
  EXPECT_GT(failed, 0u);
}
