// Codec of domain "dicom" (a plug-in, libdicom_codec.so): the preamble and
// header elements, the pixel data value and whatever follows it as separate
// streams; 16-bit pixel words become wrap-around differences split into a
// low-byte and a high-byte plane.
#pragma once
#include "qz7/codec_kit.hpp"

namespace qz7 {

class LosslessDICOM : public kit::StructuredCodec {
 public:
  LosslessDICOM();

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) override;
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override;
};

}  // namespace qz7

// Plug-in entry: a new LosslessDICOM that the caller owns (options unused).
extern "C" __attribute__((visibility("default"))) qz7::Codec* qz7_create_dicom_codec(const qz7::CodecOptions* opts);
