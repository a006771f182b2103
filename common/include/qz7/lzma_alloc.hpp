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

namespace kept_tables {

// The tables an encoder gives back are kept (a few per thread, none over a
// MiB) for the next encoder that asks for about as much: a short input meets
// several encoders in turn (its raw candidate, a quick estimate, then its
// streams'), and each would otherwise fault in half a megabyte of fresh
// pages for a few hundred bytes of input. Every block carries its size in
// front of it. Blocks are not cleared: encoders clear what they need.
constexpr size_t kHead = 16;
constexpr size_t kKeepMin = size_t(64) << 10;
constexpr size_t kKeepMax = size_t(1) << 20;
constexpr int kKept = 4;

// Plain thread storage, so that it stays usable while the thread's other
// objects go (an encoder held by one of them gives its tables back then);
// the reaper frees what is kept when the thread ends, and from then on
// given-back blocks are freed at once.
struct Kept {
  void* block[kKept];
  bool reaped;
};

inline Kept& kept_state() {
  thread_local Kept k{};
  return k;
}

struct Reaper {
  ~Reaper() {
    Kept& k = kept_state();
    for (void*& b : k.block) {
      std::free(b);
      b = nullptr;
    }
    k.reaped = true;
  }
};

inline Kept& kept() {
  thread_local Reaper reaper;
  (void)reaper;
  return kept_state();
}

inline size_t size_of(void* block) { return *static_cast<size_t*>(block); }

// A block of at least n bytes: a kept one of at most twice n, else a new
// one. A short-lived user (given back before the next encoder starts) takes
// the largest kept one of up to two and a half times n: the half-megabyte
// hash table an encoder wrote whole, not a larger block it barely touched.
inline void* take(size_t n, bool short_lived = false) {
  if (n > SIZE_MAX - kHead) return nullptr;
  Kept& k = kept();
  if (n >= kKeepMin && !k.reaped) {
    void** pick = nullptr;
    for (void*& b : k.block) {
      if (!b || size_of(b) < n || (short_lived ? size_of(b) / 5 * 2 : size_of(b) / 2) > n) continue;
      if (!short_lived) {
        pick = &b;
        break;
      }
      if (!pick || size_of(b) > size_of(*pick)) pick = &b;
    }
    if (pick) {
      void* p = *pick;
      *pick = nullptr;
      return static_cast<char*>(p) + kHead;
    }
  }
  void* p = std::malloc(n + kHead);
  if (!p) return nullptr;
  *static_cast<size_t*>(p) = n;
  return static_cast<char*>(p) + kHead;
}

inline void give(void* q) {
  if (!q) return;
  void* p = static_cast<char*>(q) - kHead;
  Kept& k = kept();
  if (size_of(p) >= kKeepMin && size_of(p) <= kKeepMax && !k.reaped) {
    for (void*& b : k.block) {
      if (!b) {
        b = p;
        return;
      }
    }
  }
  std::free(p);
}

}  // namespace kept_tables

// For an encoder of input_size bytes; null (liblzma's default) for large ones.
inline const lzma_allocator* lzma_encoder_allocator(uint64_t input_size) {
  if (input_size > kPrezeroedTablesMax) return nullptr;
  static const lzma_allocator allocator{
      [](void*, size_t nmemb, size_t size) -> void* {
        return nmemb != 0 && size > SIZE_MAX / nmemb ? nullptr : kept_tables::take(nmemb * size);
      },
      [](void*, void* p) { kept_tables::give(p); }, nullptr};
  return &allocator;
}

}  // namespace qz7
