// Codec of domain "jsondoc": one JSON document as its skeleton (the text with
// string contents and numbers taken out) plus three value columns: object
// keys, string values and numbers. Text that is not JSON still round-trips.
#pragma once
#include "qz7/codec_kit.hpp"

namespace qz7 {

class JSONDoc : public kit::StructuredCodec {
 public:
  JSONDoc();

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) override;
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override;
};

}  // namespace qz7
