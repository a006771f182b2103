// Codec of domain "log": log lines as templates (the line with its digit
// runs taken out) plus one value column per digit-run position. Streamable.
#pragma once
#include "qz7/codec_kit.hpp"

namespace qz7 {

class LosslessLog : public kit::StructuredCodec {
 public:
  LosslessLog();

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) override;
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override;
};

}  // namespace qz7
