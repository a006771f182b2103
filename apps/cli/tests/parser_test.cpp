// The qz7 parser's record, the delimiter escapes and the small text rules of
// the handlers.
#include <gtest/gtest.h>

#include <sstream>

#include "handlers.hpp"
#include "qz7/cli/cli.hpp"
#include "qz7/errors.hpp"

using namespace qz7::cli;

namespace {

// Holds one parse attempt. Either args is filled and status stays -1, or a UsageExit set status (0
// for help, 2 for a usage error in these tests) and args stays empty. The -1 keeps "parsed" apart
// from the 0 that help gives.
struct Parsed {
  Args args;
  int status = -1;  // -1: parsed
  std::string out, err;
};

// full: the whole parser; otherwise the one the program builds for these words.
Parsed parse(const std::vector<std::string>& words, bool full = false) {
  Parsed p;
  std::ostringstream out, err;
  try {
    // If parse throws, this assignment does not happen, so p.args keeps its default state and
    // tests should read status first.
    p.args = (full ? build_parser() : build_parser(&words))->parse(words, out, err);
  } catch (const UsageExit& e) {
    p.status = e.status;
  }
  // Copied after the catch, so text written before a throw is captured as well.
  p.out = out.str();
  p.err = err.str();
  return p;
}

}  // namespace

TEST(CliParser, CompressDefaults) {
  Parsed p = parse({"compress", "json", "in.ndjson", "out.qz7"});
  ASSERT_EQ(p.status, -1) << p.err;
  EXPECT_EQ(p.args.cmd, "compress");
  EXPECT_EQ(p.args.text("domain"), "json");
  EXPECT_EQ(p.args.integer("preset"), 9);
  EXPECT_EQ(p.args.text("delim"), ",");
  EXPECT_EQ(p.args.text("backend"), "xz");
  EXPECT_EQ(p.args.text("optimize"), "size");
  EXPECT_EQ(p.args.integer("chunk_lines"), 500000);
  EXPECT_EQ(p.args.text("block_backend"), "auto");
  EXPECT_FALSE(p.args.flag("stream"));
  // integer() and text() return optionals: an option with neither a value nor a default is empty,
  // which callers can tell apart from 0 or an empty string.
  EXPECT_FALSE(p.args.integer("row_group").has_value());
  EXPECT_FALSE(p.args.text("templates").has_value());
  // has() asks whether the subcommand defines the name. max_lines passes although it was not typed
  // here.
  EXPECT_TRUE(p.args.has("max_lines"));
  EXPECT_FALSE(p.args.has("where"));  // attributes of other subcommands do not exist
}

TEST(CliParser, ValuesAbbreviationsAndNegativeNumbers) {
  // Options stand between the positionals, which fill domain, input and output in the order log,
  // a, b. The word -1 is taken as the value of --preset although it starts with a dash, and --keep
  // is accepted as a unique prefix of --keep-queryable.
  Parsed p = parse({"compress", "--preset", "-1", "log", "--keep", "a", "--row-group=-5", "b", "--delim", "\\t"});
  ASSERT_EQ(p.status, -1) << p.err;
  EXPECT_EQ(p.args.integer("preset"), -1);
  EXPECT_TRUE(p.args.flag("keep_queryable"));
  EXPECT_EQ(p.args.integer("row_group"), -5);
  EXPECT_EQ(p.args.text("input"), "a");
  EXPECT_EQ(p.args.text("output"), "b");
  // The parser keeps the two characters backslash and t as typed; turning them into a tab is the
  // work of resolve_escapes.
  EXPECT_EQ(p.args.text("delim"), "\\t");
}

TEST(CliParser, RepeatableOptionAndOptionalPositionals) {
  Parsed q = parse({"query", "f.qz7", "--where", "0:1:5", "--where", "price:10:20"});
  ASSERT_EQ(q.status, -1);
  // Repeats add to the list in command-line order. A repeatable option that is not given, like eq
  // below, yields an empty optional rather than an empty list.
  EXPECT_EQ(q.args.list("where"), (List{"0:1:5", "price:10:20"}));
  EXPECT_FALSE(q.args.list("eq").has_value());
  EXPECT_EQ(q.args.integer("limit"), 50);

  Parsed f = parse({"fetch", "http://x/y", "o.qz7"});
  ASSERT_EQ(f.status, -1);
  // The trailing domain of fetch may be left out and then reads auto, but a word given there is
  // still checked against the choices, so xml ends with status 2.
  EXPECT_EQ(f.args.text("domain"), "auto");
  EXPECT_EQ(parse({"fetch", "http://x/y", "o.qz7", "vcf"}).args.text("domain"), "vcf");
  EXPECT_EQ(parse({"fetch", "http://x/y", "o.qz7", "xml"}).status, 2);

  Parsed a = parse({"arrow", "in.qz7"});
  ASSERT_EQ(a.status, -1);
  EXPECT_FALSE(a.args.text("output").has_value());
  EXPECT_EQ(a.args.text("format"), "ipc");

  // The optional output comes after an option and its value, and must still be filled from the
  // last word.
  Parsed pg = parse({"page", "in.csv", "--title", "T", "out.html"});
  ASSERT_EQ(pg.status, -1) << pg.err;
  EXPECT_EQ(pg.args.text("output"), "out.html");
  EXPECT_EQ(pg.args.text("title"), "T");

  Parsed b = parse({"bundle", "o.qz7", "a", "b", "a"});
  // Duplicate inputs are kept, in order.
  EXPECT_EQ(b.args.list("inputs"), (List{"a", "b", "a"}));
}

TEST(CliParser, RemainderKeepsWordsUnchanged) {
  Parsed a = parse({"audit", "a.bin", "b.bin", "--json"});
  ASSERT_EQ(a.status, -1);
  // After the first plain word everything goes to rest, even words that look like options, so the
  // component can parse them itself.
  EXPECT_EQ(a.args.list("rest"), (List{"a.bin", "b.bin", "--json"}));
  Parsed v = parse({"vault"});
  ASSERT_EQ(v.status, -1);
  // No words gives a list that is present but empty, unlike an unused repeatable option.
  EXPECT_EQ(v.args.list("rest"), List{});
  Parsed m = parse({"media", "-h"});
  EXPECT_EQ(m.status, 0);
  EXPECT_NE(m.out.find("usage: qz7 media [-h] ..."), std::string::npos);
  // An option ahead of the first plain word is not swallowed by rest; the top-level parser reports
  // it as unrecognized.
  Parsed bad = parse({"audit", "--json", "a.bin"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("qz7: error: unrecognized arguments: --json"), std::string::npos);
}

TEST(CliParser, UsageErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string fragment;
  };
  // The prefix shows which parser speaks: "qz7:" for a missing or unknown command and for leftover
  // words, "qz7 compress:" and the like for faults in a subcommand's own arguments.
  const Case cases[] = {
      {{}, "qz7: error: the following arguments are required: cmd"},
      {{"nope"}, "qz7: error: argument cmd: invalid choice: 'nope'"},
      {{"verify", "auto", "x"}, "qz7 verify: error: argument domain: invalid choice: 'auto'"},
      {{"compress", "json", "a", "b", "--preset", "x"}, "qz7 compress: error: argument --preset: invalid int value: 'x'"},
      {{"compress", "json", "a", "b", "--b", "zstd"}, "ambiguous option: --b could match --backend, --bloom, --block-backend"},
      {{"compress", "json", "a", "b", "--preset"}, "argument --preset: expected one argument"},
      {{"compress", "json", "a"}, "the following arguments are required: output"},
      {{"compress", "json", "a", "b", "c"}, "qz7: error: unrecognized arguments: c"},
      {{"bundle", "o.qz7"}, "the following arguments are required: inputs"},
      {{"decompress", "a", "b", "--nope"}, "qz7: error: unrecognized arguments: --nope"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.words);
    EXPECT_EQ(p.status, 2) << c.fragment;
    EXPECT_NE(p.err.find(c.fragment), std::string::npos) << p.err;
    // rfind with position 0 is a starts-with test: the usage text must come before the error line.
    EXPECT_EQ(p.err.rfind("usage: ", 0), 0u) << p.err;
    EXPECT_TRUE(p.out.empty());
  }
}

// The parser built for a command line leaves out the subcommands it does
// not name: every outcome (record, help, usage error) is the whole parser's.
TEST(CliParser, BuiltForTheWordsParsesAsTheWhole) {
  // Some lines name a subcommand where it is not the command, such as "decompress compress out" or
  // "--preset compress json a b", because the reduced parser must not be misled by such words.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--help"},
      {"--version"},
      {"nope"},
      {"compress", "auto", "a", "b", "--preset", "6", "--stream"},
      {"compress", "--help"},
      {"compress", "json", "a"},
      {"--preset", "compress", "json", "a", "b"},
      {"decompress", "compress", "out"},
      {"decompress", "a", "b", "c"},
      {"verify", "log", "x", "--max-lines", "5"},
      {"bench", "--help"},
      {"query", "t.qz7", "--where", "0:1:2", "--eq", "1:x", "--limit", "3"},
      {"fetch", "http://h/x", "o.qz7", "log", "--buffer"},
      {"audit", "a.bin", "--json"},
      {"vault", "serve", "c.qz7", "--port", "8"},
      {"arrow", "in.qz7"},
      {"bundle", "o.qz7"},
      {"migrate", "src", "dst", "--workers", "x"},
  };
  for (const auto& words : cases) {
    const Parsed whole = parse(words, true), built = parse(words);
    std::string line;
    for (const auto& w : words) line += w + " ";
    EXPECT_EQ(built.status, whole.status) << line;
    EXPECT_EQ(built.out, whole.out) << line;
    EXPECT_EQ(built.err, whole.err) << line;
    EXPECT_EQ(built.args.cmd, whole.args.cmd) << line;
    // After a usage exit both records are empty, so this comparison tells something just for the
    // lines that parse.
    EXPECT_TRUE(built.args.values == whole.args.values) << line;
  }
}

// The doubled backslashes are C++ source escapes, so "\\t" is the two characters a user types.
// Results are UTF-8: code point a7 becomes the bytes C2 A7, and octal 101 is 65, the letter A. An
// unknown escape such as \q keeps its backslash.
TEST(CliEscapes, Delimiters) {
  EXPECT_EQ(resolve_escapes("\\t"), "\t");
  EXPECT_EQ(resolve_escapes("\\x7c"), "|");
  EXPECT_EQ(resolve_escapes("\\u00a7"), "\xC2\xA7");
  EXPECT_EQ(resolve_escapes("\\N{SECTION SIGN}"), "\xC2\xA7");
  EXPECT_EQ(resolve_escapes("\\101"), "A");
  EXPECT_EQ(resolve_escapes("\\q"), "\\q");
  EXPECT_EQ(resolve_escapes(";"), ";");
  // A typed non-ASCII character stays one character (its UTF-8 bytes).
  EXPECT_EQ(resolve_escapes("\xC2\xA7"), "\xC2\xA7");
  // Incomplete or unknown forms throw instead of passing through: a lone trailing backslash, \x
  // with one digit where two are needed, and a character name that does not exist.
  EXPECT_THROW(resolve_escapes("\\"), qz7::ValueError);
  EXPECT_THROW(resolve_escapes("\\x7"), qz7::ValueError);
  EXPECT_THROW(resolve_escapes("\\N{NO SUCH THING}"), qz7::ValueError);
}

TEST(CliText, SelectListAndPageNames) {
  // select_list returns the trimmed text between SELECT and WHERE, matching keywords in either
  // case. An empty list gives an empty string, while a query with no SELECT gives a star.
  EXPECT_EQ(select_list("SELECT price, qty WHERE price >= 10"), "price, qty");
  EXPECT_EQ(select_list("SELECT * WHERE price >= 10"), "*");
  EXPECT_EQ(select_list("select price"), "price");
  EXPECT_EQ(select_list("SELECT\n a,b\n  where x > 1"), "a,b");
  EXPECT_EQ(select_list("SELECT where x > 1"), "");
  EXPECT_EQ(select_list("WHERE x > 1"), "*");
  // The extracted table's header must name the columns the query returned.
  const std::vector<std::pair<std::string, std::vector<std::string>>> headers = {
      {"SELECT orders, id", {"orders", "id"}},
      {"SELECT name, limits WHERE id = 2", {"name", "limits"}},
      {"SELECT name limits WHERE id = 2", {"name", "limits"}},
      {"SELECT name,,limits WHERE id = 2", {"name", "limits"}},
      {"SELECT id,WHERE id = 2", {"id"}},
      {"SELECT nowhere, id where x > 1", {"nowhere", "id"}},
  };
  // Names split at commas and blanks, and empty pieces vanish, so "name,,limits" gives two names.
  // Keywords count as whole words only: "nowhere" must not end the list at its "where".
  for (const auto& [query, names] : headers) EXPECT_EQ(select_names(select_list(query)), names) << query;
  // A star needs no blank beside a keyword, and the word select inside a quoted value must not
  // restart the list.
  EXPECT_EQ(select_list("SELECT *WHERE id = 1"), "*");
  EXPECT_EQ(select_list("SELECT* WHERE name = 'select me'"), "*");
  // Just the last extension is replaced. A leading dot, as in .profile, does not start an
  // extension, and neither does a dot in a folder name.
  EXPECT_EQ(default_page_name("data.csv"), "data.verdant.html");
  EXPECT_EQ(default_page_name("archive.tar.gz"), "archive.tar.verdant.html");
  EXPECT_EQ(default_page_name(".profile"), ".profile.verdant.html");
  EXPECT_EQ(default_page_name("dir.v1/notes"), "dir.v1/notes.verdant.html");
}
