// Codec of domain "embed" (a plug-in, libembed_codec.so): a NumPy .npy array
// as its header and one coded column per field: integers through the numeric
// optimizer's exact transforms and back-ends, floats as decimals or as byte
// planes of their words. Other inputs keep the byte-plane layout; stream sets
// of the earlier layout (tag "NPY1") still decode.
#pragma once
#include "qz7/codec_kit.hpp"

namespace qz7 {

class LosslessEmbed : public kit::StructuredCodec {
 public:
  // whole_size: the length of the file the input is the head of (0: none).
  explicit LosslessEmbed(uint64_t whole_size = 0);
  Bytes decode(const StreamSet& streams) override;
  // Columns and header are compressed already; meta is a few bytes.
  std::vector<std::string> stored_streams() const override;

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) override;
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override;

 private:
  uint64_t whole_size_ = 0;
};

}  // namespace qz7

// Plug-in entry: a new LosslessEmbed that the caller owns (of the options,
// whole_size alone is read).
extern "C" __attribute__((visibility("default"))) qz7::Codec* qz7_create_embed_codec(const qz7::CodecOptions* opts);
