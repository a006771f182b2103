// The input format and invariant of osmxml_fuzz, shared with the test that
// holds the seeds and random and mutated stream sets to the same invariant:
// decoding fails only with a Failure, and text it accepts encodes and
// decodes back to itself.
#pragma once
#include <algorithm>
#include <string>
#include <tuple>

#include "qz7/errors.hpp"
#include "qz7/osmxml_codec.hpp"
#include "qz7/varint.hpp"

namespace qz7::osmxml::fuzz {

// Fuzz bytes as a stream set: for each stream of stream_order() in turn, a
// varint length and that many bytes (fewer where the input ends early);
// streams after the end of the input are missing.
inline StreamSet streams_from(BytesView data) {
  StreamSet s;
  size_t pos = 0;
  for (const auto& name : stream_order()) {
    if (pos >= data.size()) break;
    uint64_t n = 0;
    try {
      std::tie(n, pos) = decode_varint(data, pos);
    } catch (const Failure&) {
      break;
    }
    n = std::min<uint64_t>(n, data.size() - pos);
    s.set(name, Bytes(data.substr(pos, n)));
    pos += n;
  }
  return s;
}

// The bytes streams_from reads back as s (streams of stream_order() only).
inline Bytes bytes_of(const StreamSet& s) {
  Bytes out;
  for (const auto& name : stream_order()) {
    const Bytes* b = s.find(name);
    if (!b) break;
    encode_varint(b->size(), out);
    out += *b;
  }
  return out;
}

// What the stream set in data breaks of the invariant; empty when nothing.
// Anything thrown but a Failure leaves through here (a crash to the fuzzer).
inline std::string broken_invariant(BytesView data, uint64_t max_out = uint64_t(1) << 24) {
  Bytes text;
  try {
    text = OsmxmlCodec().decode(streams_from(data), max_out);
  } catch (const Failure&) {
    return "";
  }
  EncodeOutput again;
  try {
    again = OsmxmlCodec().encode_bytes(text);
  } catch (const UnicodeDecodeError&) {
    return "";  // the encoder takes UTF-8 only
  }
  if (again.raw != text) return "encoding the decoded text did not read it whole";
  if (OsmxmlCodec().decode(again.streams, max_out) != text) return "the decoded text does not round-trip";
  return "";
}

}  // namespace qz7::osmxml::fuzz
