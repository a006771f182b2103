// The five general-purpose back-ends of the numeric codecs (column optimizer
// and video codec), each at its highest-ratio setting, and the order in which
// a search offers them. Ids are stored in containers and never change.
#pragma once
#include <cstdint>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7::numeric {

constexpr int kBackendXz = 0;      // raw LZMA2 (no .xz container), preset 9
constexpr int kBackendZstd = 1;    // one zstd frame, level 19
constexpr int kBackendBz2 = 2;     // one bzip2 stream, 900k blocks
constexpr int kBackendZlib = 3;    // zlib format, level 9, 32 KiB window
constexpr int kBackendBrotli = 4;  // brotli quality 11, window 22
constexpr int kBackendCount = 5;

struct BackendOptions {
  // The column optimizer's back-end 0 sets LZMA_PRESET_EXTREME; the video
  // codec's does not. Decoding is the same either way.
  bool xz_extreme = true;
  // Decoding: the size the output is expected to reach (0: unknown), so
  // that its buffer is made once.
  uint64_t size_hint = 0;
};

// True for the ids 0 to 4.
bool backend_known(int id);
// "xz", "zstd", "bz2", "zlib", "brotli"; KeyError naming the id otherwise.
const char* backend_name(int id);
// Ids a search tries, in trial order (ties go to the earlier one):
// 0, 2, 3, then 1 and 4 (zstd and brotli are always linked in this build).
const std::vector<int>& offered_backends();

// Compresses data with back-end id; KeyError for an unknown id.
Bytes backend_compress(int id, BytesView data, const BackendOptions& opt = {});
// Decompresses one stream of back-end id, producing at most max_out bytes
// (OutputLimitExceeded beyond). A damaged, truncated or foreign stream fails
// with the library's error kind (LZMAError, ZstdError, OSError, zlib.error,
// brotli.error); KeyError for an unknown id.
Bytes backend_decompress(int id, BytesView data, uint64_t max_out, const BackendOptions& opt = {});

}  // namespace qz7::numeric
