// The gateway in process: bucket view, listing pages, select over tables
// with and without CSV quoting, statistics; then the real S3 clients
// (boto3, the AWS command line, pyarrow) against the program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "qz7/coldtier.hpp"
#include "qz7/core.hpp"
#include "qz7/errors.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/json.hpp"
#include "qz7/json_text.hpp"
#include "qz7/s3_gateway.hpp"
#include "qz7/testkit.hpp"

using namespace qz7;
using namespace qz7::s3;
namespace fs = std::filesystem;

namespace {

// Runs the gateway inside the test process against a scratch directory: tests write files straight
// into its root, build a gateway over it, and compare the keys, XML, select answers and counters
// it returns. The root and the cache lie side by side in the scratch directory, so cached data
// cannot turn up as keys. Cache counters serve as evidence of whether a call had to read an
// object. The parameterised suite at the end leaves the process and hands each section to a Python
// script, judging it by exit status and output.
class S3GatewayTest : public ::testing::Test {
 protected:
  testkit::Scratch work{"s3gw"};
  std::string root = work / "root";
  void SetUp() override { fs::create_directories(root); }
  GatewayOptions opts() {
    GatewayOptions o;
    o.cache_dir = work / "cache";
    return o;
  }
  // Writes behind the gateway's back. Tests with nested names create the parent directories first.
  void put(const std::string& name, const std::string& data) { write_file(fs::path(root) / name, data); }
};

// A container of a CSV table, split with or without CSV quoting.
void make_container(const std::string& csv_path, const std::string& out, bool quote_aware) {
  CompressOptions o;
  // Ten rows to a group give even short tables several groups, five for 50 rows, so that limits
  // and zone maps have something to leave out.
  o.row_group = 10;
  o.keep_queryable = true;
  o.quote_aware = quote_aware;
  compress("qcolumnar", csv_path, out, o);
}

}  // namespace

TEST_F(S3GatewayTest, KeyPairHalvesMustComeTogether) {
  // An empty half counts as a missing one, so "AK" with "" is refused just like "AK" with no
  // secret at all.
  for (auto [a, s] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {"AK", std::nullopt}, {std::nullopt, "SK"}, {"AK", ""}, {"", "SK"}}) {
    GatewayOptions o = opts();
    o.access_key = a;
    o.secret_key = s;
    try {
      S3Gateway gw(root, o);
      FAIL() << "accepted half a key pair";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "access_key and secret_key must be set together");
    }
  }
  // Two empty halves are no half pair: the gateway is built and has no verifier, which is the
  // anonymous mode.
  GatewayOptions o = opts();
  o.access_key = "";
  o.secret_key = "";
  EXPECT_EQ(S3Gateway(root, o).verifier(), nullptr);
}

TEST_F(S3GatewayTest, BucketViewKeysAndMemo) {
  // The container is listed under its name without .qz7, its schema sidecar is not listed, and the
  // content need not be a valid container for that.
  put("a.parquet.qz7", "not really a container");
  put("a.parquet.qz7.schema.json", "{}");
  put("b.csv", "x,y\n1,2\n");
  put("B.parquet", "upper");
  put(".hidden", "h");
  fs::create_directories(fs::path(root) / "d");
  put("d/inner.txt", "i");
  // Four links, four outcomes: link.csv becomes a key, the dangling one is dropped, dirlink does
  // not repeat d/inner.txt, and escape.txt is left out because its target lies outside the root.
  fs::create_symlink(fs::path(root) / "b.csv", fs::path(root) / "link.csv");
  fs::create_symlink(fs::path(root) / "nowhere", fs::path(root) / "dangling.csv");
  fs::create_symlink(fs::path(root) / "d", fs::path(root) / "dirlink");
  write_file(work / "outside.txt", "outside the root");
  fs::create_symlink(work / "outside.txt", fs::path(root) / "escape.txt");
  S3Gateway gw(root, opts());
  // Subdirectories hold keys of their own; a directory reached again
  // through a link is listed once, and links out of the root not at all.
  EXPECT_EQ(gw.list_keys(), (std::vector<std::string>{"B.parquet", "a.parquet", "b.csv", "d/inner.txt", "link.csv"}));
  // Prefixes are case-sensitive, so "A" does not find a.parquet. A root that does not exist lists
  // as empty instead of throwing.
  EXPECT_EQ(gw.list_keys("a"), (std::vector<std::string>{"a.parquet"}));
  EXPECT_TRUE(gw.list_keys("A").empty());
  EXPECT_TRUE(S3Gateway(work / "missing", opts()).list_keys().empty());

  // Size and ETag of a plain file's own bytes; the second stat is memoised.
  auto rec = gw.stat("b.csv");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->size, 8u);
  EXPECT_EQ(rec->etag, "344fd2323dd33d5c058b7cf27de029e8");
  // A cache lookup counts as a hit or a miss, so an unchanged sum after the second stat shows that
  // it was answered without asking the cache.
  uint64_t reads = gw.core().hits() + gw.core().misses();
  EXPECT_EQ(gw.stat("b.csv")->etag, rec->etag);
  EXPECT_EQ(gw.core().hits() + gw.core().misses(), reads);
  // A new modification time asks the cache again.
  put("b.csv", "x,y\n1,3\n");
  // The new content has the same 8 bytes of length, so size alone would not reveal the change.
  // Setting the time explicitly makes it differ even if both writes fall within one clock tick.
  // The int64_t factor below keeps the product, 10^18, from overflowing int.
  struct utimbuf t {1000000000, 1000000000};
  ::utime((fs::path(root) / "b.csv").c_str(), &t);
  auto again = gw.stat("b.csv");
  EXPECT_NE(again->etag, rec->etag);
  EXPECT_EQ(again->mtime_ns, int64_t(1000000000) * 1000000000);
  // An absent file, a link leading out of the root and a directory all give an empty result, not
  // an exception.
  EXPECT_FALSE(gw.stat("nothing"));
  EXPECT_FALSE(gw.stat("escape.txt"));
  EXPECT_FALSE(gw.stat("d"));
}

// A listing while a plain file is being replaced (written aside, renamed
// over) names one version: its size is that of the bytes its ETag digests.
TEST_F(S3GatewayTest, ListedSizeAndEtagAgreeWhileTheFileIsReplaced) {
  // The versions differ in both length and digest, so a size of 100 paired with the ETag of the
  // 5000-byte version is recognisable as a mix.
  const std::vector<std::string> versions = {std::string(100, 'a'), std::string(5000, 'b')};
  std::map<std::string, uint64_t> size_of;
  for (const auto& v : versions) size_of[to_hex(md5(v))] = v.size();
  put("obj.bin", versions[0]);
  S3Gateway gw(root, opts());
  std::atomic<bool> done{false};
  // Between here and the join nothing may return early, so the loop below uses no ASSERT:
  // destroying a joinable thread terminates the process, and the thread uses locals by reference.
  std::thread writer([&] {
    // The temporary file sits in the same directory, so the rename replaces obj.bin in one step
    // without crossing a file system.
    const std::string tmp = (fs::path(root) / ".obj.tmp").string();
    for (size_t i = 0; !done; ++i) {
      write_file(tmp, versions[i % 2]);
      fs::rename(tmp, fs::path(root) / "obj.bin");
    }
  });
  int mismatched = 0, looked = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until && mismatched == 0) {
    auto rec = gw.stat("obj.bin");
    // A moment without a record is no mismatch. The check on looked afterwards makes sure that the
    // loop did not pass merely by finding nothing.
    if (!rec) continue;
    ++looked;
    auto it = size_of.find(rec->etag);
    // An ETag that belongs to neither version, as from a read mixing both, counts as a mismatch
    // too.
    if (it == size_of.end() || it->second != rec->size) ++mismatched;
  }
  // The flag has to be set before the join, since the writer loops until it sees it.
  done = true;
  writer.join();
  EXPECT_GT(looked, 0);
  EXPECT_EQ(mismatched, 0) << "a listed size belongs to another version than its ETag";
}

TEST_F(S3GatewayTest, ListingPagesContinueWithTokens) {
  // k0.txt comes out empty, which supplies the zero size and the MD5 of no bytes expected below.
  // With the name holding an ampersand there are six keys.
  for (int i = 0; i < 5; ++i) put("k" + std::to_string(i) + ".txt", std::string(i, 'x'));
  put("a&b\".txt", "amp");
  S3Gateway gw(root, opts());

  ListRequest zero;
  // A page of zero keys carries no entries but still reports itself as truncated, as six keys
  // remain.
  zero.max_keys = 0;
  std::string doc = gw.list_objects_xml(zero);
  EXPECT_NE(doc.find("<KeyCount>0</KeyCount>\n<MaxKeys>0</MaxKeys>\n<IsTruncated>true</IsTruncated>"),
            std::string::npos);
  EXPECT_EQ(doc.find("<Contents>"), std::string::npos);

  ListRequest all;
  // The limit equals the number of keys, the edge where a full page must neither claim truncation
  // nor offer a token.
  all.max_keys = 6;
  doc = gw.list_objects_xml(all);
  // Searching backwards from position 0 can match only at the start, so this tests how the
  // document begins.
  EXPECT_EQ(0u, doc.rfind(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n<Name>qz7</Name>\n<Prefix></Prefix>\n",
            0));
  EXPECT_NE(doc.find("<IsTruncated>false</IsTruncated>"), std::string::npos);
  EXPECT_EQ(doc.find("NextContinuationToken"), std::string::npos);
  EXPECT_NE(doc.find("<Key>a&amp;b\".txt</Key>"), std::string::npos);
  EXPECT_NE(doc.find("<ETag>&quot;d41d8cd98f00b204e9800998ecf8427e&quot;</ETag><Size>0</Size>"), std::string::npos);
  EXPECT_NE(doc.find(".000Z</LastModified>"), std::string::npos);
  EXPECT_EQ(doc.substr(doc.size() - 19), "</ListBucketResult>");

  // Pages of two, continued by their tokens, give every key once.
  std::vector<std::string> seen;
  ListRequest page;
  page.prefix = "k";
  page.max_keys = 2;
  // Three pages of 2, 2 and 1 keys are expected; the bound of ten keeps a token that fails to
  // advance from looping forever.
  for (int n = 0; n < 10; ++n) {
    doc = gw.list_objects_xml(page);
    for (size_t p = doc.find("<Key>"); p != std::string::npos; p = doc.find("<Key>", p + 1))
      seen.push_back(doc.substr(p + 5, doc.find("</Key>", p) - p - 5));
    size_t t = doc.find("<NextContinuationToken>");
    if (t == std::string::npos) break;
    EXPECT_NE(doc.find("<IsTruncated>true</IsTruncated>"), std::string::npos);
    // 23 is the length of the opening tag, so t now stands on the token's first character.
    t += 23;
    page.continuation_token = doc.substr(t, doc.find('<', t) - t);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"k0.txt", "k1.txt", "k2.txt", "k3.txt", "k4.txt"}));
  // doc is now the last page, which was asked for with a token and must echo it. The leading
  // bracket in the search keeps NextContinuationToken from matching.
  EXPECT_NE(doc.find("<ContinuationToken>"), std::string::npos);
}

// File names that XML 1.0 cannot carry (or that a reader would change)
// stay out of listings; the other keys, the tab and non-ASCII ones among
// them, are still listed and the document stays well-formed.
TEST_F(S3GatewayTest, ListingLeavesOutNamesXmlCannotCarry) {
  struct Case {
    std::string name;
    bool listed;
  };
  // The third name is a tab followed by "here.txt". Names are judged as whole paths, so the last
  // one is dropped for its folder although inner.txt itself is harmless.
  const std::vector<Case> cases = {
      {"ok.txt", true},
      {"caf\xC3\xA9.txt", true},
      {"tab\there.txt", true},
      {"caf\xE9.txt", false},            // Latin-1, not UTF-8
      {"bell\x01.txt", false},
      {"esc\x1B.txt", false},
      {"cr\rx.txt", false},              // read back as LF: another key
      {"nonchar\xEF\xBF\xBF.txt", false},  // U+FFFF
      {"d\xFF/inner.txt", false},        // below a folder whose name is no UTF-8
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    fs::create_directories((fs::path(root) / c.name).parent_path());
    put(c.name, "x");
    if (c.listed) want.push_back(c.name);
  }
  // list_keys answers in byte order, so the expected names are sorted the same way before
  // comparing.
  std::sort(want.begin(), want.end());
  S3Gateway gw(root, opts());
  EXPECT_EQ(gw.list_keys(), want);
  const std::string doc = gw.list_objects_xml(ListRequest{});
  EXPECT_TRUE(is_valid_utf8(doc));
  // Going through unsigned char keeps the bytes of the accented name above 0x20; as signed values
  // they would be negative and fail.
  for (unsigned char c : doc) EXPECT_TRUE(c >= 0x20 || c == '\n' || c == '\t') << int(c);
  EXPECT_NE(doc.find("<KeyCount>3</KeyCount>"), std::string::npos);
  for (const auto& name : want) EXPECT_NE(doc.find("<Key>" + name + "</Key>"), std::string::npos) << name;
}

// A Hive-partitioned tree: keys roll up into common prefixes at the
// delimiter, pages count both and continue across them, and a damaged
// container is listed with what is known without decoding it.
TEST_F(S3GatewayTest, ListingRollsKeysUpIntoCommonPrefixes) {
  // The .hidden folder sits in the middle of a path: its d.txt must not appear in any of the
  // listings below, although the file's own name has no leading dot.
  for (const char* f : {"year=2023/month=1/a.txt", "year=2023/month=2/b.txt", "year=2024/month=1/c.txt",
                        "year=2024/month=1/.hidden/d.txt", "top.txt"}) {
    fs::create_directories((fs::path(root) / f).parent_path());
    put(f, "x");
  }
  put("broken.parquet.qz7", "QZ7 but nothing more");
  S3Gateway gw(root, opts());
  // Gathers the keys first and the common prefixes after them, marked "PRE ", so the result shows
  // what was listed but not how the two kinds interleave in the document.
  auto listed = [&](const ListRequest& lr) {
    std::string doc = gw.list_objects_xml(lr);
    std::vector<std::string> got;
    for (size_t p = doc.find("<Key>"); p != std::string::npos; p = doc.find("<Key>", p + 1))
      got.push_back(doc.substr(p + 5, doc.find("</Key>", p) - p - 5));
    // The search takes both tags together because the document also carries a Prefix element of
    // its own; 24 is their joint length.
    for (size_t p = doc.find("<CommonPrefixes><Prefix>"); p != std::string::npos;
         p = doc.find("<CommonPrefixes><Prefix>", p + 1))
      got.push_back("PRE " + doc.substr(p + 24, doc.find("</Prefix>", p + 24) - p - 24));
    return std::make_pair(got, doc);
  };
  struct Case {
    std::string prefix, delimiter;
    std::vector<std::string> want;
  };
  // The delimiter is looked for after the requested prefix, and the key is cut just behind it.
  // With prefix "year=202" and "/", the key year=2023/month=1/a.txt rolls up into "year=2023/";
  // with no prefix and "=", all three year keys fall into the single entry "year=". Without a
  // delimiter after the prefix, a key is listed itself.
  const std::vector<Case> cases = {
      {"", "", {"broken.parquet", "top.txt", "year=2023/month=1/a.txt", "year=2023/month=2/b.txt",
                "year=2024/month=1/c.txt"}},
      {"", "/", {"broken.parquet", "top.txt", "PRE year=2023/", "PRE year=2024/"}},
      {"year=2023/", "/", {"PRE year=2023/month=1/", "PRE year=2023/month=2/"}},
      {"year=2024/month=1/", "/", {"year=2024/month=1/c.txt"}},
      {"year=202", "/", {"PRE year=2023/", "PRE year=2024/"}},
      {"", "=", {"broken.parquet", "top.txt", "PRE year="}},
      {"nothing", "/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " | " + c.delimiter);
    ListRequest lr;
    lr.prefix = c.prefix;
    lr.delimiter = c.delimiter;
    auto [got, doc] = listed(lr);
    EXPECT_EQ(got, c.want) << doc;
    // Common prefixes count like keys: the second case has two of each and a KeyCount of 4.
    EXPECT_NE(doc.find("<KeyCount>" + std::to_string(c.want.size()) + "</KeyCount>"), std::string::npos);
  }
  // The damaged container shows its own size; nothing was converted.
  EXPECT_NE(listed(ListRequest{}).second.find("<Key>broken.parquet</Key>"), std::string::npos);
  EXPECT_NE(listed(ListRequest{}).second.find("<Size>20</Size>"), std::string::npos);
  EXPECT_EQ(gw.core().misses() + gw.core().hits(), 0u) << "a listing fills no cache";

  // Pages of one continue across common prefixes, each entry once.
  std::vector<std::string> seen;
  // A token that follows a common prefix has to step over everything beneath it. Continuing after
  // year=2023/ at the month=2 key would give that prefix a second time.
  ListRequest page;
  page.delimiter = "/";
  page.max_keys = 1;
  for (int n = 0; n < 10; ++n) {
    auto [got, doc] = listed(page);
    seen.insert(seen.end(), got.begin(), got.end());
    size_t t = doc.find("<NextContinuationToken>");
    if (t == std::string::npos) break;
    t += 23;
    page.continuation_token = doc.substr(t, doc.find('<', t) - t);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"broken.parquet", "top.txt", "PRE year=2023/", "PRE year=2024/"}));

  std::string buckets = gw.list_buckets_xml();
  EXPECT_NE(buckets.find("<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"),
            std::string::npos);
  EXPECT_NE(buckets.find("<Buckets><Bucket><Name>qz7</Name><CreationDate>"), std::string::npos) << buckets;
}

TEST_F(S3GatewayTest, SelectKeepsQuotedCellsInTheirColumns) {
  // The same table stored with and without CSV quoting; select must give
  // the values themselves either way.
  std::string csv = "id,city,note\n";
  // Odd rows have the city with a comma, and rows not divisible by three the note with doubled
  // quotes, so rows 1, 2 and 3 cover both cells quoted, only the note, and only the city.
  for (int i = 0; i < 50; ++i)
    csv += std::to_string(i) + "," + (i % 2 ? "\"Oslo, Norway\"" : "Bergen") + "," +
           (i % 3 ? "\"say \"\"hi\"\"\"" : "plain") + "\n";
  write_file(work / "t.csv", csv);
  make_container(work / "t.csv", fs::path(root) / "plain.csv.qz7", false);
  make_container(work / "t.csv", fs::path(root) / "quoted.csv.qz7", true);
  S3Gateway gw(root, opts());
  for (const char* key : {"plain.csv", "quoted.csv"}) {
    // The 0 picks a column by position and is answered under its name, id. Both ends of the range
    // count, so 30 rows would match without the limit, and ids come back as text.
    auto [status, ans] = gw.select(key, Json::parse(R"({"where": {"id": [1, 30]},
                                                       "select": ["note", "city", 0], "limit": 3})"));
    ASSERT_EQ(status, 200) << key << ans.dump();
    EXPECT_EQ(ans["columns"], Json::parse(R"(["note", "city", "id"])")) << key;
    EXPECT_EQ(ans["rows"], Json::parse(R"([["say \"hi\"", "Oslo, Norway", "1"], ["say \"hi\"", "Bergen", "2"],
                                           ["plain", "Oslo, Norway", "3"]])"))
        << key;
    EXPECT_EQ(ans["truncated"], true);
    EXPECT_LT(ans["stats"]["matched"].get<int64_t>(), 30) << "the limit stops the scan";
  }
  // A limit given as text is read as a number, and an empty selection still counts its rows while
  // returning no columns.
  auto [status, ans] = gw.select("plain.csv", Json::parse(R"({"select": [], "limit": "15"})"));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ans["columns"], Json::array());
  EXPECT_EQ(ans["row_count"], 15);
  for (const char* limit : {"-5", "2.9", "10000000"}) {
    auto [s, a] = gw.select("plain.csv", Json::parse(std::string(R"({"limit": )") + limit + "}"));
    EXPECT_EQ(s, 200);
    // A negative limit acts as 0, a fraction is cut down to 2, and one beyond the table returns
    // all 50 rows, the one case here that is not truncated.
    EXPECT_EQ(a["row_count"], std::string(limit) == "-5" ? 0 : std::string(limit) == "2.9" ? 2 : 50) << limit;
    EXPECT_EQ(a["truncated"], std::string(limit) != "10000000") << limit;
  }
  // A key that does not exist is answered with status 409, not with an exception.
  EXPECT_EQ(gw.select("missing.csv", Json::object()).first, 409);
}

TEST_F(S3GatewayTest, SelectGivesJsonValues) {
  // A JSON string as its value (escapes undone, an empty string a text); a
  // JSON null as null, in lines that fit the template and in one that does
  // not; the text null a text.
  std::string lines;
  for (int i = 0; i < 6; ++i)
    lines += Json{{"id", i}, {"s", i % 2 ? "say \"hi\"" : ""}, {"n", i % 3 ? Json(i) : Json()}}.dump() + "\n";
  // The extra members x and y add no columns at the end, as position -1 must still mean n. The two
  // rows also set a JSON null against the text "null", which must stay distinguishable in the
  // answer.
  lines += "{\"id\": 6, \"s\": null, \"n\": null, \"x\": 1}\n{\"id\":7,\"s\":\"null\",\"n\":7,\"y\":1}\n";
  write_file(work / "t.ndjson", lines);
  CompressOptions o;
  o.keep_queryable = true;
  compress("qjson", work / "t.ndjson", fs::path(root) / "t.ndjson.qz7", o);
  S3Gateway gw(root, opts());
  // Columns by name and by place from the end.
  for (const char* select : {R"({"select": ["s", "n"]})", R"({"select": [-2, -1]})"}) {
    auto [status, ans] = gw.select("t.ndjson", Json::parse(select));
    ASSERT_EQ(status, 200) << ans.dump();
    EXPECT_EQ(ans["columns"], Json::parse(R"(["s", "n"])")) << select;
    EXPECT_EQ(ans["rows"], Json::parse(R"([["", null], ["say \"hi\"", "1"], ["", "2"], ["say \"hi\"", null],
                                           ["", "4"], ["say \"hi\"", "5"], [null, null], ["null", "7"]])"))
        << select;
  }
}

// A select that stops at its limit reports what it matched and returned,
// and tells groups left unread at the limit from those the zone maps
// skipped.
TEST_F(S3GatewayTest, SelectStatisticsWhenTheScanStopsAtTheLimit) {
  std::string csv = "id,v\n";
  for (int i = 0; i < 1000; ++i) csv += std::to_string(i) + "," + std::to_string(i % 7) + "\n";
  write_file(work / "n.csv", csv);
  make_container(work / "n.csv", fs::path(root) / "n.csv.qz7", false);  // 100 groups of 10
  S3Gateway gw(root, opts());
  struct Case {
    std::string request;
    int64_t rows, skipped;
    bool truncated;
  };
  // A null bound leaves that end open, so from 500 upwards the zone maps rule out the 50 groups
  // holding ids 0 to 499. The third limit equals the 500 matching rows exactly: the answer is
  // complete and must not be called truncated.
  const std::vector<Case> cases = {
      {R"({"limit": 250})", 250, 0, true},
      {R"({"where": {"id": [500, null]}, "limit": 120})", 120, 50, true},
      {R"({"where": {"id": [500, null]}, "limit": 500})", 500, 50, false},
      {R"({"limit": 5000})", 1000, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto [status, ans] = gw.select("n.csv", Json::parse(c.request));
    ASSERT_EQ(status, 200);
    const Json& st = ans["stats"];
    EXPECT_EQ(ans["row_count"], c.rows);
    EXPECT_EQ(ans["truncated"], c.truncated);
    EXPECT_EQ(st["matched"], c.rows) << st.dump();
    EXPECT_EQ(st["groups_skipped"], c.skipped) << st.dump();
    // Each of the 100 groups falls into exactly one of three counts. In the second case 120 rows
    // need at least 12 groups, so with 50 skipped at most 38 can be left unread.
    const int64_t unread = st["groups_unread_at_limit"];
    EXPECT_EQ(st["groups_scanned"].get<int64_t>() + c.skipped + unread, 100) << st.dump();
    if (c.truncated) {
      EXPECT_GT(unread, 0) << st.dump();
    } else {
      EXPECT_EQ(unread, 0) << st.dump();
    }
  }
}

TEST_F(S3GatewayTest, StatisticsCountContainersAtRest) {
  // The 150 bytes at rest are these 100 plus the 50 of .b.qz7: a hidden container counts, while a
  // plain file and a container in a subdirectory do not.
  put("a.parquet.qz7", std::string(100, 'a'));
  put(".b.qz7", std::string(50, 'b'));
  put("c.parquet", "ccc");
  fs::create_directories(fs::path(root) / "sub");
  put("sub/d.qz7", "dddd");
  S3Gateway gw(root, opts());
  EXPECT_EQ(json_text(gw.stats_object()),
            "{\"objects_served\": 0, \"bytes_served\": 0, \"selects\": 0, \"select_bytes_read\": 0, "
            "\"select_block_bytes_total\": 0, \"select_rows\": 0, \"at_rest_bytes\": 150, "
            "\"materialized_known_bytes\": 0, \"pushdown_bytes_saved\": 0, \"uptime_s\": 0}");
  // The size of an object becomes known through stat, and the figure keeps its 3 bytes even after
  // the file is gone.
  gw.stat("c.parquet");
  EXPECT_EQ(gw.stats_object()["materialized_known_bytes"], 3);
  fs::remove(fs::path(root) / "c.parquet");
  EXPECT_EQ(gw.stats_object()["materialized_known_bytes"], 3);
}

TEST_F(S3GatewayTest, AnonymousGatewayStaysOnLoopback) {
  GatewayOptions o = opts();
  o.host = "0.0.0.0";
  // Construction accepts the host; the refusal comes from start(), before any address is served.
  S3Gateway gw(root, o);
  try {
    gw.start();
    FAIL() << "bound a non-loopback host without credentials";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "refusing to bind non-loopback host without credentials");
  }
  GatewayOptions l = opts();
  S3Gateway ok(root, l);
  // The port is asked for only after start(), when the one actually bound is known.
  std::string url = ok.start();
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(ok.port()));
  EXPECT_NE(ok.port(), 0);
  ok.stop();
}

// Real S3 clients against the program, one section per test.
class S3Clients : public ::testing::TestWithParam<std::string> {};

TEST_P(S3Clients, Section) {
  testkit::Scratch work("s3cli");
  ProcessOptions o;
  o.timeout_seconds = 300;
  o.cwd = work.dir.string();
  // The script gets the program directory, the scratch directory and the section name, in that
  // order; env finds python3 through the PATH.
  ProcessResult r = run_process("/usr/bin/env", {"python3", std::string(QZ7_SOURCE_DIR) +
                                                    "/apps/gateways/s3_endpoint/tests/s3_clients.py",
                                                QZ7_BIN_DIR, work.dir.string(), GetParam()},
                                o);
  // Status and "ok" are checked before the skip, so a section that skips must still end cleanly
  // and cannot hide a failure.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out << r.err;
  if (r.out.find("SKIP") != std::string::npos) GTEST_SKIP() << r.out;
}

// The section name becomes part of the test name, where gtest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(S3, S3Clients,
                         ::testing::Values("boto3", "awscli", "errors", "pyarrow", "select", "http", "remote", "anonymous",
                                           "cli", "hive", "sigv4", "descriptors"),
                         [](const auto& info) { return info.param; });
