// Ranked and paired columns of the log codec's columns layouts: the column
// kinds, and the recency lists and pairs that encoder and decoder keep
// alike. Internal to the codec; format: docs/log_codec_streams.md.
#pragma once
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qz7/errors.hpp"

namespace qz7::logcols {

// Column kinds (one byte per variable slot in "colh").
enum Kind : uint8_t {
  kText = 0,
  kInt = 1,
  kIntDelta = 2,
  kPad = 3,
  kPadDelta = 4,
  kRankedText = 5,
  kPairedText = 6,  // ranked, predicted from an earlier slot (its distance follows)
  kShared = 7,      // a shared column's (its index follows)
};

// A ranked column names each value by how recently it was last seen: 0 a
// new value (its text follows in the text stream), 1 + r the value r places
// down the recency list, kRecent + 1 + id a value that has dropped off the
// list, by its id (order of first use). Repeats of a few recent values (the
// client of a session, the agent of a client) become short symbols whatever
// their length, and a value seen once costs one symbol more than as text.
//
// A paired column also remembers, for each value of an earlier slot of its
// template (its partner), the value it had the last time the partner had
// that value: symbol 1 is that value (the recency list stays as it was),
// and the others move up by one. Where one field follows from another (the
// size of a path, the agent of a client), most values become symbol 1
// however far back the pair was seen.
constexpr uint32_t kRecent = 1024;

// The partner's value as a key, the same in encoder and decoder on every
// machine (a collision only costs a worse prediction): eight bytes at a
// time, little-endian, each mixed in by a multiply and a shift.
inline uint64_t key_of(std::string_view v) {
  constexpr uint64_t kMul = 0xbf58476d1ce4e5b9ull;
  uint64_t h = 0x9e3779b97f4a7c15ull ^ v.size();
  size_t i = 0;
  auto mix = [&h](uint64_t w) {
    h = (h ^ w) * kMul;
    h ^= h >> 31;
  };
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    mix(w);
  }
  uint64_t w = 0;
  for (size_t k = 0; i < v.size(); ++i, ++k) w |= uint64_t(static_cast<uint8_t>(v[i])) << (8 * k);
  mix(w);
  return h;
}

// Pairs of a paired column: partner key -> id of the column's value, open
// addressing (this runs once per value of the output).
class PairMap {
 public:
  // The slot of key: its id, or kNone when the key is new (then set()).
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t& at(uint64_t key) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t i = index(key);
    while (slots_[i].id != kNone && slots_[i].key != key) i = (i + 1) & (slots_.size() - 1);
    if (slots_[i].id == kNone) {
      slots_[i].key = key;
      ++size_;
    }
    return slots_[i].id;
  }

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t id = kNone;
  };
  size_t index(uint64_t key) const { return static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> 20) & (slots_.size() - 1); }
  void grow() {
    std::vector<Slot> old(std::max<size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.id == kNone) continue;
      size_t i = index(s.key);
      while (slots_[i].id != kNone) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

class RankEncoder {
 public:
  // key: the partner's value for a paired column, else null.
  uint64_t symbol(std::string_view v, const uint64_t* key) {
    const auto [it, fresh] = ids_.try_emplace(v, static_cast<uint32_t>(ids_.size()));
    const uint32_t id = it->second;
    const uint64_t base = key ? 2 : 1;
    if (key) {
      uint32_t& pair = pairs_.at(*key);
      const bool predicted = pair == id;
      pair = id;
      if (predicted) return 1;
    }
    if (!fresh) {
      const auto at = std::find(recent_.begin(), recent_.end(), id);
      if (at != recent_.end()) {
        const uint64_t r = static_cast<uint64_t>(at - recent_.begin());
        std::rotate(recent_.begin(), at, at + 1);
        return base + r;
      }
    }
    recent_.insert(recent_.begin(), id);
    if (recent_.size() > kRecent) recent_.pop_back();
    return fresh ? 0 : base + kRecent + id;
  }

 private:
  std::unordered_map<std::string_view, uint32_t> ids_;
  PairMap pairs_;
  std::vector<uint32_t> recent_;
};

// The decoder's side: values by id (views into the text stream), the
// recency list and the partner's pairs, as the encoder kept them.
struct RankDecoder {
  std::vector<std::string_view> dict;
  std::vector<uint32_t> recent;
  PairMap pairs;
  size_t rpos = 0;     // next symbol in the rank stream
  size_t partner = 0;  // paired: distance back to the partner slot
  // The value of symbol sym (key: the partner's, when paired); new values
  // are read by next_new.
  template <class NextNew>
  std::string_view value(uint64_t sym, const uint64_t* key, NextNew&& next_new) {
    uint32_t* pair = key ? &pairs.at(*key) : nullptr;
    const uint64_t base = key ? 2 : 1;
    uint32_t id;
    if (sym == 0) {
      id = static_cast<uint32_t>(dict.size());
      dict.push_back(next_new());
    } else if (sym == 1 && pair) {
      if (*pair == PairMap::kNone) throw ValueError("paired value without its pair");
      return dict[*pair];
    } else if (sym - base < recent.size()) {
      const auto at = recent.begin() + static_cast<ptrdiff_t>(sym - base);
      id = *at;
      std::rotate(recent.begin(), at, at + 1);
      if (pair) *pair = id;
      return dict[id];
    } else if (sym - base >= kRecent && sym - base - kRecent < dict.size()) {
      id = static_cast<uint32_t>(sym - base - kRecent);
    } else {
      throw ValueError("ranked value out of range");
    }
    recent.insert(recent.begin(), id);
    if (recent.size() > kRecent) recent.pop_back();
    if (pair) *pair = id;
    return dict[id];
  }
};

}  // namespace qz7::logcols
