// The brotli decoder (see compression_extra.hpp).
#include <brotli/decode.h>

#include <memory>

#include "compression_extra.hpp"
#include "qz7/errors.hpp"

namespace qz7::detail {
namespace {

Bytes brotli_decompress(BytesView data, uint64_t max_out) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  size_t avail_in = data.size();
  bool ended = false;
  Bytes out = grow_decode(max_out, [&](uint8_t* dst, size_t room, size_t& produced) {
    size_t avail_out = room;
    uint8_t* next_out = dst;
    BrotliDecoderResult r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = room - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      ended = true;
      return true;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) throw Failure("brotli.error", "BrotliDecoderDecompressStream failed while processing the stream");
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) throw Failure("brotli.error", "truncated stream");
    return false;
  });
  if (!ended) throw Failure("brotli.error", "truncated stream");
  return out;
}

const BrotliDecoding kTable = {brotli_decompress};

}  // namespace

const BrotliDecoding& brotli_decoding() { return kTable; }

}  // namespace qz7::detail
