// The codec's own context-mixing coder for header bytes: each bit is
// predicted from the bytes before it (orders 0 to 6 and 8, the current
// word, bytes two and three back, the same place in 2- and 4-byte records,
// what followed the last byte and the last two before) and from the
// longest earlier match, those predictions mixed by weights learnt as the
// bytes are coded. Headers hold text, UIDs, numbers and binary records
// alike; the model learns which context tells most from the header itself.
#pragma once
#include <cstdint>

#include "qz7/bytes.hpp"

namespace qz7::dicom {

// A varint size, then the coded bits. The model first reads prime (the
// same text on both sides) without coding it.
Bytes byte_model_encode(BytesView data, BytesView prime);
// At most limit bytes; ValueError when the stream is damaged or cut short.
Bytes byte_model_decode(BytesView coded, uint64_t limit, BytesView prime);

}  // namespace qz7::dicom
