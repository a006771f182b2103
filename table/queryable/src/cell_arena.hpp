// Storage for the encoder's cell texts that are no slice of a record's
// text (an unescaped quoted field, a digit run written anew): cells are
// held as views, 16 bytes each, and these texts must not move under them.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace qz7::qtable {

// Text is copied into chunks that are never reallocated, so a view that
// keep() returns stays valid until clear() or the arena's end (moving the
// arena keeps it valid too).
class CellArena {
 public:
  std::string_view keep(std::string_view s) {
    if (s.empty()) return {};
    if (room_ < s.size()) grow(s.size());
    char* at = next_;
    std::memcpy(at, s.data(), s.size());
    next_ += s.size();
    room_ -= s.size();
    return {at, s.size()};
  }

  // Forgets every text (their views dangle); the first chunk is reused, so
  // an arena cleared per record costs no allocation.
  void clear() {
    if (chunks_.empty()) return;
    chunks_.resize(1);
    next_ = chunks_[0].get();
    room_ = first_size_;
    last_size_ = first_size_;
  }

 private:
  // Small first chunks for arenas that hold a few texts, larger ones as it
  // fills, each at most kMaxChunk unless one text needs more.
  static constexpr size_t kFirstChunk = size_t(4) << 10;
  static constexpr size_t kMaxChunk = size_t(1) << 20;

  void grow(size_t need) {
    const size_t size = std::max(need, chunks_.empty() ? kFirstChunk : std::min(last_size_ * 2, kMaxChunk));
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    if (chunks_.size() == 1) first_size_ = size;
    last_size_ = size;
    next_ = chunks_.back().get();
    room_ = size;
  }

  std::vector<std::unique_ptr<char[]>> chunks_;
  char* next_ = nullptr;
  size_t room_ = 0;
  size_t first_size_ = 0, last_size_ = 0;
};

}  // namespace qz7::qtable
