// The brotli encoder (bench, the numeric back-ends, some log streams).
#include <brotli/encode.h>

#include <cstring>
#include <memory>

#include "compression_extra.hpp"
#include "qz7/errors.hpp"

namespace qz7::detail {
namespace {

// Ties the header's copy of the window to the library's own value, so a mismatch stops the build.
static_assert(kBrotliDefaultWindow == BROTLI_DEFAULT_WINDOW);

Bytes brotli_compress(BytesView data, int quality, int lgwin) {
  size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  // A bound of 0 means none fits in size_t; an output larger than this fallback makes the encoder
  // fail.
  if (cap == 0) cap = data.size() + 1024;
  Bytes out(cap, '\0');
  // Goes in as the room available and comes back as the bytes written, which the resize below cuts
  // to.
  size_t n = cap;
  if (!BrotliEncoderCompress(quality, lgwin, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw Failure("brotli.error", "BrotliEncoderCompress failed");
  out.resize(n);
  return out;
}

const ExtraCompression kTable = {brotli_compress};

}  // namespace

const ExtraCompression& brotli_encoding() { return kTable; }

}  // namespace qz7::detail
