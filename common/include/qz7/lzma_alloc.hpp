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

// For an encoder of input_size bytes; null (liblzma's default) for large ones.
inline const lzma_allocator* lzma_encoder_allocator(uint64_t input_size) {
  if (input_size > kPrezeroedTablesMax) return nullptr;
  static const lzma_allocator allocator{
      [](void*, size_t nmemb, size_t size) -> void* {
        return nmemb != 0 && size > SIZE_MAX / nmemb ? nullptr : std::malloc(nmemb * size);
      },
      [](void*, void* p) { std::free(p); }, nullptr};
  return &allocator;
}

}  // namespace qz7
