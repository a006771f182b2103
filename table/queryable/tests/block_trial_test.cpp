// A bake-off's first, cheaper measure of a queryable encode: the bounds it
// gives must hold the plain encode's size at every step, and once finished
// the same trial must encode exactly as a plain encode does.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "qz7/block_trial.hpp"
#include "qz7/container.hpp"
#include "qz7/files.hpp"
#include "qz7/qcolumnar_codec.hpp"
#include "test_util.hpp"

using namespace qz7;
using qz7::testing::testdata;

namespace {

// As the bake-off counts a structured candidate.
uint64_t counted(const QueryableColumnar& codec, const EncodeResult& r) {
  return 5 + pack(r.streams, 6, B_XZ, codec.stored_streams()).body.size();
}

}  // namespace

TEST(QueryableBlockTrial, BoundsHoldAndTheFinishedEncodeIsThePlainOne) {
  struct Case {
    const char* file;
    const char* delimiter;
    const char* why;
  };
  const Case cases[] = {
      {"logs/loghub/Linux_2k.log", ";", "one long block of verbatim lines"},
      {"logs/loghub/HealthApp_2k.log", "|", "a long text column beside typed ones"},
      {"logs/loghub/OpenSSH_2k.log", ";", "zstd well ahead of LZMA2 on a long block"},
      {"csv/airports.csv", ",", "a real table of many columns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.why);
    const std::string path = testdata(c.file);
    QueryableColumnar plain_codec(c.delimiter);
    const EncodeResult plain = plain_codec.encode(path);
    const uint64_t exact = counted(plain_codec, plain);

    QueryableColumnar codec(c.delimiter);
    const std::shared_ptr<BlockTrial> trial = codec.new_block_trial();
    ASSERT_TRUE(trial);
    codec.set_block_trial(trial);
    const EncodeResult deferred = codec.encode(path);
    ASSERT_GT(trial->deferred_blocks(), 0u);
    // Deferred blocks are real blocks: the encode restores the file.
    QueryableColumnar dec(c.delimiter);
    EXPECT_TRUE(dec.decode(deferred.streams) == read_file(path));

    const uint64_t size = counted(codec, deferred);
    auto expect_bounds = [&](const char* step) {
      EXPECT_LE(trial->lower_bound(size), exact) << step;
      EXPECT_GE(trial->upper_bound(size), exact) << step;
    };
    expect_bounds("deferred");
    trial->settle_ready();
    expect_bounds("those made settled");
    const uint64_t unsettled = trial->unsettled_blocks();
    if (unsettled > 0) {
      trial->settle_one();
      EXPECT_LT(trial->unsettled_blocks(), unsettled);
      expect_bounds("one settled");
    }
    trial->settle_all();
    EXPECT_EQ(trial->unsettled_blocks(), 0u);
    expect_bounds("all settled");
    // Settled, only the index's few bytes a block are left open.
    EXPECT_LE(trial->upper_bound(size) - trial->lower_bound(size), 16 * trial->deferred_blocks() + 128);

    trial->finish();
    EXPECT_TRUE(codec.encode(path).streams == plain.streams);
  }
}

// A trial whose bake-off ended without its zstd candidates is let go once
// they have run: a long-lived caller (a gateway, the desktop app) must not
// keep every trial's blocks.
TEST(QueryableBlockTrial, ATrialLeftBehindGoesOnceItsJobsEnd) {
  std::weak_ptr<BlockTrial> left;
  {
    QueryableColumnar codec(";");
    const std::shared_ptr<BlockTrial> trial = codec.new_block_trial();
    ASSERT_TRUE(trial);
    codec.set_block_trial(trial);
    codec.encode(testdata("logs/loghub/Linux_2k.log"));
    ASSERT_GT(trial->deferred_blocks(), 0u);
    left = trial;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!left.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(left.expired());
}
