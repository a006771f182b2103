// The SQL tokenizer and compiler: query texts with their compiled records,
// and the failure messages.
#include <gtest/gtest.h>

#include "qz7/errors.hpp"
#include "qz7/json.hpp"
#include "qz7/sql.hpp"

namespace {

using qz7::Json;
using namespace qz7::sql;

// Renders a compiled query as JSON so that one equality covers the whole result. A missing select
// list, which is what * compiles to, becomes null and stays distinct from the empty array a bare
// SELECT gives.
Json compiled_json(const CompiledQuery& q) {
  Json j = Json::object();
  j["select"] = q.select ? Json(*q.select) : Json();
  Json conds = Json::object();
  for (const auto& [col, rec] : q.conds) conds[col] = record_json(rec);
  j["conds"] = conds;
  return j;
}

// One query text with its expected result. The result is written as JSON text and parsed before
// comparing, so line breaks between its members don't count.
struct CompileCase {
  std::string query;
  std::string expected;  // JSON of {"select", "conds"}
};

// The repeated conditions show how bounds merge. A >= 5 followed by a > 5 keeps 5 and turns
// lo_excl true, because the strict bound is tighter. With a > 5 followed by a >= 5.0 the first
// text "5" stays. BETWEEN alone writes no lo_excl or hi_excl, but merging its low end with an
// earlier bound does write lo_excl.
TEST(SqlCompile, QueriesCompileToTheirRecords) {
  const std::vector<CompileCase> cases = {
      {"SELECT aggId, price WHERE ts BETWEEN 1704067200000 AND 1704067201000 AND price >= 42000",
       R"({"select":["aggId","price"],"conds":{"ts":{"lo":["num","1704067200000"],"hi":["num","1704067201000"]},
           "price":{"lo":["num","42000"],"lo_excl":false}}})"},
      {"select * where a.b.c='x y' and n<-3.5",
       R"({"select":null,"conds":{"a.b.c":{"eq":["str","x y"]},"n":{"hi":["num","-3.5"],"hi_excl":true}}})"},
      {"SELECT", R"({"select":[],"conds":{}})"},
      {"SELECT WHERE", R"({"select":[],"conds":{}})"},
      {"SELECT WHERE x = 1", R"({"select":[],"conds":{"x":{"eq":["num","1"]}}})"},
      {"SELECT * WHERE", R"({"select":null,"conds":{}})"},
      {"SELECT * WHERE a = 1 AND", R"({"select":null,"conds":{"a":{"eq":["num","1"]}}})"},
      {"SELECT a, b FROM t WHERE x > 1",
       R"({"select":["a","b","FROM","t"],"conds":{"x":{"lo":["num","1"],"lo_excl":true}}})"},
      {"SELECT 'a b', 3", R"({"select":["'a b'","3"],"conds":{}})"},
      {"SELECT 5abc", R"({"select":["5","abc"],"conds":{}})"},
      {"SELECT a, *", R"({"select":["a","*"],"conds":{}})"},
      {"SELECT a,,b c", R"({"select":["a","b","c"],"conds":{}})"},
      {"SELECT * WHERE a = ''", R"({"select":null,"conds":{"a":{"eq":["str",""]}}})"},
      {"SELECT * WHERE a = \"it's\"", R"({"select":null,"conds":{"a":{"eq":["str","it's"]}}})"},
      {"SELECT * WHERE a = abc", R"({"select":null,"conds":{"a":{"eq":["num","abc"]}}})"},
      {"SELECT * WHERE Price > 1 AND price < 5",
       R"({"select":null,"conds":{"Price":{"lo":["num","1"],"lo_excl":true},"price":{"hi":["num","5"],"hi_excl":true}}})"},
      {"sElEcT x wHeRe y BeTwEeN 1 aNd 2", R"({"select":["x"],"conds":{"y":{"lo":["num","1"],"hi":["num","2"]}}})"},
      {"SELECT * WHERE a = >", R"({"select":null,"conds":{"a":{"eq":["num",">"]}}})"},
      {"SELECT * WHERE where = 1", R"({"select":null,"conds":{"where":{"eq":["num","1"]}}})"},
      // Unicode word characters and digits.
      {"SELECT * WHERE naïve = ٣", R"({"select":null,"conds":{"naïve":{"eq":["num","٣"]}}})"},
      // Repeated conditions intersect: the tighter bound stays.
      {"SELECT * WHERE a >= 5 AND a >= 1", R"({"select":null,"conds":{"a":{"lo":["num","5"],"lo_excl":false}}})"},
      {"SELECT * WHERE a >= 1 AND a >= 5", R"({"select":null,"conds":{"a":{"lo":["num","5"],"lo_excl":false}}})"},
      {"SELECT * WHERE a > 1 AND a >= 5", R"({"select":null,"conds":{"a":{"lo":["num","5"],"lo_excl":false}}})"},
      {"SELECT * WHERE a >= 5 AND a > 5", R"({"select":null,"conds":{"a":{"lo":["num","5"],"lo_excl":true}}})"},
      {"SELECT * WHERE a > 5 AND a >= 5.0", R"({"select":null,"conds":{"a":{"lo":["num","5"],"lo_excl":true}}})"},
      {"SELECT * WHERE a > 1 AND a BETWEEN 5 AND 9",
       R"({"select":null,"conds":{"a":{"lo":["num","5"],"hi":["num","9"],"lo_excl":false}}})"},
      {"SELECT * WHERE a BETWEEN 5 AND 9 AND a < 7 AND a >= 2",
       R"({"select":null,"conds":{"a":{"lo":["num","5"],"hi":["num","7"],"lo_excl":false,"hi_excl":true}}})"},
      {"SELECT * WHERE a < 10 AND a <= 3", R"({"select":null,"conds":{"a":{"hi":["num","3"],"hi_excl":false}}})"},
      {"SELECT * WHERE a <= 9007199254740993 AND a <= 9007199254740992",
       R"({"select":null,"conds":{"a":{"hi":["num","9007199254740992"],"hi_excl":false}}})"},
      {"SELECT * WHERE a >= 9007199254740993 AND a >= 9007199254740992",
       R"({"select":null,"conds":{"a":{"lo":["num","9007199254740993"],"lo_excl":false}}})"},
      {"SELECT * WHERE p > 1.5 AND p > 1.25 AND p > '1e0'",
       R"({"select":null,"conds":{"p":{"lo":["num","1.5"],"lo_excl":true}}})"},
      // A bound that is no number is kept, so that the predicate build rejects it.
      {"SELECT * WHERE a >= 'abc' AND a >= 5", R"({"select":null,"conds":{"a":{"lo":["str","abc"],"lo_excl":false}}})"},
      // Equalities: every distinct value must hold.
      {"SELECT * WHERE a = 1 AND a = 1", R"({"select":null,"conds":{"a":{"eq":["num","1"]}}})"},
      {"SELECT * WHERE a = 1 AND a = 2 AND a = '1'",
       R"({"select":null,"conds":{"a":{"eq":["num","1"],"eq_also":[["num","2"]]}}})"},
      {"SELECT * WHERE n = 7 AND n > 9", R"({"select":null,"conds":{"n":{"lo":["num","9"],"lo_excl":true,"eq":["num","7"]}}})"},
  };
  for (const auto& c : cases) {
    // All cases share the assertion below, so the trace is what names the failing query.
    SCOPED_TRACE(c.query);
    EXPECT_EQ(compiled_json(compile_sql(c.query)), Json::parse(c.expected));
  }
}

// Pairs of a query and its exact message. The whole text is tokenized before the grammar is looked
// at: DELETE FROM t; reports the semicolon, and without it the missing SELECT. A parse error
// quotes the rest of the text from where tokenizing stopped, leading blank included, cut to 24
// characters. In a =>1 the tokens are =, > and 1, so > is taken as the value and 1 is left over.
TEST(SqlCompile, FailuresCarryTheirMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT a WHERE b ! 5", "parse error near ' ! 5'"},
      {"SELECT a;", "parse error near ';'"},
      {"DELETE FROM t;", "parse error near ';'"},
      {"DELETE FROM t", "query must start with SELECT"},
      {"", "query must start with SELECT"},
      {"   \n ", "query must start with SELECT"},
      {"SELECT * WHERE a BETWEEN 1 OR 2", "BETWEEN expects AND"},
      {"SELECT * WHERE a like 'x%'", "unsupported operator 'LIKE'"},
      {"SELECT * WHERE a straße 1", "unsupported operator 'STRASSE'"},
      {"SELECT * WHERE a != 1", "parse error near ' != 1'"},
      {"SELECT * WHERE (a = 1)", "parse error near ' (a = 1)'"},
      {"SELECT a WHERE b = 'x", "parse error near \" 'x\""},
      {"SELECT a WHERE b =\n; tail of a long query text here", "parse error near '\\n; tail of a long query '"},
      {"SELECT a WHERE b = 1 \x01", "parse error near ' \\x01'"},
      {"SELECT a WHERE b = 1 \xff", "parse error near ' \\xff'"},
      {"SELECT a WHERE b = +1", "parse error near ' +1'"},
      // Clauses the language does not have fail instead of being ignored.
      {"SELECT * WHERE a = 1 OR b = 2", "unsupported 'OR' after a condition (conditions are joined by AND only)"},
      {"SELECT * WHERE a = 1 ORDER BY a", "unsupported 'ORDER' after a condition (conditions are joined by AND only)"},
      {"SELECT * WHERE a = 1 limit 5", "unsupported 'LIMIT' after a condition (conditions are joined by AND only)"},
      {"SELECT * WHERE a BETWEEN 1 AND 2 3", "unsupported '3' after a condition (conditions are joined by AND only)"},
      {"SELECT * WHERE a =>1", "unsupported '1' after a condition (conditions are joined by AND only)"},
      {"SELECT * FROM t WHERE a = 1", "unsupported 'FROM' after SELECT * (only WHERE may follow)"},
      {"SELECT * LIMIT 5", "unsupported 'LIMIT' after SELECT * (only WHERE may follow)"},
      // Queries that end inside a condition.
      {"SELECT * WHERE a", "incomplete condition on 'a' at the end of the query"},
      {"SELECT * WHERE a >", "incomplete condition on 'a' at the end of the query"},
      {"SELECT * WHERE a BETWEEN 1", "incomplete condition on 'a' at the end of the query"},
      {"SELECT * WHERE a BETWEEN 1 AND", "incomplete condition on 'a' at the end of the query"},
  };
  for (const auto& [query, message] : cases) {
    SCOPED_TRACE(query);
    // Caught by hand instead of with EXPECT_THROW because the message text is compared as well.
    // Another exception type isn't caught here and fails the test.
    try {
      compile_sql(query);
      // Reached when the query compiles although it should fail. It records the failure without
      // throwing, so the remaining cases still run.
      ADD_FAILURE() << "compiled";
    } catch (const qz7::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(SqlCompile, TokensLiteralsAndTexts) {
  using V = std::vector<std::string>;
  // Quotes stay on string tokens, which lets literal_value tell text from numbers later. Blanks
  // separate tokens but aren't needed between them.
  EXPECT_EQ(tokenize("  a>=1 AND b<=-2.5,c=\"x\"'y'*"), (V{"a", ">=", "1", "AND", "b", "<=", "-2.5", ",", "c", "=", "\"x\"", "'y'", "*"}));
  // There is no => operator, so it splits in two. Exponents aren't part of a number token either:
  // 1e5 gives 1 and e5, and has to be quoted to arrive as one value.
  EXPECT_EQ(tokenize("=> 1e5 5abc"), (V{"=", ">", "1", "e5", "5", "abc"}));
  EXPECT_EQ(tokenize("'spans\nlines'  \t\n"), (V{"'spans\nlines'"}));
  EXPECT_EQ(tokenize(""), V{});
  // The quotes alone decide the kind. A quoted token becomes Text without its quotes, and anything
  // else is a Number whose text is kept unchecked, even when it is empty.
  EXPECT_EQ(literal_value("'x y'"), (Literal{LiteralKind::Text, "x y"}));
  EXPECT_EQ(literal_value("\"it's\""), (Literal{LiteralKind::Text, "it's"}));
  EXPECT_EQ(literal_value("-3.5"), (Literal{LiteralKind::Number, "-3.5"}));
  EXPECT_EQ(literal_value(""), (Literal{LiteralKind::Number, ""}));
  // Upper-casing follows Unicode, where one letter can become two. This is why the operator straße
  // is reported as STRASSE above.
  EXPECT_EQ(up("select ß"), "SELECT SS");
  EXPECT_EQ(up(""), "");
  // Double quotes are chosen when the text holds a single quote but no double one. With both
  // present, as on the next line, single quotes are used and the inner single quote and the
  // backslash are escaped.
  EXPECT_EQ(quoted("it's"), "\"it's\"");
  EXPECT_EQ(quoted("a'b\"c\\"), "'a\\'b\"c\\\\'");
  EXPECT_EQ(quoted("é\t\u00a0\u2028"), "'é\\t\\xa0\\u2028'");
}

}  // namespace

namespace {

// Arbitrary bytes (broken UTF-8 included) either compile or fail with a
// value error; nothing else.
TEST(SqlCompile, ArbitraryBytesFailCleanly) {
  // A fixed seed makes each run produce the same queries, so a failure can be repeated. The state
  // must not start at zero, since shifts and xors would then return zero forever.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // Keywords and operators are mixed in because random bytes would hardly ever spell SELECT and
  // get past the first check. Two pieces are broken UTF-8: a lone \xff and a three-byte sequence
  // cut after two bytes.
  const std::vector<std::string> pieces = {"SELECT", " ", "*", "WHERE", "a", ">=", "<", "=", "'", "\"", "AND",
                                           "BETWEEN", ",", "-1.5", "\xc3\xa9", "\xff", "\xe2\x80", "\n", "OR", "٣"};
  for (int i = 0; i < 3000; ++i) {
    std::string q;
    // Gives 0 to 11 pieces, so the empty query occurs too.
    const int n = static_cast<int>(next() % 12);
    for (int k = 0; k < n; ++k) {
      // About one piece in four is a raw byte of any value, including zero, which std::string
      // holds like any other.
      if (next() % 4 == 0) q += static_cast<char>(next() & 0xFF);
      else q += pieces[next() % pieces.size()] + (next() % 2 ? " " : "");
    }
    // Both outcomes pass, a compiled query and a ValueError. Any other exception leaves the loop
    // and fails the test.
    try {
      compile_sql(q);
    } catch (const qz7::ValueError&) {
    }
  }
}

}  // namespace
