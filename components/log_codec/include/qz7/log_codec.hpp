// Codec of domain "log": each line split into a template (its static tokens)
// and typed variables (times of day as deltas, integers, other tokens with
// digits as text), one column per template slot, every column kind in its
// own packed stream. Lines that do not fit stay verbatim. Streamable.
// Stream sets of the earlier "LOG1" layout still decode.
#pragma once
#include "qz7/codec_kit.hpp"

namespace qz7 {

class LosslessLog : public kit::StructuredCodec {
 public:
  LosslessLog();
  Bytes decode(const StreamSet& streams) override;
  void decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) override;
  std::vector<std::string> stored_streams() const override { return {"meta", "pack"}; }

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) override;
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override;
};

}  // namespace qz7
