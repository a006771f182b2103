// The queryable codecs' BlockTrial.
//
// A block of the "auto" back-end is written with LZMA2, or with zstd level
// 19 where that comes within 1% of LZMA2; zstd at that level costs several
// times LZMA2's time on long blocks. While a trial defers, long blocks are
// written with LZMA2 alone (a valid block, but not always the one a plain
// encode writes), which bounds the plain encode's size, and their zstd
// candidates are begun on threads of their own that nobody waits for
// unless the bounds leave the choice open. Settling a deferred block makes
// its plain block; once finished, the next encode of the same input with
// the same trial writes exactly the plain encode's blocks.
#pragma once
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qz7/block_trial.hpp"
#include "qz7/bytes.hpp"

namespace qz7 {

// Made with std::make_shared: the zstd jobs hold on to it.
class TableBlockTrial final : public BlockTrial, public std::enable_shared_from_this<TableBlockTrial> {
 public:
  // Blocks shorter than this are made in full even while deferring: their
  // zstd candidate is cheap.
  static constexpr uint64_t kDeferFrom = uint64_t(8) << 10;
  // Longer blocks begin no zstd candidate ahead (their encoders' tables are
  // large); at most one per core runs ahead in the process.
  static constexpr uint64_t kAheadMax = uint64_t(256) << 10;

  bool deferring() const { return !finished_; }
  // From now on blocks are made as a plain encode makes them, settled ones
  // taken as they are.
  void finish() override { finished_ = true; }

  uint64_t deferred_blocks() const override;
  uint64_t unsettled_blocks() const override;
  // Settles the blocks whose zstd candidate is already made; the longest
  // unsettled block; all of them, on the cores.
  void settle_ready() override;
  void settle_one() override;
  void settle_all() override;

  // Settled blocks count as they are.
  // zstd is kept only within 1% of LZMA2, so an unsettled block grows by at
  // most that; it is taken to be at best a fifth smaller than LZMA2, less
  // 64 bytes (on long blocks of real tables and logs its lead stays under
  // 15%, or a few dozen bytes where a block shrinks to almost nothing).
  // Each block's entry in the index may change by a few bytes either way.
  uint64_t lower_bound(uint64_t deferred_size) const override;
  uint64_t upper_bound(uint64_t deferred_size) const override;

  // For the block compressor: the plain block of raw once settled.
  std::optional<Bytes> settled_block(BytesView raw) const;
  // For the block compressor: raw is about to be written deferred (its
  // zstd candidate may begin now), and was written as a block of `written`
  // bytes made from its LZMA2 payload (nothing when LZMA2 failed), or as
  // brotli's block where `brotli` says it was weighed and came out smaller
  // (its plain block is then the smaller of that and the auto back-end's,
  // which keeps the bounds: never larger than the block written, nor
  // smaller than the auto back-end's block).
  void begin_deferred(BytesView raw);
  void note_deferred(BytesView raw, std::optional<Bytes> lzma, uint64_t written, bool brotli = false);

 private:
  struct Entry {
    std::optional<Bytes> lzma;
    uint64_t written = 0;
    uint64_t count = 0;
    bool brotli = false;
    std::optional<Bytes> block;
    std::shared_future<Bytes> zstd;  // begun ahead, when valid
  };
  void begin_zstd(const std::string& raw, Entry& e);
  void settle(const std::string& raw, Entry& e);
  // What the plain encode may differ by: settled blocks' change in size,
  // the most unsettled blocks may shrink and grow by, and the index's part.
  struct Tally {
    int64_t change = 0, shrink = 0, growth = 0, index = 0;
    uint64_t unsettled = 0;
  };
  Tally tally() const;

  mutable std::mutex mu_;
  std::atomic<bool> finished_{false};
  std::map<std::string, Entry, std::less<>> blocks_;
};

}  // namespace qz7
