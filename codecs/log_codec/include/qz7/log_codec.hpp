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
  // whole_size: the length of the file the input is a slice of (0: none).
  explicit LosslessLog(uint64_t whole_size = 0);
  Bytes decode(const StreamSet& streams) override;
  void decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) override;
  std::vector<std::string> stored_streams() const override { return {"meta", "pack"}; }
  // Outputs up to this many bytes have their numbers and times rendered
  // before their lines are built (beside the decoding of their text), longer
  // ones line by line, so that the decoder holds no rendered copy of them.
  // Either way gives the same output.
  void render_ahead_limit(uint64_t bytes) { render_ahead_ = bytes; }

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) override;
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override;

 private:
  uint64_t render_ahead_ = uint64_t(32) << 20;
  uint64_t whole_size_ = 0;
};

}  // namespace qz7
