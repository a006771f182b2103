/*
 * Separates each line into a template and its quoted values, and joins them again on decoding.
 * AttributeModel supplies split for the encoder and parse for the decoder, while the kit functions
 * handle the streams. The trailing-newline byte is written to meta before the template data and
 * must be read first.
 */
#include "qz7/osmxml_codec2.hpp"

namespace qz7 {

namespace {

// A longer attribute name keeps only its last 32 characters as key.
constexpr size_t kMaxNameLength = 32;

// name="value": every value between =" and the next " is taken out, leaving
// =""; the template is scanned the same way, so both sides agree on slots.
class AttributeModel : public kit::LineModel {
 public:
  // <nd ref="5"/> gives the template <nd ref=""/> and the value 5. Values are views into the line,
  // and a quote that never closes stays in the template.
  bool split(std::string_view line, std::string& tmpl, std::vector<std::string_view>& values) const override {
    size_t i = 0;
    for (;;) {
      size_t p = line.find("=\"", i);
      if (p == std::string_view::npos) break;
      size_t q = line.find('"', p + 2);
      if (q == std::string_view::npos) break;
      tmpl.append(line.substr(i, p + 2 - i));
      tmpl.push_back('"');
      values.push_back(line.substr(p + 2, q - p - 2));
      i = q + 1;
    }
    tmpl.append(line.substr(i));
    return true;
  }

  void parse(std::string_view tmpl, std::vector<std::string_view>& literals,
             std::vector<std::string>& keys) const override {
    size_t start = 0, i = 0;
    for (;;) {
      size_t p = tmpl.find("=\"", i);
      if (p == std::string_view::npos) break;
      size_t q = tmpl.find('"', p + 2);
      if (q == std::string_view::npos) break;
      if (q != p + 2) throw ValueError("attribute template holds a value");
      literals.push_back(tmpl.substr(start, p + 2 - start));
      keys.push_back(std::string(name_before(tmpl, p)));
      // The closing quote opens the next literal, so <nd ref=""/> yields <nd ref=" and "/>, one
      // literal more than keys.
      start = q;
      i = q + 1;
    }
    literals.push_back(tmpl.substr(start));
  }

 private:
  static std::string_view name_before(std::string_view s, size_t eq) {
    size_t b = eq;
    while (b > 0 && eq - b < kMaxNameLength) {
      char c = s[b - 1];
      if (c == ' ' || c == '\t' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '=' || c == '/') break;
      --b;
    }
    return s.substr(b, eq - b);
  }
};

const AttributeModel& osm_model() {
  static const AttributeModel model;
  return model;
}

}  // namespace

ColumnarOSM::ColumnarOSM() : StructuredCodec("OSM1", "osm", false) {}

void ColumnarOSM::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) {
  bool trailing = false;
  auto lines = kit::split_views(data, &trailing);
  meta.byte(trailing);
  kit::encode_template_lines(lines, osm_model(), meta, out, stats);
}

void ColumnarOSM::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  uint8_t trailing = meta.byte();
  if (trailing > 1) throw ValueError("bad trailing flag");
  kit::decode_template_lines(in, meta, osm_model(), out, false);
  // Line decoding leaves out the final newline.
  if (trailing) out.put('\n');
}

}  // namespace qz7
