// The brotli decoder (see compression_extra.hpp).
#include <brotli/decode.h>

#include <memory>

#include "compression_extra.hpp"
#include "qz7/errors.hpp"

namespace qz7::detail {
namespace {

// Decodes a buffer that is wholly in memory. The lambda fills whatever room grow_decode offers and
// returns true once the stream has ended, false while output is still pending.
Bytes brotli_decompress(BytesView data, uint64_t max_out) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(data.data());
  size_t avail_in = data.size();
  bool ended = false;
  Bytes out = grow_decode(max_out, [&](uint8_t* dst, size_t room, size_t& produced) {
    size_t avail_out = room;
    uint8_t* next_out = dst;
    // The decoder advances next_in and lowers avail_in, which live outside the lambda, so each
    // call resumes where the last one stopped.
    BrotliDecoderResult r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = room - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      ended = true;
      return true;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR) throw Failure("brotli.error", "BrotliDecoderDecompressStream failed while processing the stream");
    // All the input was offered from the first call on, so a request for more means the stream was
    // cut short.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) throw Failure("brotli.error", "truncated stream");
    return false;
  });
  if (!ended) throw Failure("brotli.error", "truncated stream");
  return out;
}

uint64_t brotli_decompress_to(const PullFn& pull, const PushFn& push, uint64_t max_out) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) throw Failure("MemoryError", "brotli init failed");
  const auto in = std::make_unique_for_overwrite<uint8_t[]>(kPullPiece);
  const auto out = std::make_unique_for_overwrite<uint8_t[]>(kPushPiece);
  const uint8_t* next_in = in.get();
  // Starting with no input makes the first decoder call ask for some, which leaves a single place
  // that pulls.
  size_t avail_in = 0;
  uint64_t total = 0;
  for (;;) {
    uint8_t* next_out = out.get();
    size_t avail_out = kPushPiece;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const size_t produced = kPushPiece - avail_out;
    // Output is handed on before the result is looked at, because a call that ends the stream or
    // asks for input may also have written bytes. An error thrown later therefore leaves earlier
    // pieces already pushed.
    if (produced) {
      count_pushed(total, produced, max_out);
      push(BytesView(reinterpret_cast<const char*>(out.get()), produced));
    }
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return total;
    if (r == BROTLI_DECODER_RESULT_ERROR)
      throw Failure("brotli.error", "BrotliDecoderDecompressStream failed while processing the stream");
    // The decoder asks for more only after taking in all it was given, so the buffer can be
    // refilled from its start. When neither this nor the cases above apply, the output piece was
    // full and the loop goes round with an empty one.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      const size_t got = pull(reinterpret_cast<char*>(in.get()), kPullPiece);
      if (got == 0) throw Failure("brotli.error", "truncated stream");
      next_in = in.get();
      avail_in = got;
    }
  }
}

// Both functions are local to this file; callers reach them through this table, which
// brotli_decoding returns.
const BrotliDecoding kTable = {brotli_decompress, brotli_decompress_to};

}  // namespace

const BrotliDecoding& brotli_decoding() { return kTable; }

}  // namespace qz7::detail
