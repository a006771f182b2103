#pragma once

#include <lzma.h>

#include <cstdint>
#include <optional>

#include "qz7/bytes.hpp"
#include "qz7/executor.hpp"

namespace qz7 {

// A raw LZMA encoder of one LZMA1EXT or LZMA2 filter, set up for a stream
// of `input` bytes. Short streams are coded on an encoder this thread keeps:
// liblzma keeps an encoder's match-finder tables when it is set up again
// with the same sizes, and these tables are half a megabyte however short
// the stream, mapped afresh (with a fault per page) for each fresh encoder.
// A dictionary that holds the whole input and its preset dictionary codes
// alike at any size, so every short stream takes one size, and a kept
// encoder set up again codes exactly as a fresh one. While one is open,
// others on its thread take another kept encoder or a fresh one.
class RawLzmaEncoder {
 public:
  RawLzmaEncoder(lzma_vli filter, lzma_options_lzma options, uint64_t input);
  ~RawLzmaEncoder();
  RawLzmaEncoder(const RawLzmaEncoder&) = delete;
  RawLzmaEncoder& operator=(const RawLzmaEncoder&) = delete;

  // LZMA_OK once set up; what liblzma said otherwise.
  lzma_ret status() const { return status_; }
  lzma_stream& stream() { return *s_; }
  // The whole of data as one finished stream; LZMAError when it fails.
  Bytes code(BytesView data);

 private:
  lzma_stream own_ = LZMA_STREAM_INIT;
  lzma_stream* s_ = &own_;
  lzma_ret status_ = LZMA_PROG_ERROR;
  bool* busy_ = nullptr;  // the kept encoder's mark of use, while it is this one
  std::optional<Executor::Hold> hold_;
};

// Raw LZMA of data whose length the reader keeps elsewhere: without
// LZMA2's chunk headers and end marker, and without the range coder's first
// byte, which is always zero. opt as the caller sets it (the extension
// fields are set here); the decoder takes options that code alike, with a
// dictionary that holds the output and preset dictionary. Empty data codes
// to nothing. Failures are LZMAError, on a stream cut short, damaged, or
// with bytes left over too.
Bytes lzma_sized_encode(BytesView data, lzma_options_lzma opt);
Bytes lzma_sized_decode(BytesView data, uint64_t size, lzma_options_lzma opt);

}  // namespace qz7
