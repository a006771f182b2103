#include "table_block_trial.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <vector>

#include "qz7/compression.hpp"
#include "qz7/executor.hpp"
#include "table.hpp"

namespace qz7 {

namespace {
// zstd candidates running ahead in the whole process, bounded by the
// executor's threads (a long-lived caller may leave some behind with every
// bake-off).
std::atomic<unsigned> running_ahead{0};
}  // namespace

uint64_t TableBlockTrial::deferred_blocks() const {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t n = 0;
  for (const auto& [raw, e] : blocks_) n += e.count;
  return n;
}

uint64_t TableBlockTrial::unsettled_blocks() const { return tally().unsettled; }

TableBlockTrial::Tally TableBlockTrial::tally() const {
  std::lock_guard<std::mutex> lock(mu_);
  Tally t;
  for (const auto& [raw, e] : blocks_) {
    const auto count = static_cast<int64_t>(e.count);
    t.index += static_cast<int64_t>(e.count) * 8;
    if (e.block) {
      t.change += (static_cast<int64_t>(e.block->size()) - static_cast<int64_t>(e.written)) * count;
      continue;
    }
    t.unsettled += e.count;
    // A block LZMA2 failed on was written stored: zstd may shrink it to
    // almost nothing.
    const auto written = static_cast<int64_t>(e.written);
    t.shrink += (e.lzma ? written / 5 + 64 : written) * count;
    t.growth += (written / 100 + 1) * count;
  }
  t.index += 64;
  return t;
}

uint64_t TableBlockTrial::lower_bound(uint64_t deferred_size) const {
  const Tally t = tally();
  return static_cast<uint64_t>(
      std::max<int64_t>(0, static_cast<int64_t>(deferred_size) + t.change - t.shrink - t.index));
}

uint64_t TableBlockTrial::upper_bound(uint64_t deferred_size) const {
  const Tally t = tally();
  return static_cast<uint64_t>(
      std::max<int64_t>(0, static_cast<int64_t>(deferred_size) + t.change + t.growth + t.index));
}

std::optional<Bytes> TableBlockTrial::settled_block(BytesView raw) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = blocks_.find(raw);
  if (it == blocks_.end()) return std::nullopt;
  return it->second.block;
}

void TableBlockTrial::begin_deferred(BytesView raw) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = blocks_.find(raw);
  if (it != blocks_.end()) return;
  it = blocks_.emplace(std::string(raw), Entry()).first;
  begin_zstd(it->first, it->second);
}

void TableBlockTrial::note_deferred(BytesView raw, std::optional<Bytes> lzma, uint64_t written, bool brotli) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = blocks_.find(raw);
  if (it == blocks_.end()) it = blocks_.emplace(std::string(raw), Entry()).first;
  Entry& e = it->second;
  if (e.count++ == 0) {
    e.lzma = std::move(lzma);
    e.written = written;
    e.brotli = brotli;
  }
}

// Called locked. The queued job keeps the trial (and so raw) alive until it
// has run; a bake-off decided without its result leaves it to finish on its
// own. The task itself must not hold the trial: its function lives as long
// as the future the trial keeps, and the two would keep each other.
void TableBlockTrial::begin_zstd(const std::string& raw, Entry& e) {
  std::shared_ptr<TableBlockTrial> self = weak_from_this().lock();
  if (raw.size() > kAheadMax || !self) return;
  if (running_ahead++ >= Executor::shared().threads()) {
    --running_ahead;
    return;
  }
  auto job = std::make_shared<std::packaged_task<Bytes()>>([&raw] { return zstd_compress_checked(raw, 19); });
  e.zstd = job->get_future().share();
  Executor::shared().post([job, self] {
    (*job)();
    --running_ahead;
  });
}

// Entries stay where they are once made and only their block is set here,
// so this runs unlocked while nothing encodes.
void TableBlockTrial::settle(const std::string& raw, Entry& e) {
  // A candidate still queued is run here (or by the pool meanwhile).
  if (e.zstd.valid())
    Executor::shared().help_until(
        [&] { return e.zstd.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  Bytes zstd = e.zstd.valid() ? e.zstd.get() : zstd_compress_checked(raw, 19);
  Bytes block = qtable::auto_block(raw, e.lzma, std::move(zstd));
  if (e.brotli) block = qtable::or_brotli(raw, std::move(block));
  std::lock_guard<std::mutex> lock(mu_);
  e.block = std::move(block);
}

void TableBlockTrial::settle_ready() {
  std::vector<std::pair<const std::string, Entry>*> ready;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& item : blocks_)
      if (!item.second.block && item.second.zstd.valid() &&
          item.second.zstd.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        ready.push_back(&item);
  }
  for (auto* item : ready) settle(item->first, item->second);
}

void TableBlockTrial::settle_one() {
  std::pair<const std::string, Entry>* longest = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& item : blocks_)
      if (!item.second.block && (!longest || item.second.written * item.second.count >
                                                 longest->second.written * longest->second.count))
        longest = &item;
  }
  if (longest) settle(longest->first, longest->second);
}

void TableBlockTrial::settle_all() {
  std::vector<std::pair<const std::string, Entry>*> todo;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& item : blocks_)
      if (!item.second.block) todo.push_back(&item);
  }
  // Longest first, so that the last to start are the shortest.
  std::sort(todo.begin(), todo.end(), [](const auto* a, const auto* b) { return a->first.size() > b->first.size(); });
  Executor& pool = Executor::shared();
  pool.for_each(todo.size(), pool.threads(), [&](size_t i) { settle(todo[i]->first, todo[i]->second); });
}

}  // namespace qz7
