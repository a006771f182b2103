// Codec of domain "vcf": the leading "#" header lines as primed text, the
// fixed columns each in their own stream (POS as differences), INFO as key
// templates plus one value column per key, and the samples as a matrix
// whose whole samples and subfields a context model predicts from the
// record before, the sample before and what it has seen; the values it
// cannot predict go to one column per FORMAT key. Streamable. Stream sets
// of the earlier "VCF3" and "VCF2" layouts still decode.
#pragma once
#include "qz7/codec_kit.hpp"

namespace qz7 {

class LosslessVCF : public kit::StructuredCodec {
 public:
  // whole_size: the length of the file the input is a slice of (0: none).
  explicit LosslessVCF(uint64_t whole_size = 0);
  Bytes decode(const StreamSet& streams) override;
  void decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) override;
  std::vector<std::string> stored_streams() const override { return {"meta", "pack", "smx"}; }

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) override;
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override;

 private:
  uint64_t whole_size_ = 0;
};

}  // namespace qz7
