/*
 * Tests the JSON reader and its compact writer, mainly by comparing them with python3 on a shared
 * list of awkward lines in both text modes. Fixed tables then pin down number and string spelling,
 * and further tests cover repeated keys and the nesting limit. The last test mutates the same
 * awkward lines at random and checks that whatever can be read has a stable dump.
 */
#include "qz7/json_canon.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "json_oracle.hpp"

namespace qz7::json {
namespace {

// Our reading and compact form against python3's json on the same lines,
// with one byte per character and with UTF-8.
void check_against_python(Text mode) {
  std::vector<Bytes> lines;
  // Lines that are not valid UTF-8 are left out in that mode, because the script decodes outside
  // its try block and would stop there.
  for (const auto& [line, utf8] : testing::awkward_json_lines())
    if (mode == Text::Latin1 || utf8) lines.push_back(line);
  auto answers = testing::python_oracle(lines, mode == Text::Latin1 ? "latin-1" : "utf-8");
  // Answers are matched to lines by position, so a short list must end the check before the loop
  // indexes into it.
  ASSERT_EQ(answers.size(), lines.size()) << "python3 oracle did not answer";
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line: " + lines[i]);
    const auto& want = answers[i];
    if (want.status == "ERR") {
      EXPECT_THROW(read(lines[i], {mode, 1000}), ValueError);
      continue;
    }
    Document d = read(lines[i], {mode, 1000});
    // A wide document holds a character above U+00FF, which Latin-1 cannot encode, so there is no
    // dump to compare.
    if (want.status == "WIDE") {
      EXPECT_TRUE(d.wide);
      continue;
    }
    EXPECT_FALSE(d.wide);
    EXPECT_EQ(cdump(d), want.dumped);
    EXPECT_EQ(d.root().kind == Kind::Object, want.is_object);
  }
}

TEST(JsonCanon, AgreesWithPythonLatin1) { check_against_python(Text::Latin1); }
TEST(JsonCanon, AgreesWithPythonUtf8) { check_against_python(Text::Utf8); }

// Pairs on either side of each switch show where the exponent form begins: 1e15 is written out but
// 1e16 is not, and 0.0001 is written out but 0.00001 becomes 1e-05. The rest need the shortest
// digits that read back to the same double.
TEST(JsonCanon, RealsTable) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e5, "100000.0"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {2.5e-07, "2.5e-07"},
      {1.5e300, "1.5e+300"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-123.456, "-123.456"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {HUGE_VAL, "Infinity"},
      {-HUGE_VAL, "-Infinity"},
  };
  // Compared as text, which tells -0.0 from 0.0 and lets NaN match.
  for (const auto& c : cases) EXPECT_EQ(write_real(c.v), c.text);
}

TEST(JsonCanon, StringEscapes) {
  std::string out;
  // The explicit length 9 keeps the final NUL, which would otherwise end the string.
  write_string(std::string("\t\x1f/\x7f\xe9\"\\\n\0", 9), out);
  EXPECT_EQ(out, std::string("\"\\t\\u001f/\x7f\xe9\\\"\\\\\\n\\u0000\""));
  bool wide = false;
  EXPECT_EQ(read_string(R"("a\nb")", Text::Latin1, &wide), "a\nb");
  // The same escape gives one byte in Latin-1 mode and two in UTF-8 mode.
  EXPECT_EQ(read_string(R"("\u00e9")", Text::Latin1, &wide), "\xe9");
  EXPECT_FALSE(wide);
  EXPECT_EQ(read_string(R"("\u00e9")", Text::Utf8, &wide), "\xc3\xa9");
  // U+0100 is the first character past Latin-1; it sets the flag and does not throw.
  read_string(R"("\u0100")", Text::Latin1, &wide);
  EXPECT_TRUE(wide);
  EXPECT_EQ(read_string("\"\"", Text::Latin1), "");
  // In turn: no closing quote, text after it, an unknown escape, a raw control character, and no
  // quote at all.
  for (const char* bad : {"\"abc", "\"a\"b", "\"\\q\"", "\"a\tb\"", "x"})
    EXPECT_THROW(read_string(bad, Text::Latin1), ValueError) << bad;
}

TEST(JsonCanon, RepeatedKeysKeepFirstPlaceAndLastValue) {
  // Past the linear search (16 members) the hashed index takes over.
  std::string line = "{";
  for (int i = 0; i < 40; ++i) line += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeats one early key and the last one. The count must stay at 40, with the new values in
  // slots 3 and 39.
  line += "\"k3\":\"x\",\"k39\":null}";
  Document d = read(line, {Text::Utf8, 10});
  ASSERT_EQ(d.root().keys.size(), 40u);
  EXPECT_EQ(d.nodes[d.root().kids[3]].text, "x");
  EXPECT_EQ(d.nodes[d.root().kids[39]].kind, Kind::Null);
}

std::string nested_arrays(size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

TEST(JsonCanon, DeepNestingIsBoundedNotRecursive) {
  // Deep enough that one call per level would risk overflowing the stack. The limit is inclusive:
  // depth equal to it reads, one level more fails.
  const size_t deep = 200000;
  std::string text = nested_arrays(deep);
  Document d = read(text, {Text::Utf8, deep});
  EXPECT_EQ(cdump(d), text);
  EXPECT_THROW(read(text, {Text::Utf8, deep - 1}), DepthError);
  // The depth failure comes first even when the text is cut short.
  EXPECT_THROW(read(std::string(5000, '['), {Text::Utf8, 1000}), DepthError);
  EXPECT_NO_THROW(read(nested_arrays(1000), {Text::Latin1, 1000}));
  EXPECT_THROW(read(nested_arrays(1001), {Text::Latin1, 1000}), DepthError);
}

TEST(JsonCanon, MangledTextFailsCleanly) {
  // Reading untrusted lines: a value or a ValueError/DepthError, nothing else.
  std::vector<std::string> seeds;
  for (const auto& [line, utf8] : testing::awkward_json_lines()) seeds.push_back(line);
  // Nested past the limit of 50 used below, so the depth failure is exercised too.
  seeds.push_back(nested_arrays(60));
  // A fixed seed makes every run try the same mutations.
  std::mt19937 rng(5);
  const std::string alphabet = "{}[]\",:0123456789.eE+-nultrfasNIy\\u \t\x01\xe9";
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    // The bound is drawn again on each pass, giving one to four edits. The empty check keeps the
    // modulo below from dividing by zero.
    for (int k = 0; k < 1 + static_cast<int>(rng() % 4) && !s.empty(); ++k) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: s.erase(at, 1 + rng() % 3); break;
        default: s.insert(at, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    for (Text mode : {Text::Latin1, Text::Utf8}) {
      try {
        Document d = read(s, {mode, 50});
        if (d.wide) continue;  // such strings have no one-byte form
        // The dump must be a fixed point: reading it and dumping again gives the same text, even
        // if the mutated line was not compact.
        Document again = read(cdump(d), {mode, 50});
        EXPECT_EQ(cdump(again), cdump(d)) << s;
      } catch (const ValueError&) {
      } catch (const DepthError&) {
      }
    }
  }
}

}  // namespace
}  // namespace qz7::json
