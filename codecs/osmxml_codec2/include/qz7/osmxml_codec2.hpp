// Codec of domain "osm": OSM XML lines as templates (the line with its
// double-quoted attribute values taken out) plus one value column per
// attribute name (id, lat, lon, k, v, ref, ...).
#pragma once
#include "qz7/codec_kit.hpp"

namespace qz7 {

class ColumnarOSM : public kit::StructuredCodec {
 public:
  ColumnarOSM();

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) override;
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override;
};

}  // namespace qz7
