#include "qz7/vcf_codec.hpp"

namespace qz7 {

namespace {
const kit::DelimModel& record_model() {
  static const kit::DelimModel model("\t", false);
  return model;
}
}  // namespace

LosslessVCF::LosslessVCF() : StructuredCodec("VCF1", "vcf", true) {}

void LosslessVCF::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) {
  bool trailing = false;
  auto lines = kit::split_views(data, &trailing);
  size_t h = 0;
  while (h < lines.size() && !lines[h].empty() && lines[h][0] == '#') ++h;
  std::vector<std::string_view> head(lines.begin(), lines.begin() + h);
  std::vector<std::string_view> records(lines.begin() + h, lines.end());
  meta.byte(trailing);
  meta.varint(h);
  out.set("head", kit::encode_column(head));
  kit::encode_template_lines(records, record_model(), meta, out, stats, "r.");
  stats["header_lines"] = h;
  stats["records"] = records.size();
}

void LosslessVCF::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  uint8_t trailing = meta.byte();
  if (trailing > 1) throw ValueError("bad trailing flag");
  uint64_t h = meta.varint();
  kit::Column head(in.at("head"));
  if (head.size() != h) throw ValueError("header line count differs");
  for (size_t i = 0; i < head.size(); ++i) {
    if (i) out.put('\n');
    out.put(head.values()[i]);
  }
  kit::decode_template_lines(in, meta, record_model(), out, h > 0, "r.");
  if (trailing) out.put('\n');
}

}  // namespace qz7
