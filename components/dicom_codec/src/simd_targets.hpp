// The instruction sets libhwy (1.0) may dispatch to, decided as its own
// detection decides them but from the processor description the C library
// took when the process started: asking the processor again (CPUID) traps on
// a virtual machine, about 5 us a question and five questions per copy of
// libhwy.
#pragma once
#include <hwy/targets.h>

#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define QZ7_SIMD_TARGETS_FROM_STARTUP 1
#endif

namespace qz7::dicom::jxl_frames {

#ifdef QZ7_SIMD_TARGETS_FROM_STARTUP
inline int64_t simd_targets_from_startup() {
  const auto reg = [](unsigned leaf, int r) {
    return __x86_get_cpuid_feature_leaf(leaf)->cpuid_array[r];
  };
  const auto bit = [](uint32_t v, int i) { return ((v >> i) & 1u) != 0; };
  const uint32_t c1 = reg(CPUID_INDEX_1, cpuid_register_index_ecx);
  const uint32_t d1 = reg(CPUID_INDEX_1, cpuid_register_index_edx);
  const uint32_t b7 = reg(CPUID_INDEX_7, cpuid_register_index_ebx);
  const uint32_t c7 = reg(CPUID_INDEX_7, cpuid_register_index_ecx);
  const uint32_t c81 = reg(CPUID_INDEX_80000001, cpuid_register_index_ecx);

  const bool ssse3 = bit(d1, 25) && bit(d1, 26) && bit(c1, 0) && bit(c1, 9);
  const bool sse4 = ssse3 && bit(c1, 19) && bit(c1, 20) && bit(c1, 1) && bit(c1, 25);
  const bool avx2 = sse4 && bit(c1, 28) && bit(b7, 5) && bit(c81, 5) && bit(b7, 3) && bit(b7, 8) &&
                    bit(c1, 12) && bit(c1, 29);
  const bool avx3 = avx2 && bit(b7, 16) && bit(b7, 31) && bit(b7, 17) && bit(b7, 30);
  const bool avx3_dl = avx3 && bit(c7, 11) && bit(c7, 10) && bit(c7, 1) && bit(c7, 6) && bit(c7, 9) &&
                       bit(c7, 14) && bit(c7, 12);
  int64_t bits = HWY_SCALAR | HWY_EMU128;
  if (ssse3) bits |= HWY_SSSE3;
  if (sse4) bits |= HWY_SSE4;
  if (avx2) bits |= HWY_AVX2;
  if (avx3) bits |= HWY_AVX3;
  if (avx3_dl) bits |= HWY_AVX3_DL;
  // Registers the system does not save across task switches are not used.
  if (bit(c1, 27)) {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const int64_t wide3 = HWY_AVX3 | HWY_AVX3_DL, wide2 = HWY_AVX2 | wide3;
    if (!bit(lo, 1)) bits &= ~(HWY_SSSE3 | HWY_SSE4 | wide2);
    if (!bit(lo, 2)) bits &= ~wide2;
    if (!bit(lo, 5) || !bit(lo, 6) || !bit(lo, 7)) bits &= ~wide3;
  }
  return bits;
}
#endif

}  // namespace qz7::dicom::jxl_frames
