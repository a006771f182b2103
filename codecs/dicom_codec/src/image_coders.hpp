// Lossless still-image coders for one pixel frame: JPEG XL (libjxl, modular
// lossless) and JPEG-LS (CharLS, NEAR = 0). Samples are unsigned, interleaved
// per pixel, 1 or 3 per pixel, held in 16-bit words (8-bit frames use only
// the low byte of each word).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7::dicom {

struct FrameShape {
  uint32_t width = 0, height = 0;
  uint32_t samples = 1;    // 1 or 3
  uint32_t bytes = 2;      // 1 or 2 per sample
  uint32_t bits = 16;      // significant bits of every sample (2 to 16; JPEG XL: 1 to 16)
  uint64_t count() const { return uint64_t(width) * height * samples; }
};

// The caller's loop over n items, for a coder library that starts no
// threads of its own: runs fn(ctx, i) for every i below n, at most width at
// once; false when the items could not be handed out (none or some ran).
using ParallelFor = bool (*)(size_t n, size_t width, void (*fn)(void* ctx, size_t i), void* ctx);

// The threads a decode may use, and the loop that provides them.
struct Lanes {
  unsigned threads = 1;
  ParallelFor parallel = nullptr;
};

// How hard the JPEG XL encoder searches (the decoder reads any of these).
struct JxlEffort {
  int effort = 9;
  int predictor = 14;          // the library's modular predictor id; -1 its default
  float tree_percent = 100.f;  // pixels used to learn the context tree (with a predictor)
};

// Coded frame, or nothing when the library refused the frame. JPEG XL
// declares s.bits as its sample depth: samples must lie in 0 to 2^bits - 1
// (bits 16 is the whole 16-bit range, as the earlier layout always wrote).
std::optional<Bytes> jxl_encode(const std::vector<uint16_t>& samples, const FrameShape& s, const JxlEffort& e);
std::optional<Bytes> jpegls_encode(const std::vector<uint16_t>& samples, const FrameShape& s);

// Decoded samples; ValueError when the stream is damaged or does not hold a
// frame of exactly this shape. A JPEG XL frame of several groups is decoded
// on up to `threads` threads (the samples do not depend on how many). A
// JPEG-LS stream must end with its end-of-image marker.
std::vector<uint16_t> jxl_decode(BytesView coded, const FrameShape& s, unsigned threads = 1);
std::vector<uint16_t> jpegls_decode(BytesView coded, const FrameShape& s);

}  // namespace qz7::dicom
