// Codec of domain "columnar": a delimited table as one value column per
// field number (the 64th and later fields share one). The stream set records
// the delimiter and quoting, so any decoder decodes it. Streamable.
#pragma once
#include <string>

#include "qz7/codec_kit.hpp"

namespace qz7 {

class ColumnarDelimited : public kit::StructuredCodec {
 public:
  // delimiter: the field separator (any text; empty keeps lines whole).
  // quote_aware: delimiters inside double quotes do not split a field.
  explicit ColumnarDelimited(std::string delimiter = ",", bool quote_aware = false);

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) override;
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override;

 private:
  std::string delimiter_;
  bool quote_aware_;
};

}  // namespace qz7
