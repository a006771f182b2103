// Codec of domain "embed" (a plug-in, libembed_codec.so): a NumPy .npy array
// as its header, its data split into byte planes of one element (integers as
// wrap-around differences first), and any leftover bytes.
#pragma once
#include "qz7/codec_kit.hpp"

namespace qz7 {

class LosslessEmbed : public kit::StructuredCodec {
 public:
  LosslessEmbed();

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) override;
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override;
};

}  // namespace qz7

// Plug-in entry: a new LosslessEmbed that the caller owns (options unused).
extern "C" __attribute__((visibility("default"))) qz7::Codec* qz7_create_embed_codec(const qz7::CodecOptions* opts);
