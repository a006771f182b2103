// The raw LZMA2 decoder of a column block, set up once for the whole
// decode and the reads of a block's first bytes alike.
#pragma once
#include <lzma.h>

#include <cstdint>

#include "qz7/bytes.hpp"

namespace qz7::qtable {

// Reads `payload`, the LZMA2 stream of a block of raw_len bytes. No match
// reaches further back than the output, so a dictionary of the output's
// size (a power of two from 4 KiB, at most the encoder's 64 MiB) is enough.
// The caller points the output; the stream is ended on every path.
class Lzma2BlockDecoder {
 public:
  Lzma2BlockDecoder(BytesView payload, uint64_t raw_len);
  ~Lzma2BlockDecoder() { lzma_end(&s_); }
  Lzma2BlockDecoder(const Lzma2BlockDecoder&) = delete;
  Lzma2BlockDecoder& operator=(const Lzma2BlockDecoder&) = delete;

  // False when liblzma could not set the decoder up.
  bool ready() const { return ready_; }
  lzma_stream& stream() { return s_; }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ready_ = false;
};

}  // namespace qz7::qtable
