// Codec of domain "ssh": sshd authentication logs as templates plus value
// columns (digit runs, and the word after "user " / "for "). Streamable.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "qz7/codec_kit.hpp"

namespace qz7 {

class LosslessSSH : public kit::StructuredCodec {
 public:
  // template_csv: path of a CSV whose "template" / "EventTemplate" column
  // (else its first column) lists log lines whose templates are numbered
  // first. Only the encoder reads it; everything used lands in the stream
  // set, so a decoder built without it decodes the same streams.
  // Fails with FileNotFoundError / OSError when the file cannot be read.
  explicit LosslessSSH(std::optional<std::string> template_csv = std::nullopt);

 protected:
  void encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) override;
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override;

 private:
  std::vector<std::string> seeds_;
};

// Template texts of a templates CSV (exposed for tests).
std::vector<std::string> read_template_csv(BytesView csv);

}  // namespace qz7
