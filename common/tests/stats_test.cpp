/*
 * Holds a Stats map to the behaviour of a Json object filled with the same keys. A table of cases
 * fills both containers side by side and compares their printed and JSON forms. Further tests
 * cover insertion order through replacement, erasing and merging, then typed reads with their
 * fallbacks and errors. Static assertions fix at compile time which types may become a StatValue.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>

#include "qz7/errors.hpp"
#include "qz7/json.hpp"
#include "qz7/stats.hpp"
#include "qz7/stats_json.hpp"
#include "qz7/text.hpp"

using namespace qz7;

namespace {

// The same statistics built twice: typed, and as the JSON map the reports
// printed before. Both must print, and convert, alike.
struct Case {
  const char* name;
  std::function<void(Stats&, Json&)> fill;
};

// Sets one key to one value in both containers, so a case cannot let them drift apart by accident.
// Lists, nested maps and unset entries need different C++ types on the two sides and are assigned
// by hand.
template <class T>
void both(Stats& s, Json& j, const char* key, T v) {
  s[key] = v;
  j[key] = v;
}

}  // namespace

TEST(Stats, PrintsAndConvertsAsTheJsonMapDid) {
  const std::vector<Case> cases = {
      {"empty", [](Stats&, Json&) {}},
      {"raw fallback",
       [](Stats& s, Json& j) {
         both(s, j, "mode", "raw");
         both(s, j, "bytes", size_t(0));
       }},
      {"templated lines",
       [](Stats& s, Json& j) {
         both(s, j, "mode", "structured");
         both(s, j, "bytes", size_t(1048576));
         both(s, j, "lines", size_t(2000));
         both(s, j, "templates", uint64_t(37));
         both(s, j, "verbatim", size_t(3));
         both(s, j, "columns", 12);
         both(s, j, "values", int64_t(-4));
         both(s, j, "layout", std::string("whole-lifted"));
         // The top of the unsigned range next to the bottom of the signed one: held in a signed
         // 64-bit integer, the first would print as -1.
         both(s, j, "seed_templates", std::numeric_limits<uint64_t>::max());
         both(s, j, "lowest", std::numeric_limits<int64_t>::min());
       }},
      {"coverage and other floats",
       [](Stats& s, Json& j) {
         both(s, j, "coverage", 0.898);
         both(s, j, "one", 1.0);
         both(s, j, "tiny", 1e-05);
         both(s, j, "huge", 1e16);
         both(s, j, "negative", -0.1);
         both(s, j, "zero", 0.0);
       }},
      {"table with header flag and column types",
       [](Stats& s, Json& j) {
         both(s, j, "rows", uint64_t(2005));
         both(s, j, "header", true);
         both(s, j, "bloom", false);
         s["coltypes"] = std::vector<std::string>{"int", "dec", "str"};
         j["coltypes"] = Json::array({"int", "dec", "str"});
         s["empty_list"] = StatValue::List{};
         j["empty_list"] = Json::array();
         // A default StatValue inside a list has to come out as JSON null does.
         s["mixed"] = StatValue::List{int64_t(1), "a", 2.5, StatValue()};
         j["mixed"] = Json::array({1, "a", 2.5, nullptr});
       }},
      {"nested counts",
       [](Stats& s, Json& j) {
         Stats coders;
         Json jcoders = Json::object();
         both(coders, jcoders, "jxl", 2);
         both(coders, jcoders, "from_previous", int64_t(1));
         s["frame_coders"] = coders;
         j["frame_coders"] = jcoders;
         // An empty nested map must print as an empty map and not as an unset value.
         s["none_yet"] = Stats();
         j["none_yet"] = Json::object();
         both(s, j, "layout", "frames");
       }},
      {"texts needing quotes and escapes",
       [](Stats& s, Json& j) {
         // The key needs quoting here as well as the value.
         both(s, j, "it's", "it's");
         both(s, j, "both", "'\"");
         // The length is given because it counts the bytes exactly: a, tab, b, newline, c,
         // carriage return, 0x01, 0x7f and backslash make 9.
         both(s, j, "controls", std::string("a\tb\nc\r\x01\x7f\\", 9));
         both(s, j, "utf8", "h\xc3\xa9");
         both(s, j, "", "");
         // Subscripting alone creates the entry, so both maps must list the key with a null value.
         s["unset"];
         j["unset"];
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stats s;
    Json j = Json::object();
    c.fill(s, j);
    EXPECT_EQ(s.render(), render_map(j));
    EXPECT_EQ(stats_json(s).dump(), j.dump());
  }
}

TEST(Stats, SettingKeepsFirstOrderAsTheJsonMapDid) {
  Stats s;
  Json j = Json::object();
  both(s, j, "mode", "structured");
  both(s, j, "bytes", 10);
  both(s, j, "layout", "words");
  // Replaced in place, not moved to the end.
  both(s, j, "mode", "raw");
  // erase tells whether the key was there, hence true now and false on the second call below.
  EXPECT_TRUE(s.erase("bytes"));
  j.erase("bytes");
  EXPECT_FALSE(s.erase("bytes"));

  // A merge replaces in place and appends the new names, in their order.
  Stats more;
  Json jmore = Json::object();
  both(more, jmore, "inflated_bytes", 7);
  both(more, jmore, "layout", "deflated");
  both(more, jmore, "deflate_level", 9);
  s.merge(more);
  j.update(jmore);
  EXPECT_EQ(s.render(), render_map(j));
  // The literal text guards against both printers being wrong in the same way: "mode" and "layout"
  // keep their places with new values, and the merged names follow.
  EXPECT_EQ(s.render(), "{'mode': 'raw', 'layout': 'deflated', 'inflated_bytes': 7, 'deflate_level': 9}");
}

// A JSON value once slipped into a statistic through the converting
// constructor and recursed without end; only the listed kinds convert.
static_assert(!std::is_constructible_v<StatValue, Json>);
static_assert(!std::is_constructible_v<StatValue, std::vector<Json>>);
static_assert(std::is_constructible_v<StatValue, std::vector<std::string>>);
static_assert(std::is_constructible_v<StatValue, Stats>);

TEST(Stats, ReadsBackByKind) {
  Stats s;
  s["rows"] = uint64_t(5);
  s["delta"] = -3;
  s["flag"] = true;
  s["layout"] = "ranked";
  s["ratio"] = 0.5;

  EXPECT_EQ(s.integer_or("rows", 0), 5);
  EXPECT_EQ(s.integer_or("delta", 0), -3);
  // A flag reads as 1 through integer_or, yet further down it does not compare equal to the
  // integer 1.
  EXPECT_EQ(s.integer_or("flag", 0), 1);
  EXPECT_EQ(s.integer_or("layout", 9), 9) << "a text is no integer";
  EXPECT_EQ(s.integer_or("ratio", 9), 9) << "a float is no integer";
  EXPECT_EQ(s.integer_or("absent", 9), 9);
  EXPECT_EQ(s.text_or("layout", ""), "ranked");
  EXPECT_EQ(s.text_or("rows", "none"), "none");
  EXPECT_EQ(s.at("ratio").get<double>(), 0.5);
  EXPECT_FALSE(s.contains("absent"));

  // Integers are equal by value whatever their signedness, as JSON numbers are.
  EXPECT_EQ(s.at("rows"), StatValue(5));
  // uint64_t(-3) is 18446744073709551613: the same 64 bits as -3 but another value, so a
  // comparison of raw bits would fail here.
  EXPECT_NE(s.at("delta"), StatValue(uint64_t(-3)));
  EXPECT_NE(s.at("flag"), StatValue(1));
  EXPECT_NE(s.at("layout"), StatValue("Ranked"));

  EXPECT_THROW(s.at("absent"), KeyError);
  // The strict accessors throw on a wrong kind, where integer_or and text_or return the fallback.
  EXPECT_THROW(s.at("layout").get<double>(), ValueError);
  EXPECT_THROW(s.at("ratio").as_integer(), ValueError);
}
