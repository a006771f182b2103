#include "qz7/vcf_codec.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "qz7/stream_pack.hpp"
#include "qz7/text.hpp"
#include "sample_matrix.hpp"
#include "vcf_internal.hpp"

namespace qz7 {

using namespace vcf;

namespace {

// Column sets up to this size go into one packed entry: it costs the encoder
// far less than dozens of short ones and the decoder no more, at a small
// cost in size.
constexpr size_t kCombineMax = 128u << 10;
// Inputs this long or longer keep the sample value columns with the sample
// matrix.
constexpr size_t kShareColumnsMax = size_t(1) << 20;
constexpr uint64_t kPackMemoryMin = uint64_t(8) << 20, kPackMemoryMax = uint64_t(48) << 20;

// Stream sets of the layout before the sample matrix, still decoded.
class Vcf3 : public kit::StructuredCodec {
 public:
  Vcf3() : StructuredCodec("VCF3", "vcf", true) { streamed_decode(); }

 protected:
  void encode_structured(BytesView, kit::MetaWriter&, StreamSet&, Stats&) override {
    throw ValueError("the VCF3 layout is only decoded");
  }
  void decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) override {
    decode_columns(in, meta, out, false);
  }
};

Vcf3& vcf3() {
  static Vcf3 codec;
  return codec;
}

// The decoder of an earlier layout when the stream set has its tag.
kit::StructuredCodec* earlier(const StreamSet& streams) {
  const Bytes* meta = streams.find("meta");
  if (!meta) return nullptr;
  if (meta->compare(0, 4, "VCF2") == 0) return &vcf2();
  if (meta->compare(0, 4, "VCF3") == 0) return &vcf3();
  return nullptr;
}

// Whether every sample field of a record can go to the sample matrix.
bool samples_fit(const std::vector<std::string_view>& fields) {
  for (size_t s = 9; s < fields.size(); ++s)
    if (static_cast<size_t>(std::count(fields[s].begin(), fields[s].end(), ':')) >= kMaxSampleParts) return false;
  return true;
}

}  // namespace

LosslessVCF::LosslessVCF(uint64_t whole_size) : StructuredCodec("VCF4", "vcf", true), whole_size_(whole_size) {
  streamed_decode();
}

Bytes LosslessVCF::decode(const StreamSet& streams) {
  if (kit::StructuredCodec* e = earlier(streams)) return e->decode(streams);
  return StructuredCodec::decode(streams);
}

void LosslessVCF::decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) {
  if (kit::StructuredCodec* e = earlier(streams)) return e->decode_to(streams, sink);
  StructuredCodec::decode_to(streams, sink);
}

void LosslessVCF::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Stats& stats) {
  bool trailing = false;
  auto lines = kit::split_views(data, &trailing);
  size_t h = 0;
  while (h < lines.size() && !lines[h].empty() && lines[h][0] == '#') ++h;
  std::string head, chrom, pos, id, ref, alt, qual, filter, infot, fmt, verb;
  Bytes shape, infoids;
  for (size_t i = 0; i < h; ++i) line(head, lines[i]);
  std::unordered_map<std::string, uint32_t> info_ids;
  RefColumns infov;
  SampleMatrixEncoder matrix;
  std::vector<std::pair<std::string_view, std::string_view>> before;
  int64_t prev_pos = 0;
  std::string tmpl;
  std::vector<std::string_view> fields;
  size_t verbatim = 0, records = 0;
  for (size_t i = h; i < lines.size(); ++i) {
    std::string_view ln = lines[i];
    ++records;
    bool cr = !ln.empty() && ln.back() == '\r';
    if (cr) ln.remove_suffix(1);
    fields = split_view(ln, '\t');
    const bool ok = fields.size() >= kFixedFields + 1 && fields.size() <= kMaxFields &&
                    ln.find(kMark) == std::string_view::npos && ln.find('\n') == std::string_view::npos &&
                    (fields.size() < 9 || fields[8].size() < kMaxFormat) && samples_fit(fields);
    if (!ok) {
      encode_varint(0, shape);
      line(verb, lines[i]);
      ++verbatim;
      continue;
    }
    encode_varint(fields.size() << 1 | (cr ? 1 : 0), shape);
    line(chrom, fields[0]);
    int64_t p;
    if (canonical_int(fields[1], p)) {
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, p - prev_pos);
      line(pos, std::string_view(b, r.ptr - b));
      prev_pos = p;
    } else {
      pos.push_back('x');
      line(pos, fields[1]);
    }
    line(id, fields[2]);
    line(ref, fields[3]);
    line(alt, fields[4]);
    line(qual, fields[5]);
    line(filter, fields[6]);
    // INFO: the keys and flags as a template, the values by key.
    tmpl.clear();
    before.clear();
    auto items = split_view(fields[7], ';');
    for (size_t k = 0; k < items.size(); ++k) {
      if (k) tmpl.push_back(';');
      size_t eq = items[k].find('=');
      if (eq == std::string_view::npos) {
        tmpl.append(items[k]);
      } else {
        std::string_view key = items[k].substr(0, eq);
        tmpl.append(key);
        tmpl.push_back('=');
        tmpl.push_back(kMark);
        infov.add(key, items[k].substr(eq + 1), '\n', before);
        before.emplace_back(key, items[k].substr(eq + 1));
      }
    }
    auto it = info_ids.find(tmpl);
    if (it == info_ids.end()) {
      it = info_ids.emplace(tmpl, static_cast<uint32_t>(info_ids.size())).first;
      line(infot, tmpl);
    }
    encode_varint(it->second, infoids);
    if (fields.size() < 9) continue;
    // FORMAT here only for records without samples: the matrix holds the
    // others'.
    if (fields.size() == 9) line(fmt, fields[8]);
    if (fields.size() > 9) {
      const char* from = fields[9].data();
      matrix.record(fields[8], std::string_view(from, static_cast<size_t>(ln.data() + ln.size() - from)),
                    fields.size() - 9);
    }
  }

  std::string ikeys;
  for (const auto& k : infov.plain.keys) line(ikeys, k);
  spack::Packer packer;
  // Restore time: bzip2 decodes several times slower than the others, for
  // a few percent on these columns at most.
  packer.without_bzip2();
  packer.add(head);
  packer.add(shape);
  for (const std::string* s : {&chrom, &pos, &id, &ref, &alt, &qual, &filter, &infot}) packer.add(*s);
  packer.add(infoids);
  packer.add(ikeys);
  Bytes irefs;
  infov.finish(packer, irefs);
  packer.add(irefs);
  packer.add(fmt);
  // The packers' encoders side by side hold no more than about the input's
  // size, so a whole-file compress stays within its memory.
  const uint64_t memory = std::clamp<uint64_t>(2 * data.size(), kPackMemoryMin, kPackMemoryMax);
  // The samples: what the matrix does not predict goes to value columns by
  // FORMAT key: here when the matrix is one segment of a short input, else
  // with the segments (which then decode beside the pack).
  RefColumns fmtv;
  const Bytes smx = matrix.finish(memory, (whole_size_ ? whole_size_ : data.size()) < kShareColumnsMax ? &fmtv : nullptr);
  std::string fkeys;
  for (const auto& k : fmtv.plain.keys) line(fkeys, k);
  packer.add(fkeys);
  Bytes frefs;
  fmtv.finish(packer, frefs);
  packer.add(frefs);
  packer.add(verb);
  uint8_t layout = kColumns;
  Bytes pack;
  // Short inputs: the whole text in one entry may beat the columns. A quick
  // estimate of both (primed as the packing is) decides which one is packed:
  // packing both costs the encoder twice the time for a few bytes.
  if (data.size() <= (64u << 10)) {
    // A header alone holds nothing the columns could split: no estimate.
    if (records == 0 || spack::quick_size(data, kPrime) < packer.quick_size(kPrime) + smx.size()) {
      Bytes whole;
      // Incompressible input is left to the container's raw form.
      if (spack::put(whole, data, spack::Options{kPrime}) != 0) {
        pack = std::move(whole);
        layout = kWholeText;
      }
    }
  }
  if (layout == kColumns && pack.empty()) pack = packer.finish(kPrime, kCombineMax, false, memory);
  meta.byte(trailing);
  meta.varint(h);
  meta.varint(records);
  meta.byte(layout);
  out.set("pack", spack::seal(pack));
  if (layout == kColumns && !smx.empty()) out.set("smx", spack::seal(smx));
  stats["header_lines"] = h;
  stats["records"] = records;
  stats["info_templates"] = info_ids.size();
  stats["verbatim"] = verbatim;
  stats["layout"] = layout == kColumns ? "columns" : "whole";
  stats["sample_bytes"] = layout == kColumns ? smx.size() : 0;
  stats["sample_segments"] = layout == kColumns ? matrix.segments() : 0;
}

void LosslessVCF::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  decode_columns(in, meta, out, true);
}

}  // namespace qz7
