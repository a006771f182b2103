/*
 * Pins the text helpers to literal results: number and map printing, byte literals, UTF-8 repair,
 * line splitting, reading the first lines of a file, and percent and HTML escapes. The cases lean
 * towards the edges, such as cut sequences, negative counts and missing final newlines.
 */
#include <gtest/gtest.h>

#include "qz7/codec.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/text.hpp"

using namespace qz7;

TEST(Text, ThousandsSeparators) {
  EXPECT_EQ(with_commas(int64_t(0)), "0");
  EXPECT_EQ(with_commas(int64_t(999)), "999");
  EXPECT_EQ(with_commas(int64_t(1048576)), "1,048,576");
  // The sign must not count as a digit when the commas are placed.
  EXPECT_EQ(with_commas(int64_t(-1234)), "-1,234");
}

TEST(Text, MapPrintedWholeLikeItsReference) {
  Json m = Json::object();
  m["lines"] = 3;
  m["ratio"] = 0.5;
  m["name"] = "it's";
  m["ok"] = true;
  m["none"] = nullptr;
  m["list"] = Json::array({1, "a"});
  EXPECT_EQ(render_map(m), "{'lines': 3, 'ratio': 0.5, 'name': \"it's\", 'ok': True, 'none': None, 'list': [1, 'a']}");
  EXPECT_EQ(repr_double(1.0), "1.0");
  EXPECT_EQ(repr_double(1e-05), "1e-05");
  EXPECT_EQ(repr_double(1e16), "1e+16");
  EXPECT_EQ(repr_double(123.456), "123.456");
}

TEST(Text, ByteLiteral) {
  EXPECT_EQ(byte_literal("a\tb\n\x01\xff\\"), "b'a\\tb\\n\\x01\\xff\\\\'");
  EXPECT_EQ(byte_literal("it's"), "b\"it's\"");
  // With both quote kinds present, single quotes enclose the text and the inner single quote is
  // escaped.
  EXPECT_EQ(byte_literal("'\""), "b'\\'\"'");
}

TEST(Text, Utf8Replacement) {
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("h\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(utf8_replace_invalid("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_replace_invalid("a\xe2\x82"), "a\xEF\xBF\xBD");  // cut sequence: one replacement
  EXPECT_EQ(latin1_to_utf8("\xe9"), "\xc3\xa9");
}

TEST(Text, SplitLines) {
  bool t = false;
  EXPECT_EQ(split_lines("a\nb\n", &t), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(t);
  // The empty middle line is kept, and the flag, still true from the call before, must be reset to
  // false.
  EXPECT_EQ(split_lines("a\n\nb", &t), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_FALSE(t);
  EXPECT_TRUE(split_lines("", &t).empty());
}

TEST(Text, ReadInputLinesCutsLikeASlice) {
  TempFile f;
  write_file(f.path(), "a\nb\nc\n");
  EXPECT_EQ(read_input_lines(f.path(), std::nullopt), "a\nb\nc\n");
  EXPECT_EQ(read_input_lines(f.path(), 2), "a\nb\n");
  EXPECT_EQ(read_input_lines(f.path(), 9), "a\nb\nc\n");
  // A negative count drops lines from the end, so -1 leaves two of the three.
  EXPECT_EQ(read_input_lines(f.path(), -1), "a\nb\n");
  // Dropping more lines than there are leaves no line, but the file's final newline stays.
  EXPECT_EQ(read_input_lines(f.path(), -5), "\n");
  write_file(f.path(), "a\nb");
  // This file has no final newline, so the cut text gets none either.
  EXPECT_EQ(read_input_lines(f.path(), 1), "a");
}

TEST(Text, PercentDecodingKeepsMalformedEscapes) {
  struct Case {
    const char* in;
    bool plus;
    const char* out;
  } cases[] = {
      {"a%20b", false, "a b"}, {"%41%4a%4A", false, "AJJ"}, {"%4", false, "%4"},     {"%zz%", false, "%zz%"},
      {"a+b", false, "a+b"},   {"a+b", true, "a b"},        {"%2B", true, "+"},       {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qz7::percent_decode(c.in, c.plus), c.out) << c.in;
  EXPECT_EQ(qz7::html_escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}
