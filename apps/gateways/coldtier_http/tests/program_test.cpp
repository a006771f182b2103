// The coldtier_http program: serve (start-up lines, interrupt, restart,
// concurrent first reads, refusals) and tier (what is converted, verified
// and deleted, the summary line, failures).
#include <sys/stat.h>

#include <thread>

#include "coldtier_test_util.hpp"
#include "qz7/json.hpp"

namespace qz7::coldtier {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Runs the built coldtier_http program as a child process and judges it by exit status, output,
// HTTP replies and the files it leaves. Serve tests mostly start a ServeProcess on port 0, take
// the address from its first line, query it with curl and interrupt it before checking the final
// output. Tier tests build a tree under data, let this helper run the command to its end, then
// inspect the tree. The summary test at the end calls tier_summary directly, without a process.
ProcessResult coldtier(const std::vector<std::string>& words, const std::string& cwd = "") {
  ProcessOptions o;
  o.cwd = cwd;
  o.timeout_seconds = 120;
  return run_process(bin("coldtier_http"), words, o);
}

// Moves on by one character after each match, so overlapping ones count too: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class ColdtierProgram : public ::testing::Test {
 protected:
  testkit::Scratch scratch{"qz7_coldtier_test"};
  // Has to be declared after scratch, since its initialiser uses that member.
  std::string data = scratch / "data";
  void SetUp() override { fs::create_directories(data); }
};

TEST_F(ColdtierProgram, ServeStartsPrintsItsUrlAndStopsOnInterrupt) {
  make_container(data, "sales.parquet", *sample_table(50));
  const std::string tmp = scratch / "tmp";
  fs::create_directories(tmp);
  // The relative root "data" resolves because the child starts in the scratch directory. No
  // --cache is given, so the default cache lands under the TMPDIR passed here.
  ServeProcess serve({"data", "--port", "0"}, scratch.dir.string(), scratch.dir.string(), tmp);
  ASSERT_FALSE(serve.url().empty()) << serve.err();
  const std::string port = serve.url().substr(serve.url().rfind(':') + 1);
  EXPECT_EQ(serve.url(), "http://127.0.0.1:" + port);
  // Port 0 asks the system for a free port; the printed URL has to carry the one really bound, or
  // clients could not connect.
  EXPECT_NE(port, "0");
  EXPECT_EQ(serve.out(), "QZ-7 cold-tier gateway serving data at " + serve.url() + "\n" +
                             "  e.g.  DuckDB:  SELECT * FROM '" + serve.url() +
                             "/<name>.parquet';   (cache: " + tmp + "/qz7_coldtier_cache)\n");
  Reply r = curl({serve.url() + "/sales.parquet"});
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r.head;
  EXPECT_TRUE(same_table(*parse_parquet(r.body), *sample_table(50)));
  EXPECT_EQ(serve.interrupt(), 0);
  const std::string out = serve.out();
  // The expected ending is 9 characters long: two newlines around the 7 letters of "stopped".
  EXPECT_EQ(out.substr(out.size() - 9), "\nstopped\n");
  EXPECT_EQ(serve.err(), "");
}

// A restarted gateway answers from the disk cache: no conversion, same bytes.
TEST_F(ColdtierProgram, RestartAnswersFromTheDiskCache) {
  make_container(data, "sales.parquet", *sample_table(2000));
  const std::string cache = scratch / "cache";
  std::string first;
  {
    ServeProcess serve({data, "--port", "0", "--cache", cache}, scratch.dir.string());
    ASSERT_FALSE(serve.url().empty()) << serve.err();
    first = curl({serve.url() + "/sales.parquet"}).body;
    EXPECT_EQ(serve.interrupt(), 0);
    // Counted after the interrupt, when the process has ended and its output is complete.
    EXPECT_EQ(count(serve.out(), "decompressed ->"), 1u) << serve.out();
  }
  // Must be fatal, because the next line indexes the first entry.
  ASSERT_EQ(files_ending(cache, ".parquet").size(), 1u);
  const std::string cache_file = cache + "/" + files_ending(cache, ".parquet")[0];
  // Puts the file's time far in the past, so the refresh by the restarted gateway shows up in the
  // last check.
  set_mtime(cache_file, 1000000);
  ServeProcess again({data, "--port", "0", "--cache", cache}, scratch.dir.string());
  ASSERT_FALSE(again.url().empty()) << again.err();
  // curl turns "-r -8" into a request for the last 8 bytes, hence the 206 and the comparison with
  // the end of the first body.
  Reply r = curl({"-r", "-8", again.url() + "/sales.parquet"});
  EXPECT_EQ(r.head.rfind("HTTP/1.0 206 Partial Content\r\n", 0), 0u) << r.head << again.err();
  // Comparing inside EXPECT_TRUE keeps binary Parquet bytes out of the failure message.
  EXPECT_TRUE(r.body == first.substr(first.size() - 8));
  EXPECT_TRUE(curl({again.url() + "/sales.parquet"}).body == first);
  EXPECT_EQ(again.interrupt(), 0);
  EXPECT_EQ(count(again.out(), "decompressed ->"), 0u) << again.out();
  EXPECT_GT(mtime_of(cache_file).tv_sec, 1000000);  // the disk hit refreshed it
}

TEST_F(ColdtierProgram, SixteenConcurrentFirstReadsGiveIdenticalBytes) {
  make_container(data, "big.parquet", *sample_table(30000));
  ServeProcess serve({data, "--port", "0", "--cache", scratch / "cache"}, scratch.dir.string());
  ASSERT_FALSE(serve.url().empty()) << serve.err();
  // Sized before the threads start: each one writes its own element, so no lock is needed and the
  // vector never reallocates under them.
  std::vector<Reply> replies(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < replies.size(); i++)
    threads.emplace_back([&, i] { replies[i] = curl({serve.url() + "/big.parquet"}); });
  for (auto& t : threads) t.join();
  // Sixteen empty bodies would also be identical, so the comparison means something only once the
  // first is known to have content.
  ASSERT_FALSE(replies[0].body.empty());
  for (const auto& r : replies) {
    EXPECT_EQ(r.head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r.head;
    EXPECT_TRUE(r.body == replies[0].body);
  }
  EXPECT_TRUE(same_table(*parse_parquet(replies[0].body), *sample_table(30000)));
  EXPECT_EQ(serve.interrupt(), 0);
  EXPECT_EQ(count(serve.out(), "decompressed ->"), 1u);  // converted once
  EXPECT_EQ(files_ending(scratch / "cache", "").size(), 1u);  // one cache file, no temporary left
}

TEST_F(ColdtierProgram, ServeRefusals) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;  // part of standard error
  };
  const std::string cache = scratch / "cache";
  write_text(scratch / "afile", "x");
  // Status 1 marks a well-formed command that could not start serving, status 2 a command line
  // that was not accepted.
  const std::vector<Case> cases = {
      {{"serve", data, "--host", "0.0.0.0", "--port", "0", "--cache", cache}, 1,
       "error: refusing to serve on 0.0.0.0 without authentication"},
      {{"serve", data, "--port", "0", "--cache", scratch / "afile"}, 1, "error: "},
      {{"serve", data, "--port", "x"}, 2, "usage: coldtier_http serve"},
      {{"serve", data, "--max-cache-mb", "1.5"}, 2, "usage: coldtier_http serve"},
      {{"serve"}, 2, "the following arguments are required: root"},
      {{"serve", data, "--bogus"}, 2, "unrecognized arguments: --bogus"},
      {{}, 2, "the following arguments are required: cmd"},
      {{"tier", data, "--row-group", "many"}, 2, "usage: coldtier_http tier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.words, " "));
    ProcessResult r = coldtier(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // A refused command must leave standard output empty, so no start-up line can be mistaken for
    // a running server.
    EXPECT_EQ(r.out, "");
  }
  // An address already in use.
  ServeProcess first({data, "--port", "0", "--cache", cache}, scratch.dir.string());
  ASSERT_FALSE(first.url().empty());
  // Reuses the port of the first server, which stays bound because that object lives until the end
  // of the test.
  ProcessResult r = coldtier({"serve", data, "--port", first.url().substr(first.url().rfind(':') + 1), "--cache", cache});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
  // Asking for help is a success, unlike the usage errors above that end with 2.
  EXPECT_EQ(coldtier({"serve", "-h"}).status, 0);
}

// A tree of Parquet files: which are tiered, which stay, and the summary.
TEST_F(ColdtierProgram, TierConvertsVerifiesAndDeletesExactlyTheRoundTrippedFiles) {
  auto ta = sample_table(300, 1), tb = sample_table(200, 2);
  fs::create_directories(data + "/sub");
  fs::create_directories(data + "/.cache");
  // A directory whose name ends in .parquet; the checks below expect it to stay and gain no
  // container.
  fs::create_directories(data + "/dir.parquet");
  write_parquet(data + "/a.parquet", *ta);
  write_parquet(data + "/sub/b.parquet", *tb);
  // This and the next two files must be left alone: a hidden name, a file in a hidden directory
  // and an upper-case suffix.
  write_parquet(data + "/.hidden.parquet", *ta);
  write_parquet(data + "/.cache/c.parquet", *ta);
  write_parquet(data + "/X.PARQUET", *ta);
  // A time of day comes back as another type from a container (its type
  // text maps to none): that file must stay.
  arrow::Time64Builder tb64(arrow::time64(arrow::TimeUnit::MICRO), arrow::default_memory_pool());
  // 43,200,000,001 microseconds is 12:00:00.000001, a value that uses the full microsecond
  // resolution.
  ASSERT_TRUE(tb64.Append(43200000001).ok());
  ASSERT_TRUE(tb64.AppendNull().ok());
  auto lossy = arrow::Table::Make(arrow::schema({arrow::field("t", arrow::time64(arrow::TimeUnit::MICRO))}),
                                  {tb64.Finish().ValueOrDie()});
  write_parquet(data + "/sub/lossy.parquet", *lossy);
  fs::create_directory_symlink(data + "/sub", data + "/loop");  // the same files under a second path

  // Taken before the run, because tiering deletes these two files.
  const auto pa = fs::file_size(data + "/a.parquet"), pb = fs::file_size(data + "/sub/b.parquet");
  ProcessResult r = coldtier({"tier", data});
  // A kept file is no success: the distinct status says so.
  EXPECT_EQ(r.status, TIER_INCOMPLETE_STATUS) << r.err;
  EXPECT_NE(r.err.find("error: 1 file(s) not tiered (1 kept, 0 failed)"), std::string::npos) << r.err;
  const auto qa = fs::file_size(data + "/a.parquet.qz7"), qb = fs::file_size(data + "/sub/b.parquet.qz7");
  // The ratio is rounded to two decimals and parsed back before printing, so 3.5714 becomes 3.57.
  // Only the two tiered files enter the sums; the kept one counts on neither side.
  const std::string ratio = repr_double(std::strtod(fixed(double(pa + pb) / double(qa + qb), 2).c_str(), nullptr));
  // Compares from the last "tiered " onwards, so whatever is printed before the summary isn't
  // pinned here.
  EXPECT_EQ(r.out.substr(r.out.rfind("tiered ")), "tiered 2 file(s): " + with_commas(uint64_t(pa + pb)) + " -> " +
                                                     with_commas(uint64_t(qa + qb)) + " B = " + ratio + "x smaller\n");
  EXPECT_NE(r.err.find("kept " + data + "/sub/lossy.parquet"), std::string::npos) << r.err;

  for (const char* gone : {"a.parquet", "sub/b.parquet"}) EXPECT_FALSE(fs::exists(data + "/" + gone)) << gone;
  for (const char* there : {"a.parquet.qz7", "a.parquet.qz7.schema.json", "sub/b.parquet.qz7",
                            "sub/b.parquet.qz7.schema.json", ".hidden.parquet", ".cache/c.parquet", "X.PARQUET",
                            "sub/lossy.parquet", "dir.parquet"})
    EXPECT_TRUE(fs::exists(data + "/" + there)) << there;
  for (const char* absent : {"sub/lossy.parquet.qz7", "dir.parquet.qz7", "X.PARQUET.qz7"})
    EXPECT_FALSE(fs::exists(data + "/" + absent)) << absent;
  // No work directories left behind.
  for (const auto& e : fs::recursive_directory_iterator(data))
    EXPECT_EQ(e.path().filename().string().find(".qz7tier"), std::string::npos) << e.path();

  // The tiered tree serves the same tables.
  ColdTierGateway gw(data, GatewayOptions{.cache_dir = scratch / "cache"});
  // The plain a.parquet is gone by now, so this table can come only from its container.
  EXPECT_TRUE(same_table(*parse_parquet(*gw.materialize("a.parquet")), *ta));

  // A second run converts nothing new (the kept file is tried again and
  // kept again); a missing root has nothing to do.
  ProcessResult second = coldtier({"tier", data});
  EXPECT_EQ(second.status, TIER_INCOMPLETE_STATUS) << second.err;
  EXPECT_EQ(second.out.substr(second.out.rfind("tiered ")), "tiered 0 file(s): 0 -> 0 B = 0x smaller\n");
  EXPECT_TRUE(fs::exists(data + "/sub/lossy.parquet"));
  // With the kept file out of the way the next run ends with 0: the status depends on files left
  // untiered, not on how many were converted.
  fs::remove(data + "/sub/lossy.parquet");
  ProcessResult third = coldtier({"tier", data});
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.out, "tiered 0 file(s): 0 -> 0 B = 0x smaller\n");
  ProcessResult missing = coldtier({"tier", scratch / "missing"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "tiered 0 file(s): 0 -> 0 B = 0x smaller\n");
}

// A file that cannot be converted is counted as failed and stays as it was;
// the files before and after it are tiered.
TEST_F(ColdtierProgram, TierCountsAnUnreadableFileAndGoesOn) {
  // The nesting puts a good file on either side of the bad one, at the root and one level below
  // it.
  fs::create_directories(data + "/sub/deeper");
  write_parquet(data + "/a.parquet", *sample_table(10));
  write_text(data + "/sub/bad.parquet", "this is no parquet file");
  write_parquet(data + "/sub/deeper/c.parquet", *sample_table(10));
  ProcessResult r = coldtier({"tier", data});
  EXPECT_EQ(r.status, TIER_INCOMPLETE_STATUS);
  EXPECT_NE(r.err.find("warning: failed " + data + "/sub/bad.parquet: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error: 1 file(s) not tiered (0 kept, 1 failed)"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("tiered 2 file(s): "), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(data + "/a.parquet"));
  EXPECT_TRUE(fs::exists(data + "/a.parquet.qz7"));
  // The source must survive a failed conversion byte for byte, and no container may appear beside
  // it.
  EXPECT_EQ(read_text(data + "/sub/bad.parquet"), "this is no parquet file");
  EXPECT_FALSE(fs::exists(data + "/sub/bad.parquet.qz7"));
  EXPECT_FALSE(fs::exists(data + "/sub/deeper/c.parquet"));
  EXPECT_TRUE(fs::exists(data + "/sub/deeper/c.parquet.qz7"));
}

TEST(ColdtierTierSummary, TotalsWithSeparatorsAndTheRatio) {
  struct Case {
    int64_t files, parquet, qz7;
    // Empty when there is nothing to compare; the summary then prints "0x" instead of dividing by
    // zero.
    std::optional<double> ratio;
    std::string line;
  };
  const std::vector<Case> cases = {
      {3, 1234567, 345678, 3.57, "tiered 3 file(s): 1,234,567 -> 345,678 B = 3.57x smaller"},
      {1, 400, 100, 4.0, "tiered 1 file(s): 400 -> 100 B = 4.0x smaller"},
      {1, 350, 100, 3.5, "tiered 1 file(s): 350 -> 100 B = 3.5x smaller"},
      {0, 0, 0, std::nullopt, "tiered 0 file(s): 0 -> 0 B = 0x smaller"},
  };
  for (const auto& c : cases) {
    TierResult r;
    r.files = c.files;
    r.parquet_bytes = c.parquet;
    r.qz7_bytes = c.qz7;
    // Set by hand like the other fields, so this test covers only the formatting and not how the
    // ratio is worked out.
    r.ratio = c.ratio;
    EXPECT_EQ(tier_summary(r), c.line);
  }
  TierResult r;
  // The other fields keep their defaults, which the dump shows as 0. A whole ratio has to be
  // written as 1.0, not 1.
  r.ratio = 1.0;
  EXPECT_EQ(r.to_json().dump(), R"({"files":0,"parquet_bytes":0,"qz7_bytes":0,"ratio":1.0})");
}

}  // namespace
}  // namespace qz7::coldtier
