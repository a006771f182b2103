/*
 * Builds a Bloom filter over a block's keys and tests a key against it; both sides must derive the
 * same bit positions, so changing either hash makes stored filters miss keys they hold.
 */
#include "table_internal.hpp"

namespace qz7::qtable {

// Bloom filters of a column block: keys a query compares for equality.

static uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}
static uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}
constexpr int kBloomHashes = 7;

Bytes table_detail::build_bloom(const std::vector<std::string_view>& keys) {
  uint64_t bits = std::max<uint64_t>(64, keys.size() * 10);
  // Rounds up to whole bytes: 7 keys give 70 bits, then 72, so 9 bytes after the count byte.
  bits = (bits + 7) / 8 * 8;
  Bytes out(1, char(kBloomHashes));
  Bytes arr(bits / 8, '\0');
  for (const auto& k : keys) {
    // The odd step over an even bit count makes successive probes differ.
    uint64_t h1 = fnv1a(k), h2 = mix64(h1) | 1;
    for (int i = 0; i < kBloomHashes; ++i) {
      uint64_t b = (h1 + uint64_t(i) * h2) % bits;
      arr[b / 8] = static_cast<char>(arr[b / 8] | (1 << (b % 8)));
    }
  }
  return out + arr;
}

bool table_detail::bloom_may_contain(BytesView bloom, std::string_view key) {
  // With no bit array the modulo below would divide by zero; true rules nothing out.
  if (bloom.size() < 2) return true;
  int k = static_cast<uint8_t>(bloom[0]);
  BytesView arr = bloom.substr(1);
  uint64_t bits = arr.size() * 8;
  uint64_t h1 = fnv1a(key), h2 = mix64(h1) | 1;
  for (int i = 0; i < k; ++i) {
    uint64_t b = (h1 + uint64_t(i) * h2) % bits;
    if (!(static_cast<uint8_t>(arr[b / 8]) & (1 << (b % 8)))) return false;
  }
  return true;
}

}  // namespace qz7::qtable
