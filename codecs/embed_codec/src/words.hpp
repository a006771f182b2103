// Words of an element's field: read and stored in either byte order, and
// split into byte planes. Private to the embed codec.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qz7/codec_kit.hpp"

namespace qz7::embed {

inline uint64_t load_word(BytesView b, size_t size, bool big) {
  if constexpr (std::endian::native == std::endian::little) {
    if (!big) {
      uint64_t v = 0;
      std::memcpy(&v, b.data(), size);
      return v;
    }
  }
  uint64_t v = 0;
  for (size_t k = 0; k < size; ++k) v |= uint64_t(uint8_t(b[big ? size - 1 - k : k])) << (8 * k);
  return v;
}

inline void store_word(uint64_t v, size_t size, bool big, char* out) {
  if constexpr (std::endian::native == std::endian::little) {
    // Fixed sizes, so that the copies are single stores.
    if (!big) {
      switch (size) {
        case 1: *out = static_cast<char>(v); return;
        case 2: std::memcpy(out, &v, 2); return;
        case 4: std::memcpy(out, &v, 4); return;
        case 8: std::memcpy(out, &v, 8); return;
        default: std::memcpy(out, &v, size); return;
      }
    }
  }
  for (size_t k = 0; k < size; ++k) out[big ? size - 1 - k : k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

// The byte planes (kit::shuffle_planes) of n little-endian words of size
// bytes, word(i) each, made as the words are worked out: no copy of the
// words is held beside them.
template <typename Word>
Bytes planes_of(size_t n, size_t size, Word&& word) {
  Bytes planes(n * size, '\0');
  char* const p = planes.data();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t v = word(i);
    for (size_t b = 0; b < size; ++b) p[b * n + i] = static_cast<char>(v >> (8 * b));
  }
  return planes;
}

// The first count bytes of planes_of(n, size, word): what a trial weighs,
// made without the whole planes.
template <typename Word>
Bytes planes_head(size_t n, size_t size, size_t count, Word&& word) {
  Bytes head(std::min(count, n * size), '\0');
  for (size_t b = 0, at = 0; at < head.size(); ++b)
    for (size_t i = 0; i < n && at < head.size(); ++i, ++at) head[at] = static_cast<char>(word(i) >> (8 * b));
  return head;
}

// Word i of the n words whose byte planes these are, read in place.
inline uint64_t plane_word(BytesView planes, size_t n, size_t size, size_t i) {
  uint64_t v = 0;
  for (size_t b = 0; b < size; ++b) v |= uint64_t(uint8_t(planes[b * n + i])) << (8 * b);
  return v;
}

inline int64_t sign_extend(uint64_t v, size_t size) {
  if (size >= 8) return int64_t(v);
  const unsigned shift = unsigned(64 - 8 * size);
  return int64_t(v << shift) >> shift;
}

}  // namespace qz7::embed
