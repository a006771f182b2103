// The earlier "VCF2" layout, kept so its containers still decode: template
// lines of the codec kit for the fixed fields, INFO and the samples.
#include "vcf_internal.hpp"

namespace qz7::vcf {

namespace {

// How a record was cut: whole (fewer than 8 fields), fixed fields + INFO,
// or fixed fields + INFO + FORMAT and samples.
enum Shape : uint8_t { kWhole = 0, kWithInfo = 1, kWithSamples = 2 };

const kit::DelimModel& fixed_model() {
  static const kit::DelimModel model("\t", false);
  return model;
}

// INFO "K=V;FLAG;...": each value after the first "=" of an item is a value
// keyed by the item's name; flags stay in the template.
class InfoModel : public kit::LineModel {
 public:
  bool split(std::string_view info, std::string& tmpl, std::vector<std::string_view>& values) const override {
    if (info.find(kMark) != std::string_view::npos) return false;
    size_t start = 0;
    while (true) {
      size_t end = info.find(';', start);
      if (end == std::string_view::npos) end = info.size();
      std::string_view item = info.substr(start, end - start);
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        tmpl.append(item);
      } else {
        tmpl.append(item.substr(0, eq + 1));
        tmpl.push_back(kMark);
        values.push_back(item.substr(eq + 1));
      }
      if (end == info.size()) break;
      tmpl.push_back(';');
      start = end + 1;
    }
    return true;
  }

  void parse(std::string_view tmpl, std::vector<std::string_view>& literals,
             std::vector<std::string>& keys) const override {
    size_t start = 0;
    for (size_t i = 0; i < tmpl.size(); ++i) {
      if (tmpl[i] != kMark) continue;
      literals.push_back(tmpl.substr(start, i - start));
      size_t semi = tmpl.rfind(';', i);
      size_t from = (semi == std::string_view::npos || semi < start) ? start : semi + 1;
      std::string_view name = tmpl.substr(from, i - from);
      if (!name.empty() && name.back() == '=') name.remove_suffix(1);
      keys.push_back(std::string(name));
      start = i + 1;
    }
    literals.push_back(tmpl.substr(start));
  }
};

// "FORMAT\tS1\tS2...": the FORMAT text stays in the template; every
// ":"-separated subfield of every sample is a value keyed by its FORMAT key.
class SampleModel : public kit::LineModel {
 public:
  bool split(std::string_view part, std::string& tmpl, std::vector<std::string_view>& values) const override {
    if (part.find(kMark) != std::string_view::npos) return false;
    size_t tab = part.find('\t');
    if (tab == std::string_view::npos) {
      tmpl.append(part);
      return true;
    }
    tmpl.append(part.substr(0, tab));
    size_t start = tab + 1;
    tmpl.push_back('\t');
    while (true) {
      size_t end = part.find_first_of(":\t", start);
      if (end == std::string_view::npos) end = part.size();
      tmpl.push_back(kMark);
      values.push_back(part.substr(start, end - start));
      if (end == part.size()) break;
      tmpl.push_back(part[end]);
      start = end + 1;
    }
    return true;
  }

  void parse(std::string_view tmpl, std::vector<std::string_view>& literals,
             std::vector<std::string>& keys) const override {
    size_t tab = tmpl.find('\t');
    std::string_view format = tmpl.substr(0, tab == std::string_view::npos ? tmpl.size() : tab);
    std::vector<std::string_view> names;
    size_t s = 0;
    while (true) {
      size_t c = format.find(':', s);
      names.push_back(format.substr(s, c == std::string_view::npos ? std::string_view::npos : c - s));
      if (c == std::string_view::npos) break;
      s = c + 1;
    }
    size_t start = 0, sub = 0;
    for (size_t i = tab == std::string_view::npos ? tmpl.size() : tab; i < tmpl.size(); ++i) {
      char ch = tmpl[i];
      if (ch == '\t') sub = 0;
      if (ch == ':') ++sub;
      if (ch != kMark) continue;
      literals.push_back(tmpl.substr(start, i - start));
      keys.push_back(sub < names.size() ? std::string(names[sub]) : std::string(":"));
      start = i + 1;
    }
    literals.push_back(tmpl.substr(start));
  }
};

const InfoModel& info_model() {
  static const InfoModel model;
  return model;
}

const SampleModel& sample_model() {
  static const SampleModel model;
  return model;
}

// Decodes one template-lines section into its own buffer and cuts it into
// exactly the lines the meta announces.
std::vector<std::string_view> decode_section(const StreamSet& in, Reader& meta, const kit::LineModel& model,
                                             const std::string& prefix, uint64_t limit, Bytes& store) {
  Reader peek = meta;
  uint64_t n = peek.varint();
  kit::Output buf(limit);
  kit::decode_template_lines(in, meta, model, buf, false, prefix);
  store = buf.take();
  std::vector<std::string_view> lines;
  if (n > 0) lines = kit::split_views(store, nullptr);
  if (n > 0 && (store.empty() || store.back() == '\n')) lines.push_back(std::string_view());
  if (lines.size() != n) throw ValueError("section line count differs");
  return lines;
}

// The earlier layout, kept so its containers still decode.
class Vcf2 : public kit::StructuredCodec {
 public:
  Vcf2() : StructuredCodec("VCF2", "vcf", true) {}

 protected:
  void encode_structured(BytesView, kit::MetaWriter&, StreamSet&, Stats&) override {
    throw ValueError("the VCF2 layout is only decoded");
  }
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override;
};

void Vcf2::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  uint8_t trailing = meta.byte();
  if (trailing > 1) throw ValueError("bad trailing flag");
  uint64_t h = meta.varint();
  kit::Column head(in.at("head"));
  if (head.size() != h) throw ValueError("header line count differs");
  const Bytes& shapes = in.at("shape");
  // No section can be longer than the whole output.
  const uint64_t limit = out.limit();
  Bytes fstore, istore, sstore;
  auto fixed = decode_section(in, meta, fixed_model(), "r.", limit, fstore);
  auto infos = decode_section(in, meta, info_model(), "i.", limit, istore);
  auto samples = decode_section(in, meta, sample_model(), "s.", limit, sstore);
  if (fixed.size() != shapes.size()) throw ValueError("record count differs");
  for (size_t i = 0; i < head.size(); ++i) {
    if (i) out.put('\n');
    out.put(head.values()[i]);
  }
  size_t ii = 0, si = 0;
  for (size_t r = 0; r < fixed.size(); ++r) {
    if (r > 0 || h > 0) out.put('\n');
    out.put(fixed[r]);
    uint8_t shape = static_cast<uint8_t>(shapes[r]);
    if (shape > kWithSamples) throw ValueError("bad record shape");
    if (shape >= kWithInfo) {
      if (ii >= infos.size()) throw ValueError("INFO values used up");
      out.put('\t');
      out.put(infos[ii++]);
    }
    if (shape == kWithSamples) {
      if (si >= samples.size()) throw ValueError("sample values used up");
      out.put('\t');
      out.put(samples[si++]);
    }
  }
  if (ii != infos.size() || si != samples.size()) throw ValueError("unused INFO or sample values");
  if (trailing) out.put('\n');
}

}  // namespace

kit::StructuredCodec& vcf2() {
  static Vcf2 codec;
  return codec;
}

}  // namespace qz7::vcf
