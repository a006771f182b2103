// Tiering never loses a file: what it records for the gateways, the modes it
// keeps, files replaced while they are tiered, what killed runs leave, and
// kill -9 at random points of real runs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "coldtier_test_util.hpp"
#include "qz7/hash.hpp"
#include "qz7/json.hpp"

namespace qz7::coldtier {
namespace {

using namespace testing;
namespace fs = std::filesystem;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<std::string> names_beginning(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

class ColdtierTier : public ::testing::Test {
 protected:
  testkit::Scratch scratch{"qz7_coldtier_test"};
  std::string data = scratch / "data";
  std::string tmp = scratch / "tmp";
  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(tmp);
  }
};

// Containers and sidecars keep the Parquet file's mode, and the sidecar
// records the served object, so that its size and MD5 are known before
// anything is converted and match what the gateway then serves.
TEST_F(ColdtierTier, KeepsModesAndRecordsTheServedObject) {
  struct Case {
    std::string name;
    mode_t mode;
  };
  const std::vector<Case> cases = {{"shared.parquet", 0644}, {"group.parquet", 0640}, {"own.parquet", 0600}};
  for (const auto& c : cases) {
    write_parquet(data + "/" + c.name, *sample_table(2000));
    ASSERT_EQ(::chmod((data + "/" + c.name).c_str(), c.mode), 0);
  }
  ScopedTempDir private_tmp(tmp);
  TierResult r = tier_dir_to_qz7(data);
  EXPECT_EQ(r.files, 3);
  EXPECT_TRUE(r.kept.empty() && r.failed.empty());

  ColdTierGateway gw(data, GatewayOptions{.cache_dir = scratch / "cache"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string container = data + "/" + c.name + QZ7_SUFFIX;
    EXPECT_EQ(mode_of(container), c.mode);
    EXPECT_EQ(mode_of(container + bridges::SIDECAR_SUFFIX), c.mode);
    const uint64_t misses = gw.misses();
    auto known = gw.describe(c.name);
    ASSERT_TRUE(known && known->size && known->md5);
    EXPECT_EQ(gw.misses(), misses) << "describe never converts";
    auto bytes = gw.materialize(c.name);
    EXPECT_EQ(*known->size, bytes->size());
    EXPECT_EQ(*known->md5, to_hex(md5(*bytes)));
  }
  // A record of another writer is not believed.
  const std::string container = data + "/shared.parquet" + QZ7_SUFFIX;
  Json side = *bridges::load_schema(container);
  side[SERVED_RECORD]["writer"] = "someone else";
  write_text(container + bridges::SIDECAR_SUFFIX, bridges::sidecar_text(side));
  ColdTierGateway fresh(data, GatewayOptions{.cache_dir = scratch / "other-cache"});
  EXPECT_FALSE(fresh.describe("shared.parquet")->size);
  EXPECT_TRUE(fs::is_empty(tmp)) << "the run leaves nothing in the temporary directory";
}

// Tiering a file again moves its new sidecar into place before its new
// container: a read in between never gets the old values under the new
// columns, and the pair, once whole, is served.
TEST_F(ColdtierTier, ReadsBetweenTheTwoMovesOfAReplacementServeNoMixedTable) {
  auto before = sample_table(500);
  auto after = sample_table(500, 7)->RenameColumns({"price", "who", "rate"}).ValueOrDie();
  fs::create_directories(data + "/old");
  fs::create_directories(data + "/new");
  write_parquet(data + "/old/t.parquet", *before);
  write_parquet(data + "/new/t.parquet", *after);
  ScopedTempDir private_tmp(tmp);
  ASSERT_TRUE(tier_dir_to_qz7(data).failed.empty());
  const std::string container = data + "/old/t.parquet" + QZ7_SUFFIX;
  fs::rename(data + "/new/t.parquet" + QZ7_SUFFIX + bridges::SIDECAR_SUFFIX, container + bridges::SIDECAR_SUFFIX);

  ColdTierGateway gw(data, GatewayOptions{.cache_dir = scratch / "cache"});
  EXPECT_THROW(gw.materialize("old/t.parquet"), OSError);
  fs::rename(data + "/new/t.parquet" + QZ7_SUFFIX, container);
  auto bytes = gw.materialize("old/t.parquet");
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(same_table(*parse_parquet(*bytes), *after));
}

// The served Parquet cuts its rows where the original did (the container
// takes the file's row-group length), compressed and with statistics, so
// that engines prune and fetch as they did on the original.
TEST_F(ColdtierTier, ServedRowGroupsFollowTheOriginal) {
  auto table = sample_table(3000);
  write_text(data + "/even.parquet", bridges::table_to_parquet(*table, 700));
  // Uneven groups: the container keeps its own default length.
  {
    auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
    auto writer = parquet::arrow::FileWriter::Open(*table->schema(), arrow::default_memory_pool(), sink).ValueOrDie();
    for (auto [off, len] : std::vector<std::pair<int64_t, int64_t>>{{0, 1000}, {1000, 500}, {1500, 1500}})
      ASSERT_TRUE(writer->WriteTable(*table->Slice(off, len), len).ok());
    ASSERT_TRUE(writer->Close().ok());
    write_text(data + "/uneven.parquet", sink->Finish().ValueOrDie()->ToString());
  }
  ScopedTempDir private_tmp(tmp);
  EXPECT_EQ(tier_dir_to_qz7(data).files, 2);
  ColdTierGateway gw(data, GatewayOptions{.cache_dir = scratch / "cache"});
  struct Case {
    std::string key;
    std::vector<int64_t> groups;
  };
  for (const Case& c : std::vector<Case>{{"even.parquet", {700, 700, 700, 700, 200}}, {"uneven.parquet", {3000}}}) {
    SCOPED_TRACE(c.key);
    auto bytes = gw.materialize(c.key);
    auto reader = parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(*bytes)));
    auto meta = reader->metadata();
    std::vector<int64_t> groups;
    for (int g = 0; g < meta->num_row_groups(); g++) {
      groups.push_back(meta->RowGroup(g)->num_rows());
      for (int col = 0; col < meta->num_columns(); col++) {
        auto chunk = meta->RowGroup(g)->ColumnChunk(col);
        EXPECT_EQ(chunk->compression(), parquet::Compression::ZSTD);
        EXPECT_TRUE(chunk->is_stats_set());
      }
    }
    EXPECT_EQ(groups, c.groups);
    EXPECT_TRUE(same_table(*parse_parquet(*bytes), *table));
  }
}

// What a killed run left (its work directories beside the files and in the
// temporary directory) goes at the next run; a live run's stays.
TEST_F(ColdtierTier, RemovesWhatKilledRunsLeft) {
  fs::create_directories(data + "/sub");
  write_parquet(data + "/sub/a.parquet", *sample_table(50));
  for (const std::string& dir : {data + "/sub/.qz7tier.dead01", tmp + "/qz7_tier.dead02", data + "/.qz7tier.live01"}) {
    fs::create_directories(dir);
    write_text(dir + "/leftover.csv", "1,2,3\n");
  }
  // A live run holds the lock of its work directory.
  int live = ::open((data + "/.qz7tier.live01").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  {
    ScopedTempDir private_tmp(tmp);
    TierResult r = tier_dir_to_qz7(data);
    EXPECT_EQ(r.files, 1);
  }
  ::close(live);
  EXPECT_FALSE(fs::exists(data + "/sub/.qz7tier.dead01"));
  EXPECT_FALSE(fs::exists(tmp + "/qz7_tier.dead02"));
  EXPECT_TRUE(fs::exists(data + "/.qz7tier.live01/leftover.csv"));
  EXPECT_TRUE(fs::is_empty(tmp));
}

// Columns that carry Parquet field ids (readers of column mapping by id find
// them by those) are not served from a container, which cannot keep them:
// such a file stays Parquet.
TEST_F(ColdtierTier, KeepsAFileWhoseFieldIdsTheContainerCannotHold) {
  auto ids = arrow::key_value_metadata({"PARQUET:field_id"}, {"7"});
  auto table = sample_table(100);
  auto schema = table->schema()->SetField(0, table->schema()->field(0)->WithMetadata(ids)).ValueOrDie();
  write_parquet(data + "/ids.parquet", *arrow::Table::Make(schema, table->columns()));
  ScopedTempDir private_tmp(tmp);
  TierResult r = tier_dir_to_qz7(data);
  EXPECT_EQ(r.kept.size(), 1u);
  EXPECT_TRUE(fs::exists(data + "/ids.parquet"));
  EXPECT_FALSE(fs::exists(data + "/ids.parquet" + QZ7_SUFFIX));
}

// A Parquet file replaced while it is being tiered is never deleted: the
// new version stays as Parquet (or is itself tiered when the replacement
// came before the conversion read it), and no container of the old version
// stands in for a file that is gone.
TEST_F(ColdtierTier, NeverDeletesAFileReplacedWhileTiered) {
  auto old_table = sample_table(15000, 1), new_table = sample_table(15000, 2);
  const std::string p = data + "/swap.parquet";
  const std::string old_bytes = bridges::table_to_parquet(*old_table), new_bytes = bridges::table_to_parquet(*new_table);
  ScopedTempDir private_tmp(tmp);
  // How long one run takes, to spread the replacements over it.
  write_text(p, old_bytes);
  auto t0 = std::chrono::steady_clock::now();
  tier_dir_to_qz7(data);
  const auto run = std::chrono::steady_clock::now() - t0;
  std::mt19937 rnd(7);
  int kept = 0;
  // On a loaded machine a run's length varies: go on past 25 trials until
  // some replacement has landed during a run.
  int trials = 0;
  for (int trial = 0; trial < 25 || (kept == 0 && trial < 100); trial++, trials++) {
    SCOPED_TRACE(trial);
    fs::remove(p + QZ7_SUFFIX);
    fs::remove(p + QZ7_SUFFIX + bridges::SIDECAR_SUFFIX);
    write_text(p, old_bytes);
    write_text(scratch / "new.parquet", new_bytes);
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(run * (rnd() % 1000) / 900);
    TierResult r;
    std::thread tiering([&] { r = tier_dir_to_qz7(data); });
    std::this_thread::sleep_for(delay);
    fs::rename(scratch / "new.parquet", p);
    tiering.join();
    kept += static_cast<int>(r.kept.size());
    if (fs::exists(p)) {
      EXPECT_TRUE(read_text(p) == new_bytes) << "the replacement is never lost";
    } else {
      ASSERT_TRUE(fs::exists(p + QZ7_SUFFIX));
      EXPECT_TRUE(same_table(*bridges::from_qz7_table(p + QZ7_SUFFIX), *new_table))
          << "a deleted file is the one its container holds";
    }
    if (fs::exists(p) && fs::exists(p + QZ7_SUFFIX)) {
      EXPECT_TRUE(same_table(*bridges::from_qz7_table(p + QZ7_SUFFIX), *old_table));
    }
  }
  EXPECT_GT(kept, 0) << "some replacements landed while a file was being tiered";
  std::cout << kept << " of " << trials << " replacements landed while the file was being tiered" << std::endl;
}

// kill -9 at random points of real runs: every file is either its Parquet
// file, unchanged, or a container that gives back its table; a last run
// completes the tree and clears every leftover. QZ7_TIER_KILL_TRIALS sets
// the number of trials (the bench runs 60).
TEST_F(ColdtierTier, KillNineAtRandomPointsLosesNothing) {
  const char* env = std::getenv("QZ7_TIER_KILL_TRIALS");
  const int trials = env ? std::max(1, std::atoi(env)) : 6;
  const int nfiles = 4;
  std::vector<std::shared_ptr<arrow::Table>> tables;
  std::vector<std::string> files, bytes;
  for (int i = 0; i < nfiles; i++) {
    tables.push_back(sample_table(15000, i));
    files.push_back(data + (i % 2 ? "/year=2024/" : "/year=2023/") + "part-" + std::to_string(i) + ".parquet");
    bytes.push_back(bridges::table_to_parquet(*tables.back()));
  }
  auto run_tier = [&](std::optional<std::chrono::microseconds> kill_after) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TMPDIR", tmp.c_str(), 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string exe = bin("coldtier_http"), sub = "tier", root = data;
      char* argv[] = {exe.data(), sub.data(), root.data(), nullptr};
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  };
  auto reset = [&] {
    fs::remove_all(data);
    for (int i = 0; i < nfiles; i++) {
      fs::create_directories(dirname_of(files[i]));
      write_text(files[i], bytes[i]);
    }
  };
  reset();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run_tier(std::nullopt), 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::mt19937 rnd(11);
  for (int trial = 0; trial < trials; trial++) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    reset();
    run_tier(std::chrono::microseconds(whole.count() * static_cast<int64_t>(rnd() % 1000) / 1000));
    // What the killed run left is private to its user.
    for (const std::string& dir : names_beginning(data, ".qz7tier.")) EXPECT_EQ(mode_of(dir), 0700u) << dir;
    for (const auto& e : fs::directory_iterator(tmp)) {
      EXPECT_EQ(mode_of(e.path()), 0700u) << e.path();
      for (const auto& f : fs::directory_iterator(e.path())) EXPECT_EQ(mode_of(f.path()), 0600u) << f.path();
    }
    for (int i = 0; i < nfiles; i++) {
      SCOPED_TRACE(files[i]);
      if (fs::exists(files[i])) {
        EXPECT_TRUE(read_text(files[i]) == bytes[i]);
      } else {
        ASSERT_TRUE(fs::exists(files[i] + QZ7_SUFFIX));
        EXPECT_TRUE(same_table(*bridges::from_qz7_table(files[i] + QZ7_SUFFIX), *tables[i]));
      }
    }
    // The next run finishes the job and clears what the killed one left.
    ASSERT_EQ(run_tier(std::nullopt), 0);
    for (int i = 0; i < nfiles; i++) {
      EXPECT_FALSE(fs::exists(files[i]));
      EXPECT_TRUE(same_table(*bridges::from_qz7_table(files[i] + QZ7_SUFFIX), *tables[i]));
    }
    EXPECT_TRUE(names_beginning(data, ".qz7tier.").empty());
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

}  // namespace
}  // namespace qz7::coldtier
