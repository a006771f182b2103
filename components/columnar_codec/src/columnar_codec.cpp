#include "qz7/columnar_codec.hpp"

namespace qz7 {

ColumnarDelimited::ColumnarDelimited(std::string delimiter, bool quote_aware)
    : StructuredCodec("COL1", "columnar", true), delimiter_(std::move(delimiter)), quote_aware_(quote_aware) {}

void ColumnarDelimited::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) {
  bool trailing = false;
  auto lines = kit::split_views(data, &trailing);
  meta.bytes(delimiter_);
  meta.byte(quote_aware_);
  meta.byte(trailing);
  kit::encode_template_lines(lines, kit::DelimModel(delimiter_, quote_aware_), meta, out, stats);
}

// The decoder's own settings play no part: the stream set names them.
void ColumnarDelimited::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  std::string delimiter(kit::read_bytes(meta));
  uint8_t quote_aware = meta.byte();
  uint8_t trailing = meta.byte();
  if (quote_aware > 1 || trailing > 1) throw ValueError("bad flag");
  kit::decode_template_lines(in, meta, kit::DelimModel(delimiter, quote_aware), out, false);
  if (trailing) out.put('\n');
}

}  // namespace qz7
