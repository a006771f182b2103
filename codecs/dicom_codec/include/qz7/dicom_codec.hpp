// Codec of domain "dicom" (a plug-in, libdicom_codec.so): the header, the
// native pixel data frame by frame through a lossless frame coder (JPEG XL,
// JPEG-LS, or the codec's own: the smallest per frame), and whatever
// follows as separate streams. Encapsulated pixel data keeps its fragments
// as they are apart from the header; a deflated data set is inflated, coded
// the same way and deflated again on decode. Other pixel data stays as
// 16-bit wrap-around differences split into byte planes. Stream sets of the
// earlier layouts (tags "DCM1", "DCM2" and "DCM3") still decode.
#pragma once
#include "qz7/codec_kit.hpp"

namespace qz7 {

class LosslessDICOM : public kit::StructuredCodec {
 public:
  LosslessDICOM();
  Bytes decode(const StreamSet& streams) override;
  // The coded frames are compressed already; meta, beside the packed
  // header, holds every frame's record and value table, which repeat.
  std::vector<std::string> stored_streams() const override;

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) override;
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override;
};

}  // namespace qz7

// Plug-in entry: a new LosslessDICOM that the caller owns (options unused).
extern "C" __attribute__((visibility("default"))) qz7::Codec* qz7_create_dicom_codec(const qz7::CodecOptions* opts);
