// Frame-sequence coder and its container (".qz7v").
//
// Layout, little-endian: "QZ7V", version u8, frame count u32, height u32,
// width u32, residual back-end u8, motion back-end u8, one method byte per
// frame, u32 motion payload length and payload, u32 residual payload length
// and payload, then the SHA-256 of the frames with every value cut to its low
// 32 bits (4 little-endian bytes each). See docs/qz7v-format.md.
#pragma once
#include <cstdint>
#include <utility>

#include "qz7/bytes.hpp"
#include "qz7/numeric/backends.hpp"
#include "qz7/numeric/intcode.hpp"
#include "qz7/video/frames.hpp"

namespace qz7::video {

inline constexpr char MAGIC[] = "QZ7V";
constexpr uint8_t VERSION = 1;
constexpr size_t HEADER_SIZE = 19;  // magic and fixed fields; method bytes follow
constexpr size_t TRAILER_SIZE = 32;

// Frame method ids, one byte per frame.
constexpr uint8_t M_RAW = 0;
constexpr uint8_t M_INTRA = 1;
constexpr uint8_t M_INTER = 2;

// Most bytes one decompressed stream may grow to.
constexpr uint64_t kMaxStreamBytes = uint64_t(16) << 30;

// The video codec's back-end settings: raw LZMA2 at preset 9 without the
// extreme flag; ids 1 to 4 as the numeric optimizer's.
const numeric::BackendOptions& backend_options();

// Reads n signed varints of buf from byte offset pos; returns them with the
// offset after the last one. n = 0 returns pos unchanged whatever buf holds.
// IndexError when buf ends early, OverflowError for a value beyond 64 bits.
numeric::Unpacked unvarint(BytesView buf, uint64_t n, size_t pos = 0);

// (back-end id, payload): the shortest output among the offered back-ends,
// earliest on ties; (0, "") for an empty stream.
std::pair<int, Bytes> best_codec(BytesView stream);

// Container of a non-empty sequence: per frame the cheapest of raw, intra
// gradient and (after the first frame, when H and W are at least BLOCK)
// block motion compensation; ties go to raw, then intra. ValueError for an
// empty sequence or counts and payloads beyond 32 bits.
Bytes encode_frames(const FrameSequence& frames);

// Rebuilds the frames of a container. Every count is checked against the
// bytes present before anything is allocated. Fails with QZ7Error "not an
// QZ7V container" for a wrong magic, QZ7Error for any malformed field or
// stream (library errors of the back-ends included), and ValueError
// "integrity check failed (QZ7V trailer mismatch)" when the rebuilt frames do
// not match the trailer. Bytes after the trailer are ignored.
FrameSequence decode_frames(BytesView blob);

// The trailer of a sequence.
Bytes frames_digest(const FrameSequence& frames);

}  // namespace qz7::video
