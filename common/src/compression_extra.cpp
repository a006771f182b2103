// The brotli encoder: used by a few commands only (bench, the numeric
// back-ends, some log streams), so it sits in a library of its own that
// libqz7_common opens on first use.
#include <brotli/encode.h>

#include <cstring>
#include <memory>

#include "compression_extra.hpp"
#include "qz7/errors.hpp"
#include "qz7/plugin_api.hpp"

namespace qz7::detail {
namespace {

static_assert(kBrotliDefaultWindow == BROTLI_DEFAULT_WINDOW);

Bytes brotli_compress(BytesView data, int quality, int lgwin) {
  size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  if (cap == 0) cap = data.size() + 1024;
  Bytes out(cap, '\0');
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
}  // namespace qz7::detail

extern "C" __attribute__((visibility("default"))) const qz7::detail::ExtraCompression* qz7_brotli_encoding() {
  return &qz7::detail::kTable;
}
QZ7_PLUGIN_EXPORT(qz7_brotli_encoding, qz7::detail::ExtraCompressionFn);
