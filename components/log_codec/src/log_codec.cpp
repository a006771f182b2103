#include "qz7/log_codec.hpp"

namespace qz7 {

namespace {
const kit::DigitModel& log_model() {
  static const kit::DigitModel model;
  return model;
}
}  // namespace

LosslessLog::LosslessLog() : StructuredCodec("LOG1", "log", true) {}

void LosslessLog::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) {
  bool trailing = false;
  auto lines = kit::split_views(data, &trailing);
  meta.byte(trailing);
  kit::encode_template_lines(lines, log_model(), meta, out, stats);
}

void LosslessLog::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  uint8_t trailing = meta.byte();
  if (trailing > 1) throw ValueError("bad trailing flag");
  kit::decode_template_lines(in, meta, log_model(), out, false);
  if (trailing) out.put('\n');
}

}  // namespace qz7
