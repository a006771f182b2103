#include "qz7/block_trial.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "table.hpp"

namespace qz7 {

uint64_t BlockTrial::deferred_blocks() const {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t n = 0;
  for (const auto& [raw, e] : blocks_) n += e.count;
  return n;
}

uint64_t BlockTrial::unsettled_blocks() const {
  int64_t change;
  uint64_t bytes, n;
  tally(change, bytes, n);
  return n;
}

void BlockTrial::tally(int64_t& change, uint64_t& unsettled_bytes, uint64_t& unsettled) const {
  std::lock_guard<std::mutex> lock(mu_);
  change = 0;
  unsettled_bytes = unsettled = 0;
  for (const auto& [raw, e] : blocks_) {
    if (e.block) {
      change += (static_cast<int64_t>(e.block->size()) - static_cast<int64_t>(e.written)) * static_cast<int64_t>(e.count);
    } else {
      unsettled_bytes += e.written * e.count;
      unsettled += e.count;
    }
  }
}

uint64_t BlockTrial::lower_bound(uint64_t deferred_size) const {
  int64_t change;
  uint64_t bytes, n;
  tally(change, bytes, n);
  const int64_t lead = static_cast<int64_t>(bytes / 5 + n * 64);
  const int64_t index = static_cast<int64_t>(deferred_blocks() * 8 + 64);
  return static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(deferred_size) + change - lead - index));
}

uint64_t BlockTrial::upper_bound(uint64_t deferred_size) const {
  int64_t change;
  uint64_t bytes, n;
  tally(change, bytes, n);
  const int64_t growth = static_cast<int64_t>(bytes / 100 + n);
  const int64_t index = static_cast<int64_t>(deferred_blocks() * 8 + 64);
  return static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(deferred_size) + change + growth + index));
}

std::optional<Bytes> BlockTrial::settled_block(BytesView raw) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = blocks_.find(raw);
  if (it == blocks_.end()) return std::nullopt;
  return it->second.block;
}

void BlockTrial::note_deferred(BytesView raw, std::optional<Bytes> lzma, uint64_t written) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = blocks_.find(raw);
  if (it == blocks_.end()) it = blocks_.emplace(std::string(raw), Entry{std::move(lzma), written, 0, std::nullopt}).first;
  ++it->second.count;
}

// Entries stay where they are once made and only their block is set here,
// so this runs unlocked while nothing encodes.
void BlockTrial::settle(const std::string& raw, Entry& e) {
  Bytes block = qtable::auto_block_from_lzma(raw, e.lzma);
  std::lock_guard<std::mutex> lock(mu_);
  e.block = std::move(block);
}

void BlockTrial::settle_one() {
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

void BlockTrial::settle_all() {
  std::vector<std::pair<const std::string, Entry>*> todo;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& item : blocks_)
      if (!item.second.block) todo.push_back(&item);
  }
  // Longest first, so that the last to start are the shortest.
  std::sort(todo.begin(), todo.end(), [](const auto* a, const auto* b) { return a->first.size() > b->first.size(); });
  const size_t workers = std::min<size_t>(todo.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<size_t> next{0};
  std::mutex err_mu;
  std::exception_ptr err;
  auto work = [&] {
    for (size_t i; (i = next++) < todo.size();) {
      try {
        settle(todo[i]->first, todo[i]->second);
      } catch (...) {
        std::lock_guard<std::mutex> lock(err_mu);
        if (!err) err = std::current_exception();
        next = todo.size();
      }
    }
  };
  std::vector<std::thread> pool;
  for (size_t w = 1; w < workers; ++w) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: fewer do the work
    }
  }
  work();
  for (auto& t : pool) t.join();
  if (err) std::rethrow_exception(err);
}

}  // namespace qz7
