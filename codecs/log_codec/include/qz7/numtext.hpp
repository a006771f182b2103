// Numeric text model: an adaptive binary range coder for column streams
// made mostly of decimal numbers ("-1868.25,-25.7518\t99\n"). Each number
// is coded as sign, fraction-digit count and mantissa bits, with contexts
// taken from the number before it in the same slot: the same tab-separated
// field and comma-list position of the line. Everything else is coded byte
// by byte. Several streams share one model (and one payload), so short
// columns do not each pay for learning it.
#pragma once
#include <cstdint>
#include <vector>

#include "qz7/bytes.hpp"

namespace qz7::numtext {

// Share of decimal digits (0..1) in data: streams below a threshold are not
// worth the model's time.
double digit_share(BytesView data);

// The payload: varint part count, varint length of each part, range-coded
// data. costs, when given, receives about how many bytes each part took.
Bytes encode(const std::vector<BytesView>& parts, std::vector<size_t>* costs = nullptr);
// Inverse of encode; the parts' lengths must total at most cap.
std::vector<Bytes> decode(BytesView payload, uint64_t cap);

}  // namespace qz7::numtext
