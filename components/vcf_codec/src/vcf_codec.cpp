#include "qz7/vcf_codec.hpp"

namespace qz7 {

namespace {

constexpr char kMark = '\x01';
constexpr size_t kFixedFields = 7;  // CHROM POS ID REF ALT QUAL FILTER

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

// Position just after the n-th tab of line, or npos.
size_t after_tab(std::string_view line, size_t n) {
  size_t p = 0;
  for (size_t k = 0; k < n; ++k) {
    p = line.find('\t', p);
    if (p == std::string_view::npos) return p;
    ++p;
  }
  return p;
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

}  // namespace

LosslessVCF::LosslessVCF() : StructuredCodec("VCF2", "vcf", true) {}

void LosslessVCF::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) {
  bool trailing = false;
  auto lines = kit::split_views(data, &trailing);
  size_t h = 0;
  while (h < lines.size() && !lines[h].empty() && lines[h][0] == '#') ++h;
  std::vector<std::string_view> head(lines.begin(), lines.begin() + h);
  std::vector<std::string_view> fixed, infos, samples;
  Bytes shapes;
  for (size_t i = h; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t info_at = after_tab(line, kFixedFields);
    if (info_at == std::string_view::npos || line.find('\0') != std::string_view::npos) {
      shapes.push_back(kWhole);
      fixed.push_back(line);
      continue;
    }
    fixed.push_back(line.substr(0, info_at - 1));
    size_t format_at = line.find('\t', info_at);
    if (format_at == std::string_view::npos) {
      shapes.push_back(kWithInfo);
      infos.push_back(line.substr(info_at));
    } else {
      shapes.push_back(kWithSamples);
      infos.push_back(line.substr(info_at, format_at - info_at));
      samples.push_back(line.substr(format_at + 1));
    }
  }
  meta.byte(trailing);
  meta.varint(h);
  out.set("head", kit::encode_column(head));
  out.set("shape", std::move(shapes));
  Json fs = Json::object(), is = Json::object(), ss = Json::object();
  kit::encode_template_lines(fixed, fixed_model(), meta, out, fs, "r.");
  kit::encode_template_lines(infos, info_model(), meta, out, is, "i.");
  kit::encode_template_lines(samples, sample_model(), meta, out, ss, "s.");
  stats["header_lines"] = h;
  stats["records"] = fixed.size();
  stats["info_templates"] = is["templates"];
  stats["sample_templates"] = ss["templates"];
  stats["verbatim"] = fs["verbatim"].get<uint64_t>() + is["verbatim"].get<uint64_t>() + ss["verbatim"].get<uint64_t>();
}

void LosslessVCF::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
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

}  // namespace qz7
