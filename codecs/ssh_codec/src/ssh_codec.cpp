/*
 * Splits log text into lines, hands them to the kit's template coder and reverses this on
 * decoding. Seed templates are parsed from the CSV at construction and go to the encoder alone.
 * Both directions must use the same digit model and the same order in the metadata: the newline
 * flag, then whatever the template coder writes.
 */
#include "qz7/ssh_codec.hpp"

#include "qz7/files.hpp"
#include "qz7/text.hpp"

namespace qz7 {

namespace {
const kit::DigitModel& ssh_model() {
  static const kit::DigitModel model({"user ", "for "});
  return model;
}
}  // namespace

std::vector<std::string> read_template_csv(BytesView csv) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (size_t i = 0; i < csv.size(); ++i) {
    char c = csv[i];
    if (quoted) {
      // A doubled quote inside quotes is one literal quote, so "a ""b"", c" yields the single
      // field a "b", c with its comma kept.
      if (c == '"' && i + 1 < csv.size() && csv[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
      any = true;
    } else if (c == '\n') {
      if (!field.empty() && field.back() == '\r') field.pop_back();
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      field.push_back(c);
      any = true;
    }
  }
  // A last row without a newline still counts; after a final newline both tests are false, so no
  // empty row is added.
  if (any || !field.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  // Without a recognised header name, column 0 is used from row 0 on, so the first row is itself a
  // template.
  size_t col = 0, first = 0;
  if (!rows.empty()) {
    for (size_t c = 0; c < rows[0].size(); ++c) {
      std::string name = lower(strip(rows[0][c]));
      if (name == "template" || name == "eventtemplate") {
        col = c;
        first = 1;
        break;
      }
    }
  }
  std::vector<std::string> out;
  for (size_t r = first; r < rows.size(); ++r)
    if (col < rows[r].size() && !rows[r][col].empty()) out.push_back(rows[r][col]);
  return out;
}

LosslessSSH::LosslessSSH(std::optional<std::string> template_csv) : StructuredCodec("SSH1", "ssh", true) {
  if (template_csv) seeds_ = read_template_csv(read_file(*template_csv));
}

void LosslessSSH::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) {
  bool trailing = false;
  auto lines = kit::split_views(data, &trailing);
  meta.byte(trailing);
  kit::encode_template_lines(lines, ssh_model(), meta, out, stats, "", seeds_);
  if (!seeds_.empty()) stats["seed_templates"] = seeds_.size();
}

void LosslessSSH::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  uint8_t trailing = meta.byte();
  // The encoder writes only 0 or 1 here, so a larger value means damaged metadata.
  if (trailing > 1) throw ValueError("bad trailing flag");
  kit::decode_template_lines(in, meta, ssh_model(), out, false);
  if (trailing) out.put('\n');
}

}  // namespace qz7
