// The materialisation cache: memory and disk levels, identity of entries,
// eviction, private default directory, one conversion per object.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "coldtier_test_util.hpp"

namespace qz7::coldtier {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class ColdtierCache : public ::testing::Test {
 protected:
  testkit::Scratch scratch{"qz7_coldtier_test"};
  std::string root = scratch / "root";
  std::string cache = scratch / "cache";
  void SetUp() override { fs::create_directories(root); }
  GatewayOptions opts(double mb = 64) {
    GatewayOptions o;
    o.cache_dir = cache;
    o.max_cache_mb = mb;
    return o;
  }
};

TEST_F(ColdtierCache, FirstReadConvertsThenMemoryThenDiskAfterRestart) {
  auto table = sample_table(500);
  make_container(root, "sales.parquet", *table);
  std::string first;
  std::string cp;
  {
    ColdTierGateway gw(root, opts());
    auto bytes = gw.materialize("sales.parquet");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(gw.hits(), 0u);
    EXPECT_EQ(gw.misses(), 1u);
    EXPECT_TRUE(same_table(*parse_parquet(*bytes), *table));
    cp = *gw.cache_path("sales.parquet");
    EXPECT_EQ(read_text(cp).substr(0, bytes->size()), *bytes);  // then their seal
    set_mtime(cp, 1000000);
    auto again = gw.materialize("sales.parquet");
    EXPECT_EQ(again.get(), bytes.get());  // shared, not copied
    EXPECT_EQ(gw.hits(), 1u);
    EXPECT_EQ(mtime_of(cp).tv_sec, 1000000);  // a memory hit leaves the disk copy alone
    EXPECT_EQ(gw.mem_bytes(), bytes->size());
    first = *bytes;
  }
  ColdTierGateway restarted(root, opts());
  auto bytes = restarted.materialize("sales.parquet");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, first);
  EXPECT_EQ(restarted.hits(), 1u);
  EXPECT_EQ(restarted.misses(), 0u);
  EXPECT_GT(mtime_of(cp).tv_sec, 1000000);  // the disk hit refreshed it
  EXPECT_EQ(restarted.mem_keys(), std::vector<std::string>{"sales.parquet"});
}

// A disk copy that was damaged after it was written (a crash before the
// data reached the disk, a bad sector) is produced again, never served.
TEST_F(ColdtierCache, ADamagedDiskCopyIsNeverServed) {
  make_container(root, "sales.parquet", *sample_table(500));
  write_text(root + "/notes.csv", "a,b\n1,2\n3,4\n");
  struct Damage {
    const char* name;
    void (*apply)(const std::string& path);
  };
  const Damage damages[] = {
      {"emptied", [](const std::string& p) { fs::resize_file(p, 0); }},
      {"cut in half", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"one byte flipped",
       [](const std::string& p) {
         std::string b = read_text(p);
         b[b.size() / 2] ^= 0x20;
         write_text(p, b);
       }},
      {"one byte appended", [](const std::string& p) { write_text(p, read_text(p) + "x"); }},
  };
  for (const char* key : {"sales.parquet", "notes.csv"}) {
    std::string good, cp;
    {
      ColdTierGateway gw(root, opts());
      good = *gw.materialize(key);
      cp = *gw.cache_path(key);
    }
    for (const Damage& d : damages) {
      SCOPED_TRACE(std::string(key) + ": " + d.name);
      d.apply(cp);
      ColdTierGateway gw(root, opts());
      auto bytes = gw.materialize(key);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(*bytes, good);
      EXPECT_EQ(gw.misses(), 1u) << "produced again";
      EXPECT_EQ(gw.describe(key)->size, good.size());
      ColdTierGateway after(root, opts());
      EXPECT_EQ(*after.materialize(key), good);
      EXPECT_EQ(after.hits(), 1u) << "the repaired copy serves";
    }
  }
}

TEST_F(ColdtierCache, NamesThatAreNoObjects) {
  make_container(root, "t.parquet", *sample_table(5));
  fs::create_directories(root + "/sub/.inner");
  write_text(root + "/sub/.inner/y.bin", "hidden below");
  write_text(root + "/.hidden", "secret");
  write_text(scratch / "outside.txt", "outside");
  fs::create_directories(scratch / "elsewhere");
  write_text(scratch / "elsewhere/x.bin", "outside too");
  fs::create_symlink(scratch / "outside.txt", root + "/leak.txt");
  fs::create_directory_symlink(scratch / "elsewhere", root + "/door");
  write_text(root + "/inner.txt", "inner");
  fs::create_symlink("inner.txt", root + "/alias.txt");
  ColdTierGateway gw(root, opts());
  for (const std::string& key : std::vector<std::string>{
           "missing.parquet", "sub", "", ".hidden", "t.parquet.qz7.schema.json", "leak.txt", "../outside.txt", "..",
           "a\\b", "c:x", std::string("t.parquet\0", 10), "sub/.inner/y.bin", "sub//x", "sub/", "/inner.txt",
           "door/x.bin", "sub/../inner.txt"}) {
    EXPECT_EQ(gw.materialize(key), nullptr) << key;
    EXPECT_FALSE(gw.cache_path(key).has_value()) << key;
    EXPECT_FALSE(gw.describe(key)) << key;
  }
  EXPECT_EQ(gw.hits() + gw.misses(), 0u);
  EXPECT_TRUE(files_ending(cache, "").empty());
  // A link that stays inside the root is an object like its target.
  auto alias = gw.materialize("alias.txt");
  ASSERT_TRUE(alias);
  EXPECT_EQ(*alias, "inner");
}

// Keys are paths below the root: a Hive-partitioned table is served file by
// file, and what is known of each without converting is told apart from
// what a conversion measures.
TEST_F(ColdtierCache, NestedKeysAndWhatIsKnownWithoutConverting) {
  auto table = sample_table(300);
  fs::create_directories(root + "/year=2024/month=1");
  make_container(root + "/year=2024/month=1", "part-0.parquet", *table);
  write_text(root + "/year=2024/notes.txt", "plain");
  ColdTierGateway gw(root, opts());

  auto plain = gw.describe("year=2024/notes.txt");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->container);
  EXPECT_EQ(plain->size, 5u);

  const std::string key = "year=2024/month=1/part-0.parquet";
  auto before = gw.describe(key);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->container);
  EXPECT_FALSE(before->size) << "nothing converted yet and no record";
  EXPECT_EQ(gw.misses(), 0u) << "describe never converts";

  std::string tag;
  auto bytes = gw.materialize(key, &tag);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(tag, before->tag);
  EXPECT_TRUE(same_table(*parse_parquet(*bytes), *table));
  auto after = gw.describe(key);
  EXPECT_EQ(after->size, bytes->size());
  EXPECT_FALSE(after->md5) << "an MD5 is known only from a record";
  // After a restart the disk cache still tells the size.
  ColdTierGateway again(root, opts());
  EXPECT_EQ(again.describe(key)->size, bytes->size());
  EXPECT_EQ(again.misses() + again.hits(), 0u);
}

TEST_F(ColdtierCache, ContainerWinsOverPlainFileAndPlainFilesServeAsTheyAre) {
  auto table = sample_table(20);
  make_container(root, "both.parquet", *table);
  write_text(root + "/both.parquet", "not what is served");
  write_text(root + "/notes.csv", "a,b\n1,2\n");
  write_text(root + "/empty.bin", "");
  ColdTierGateway gw(root, opts());
  EXPECT_TRUE(same_table(*parse_parquet(*gw.materialize("both.parquet")), *table));
  EXPECT_EQ(*gw.materialize("notes.csv"), "a,b\n1,2\n");
  auto raw = gw.materialize("both.parquet.qz7");  // the container's own bytes
  EXPECT_EQ(*raw, read_text(root + "/both.parquet.qz7"));
  auto empty = gw.materialize("empty.bin");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(gw.misses(), 4u);
}

// Entries belong to one root and one version of the source.
TEST_F(ColdtierCache, ChangedSourceAndOtherRootsAreNeverServedStale) {
  write_text(root + "/data.csv", "version 1");
  ColdTierGateway gw(root, opts());
  EXPECT_EQ(*gw.materialize("data.csv"), "version 1");
  write_text(root + "/data.csv", "version 2, longer");
  EXPECT_EQ(*gw.materialize("data.csv"), "version 2, longer");
  EXPECT_EQ(gw.misses(), 2u);

  const std::string other = scratch / "other";
  fs::create_directories(other);
  write_text(other + "/data.csv", "other root");
  ColdTierGateway gw2(other, opts());
  EXPECT_EQ(*gw2.materialize("data.csv"), "other root");
  EXPECT_NE(*gw.cache_path("data.csv"), *gw2.cache_path("data.csv"));

  // A replaced container after a restart: the old disk copy is not used.
  make_container(root, "t.parquet", *sample_table(10, 1));
  { ColdTierGateway a(root, opts()); ASSERT_TRUE(a.materialize("t.parquet")); }
  auto replacement = sample_table(12, 5);
  make_container(root, "t.parquet", *replacement);
  ColdTierGateway b(root, opts());
  EXPECT_TRUE(same_table(*parse_parquet(*b.materialize("t.parquet")), *replacement));
  EXPECT_EQ(b.misses(), 1u);
}

TEST_F(ColdtierCache, LimitsFromMegabytes) {
  EXPECT_EQ(ColdTierGateway(root, opts(1.9)).max_cache(), 1048576u);
  EXPECT_EQ(ColdTierGateway(root, opts(1.9)).max_mem(), 1048576u);
  EXPECT_EQ(ColdTierGateway(root, opts(0)).max_cache(), 0u);
  EXPECT_EQ(ColdTierGateway(root, GatewayOptions{.cache_dir = cache}).max_cache(), 2048ull * 1048576);
}

TEST_F(ColdtierCache, ZeroLimitKeepsOnlyTheLatestObjectInMemoryAndNothingOnDisk) {
  write_text(root + "/a.bin", std::string(1000, 'a'));
  write_text(root + "/b.bin", std::string(2000, 'b'));
  ColdTierGateway gw(root, opts(0));
  write_text(cache + "/notes.parquet", "not ours");  // eviction removes only our cache files
  EXPECT_EQ(gw.materialize("a.bin")->size(), 1000u);
  EXPECT_EQ(gw.materialize("b.bin")->size(), 2000u);
  EXPECT_EQ(gw.mem_keys(), std::vector<std::string>{"b.bin"});
  EXPECT_EQ(gw.mem_bytes(), 2000u);
  EXPECT_EQ(files_ending(cache, ".parquet"), std::vector<std::string>{"notes.parquet"});
  EXPECT_EQ(*gw.materialize("b.bin"), std::string(2000, 'b'));
  EXPECT_EQ(gw.hits(), 1u);
}

TEST_F(ColdtierCache, EvictionRemovesTheOldestAndADiskHitMakesAFileNewest) {
  const std::string chunk(400 * 1024, 'x');
  for (const char* n : {"a.bin", "b.bin", "c.bin"}) write_text(root + "/" + n, chunk);
  std::string pa, pb;
  {
    ColdTierGateway gw(root, opts(1));
    gw.materialize("a.bin");
    gw.materialize("b.bin");
    pa = *gw.cache_path("a.bin");
    pb = *gw.cache_path("b.bin");
  }
  set_mtime(pa, 1000);
  set_mtime(pb, 2000);
  ColdTierGateway gw(root, opts(1));
  gw.materialize("a.bin");  // disk hit: a is now the newest
  EXPECT_EQ(gw.hits(), 1u);
  gw.materialize("c.bin");  // 1.2 MiB on disk: the oldest (b) goes
  EXPECT_TRUE(fs::exists(pa));
  EXPECT_FALSE(fs::exists(pb));
  EXPECT_TRUE(fs::exists(*gw.cache_path("c.bin")));
  // Memory holds at most the limit: a and c (800 KiB), b never entered.
  EXPECT_EQ(gw.mem_keys(), (std::vector<std::string>{"a.bin", "c.bin"}));
}

TEST_F(ColdtierCache, SixteenConcurrentFirstReadsConvertOnce) {
  make_container(root, "big.parquet", *sample_table(20000));
  ColdTierGateway gw(root, opts());
  std::vector<ObjectBytes> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++) threads.emplace_back([&, i] { got[i] = gw.materialize("big.parquet"); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, *got[0]);
  }
  EXPECT_EQ(gw.misses(), 1u);
  EXPECT_EQ(gw.hits(), 15u);
  EXPECT_EQ(files_ending(cache, ""), std::vector<std::string>{basename_of(*gw.cache_path("big.parquet"))});
}

// First reads of different objects convert side by side, but never more
// than max_conversions at once: each conversion holds its whole table.
TEST_F(ColdtierCache, ConversionsRunAtMostMaxConversionsAtOnce) {
  for (int i = 0; i < 6; i++) make_container(root, "t" + std::to_string(i) + ".parquet", *sample_table(8000, i));
  for (int most : {1, 2}) {
    SCOPED_TRACE(most);
    GatewayOptions o = opts();
    o.max_conversions = most;
    o.cache_dir = scratch / ("cache" + std::to_string(most));
    ColdTierGateway gw(root, o);
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; i++)
      threads.emplace_back([&, i] { EXPECT_TRUE(gw.materialize("t" + std::to_string(i) + ".parquet")); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(gw.misses(), 6u);
    EXPECT_GE(gw.peak_conversions(), 1);
    EXPECT_LE(gw.peak_conversions(), most);
  }
}

// The sidecar names and types the columns: a container read before its
// sidecar arrived is converted again once it is there, also by a gateway
// restarted over the same disk cache.
TEST_F(ColdtierCache, ASidecarThatArrivesLaterIsServed) {
  auto table = sample_table(40);
  make_container(root, "late.parquet", *table);
  const std::string side = root + "/late.parquet.qz7" + bridges::SIDECAR_SUFFIX;
  const std::string held = scratch / "held.json";
  fs::rename(side, held);
  std::string without;
  {
    ColdTierGateway gw(root, opts());
    without = *gw.materialize("late.parquet");
    EXPECT_FALSE(same_table(*parse_parquet(without), *table)) << "without names the first row is taken as a header";
    fs::rename(held, side);
    EXPECT_TRUE(same_table(*parse_parquet(*gw.materialize("late.parquet")), *table));
  }
  ColdTierGateway restarted(root, opts());
  EXPECT_TRUE(same_table(*parse_parquet(*restarted.materialize("late.parquet")), *table));
}

TEST_F(ColdtierCache, FailedConversionCachesNothing) {
  write_text(root + "/bad.parquet.qz7", "QZ7 this is no container at all");
  ColdTierGateway gw(root, opts());
  EXPECT_ANY_THROW(gw.materialize("bad.parquet"));
  EXPECT_ANY_THROW(gw.materialize("bad.parquet"));  // tried afresh, not a stuck result
  EXPECT_EQ(gw.hits() + gw.misses(), 0u);
  EXPECT_TRUE(gw.mem_keys().empty());
  EXPECT_TRUE(files_ending(cache, "").empty());
}

TEST_F(ColdtierCache, DefaultCacheDirectoryIsPrivate) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  const std::string tmp = scratch / "tmp";
  fs::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  {
    ColdTierGateway gw(root, opts());
    EXPECT_EQ(ColdTierGateway(root, GatewayOptions{}).cache_dir(), tmp + "/qz7_coldtier_cache");
    struct stat st {};
    ASSERT_EQ(::stat((tmp + "/qz7_coldtier_cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An existing one with loose permissions is made private.
    ::chmod((tmp + "/qz7_coldtier_cache").c_str(), 0777);
    ColdTierGateway again(root, GatewayOptions{.cache_dir = ""});
    ASSERT_EQ(::stat((tmp + "/qz7_coldtier_cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A link planted at that name is refused.
    fs::remove_all(tmp + "/qz7_coldtier_cache");
    fs::create_directories(scratch / "elsewhere");
    fs::create_symlink(scratch / "elsewhere", tmp + "/qz7_coldtier_cache");
    EXPECT_THROW(ColdTierGateway(root, GatewayOptions{}), OSError);
  }
  // A file where the cache directory should be.
  write_text(scratch / "afile", "x");
  EXPECT_ANY_THROW(ColdTierGateway(root, GatewayOptions{.cache_dir = scratch / "afile"}));
  if (saved.empty()) unsetenv("TMPDIR");
  else setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace qz7::coldtier
