// An allocator for liblzma encoders. Without one, liblzma takes its match
// finder's hash table from calloc, whose fresh pages are read before they
// are written: each is first mapped to the shared zero page and then
// copied on its first write, and with several threads running every such
// copy interrupts each CPU the process runs on to flush the old mapping.
// With an allocator of its own, liblzma clears the table itself, so each
// page is written first. Only where the memory comes from changes, never
// the output. Large inputs keep calloc: their tables are large and partly
// never touched, and resident memory counts more there than a short run's
// page faults.
#pragma once
#include <lzma.h>

#include <cstdint>
#include <cstdlib>

namespace qz7 {

inline constexpr uint64_t kPrezeroedTablesMax = uint64_t(4) << 20;

namespace lzma_alloc_detail {

// The tables an encoder gives back are kept (a few per thread, none over a
// MiB) for the next encoder that asks for about as much: a short input meets
// several encoders in turn (its raw candidate, then its streams'), and each
// would otherwise fault in half a megabyte of fresh pages for a few hundred
// bytes of input. Every block carries its size in front of it.
constexpr size_t kHead = 16;
constexpr size_t kKeepMin = size_t(64) << 10;
constexpr size_t kKeepMax = size_t(1) << 20;
constexpr int kKept = 4;

struct Kept {
  void* block[kKept] = {};
  ~Kept() {
    for (void* b : block) std::free(b);
  }
};

inline Kept& kept() {
  thread_local Kept k;
  return k;
}

inline size_t size_of(void* block) { return *static_cast<size_t*>(block); }

inline void* alloc(void*, size_t nmemb, size_t size) {
  if (nmemb != 0 && size > (SIZE_MAX - kHead) / nmemb) return nullptr;
  const size_t n = nmemb * size;
  if (n >= kKeepMin) {
    for (void*& b : kept().block) {
      if (b && size_of(b) >= n && size_of(b) / 2 <= n) {
        void* p = b;
        b = nullptr;
        return static_cast<char*>(p) + kHead;
      }
    }
  }
  void* p = std::malloc(n + kHead);
  if (!p) return nullptr;
  *static_cast<size_t*>(p) = n;
  return static_cast<char*>(p) + kHead;
}

inline void release(void*, void* q) {
  if (!q) return;
  void* p = static_cast<char*>(q) - kHead;
  if (size_of(p) >= kKeepMin && size_of(p) <= kKeepMax) {
    for (void*& b : kept().block) {
      if (!b) {
        b = p;
        return;
      }
    }
  }
  std::free(p);
}

}  // namespace lzma_alloc_detail

// For an encoder of input_size bytes; null (liblzma's default) for large ones.
inline const lzma_allocator* lzma_encoder_allocator(uint64_t input_size) {
  if (input_size > kPrezeroedTablesMax) return nullptr;
  static const lzma_allocator allocator{lzma_alloc_detail::alloc, lzma_alloc_detail::release, nullptr};
  return &allocator;
}

}  // namespace qz7
