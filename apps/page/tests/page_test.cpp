// The page builder: the map it returns, the data it embeds for each kind of
// input, and escaping of every inserted value.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "qz7/bundle.hpp"
#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/json.hpp"
#include "qz7/page.hpp"
#include "qz7/testkit.hpp"

namespace fs = std::filesystem;
using namespace qz7;

namespace {

struct Scratch : testkit::Scratch {
  Scratch() : testkit::Scratch("qz7_page_test") {}
};

// The JSON data block of a page, as text and parsed.
std::string block(const std::string& html) {
  const std::string open = "<script id=\"qz7-data\" type=\"application/json\">";
  const size_t a = html.find(open) + open.size();
  return html.substr(a, html.find("</script>", a) - a);
}
Json embedded(const std::string& html) { return Json::parse(block(html)); }

}  // namespace

TEST(Page, KindsOfInput) {
  Scratch s;
  const std::string csv = std::string(QZ7_TESTDATA) + "/csv/airports.csv";
  Json r = page::build(csv, s.path("a.html"));
  EXPECT_EQ(r["name"], "airports.csv");
  EXPECT_EQ(r["cols"], Json({"iata", "name", "city", "state", "country", "latitude", "longitude"}));
  EXPECT_EQ(r["html_bytes"].get<uint64_t>(), fs::file_size(s.path("a.html")));
  const Json data = embedded(read_file(s.path("a.html")));
  EXPECT_EQ(r["archive_bytes"].get<uint64_t>(), block(read_file(s.path("a.html"))).size());
  EXPECT_EQ(data["rows"].size(), 3376u);
  EXPECT_EQ(data["rows"][0][0], "00M");

  Json n = page::build(std::string(QZ7_TESTDATA) + "/ndjson/github-events-100.ndjson", s.path("n.html"));
  EXPECT_GE(n["cols"].size(), 3u);
  EXPECT_EQ(n["cols"][0], "id");
  EXPECT_EQ(embedded(read_file(s.path("n.html")))["rows"].size(), 100u);

  // Numbers keep the digits the lines wrote, also past a double's.
  write_file(s.path("num.ndjson"),
             "{\"a\":123456789012345678901234,\"b\":3.14159265358979323846,\"c\":1e3, \"n\":{\"k\":-0}}\n"
             "{\"a\":18446744073709551616,\"b\":1.0,\"c\":\"x,\\\"y\",\"n\":[1,\"]\"] }\n");
  page::build(s.path("num.ndjson"), s.path("num.html"));
  EXPECT_EQ(embedded(read_file(s.path("num.html")))["rows"],
            Json::parse(R"([["123456789012345678901234","3.14159265358979323846","1e3","{\"k\":-0}"],)"
                        R"(["18446744073709551616","1.0","x,\"y","[1,\"]\"]"]])"));

  Json l = page::build(std::string(QZ7_TESTDATA) + "/logs/sshd.log", s.path("l.html"));
  EXPECT_TRUE(l["cols"].empty());

  // A queryable container gives the rows of its source.
  CompressOptions o;
  o.keep_queryable = true;
  compress("qcolumnar", csv, s.path("q.qz7"), o);
  Json q = page::build(s.path("q.qz7"), s.path("q.html"));
  EXPECT_EQ(q["cols"], r["cols"]);
  EXPECT_EQ(embedded(read_file(s.path("q.html")))["rows"], data["rows"]);
  // One without a header row keeps its first record as a row; one whose
  // sidecar names the columns takes those names, and its first record too.
  std::string pairs;
  for (int i = 1; i <= 40; ++i) pairs += std::to_string(i) + "," + std::to_string(i * 7) + "\n";
  write_file(s.path("bare.csv"), pairs);
  write_file(s.path("named.csv"), "a,b\n" + pairs);
  write_file(s.path("quoted.csv"), "\"id\",\"n\"\n" + pairs);  // a header of quoted names, read unquoted
  compress("qcolumnar", s.path("quoted.csv"), s.path("quoted.qz7"), o);
  compress("qcolumnar", s.path("bare.csv"), s.path("bare.qz7"), o);
  compress("qcolumnar", s.path("named.csv"), s.path("named.qz7"), o);
  write_file(s.path("named.qz7.schema.json"), R"({"header": false, "columns": [{"name": "x"}, {"name": "y"}]})");
  for (const auto& [name, cols, first, rows] : {std::tuple{"bare", R"(["c0","c1"])", R"(["1","7"])", 40},
                                                std::tuple{"named", R"(["x","y"])", R"(["a","b"])", 41},
                                                std::tuple{"quoted", R"(["id","n"])", R"(["1","7"])", 40}}) {
    page::build(s.path(std::string(name) + ".qz7"), s.path("t.html"));
    const Json got = embedded(read_file(s.path("t.html")));
    EXPECT_EQ(got["cols"], Json::parse(cols)) << name;
    EXPECT_EQ(got["rows"][0], Json::parse(first)) << name;
    EXPECT_EQ(got["rows"].size(), size_t(rows)) << name;
  }

  // A table container splits its rows by its own delimiter, as its queries
  // do, where guessing again would take another character.
  write_file(s.path("colon.csv"), "k:note:v\n1:a, b, c:5\n2:d, e, f:6\n3:g, h, i:7\n");
  write_file(s.path("pipes.csv"), "a||b||c\n1||x|y||3\n4||5||6\n");
  for (const auto& [name, delim, second] : {std::tuple{"colon", ":", R"(["2","d, e, f","6"])"},
                                            std::tuple{"pipes", "||", R"(["4","5","6"])"}}) {
    CompressOptions od = o;
    od.delimiter = delim;
    compress("qcolumnar", s.path(std::string(name) + ".csv"), s.path("d.qz7"), od);
    page::build(s.path("d.qz7"), s.path("d.html"));
    const Json got = embedded(read_file(s.path("d.html")));
    EXPECT_EQ(got["cols"].size(), 3u) << name;
    EXPECT_EQ(got["rows"].size(), 2u + (std::string(name) == "colon")) << name;
    EXPECT_EQ(got["rows"][1], Json::parse(second)) << name;
  }

  // A bundle gives one row per document.
  write_file(s.path("doc.txt"), "the quick brown fox\n");
  bundle::create(s.path("b.qz7"), {s.path("doc.txt"), csv});
  Json b = page::build(s.path("b.qz7"), s.path("b.html"));
  const Json bd = embedded(read_file(s.path("b.html")));
  ASSERT_EQ(bd["rows"].size(), 2u);
  EXPECT_EQ(bd["rows"][0][0], "doc.txt");
  EXPECT_EQ(bd["rows"][0][2], "the quick brown fox\n");

  // Other containers and binary files cannot become a page.
  compress("log", std::string(QZ7_TESTDATA) + "/logs/sshd.log", s.path("log.qz7"), o);
  EXPECT_THROW(page::build(s.path("log.qz7"), s.path("x.html")), NotQueryable);
  EXPECT_THROW(page::build(std::string(QZ7_TESTDATA) + "/dicom/CT_small.dcm", s.path("x.html")), RuntimeError);
  EXPECT_FALSE(fs::exists(s.path("x.html")));
}

TEST(Page, EveryInsertedValueIsEscaped) {
  Scratch s;
  write_file(s.path("evil<x>.csv"),
             "a,b\n</script><script>alert(1)</script>,\"x\xE2\x80\xA8y\"\n<!--,&amp;\n");
  page::PageOptions opts{std::string("<img src=x onerror=alert(1)>"), std::string("\"'&")};
  Json r = page::build(s.path("evil<x>.csv"), s.path("e.html"), opts);
  const std::string html = read_file(s.path("e.html"));
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_EQ(html.find("<!--"), std::string::npos);
  EXPECT_EQ(html.find("evil<x>"), std::string::npos);
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(html.find("&quot;&#39;&amp;"), std::string::npos);
  // Exactly the two script elements of the page itself.
  size_t n = 0;
  for (size_t p = html.find("<script"); p != std::string::npos; p = html.find("<script", p + 1)) ++n;
  EXPECT_EQ(n, 2u);
  // The values survive unchanged inside the data block.
  const Json data = embedded(html);
  EXPECT_EQ(data["rows"][0][0], "</script><script>alert(1)</script>");
  EXPECT_EQ(data["rows"][1][0], "<!--");
}
