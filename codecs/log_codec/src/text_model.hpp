// A context-mixing coder for the log codec's short text streams (templates,
// verbatim lines, column texts): each bit is predicted by the preceding 0,
// 1, 2, 3, 4 and 6 bytes, the word it is in and the longest earlier match,
// mixed by weights learnt as it goes, and range coded. It learns from the
// first byte, where a dictionary coder still pays for its literals, at the
// cost of decoding about a megabyte a second: the packer offers it on short
// streams only. Internal to the codec; format: docs/log_codec_streams.md.
#pragma once
#include <cstdint>

#include "qz7/bytes.hpp"

namespace qz7::textmodel {

// What encode or decode holds for size bytes of data, besides the data.
uint64_t memory(uint64_t size);
// The range-coded bits of data.
Bytes encode(BytesView data);
// The size bytes that payload codes; ValueError when it is damaged.
Bytes decode(BytesView payload, uint64_t size);

}  // namespace qz7::textmodel
