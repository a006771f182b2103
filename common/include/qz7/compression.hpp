// Thin, bounded wrappers over the compression libraries. Every decoder takes
// max_out, the most bytes it may produce, and throws OutputLimitExceeded as
// soon as the data would decode to more (never allocating past max_out + 1).
// Library failures are raised as Failure with the library's kind name
// ("LZMAError", "ZstdError", "OSError"/"EOFError" for bzip2, "zlib.error",
// "brotli.error").
#pragma once
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "qz7/bytes.hpp"
#include "qz7/errors.hpp"

namespace qz7 {

class OutputLimitExceeded : public Failure {
 public:
  explicit OutputLimitExceeded(const std::string& m) : Failure("OutputLimitExceeded", m) {}
};

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

// Back-ends of container payloads; the values are the bytes written on disk.
// Bzip2 and Brotli are read since the raw fallback writes them; a reader
// from before them takes their payloads for xz and refuses them as corrupt.
enum class Backend : uint8_t { Xz = 0, Zstd = 1, Stored = 2, Bzip2 = 3, Brotli = 4 };
// The back-end a payload's byte names. Other ids keep their value and read
// as xz, as they always have (see is_known_backend).
Backend backend_of_id(uint8_t id);
// True for the ids of the enum above.
bool is_known_backend(Backend b);
// "xz" or "zstd" as typed; ValueError otherwise.
Backend parse_backend(const std::string& name);

// .xz stream (LZMA2, CRC64) at a liblzma preset 0-9; extreme adds the flag.
// The dictionary is never larger than the input, and is cut (in whole MiB,
// not below 1 MiB) to the largest with which the encoder needs at most
// mem_cap bytes.
Bytes xz_compress(BytesView data, int preset, bool extreme = false, uint64_t mem_cap = UINT64_MAX);
// Bytes the encoder of xz_compress (not extreme) needs for an input of
// input_size bytes under mem_cap.
uint64_t xz_encoder_memusage(int preset, uint64_t input_size, uint64_t mem_cap = UINT64_MAX);
// True when presets a and b (without extreme) come to the same encoder
// options for input_size bytes under mem_cap, so to the same output.
bool xz_presets_agree(int a, int b, uint64_t input_size, uint64_t mem_cap = UINT64_MAX);
// Decodes the first .xz (or legacy .lzma) stream of data; bytes after its end
// are ignored. A stream cut short fails with LZMAError rather than returning a
// silent prefix. The decoder runs under a fixed memory limit.
Bytes xz_decompress(BytesView data, uint64_t max_out);

// Raw LZMA2 stream without container (one LZMA2 filter). With fitted the
// dictionary is the smallest power of two from 4 KiB that holds the data
// (at most the preset's): the same decoder reads it, and a short input does
// not set up the preset's whole match finder.
// prime: text both sides hold already, read into the dictionary first so that
// the data may refer to it (with fitted, the dictionary holds both).
// mem_cap: the dictionary is cut, as xz_compress's is, so that the encoder
// needs at most that many bytes; the decoder reads the stream all the same.
Bytes lzma2_raw_compress(BytesView data, int preset, bool extreme, bool fitted = false, BytesView prime = {},
                         uint64_t mem_cap = UINT64_MAX);
// The dictionary size lzma2_raw_compress takes for input_size bytes (no prime).
uint64_t lzma2_raw_dictionary(uint64_t input_size, int preset, bool extreme, bool fitted,
                              uint64_t mem_cap = UINT64_MAX);
// hint: the output's expected size (0: unknown), for its buffer. prime: the
// encoder's.
Bytes lzma2_raw_decompress(BytesView data, uint64_t max_out, uint64_t hint = 0, BytesView prime = {});

// Raw LZMA of data whose length the reader knows from elsewhere: without
// LZMA2's chunk headers and end marker, and without the stream's first byte
// (always zero), some eight bytes less than lzma2_raw_compress on every
// stream, which counts on short ones. The dictionary is fitted as there.
Bytes lzma_sized_compress(BytesView data, int preset, bool extreme, BytesView prime = {});
// Exactly size bytes back, or LZMAError (a stream cut short, damaged, or
// with bytes left over).
Bytes lzma_sized_decompress(BytesView data, uint64_t size, BytesView prime = {});

// One zstd frame, content size recorded, no checksum.
Bytes zstd_compress(BytesView data, int level, bool long_mode = false);
// Decodes one frame as a stream: the output grows as data arrives, never
// from the size a header claims. A frame that records a content size above
// max_out is refused before decoding.
Bytes zstd_decompress(BytesView data, uint64_t max_out);
// Content size a frame header records, or -1 when unknown or not a frame.
int64_t zstd_frame_content_size(BytesView data);

// Streaming decoders for outputs too large to hold: `pull` fills a buffer
// with compressed input (0 at its end), `push` receives decoded pieces of at
// most 1 MiB. Memory is the decoder's own state plus two 1 MiB buffers. Same
// failures and limit as the whole decoders above; returns the decoded length.
using PullFn = std::function<size_t(char* buf, size_t room)>;
using PushFn = std::function<void(BytesView piece)>;
uint64_t xz_decompress_to(const PullFn& pull, const PushFn& push, uint64_t max_out);
uint64_t zstd_decompress_to(const PullFn& pull, const PushFn& push, uint64_t max_out);
// An .xz stream from input pulled in pieces (0 at its end); size_hint is the
// expected input length, used like the input size above. One block on one
// thread: the same bytes as xz_compress at the same options.
Bytes xz_compress_from(const PullFn& pull, uint64_t size_hint, int preset, bool extreme = false,
                       uint64_t mem_cap = UINT64_MAX);
// One zstd frame from input pulled in pieces (0 at its end), recording
// size_hint as its content size; input of another length fails.
Bytes zstd_compress_from(const PullFn& pull, uint64_t size_hint, int level);
// zstd frame with its content checksum (verified by every zstd decoder).
Bytes zstd_compress_checked(BytesView data, int level);

Bytes bz2_compress(BytesView data, int level = 9);
// Both decoders stop at the end of the first stream (bytes after it are
// ignored) and fail on a stream cut short.
Bytes bz2_decompress(BytesView data, uint64_t max_out);
uint64_t bz2_decompress_to(const PullFn& pull, const PushFn& push, uint64_t max_out);

// zlib format (deflate with the zlib header), as zlib.compress writes it.
Bytes zlib_compress(BytesView data, int level = 9);
Bytes zlib_decompress(BytesView data, uint64_t max_out);

// gzip format with an empty name and a zero time stamp.
Bytes gzip_compress(BytesView data, int level = 9);
Bytes gzip_decompress(BytesView data, uint64_t max_out);

Bytes brotli_compress(BytesView data, int quality = 11);
// With a window of 2^lgwin bytes (10 to 24) instead of the default.
Bytes brotli_compress(BytesView data, int quality, int lgwin);
// The smallest window (10 to 24) that holds size bytes.
int brotli_window_for(uint64_t size);
Bytes brotli_decompress(BytesView data, uint64_t max_out);
uint64_t brotli_decompress_to(const PullFn& pull, const PushFn& push, uint64_t max_out);

}  // namespace qz7
