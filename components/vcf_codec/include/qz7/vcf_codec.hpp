// Codec of domain "vcf": the leading "#" header lines as one stream, the
// records as one value column per tab-separated field. Streamable.
#pragma once
#include "qz7/codec_kit.hpp"

namespace qz7 {

class LosslessVCF : public kit::StructuredCodec {
 public:
  LosslessVCF();

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) override;
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override;
};

}  // namespace qz7
