#include "qz7/text.hpp"
#include "qz7/vcf_codec.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <unordered_map>

#include "qz7/compression.hpp"
#include "qz7/stream_pack.hpp"

namespace qz7 {

namespace {

// ------------------------------------------------------------ VCF2 layout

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
  void encode_structured(BytesView, kit::MetaWriter&, StreamSet&, Json&) override {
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

Vcf2& vcf2() {
  static Vcf2 codec;
  return codec;
}

// ------------------------------------------------------------ VCF3 layout

// Text the header and short files are primed with: the usual meta lines
// and reserved keys of the format, so their first use is already cheap.
constexpr std::string_view kPrime =
    "##fileformat=VCFv4.0\n##fileformat=VCFv4.1\n##fileformat=VCFv4.2\n##fileformat=VCFv4.3\n"
    "##fileDate=20\n##source=\n##reference=file:///\n##phasing=partial\n"
    "##contig=<ID=chr1,length=248956422>\n##contig=<ID=1,length=249250621,assembly=b37>\n"
    // Annotations the common variant callers write.
    "##INFO=<ID=BaseQRankSum,Number=1,Type=Float,Description=\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base "
    "qualities\">\n"
    "##INFO=<ID=ClippingRankSum,Number=1,Type=Float,Description=\"Z-score From Wilcoxon rank sum test of Alt vs. Ref "
    "number of hard clipped bases\">\n"
    "##INFO=<ID=MQRankSum,Number=1,Type=Float,Description=\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read "
    "mapping qualities\">\n"
    "##INFO=<ID=ReadPosRankSum,Number=1,Type=Float,Description=\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read "
    "position bias\">\n"
    "##INFO=<ID=FS,Number=1,Type=Float,Description=\"Phred-scaled p-value using Fisher's exact test to detect strand "
    "bias\">\n"
    "##INFO=<ID=SOR,Number=1,Type=Float,Description=\"Symmetric Odds Ratio of 2x2 contingency table to detect strand "
    "bias\">\n"
    "##INFO=<ID=QD,Number=1,Type=Float,Description=\"Variant Confidence/Quality by Depth\">\n"
    "##INFO=<ID=InbreedingCoeff,Number=1,Type=Float,Description=\"Inbreeding coefficient as estimated from the genotype "
    "likelihoods per-sample when compared against the Hardy-Weinberg expectation\">\n"
    "##INFO=<ID=MLEAC,Number=A,Type=Integer,Description=\"Maximum likelihood expectation (MLE) for the allele counts "
    "(not necessarily the same as the AC), for each ALT allele, in the same order as listed\">\n"
    "##INFO=<ID=MLEAF,Number=A,Type=Float,Description=\"Maximum likelihood expectation (MLE) for the allele frequency "
    "(not necessarily the same as the AF), for each ALT allele, in the same order as listed\">\n"
    "##INFO=<ID=MQ0,Number=1,Type=Integer,Description=\"Total Mapping Quality Zero Reads\">\n"
    "##INFO=<ID=HaplotypeScore,Number=1,Type=Float,Description=\"Consistency of the site with at most two segregating "
    "haplotypes\">\n"
    "##INFO=<ID=ExcessHet,Number=1,Type=Float,Description=\"Phred-scaled p-value for exact test of excess "
    "heterozygosity\">\n"
    "##INFO=<ID=DS,Number=0,Type=Flag,Description=\"Were any of the samples downsampled?\">\n"
    "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds of being a true variant versus being false under the "
    "trained gaussian mixture model\">\n"
    "##INFO=<ID=culprit,Number=1,Type=String,Description=\"The annotation which was the worst performing in the Gaussian "
    "mixture model, likely the reason why the variant was filtered out\">\n"
    "##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"This variant was used to build the positive "
    "training set of good variants\">\n"
    "##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"This variant was used to build the negative "
    "training set of bad variants\">\n"
    "##FORMAT=<ID=PGT,Number=1,Type=String,Description=\"Physical phasing haplotype information, describing how the "
    "alternate alleles are phased in relation to one another\">\n"
    "##FORMAT=<ID=PID,Number=1,Type=String,Description=\"Physical phasing ID information, where each unique ID within a "
    "given sample (but not across samples) connects records within a phasing group\">\n"
    "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phasing set (typically the position of the first variant in "
    "the set)\">\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##GATKCommandLine=<ID=HaplotypeCaller,CommandLineOptions=\"\",Date=\"\",Epoch=,Version=\"\">\n"
    "##INFO=<ID=DP4,Number=4,Type=Integer,Description=\"Number of high-quality ref-forward , ref-reverse, alt-forward "
    "and alt-reverse bases\">\n"
    "##INFO=<ID=MQ,Number=1,Type=Integer,Description=\"Average mapping quality\">\n"
    "##INFO=<ID=VDB,Number=1,Type=Float,Description=\"Variant Distance Bias for filtering splice-site artefacts in "
    "RNA-seq data (bigger is better)\",Version=\"3\">\n"
    "##INFO=<ID=RPB,Number=1,Type=Float,Description=\"Mann-Whitney U test of Read Position Bias (bigger is better)\">\n"
    "##INFO=<ID=MQB,Number=1,Type=Float,Description=\"Mann-Whitney U test of Mapping Quality Bias (bigger is better)\">\n"
    "##INFO=<ID=BQB,Number=1,Type=Float,Description=\"Mann-Whitney U test of Base Quality Bias (bigger is better)\">\n"
    "##INFO=<ID=MQSB,Number=1,Type=Float,Description=\"Mann-Whitney U test of Mapping Quality vs Strand Bias (bigger is "
    "better)\">\n"
    "##INFO=<ID=SGB,Number=1,Type=Float,Description=\"Segregation based metric.\">\n"
    "##INFO=<ID=MQ0F,Number=1,Type=Float,Description=\"Fraction of MQ0 reads (smaller is better)\">\n"
    "##INFO=<ID=I16,Number=16,Type=Float,Description=\"Auxiliary tag used for calling\">\n"
    "##INFO=<ID=QS,Number=R,Type=Float,Description=\"Auxiliary tag used for calling\">\n"
    "##INFO=<ID=IDV,Number=1,Type=Integer,Description=\"Maximum number of raw reads supporting an indel\">\n"
    "##INFO=<ID=IMF,Number=1,Type=Float,Description=\"Maximum fraction of raw reads supporting an indel\">\n"
    "##INFO=<ID=AF1,Number=1,Type=Float,Description=\"Max-likelihood estimate of the first ALT allele frequency "
    "(assuming HWE)\">\n"
    "##INFO=<ID=FQ,Number=1,Type=Float,Description=\"Phred probability of all samples being the same\">\n"
    "##INFO=<ID=PV4,Number=4,Type=Float,Description=\"P-values for strand bias, baseQ bias, mapQ bias and tail distance "
    "bias\">\n"
    "##FORMAT=<ID=SP,Number=1,Type=Integer,Description=\"Phred-scaled strand bias P-value\">\n"
    "##FORMAT=<ID=DV,Number=1,Type=Integer,Description=\"Number of high-quality non-reference bases\">\n"
    "##bcftools_callVersion=\n##bcftools_callCommand=call -mv\n##samtoolsVersion=\n"
    "##INFO=<ID=NS,Number=1,Type=Integer,Description=\"Number of samples with data\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Total read depth at the locus\">\n"
    "##INFO=<ID=RO,Number=1,Type=Integer,Description=\"Count of full observations of the reference haplotype.\">\n"
    "##INFO=<ID=AO,Number=A,Type=Integer,Description=\"Count of full observations of this alternate haplotype.\">\n"
    "##INFO=<ID=TYPE,Number=A,Type=String,Description=\"The type of allele, either snp, mnp, ins, del, or complex.\">\n"
    "##INFO=<ID=CIGAR,Number=A,Type=String,Description=\"The extended CIGAR representation of each alternate allele, "
    "with the exception that '=' is replaced by 'M' to ease VCF parsing.\">\n"
    "##FORMAT=<ID=RO,Number=1,Type=Integer,Description=\"Reference allele observation count\">\n"
    "##FORMAT=<ID=QR,Number=1,Type=Integer,Description=\"Sum of quality of the reference observations\">\n"
    "##FORMAT=<ID=AO,Number=A,Type=Integer,Description=\"Alternate allele observation count\">\n"
    "##FORMAT=<ID=QA,Number=A,Type=Integer,Description=\"Sum of quality of the alternate observations\">\n"
    "##FORMAT=<ID=GL,Number=G,Type=Float,Description=\"Genotype Likelihood, log10-scaled likelihoods of the data given "
    "the called genotype for each possible genotype generated from the reference and alternate alleles given the "
    "sample ploidy\">\n"
    // The format's reserved keys, most used last.
    "##INFO=<ID=NS,Number=1,Type=Integer,Description=\"Number of Samples With Data\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Total Depth\">\n"
    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele Frequency\">\n"
    "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count in genotypes, for each ALT allele, in the same "
    "order as listed\">\n"
    "##INFO=<ID=AN,Number=1,Type=Integer,Description=\"Total number of alleles in called genotypes\">\n"
    "##INFO=<ID=AA,Number=1,Type=String,Description=\"Ancestral Allele\">\n"
    "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP membership, build 129\">\n"
    "##INFO=<ID=H2,Number=0,Type=Flag,Description=\"HapMap2 membership\">\n"
    "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"RMS Mapping Quality\">\n"
    "##INFO=<ID=INDEL,Number=0,Type=Flag,Description=\"Indicates that the variant is an INDEL.\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##FILTER=<ID=q10,Description=\"Quality below 10\">\n"
    "##FILTER=<ID=s50,Description=\"Less than 50% of samples have data\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n##ALT=<ID=INS,Description=\"Insertion of novel sequence\">\n"
    "##ALT=<ID=DUP,Description=\"Duplication\">\n##ALT=<ID=INV,Description=\"Inversion\">\n"
    "##ALT=<ID=CNV,Description=\"Copy number variable region\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype Quality\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read Depth\">\n"
    "##FORMAT=<ID=HQ,Number=2,Type=Integer,Description=\"Haplotype Quality\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the order "
    "listed\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Normalized, Phred-scaled likelihoods for genotypes as "
    "defined in the VCF specification\">\n"
    "##FORMAT=<ID=GL,Number=G,Type=Float,Description=\"Genotype Likelihoods\">\n"
    "##FORMAT=<ID=FT,Number=1,Type=String,Description=\"Genotype filter\">\n"
    "##FORMAT=<ID=CN,Number=1,Type=Integer,Description=\"Copy number genotype for imprecise events\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// Record shape (varint per record): 0 verbatim, else field count << 1 | CR.
constexpr size_t kMaxFields = 1u << 20;
constexpr uint8_t kMaxParts = 250;
// Genotype bytes: diploid a/b or a|b with alleles 0-9 or "." coded as
// (a * 11 + b) * 2 + phased; haploid a as 242 + a; 255: the text follows in
// "gtx".
constexpr uint8_t kHaploid = 242, kGtEscape = 255;
enum Layout : uint8_t { kColumns = 0, kWholeText = 1 };
// Column sets up to this size go into one packed entry: it costs the encoder
// far less than dozens of short ones and the decoder no more, at a small
// cost in size.
constexpr size_t kCombineMax = 128u << 10;

int allele_code(char c) { return c == '.' ? 10 : (c >= '0' && c <= '9') ? c - '0' : -1; }
char allele_char(int a) { return a == 10 ? '.' : static_cast<char>('0' + a); }

uint8_t gt_code(std::string_view g) {
  if (g.size() == 3 && (g[1] == '/' || g[1] == '|')) {
    int a = allele_code(g[0]), b = allele_code(g[2]);
    if (a >= 0 && b >= 0) return static_cast<uint8_t>((a * 11 + b) * 2 + (g[1] == '|'));
  }
  if (g.size() == 1 && allele_code(g[0]) >= 0) return static_cast<uint8_t>(kHaploid + allele_code(g[0]));
  return kGtEscape;
}

void gt_text(uint8_t c, std::string& out) {
  if (c < kHaploid) {
    int v = c / 2;
    out.push_back(allele_char(v / 11));
    out.push_back(c & 1 ? '|' : '/');
    out.push_back(allele_char(v % 11));
  } else if (c <= kHaploid + 10) {
    out.push_back(allele_char(c - kHaploid));
  } else {
    throw ValueError("bad genotype code");
  }
}

// The text of every genotype code, built once.
struct GtText {
  char text[4];
  uint8_t len;
};
const std::array<GtText, 256>& gt_texts() {
  static const std::array<GtText, 256> table = [] {
    std::array<GtText, 256> t{};
    for (int c = 0; c < kGtEscape; ++c) {
      if (c > kHaploid + 10) continue;  // no such code: len stays 0
      std::string g;
      gt_text(static_cast<uint8_t>(c), g);
      std::memcpy(t[c].text, g.data(), g.size());
      t[c].len = static_cast<uint8_t>(g.size());
    }
    return t;
  }();
  return table;
}

bool canonical_int(std::string_view s, int64_t& v) {
  if (s.empty() || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= 0;
}

void line(std::string& out, std::string_view v, char end = '\n') {
  out.append(v);
  out.push_back(end);
}

// Key-ordered column builder: keys numbered by first use.
struct KeyColumns {
  std::unordered_map<std::string, size_t> index;
  std::vector<std::string> keys;
  std::vector<std::string> cols;
  std::string& at(std::string_view key) {
    auto it = index.find(std::string(key));
    if (it == index.end()) {
      it = index.emplace(std::string(key), keys.size()).first;
      keys.emplace_back(key);
      cols.emplace_back();
    }
    return cols[it->second];
  }
};

// Comma lists of canonical integers ("49,6,0"): no "+", no leading zeros,
// no "-0", at most 18 digits each; false for anything else. Read digit by
// digit: the decoder calls this for every value coded as a difference.
bool int_list(std::string_view s, std::vector<int64_t>& out) {
  out.clear();
  const size_t n = s.size();
  size_t i = 0;
  while (true) {
    const bool neg = i < n && s[i] == '-';
    if (neg) ++i;
    const size_t start = i;
    uint64_t v = 0;
    while (i < n && i - start <= 18 && s[i] >= '0' && s[i] <= '9') v = v * 10 + static_cast<uint64_t>(s[i++] - '0');
    const size_t len = i - start;
    if (len == 0 || len > 18 || (s[start] == '0' && (len > 1 || neg))) return false;
    if (i < n && s[i] != ',') return false;
    out.push_back(neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
    if (i == n) return true;
    ++i;
  }
}

// Sum of a list, when it stays well inside the integers' range.
bool list_sum(const std::vector<int64_t>& v, int64_t& sum) {
  sum = 0;
  if (v.size() > 1000) return false;
  for (int64_t x : v) {
    if (x > 999999999999999 || x < -999999999999999) return false;
    sum += x;
  }
  return true;
}

// a -= b elementwise, when every difference reads back as a list element.
bool differences(std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    const int64_t d = a[i] - b[i];  // both within 18 digits: no overflow
    if (d > 999999999999999999 || d < -999999999999999999) return false;
  }
  for (size_t i = 0; i < a.size(); ++i) a[i] -= b[i];
  return true;
}

void put_list(std::string& out, const std::vector<int64_t>& v) {
  // Written in place: room for 20 characters and a comma each, then cut.
  const size_t at = out.size();
  out.resize(at + v.size() * 21);
  char* p = out.data() + at;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) *p++ = ',';
    p = std::to_chars(p, p + 20, v[i]).ptr;
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

// A value against an earlier value of the same record or sample (its
// reference key): "=" when equal, elementwise differences when both are
// integer lists of one length, else "x" and the text.
bool put_against(std::string& out, std::string_view v, const std::string_view* ref, char end,
                 std::vector<int64_t>& a, std::vector<int64_t>& b) {
  int64_t sum = 0;
  const bool lists = ref && *ref != v && int_list(v, a) && int_list(*ref, b);
  if (ref && v == *ref) {
    out.push_back('=');
  } else if (lists && a.size() == b.size() && differences(a, b)) {
    put_list(out, a);
  } else if (lists && a.size() == 1 && b.size() >= 2 && list_sum(b, sum) && differences(a, {sum})) {
    // A total against its parts (a depth against allele depths).
    out.push_back('+');
    put_list(out, a);
  } else {
    out.push_back('x');
    out.append(v);
    out.push_back(end);
    return false;
  }
  out.push_back(end);
  return true;
}

// The inverse of put_against into out; ref is null when the reference key
// is absent.
void get_against(std::string& out, std::string_view piece, const std::string_view* ref, std::vector<int64_t>& a,
                 std::vector<int64_t>& b) {
  out.clear();
  if (!piece.empty() && piece[0] == 'x') {
    out.append(piece.substr(1));
  } else if (!ref) {
    throw ValueError("value coded against an absent key");
  } else if (piece == "=") {
    out.append(*ref);
  } else if (!piece.empty() && piece[0] == '+') {
    int64_t sum = 0;
    if (!int_list(piece.substr(1), a) || a.size() != 1 || !int_list(*ref, b) || b.size() < 2 || !list_sum(b, sum))
      throw ValueError("bad sum difference");
    a[0] += sum;
    if (a[0] > 999999999999999999 || a[0] < -999999999999999999) throw ValueError("difference out of range");
    put_list(out, a);
  } else {
    if (!int_list(piece, a) || !int_list(*ref, b) || a.size() != b.size()) throw ValueError("bad difference list");
    for (size_t e = 0; e < a.size(); ++e) {
      a[e] += b[e];
      if (a[e] > 999999999999999999 || a[e] < -999999999999999999) throw ValueError("difference out of range");
    }
    put_list(out, a);
  }
}

// Quick size estimate of a column under the packer's back-ends.
// Long columns are judged by their head, scaled to their length.
size_t estimate(BytesView b) {
  constexpr size_t kHead = 48u << 10;
  if (b.empty()) return 0;
  // zstd at a low level ranks codings about as the packer's back-ends do,
  // at a fraction of their cost (bzip2's buffers alone outweigh short columns).
  auto est = [](BytesView x) { return spack::zstd_small(x, 3).size(); };
  if (b.size() <= kHead) return est(b);
  return static_cast<size_t>(static_cast<double>(est(b.substr(0, kHead))) * b.size() / kHead);
}

constexpr size_t kMaxCandidates = 4;

// Columns by key with, per key, candidate reference keys (those before it
// where it first appeared) and its values coded against each of them.
struct RefColumns {
  KeyColumns plain;
  std::vector<std::vector<std::string>> cand_keys;
  std::vector<std::vector<std::string>> cand;
  // Per key and candidate: how many values it coded otherwise than as text.
  std::vector<std::vector<size_t>> hits;
  std::vector<int64_t> la, lb;

  // Adds value v of key; before: the keys and values that precede it in
  // its record or sample (keys may repeat; the first counts).
  void add(std::string_view key, std::string_view v, char end,
           const std::vector<std::pair<std::string_view, std::string_view>>& before) {
    const size_t n = plain.keys.size();
    std::string& col = plain.at(key);
    col.append(v);
    col.push_back(end);
    const size_t k = plain.index.find(std::string(key))->second;
    if (plain.keys.size() > n) {
      // Candidates: the keys holding the same value first, then the
      // nearest ones before it.
      cand_keys.emplace_back();
      auto& ck = cand_keys.back();
      auto offer = [&](std::string_view rk) {
        // Only keys with a column of their own (not a leading GT).
        bool seen = rk == key || !plain.index.count(std::string(rk));
        for (const auto& c : ck) seen = seen || c == rk;
        if (!seen) ck.emplace_back(rk);
      };
      for (size_t q = 0; q < before.size() && ck.size() < kMaxCandidates / 2; ++q)
        if (before[q].second == v) offer(before[q].first);
      for (size_t q = before.size(); q-- > 0 && ck.size() < kMaxCandidates;) offer(before[q].first);
      cand.emplace_back(cand_keys.back().size());
      hits.emplace_back(cand_keys.back().size());
    }
    for (size_t c = 0; c < cand_keys[k].size(); ++c) {
      const std::string_view* ref = nullptr;
      for (const auto& [bk, bv] : before)
        if (bk == cand_keys[k][c]) {
          ref = &bv;
          break;
        }
      hits[k][c] += put_against(cand[k][c], v, ref, end, la, lb);
    }
  }

  // Per key the smallest coding: its reference (0 none, else 1 + key
  // number) into refs, its column into packer.
  void finish(spack::Packer& packer, Bytes& refs) const {
    for (size_t k = 0; k < plain.cols.size(); ++k) {
      const std::string* best = &plain.cols[k];
      // A candidate that never hit only adds its escapes: not worth judging.
      bool any = false;
      for (size_t h : hits[k]) any = any || h;
      size_t ref = 0, best_size = any ? estimate(*best) : 0;
      for (size_t c = 0; c < cand[k].size(); ++c) {
        if (!hits[k][c]) continue;
        size_t sz = estimate(cand[k][c]);
        if (sz < best_size) {
          best_size = sz;
          best = &cand[k][c];
          ref = plain.index.at(cand_keys[k][c]) + 1;
        }
      }
      encode_varint(ref, refs);
      packer.add(*best);
    }
  }
};

// Decoder side of RefColumns.
struct RefReader {
  std::map<std::string, size_t, std::less<>> index;
  std::vector<std::string> names;
  std::vector<Bytes> cols;
  std::vector<spack::Pieces> vals;
  std::vector<std::string> ref;
  std::vector<uint8_t> has_ref;

  void read(spack::Unpacker& u, const Bytes& keys, uint64_t cap) {
    spack::Pieces k(keys);
    while (!k.done()) {
      names.emplace_back(k.next());
      if (!index.emplace(names.back(), cols.size()).second) throw ValueError("repeated column key");
      cols.push_back(u.next(cap));
    }
    for (auto& c : cols) vals.emplace_back(c);
  }
  void read_refs(const Bytes& refs) {
    Reader fr(refs);
    ref.assign(names.size(), std::string());
    has_ref.assign(names.size(), 0);
    for (size_t k = 0; k < names.size(); ++k) {
      uint64_t v = fr.varint();
      if (v > names.size() || v == k + 1) throw ValueError("bad column reference");
      if (v) {
        ref[k] = names[v - 1];
        has_ref[k] = 1;
      }
    }
    if (!fr.done()) throw ValueError("trailing column references");
  }
  size_t find(std::string_view key) const {
    auto it = index.find(key);
    if (it == index.end()) throw ValueError("unknown column key");
    return it->second;
  }
  bool done() const {
    for (const auto& v : vals)
      if (!v.done()) return false;
    return true;
  }
};

// Extra sample subfields beyond the FORMAT keys share this column key.
const std::string kExtraKey(1, kMark);

}  // namespace

LosslessVCF::LosslessVCF() : StructuredCodec("VCF3", "vcf", true) { streamed_decode(); }

Bytes LosslessVCF::decode(const StreamSet& streams) {
  const Bytes* meta = streams.find("meta");
  if (meta && meta->compare(0, 4, "VCF2") == 0) return vcf2().decode(streams);
  return StructuredCodec::decode(streams);
}

void LosslessVCF::decode_to(const StreamSet& streams, const std::function<void(BytesView)>& sink) {
  const Bytes* meta = streams.find("meta");
  if (meta && meta->compare(0, 4, "VCF2") == 0) return vcf2().decode_to(streams, sink);
  StructuredCodec::decode_to(streams, sink);
}

void LosslessVCF::encode_structured(BytesView data, kit::MetaWriter& meta, StreamSet& out, Json& stats) {
  bool trailing = false;
  auto lines = kit::split_views(data, &trailing);
  size_t h = 0;
  while (h < lines.size() && !lines[h].empty() && lines[h][0] == '#') ++h;
  std::string head, chrom, pos, id, ref, alt, qual, filter, infot, fmt, gtx, verb;
  Bytes shape, gt, parts;
  Bytes infoids;
  for (size_t i = 0; i < h; ++i) line(head, lines[i]);
  std::unordered_map<std::string, uint32_t> info_ids;
  RefColumns infov, fmtv;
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
    bool ok = fields.size() >= kFixedFields + 1 && fields.size() <= kMaxFields &&
              ln.find(kMark) == std::string_view::npos && ln.find('\n') == std::string_view::npos;
    std::vector<std::vector<std::string_view>> sample_parts;
    if (ok && fields.size() > 9) {
      for (size_t s = 9; s < fields.size() && ok; ++s) {
        sample_parts.push_back(split_view(fields[s], ':'));
        ok = sample_parts.back().size() <= kMaxParts;
      }
    }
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
    line(fmt, fields[8]);
    auto keys = split_view(fields[8], ':');
    const bool has_gt = keys[0] == "GT";
    for (size_t s = 0; s < sample_parts.size(); ++s) {
      const auto& sp = sample_parts[s];
      parts.push_back(static_cast<char>(sp.size()));
      const char end = s + 1 == sample_parts.size() ? '\n' : '\t';
      before.clear();
      for (size_t j = 0; j < sp.size(); ++j) {
        if (j == 0 && has_gt) {
          uint8_t c = gt_code(sp[0]);
          gt.push_back(static_cast<char>(c));
          if (c == kGtEscape) line(gtx, sp[0]);
          before.emplace_back(keys[0], sp[0]);
          continue;
        }
        std::string_view key = j < keys.size() ? keys[j] : std::string_view(kExtraKey);
        fmtv.add(key, sp[j], end, before);
        before.emplace_back(key, sp[j]);
      }
    }
  }

  // Every FORMAT key column ends its record with "\n" only where the record
  // had that key; the decoder follows the same sample walk.
  std::string fkeys, ikeys;
  for (const auto& k : fmtv.plain.keys) line(fkeys, k);
  for (const auto& k : infov.plain.keys) line(ikeys, k);
  spack::Packer packer;
  packer.add(head);
  packer.add(shape);
  for (const std::string* s : {&chrom, &pos, &id, &ref, &alt, &qual, &filter, &infot}) packer.add(*s);
  packer.add(infoids);
  packer.add(ikeys);
  Bytes irefs;
  infov.finish(packer, irefs);
  packer.add(irefs);
  packer.add(fmt);
  packer.add(parts);
  packer.add(gt);
  packer.add(gtx);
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
    if (records == 0 || spack::quick_size(data, kPrime) < packer.quick_size(kPrime)) {
      Bytes whole;
      // Incompressible input is left to the container's raw form.
      if (spack::put(whole, data, spack::Options{kPrime}) != 0) {
        pack = std::move(whole);
        layout = kWholeText;
      }
    }
  }
  if (layout == kColumns && pack.empty()) pack = packer.finish(kPrime, kCombineMax);
  meta.byte(trailing);
  meta.varint(h);
  meta.varint(records);
  meta.byte(layout);
  out.set("pack", spack::seal(pack));
  stats["header_lines"] = h;
  stats["records"] = records;
  stats["info_templates"] = info_ids.size();
  stats["verbatim"] = verbatim;
  stats["layout"] = layout == kColumns ? "columns" : "whole";
}

void LosslessVCF::decode_structured(const StreamSet& in, Reader& meta, kit::Output& out) {
  uint8_t trailing = meta.byte();
  if (trailing > 1) throw ValueError("bad trailing flag");
  uint64_t h = meta.varint(), n = meta.varint();
  uint8_t layout = meta.byte();
  const uint64_t limit = out.limit();
  if (h > limit + 1 || n > limit + 1) throw ValueError("line count exceeds the declared size");
  const BytesView pack = spack::open(in.at("pack"));
  Reader r(pack);
  if (layout == kWholeText) {
    out.put(spack::get(r, limit, kPrime));
    if (!r.done()) throw ValueError("trailing bytes in pack");
    return;
  }
  if (layout != kColumns) throw ValueError("unknown layout");
  // Column text may outgrow the output by its terminators (one per value).
  const uint64_t cap = limit * 2 + 1024;
  spack::Unpacker u(pack, cap * 12, kPrime);
  Bytes head = u.next(cap), shape = u.next(cap);
  Bytes chrom = u.next(cap), pos = u.next(cap * 4), id = u.next(cap), ref = u.next(cap),
        alt = u.next(cap), qual = u.next(cap), filter = u.next(cap), infot = u.next(cap);
  Bytes infoids = u.next(cap), ikeys = u.next(cap);
  RefReader iv, fv;
  iv.read(u, ikeys, cap);
  iv.read_refs(u.next(cap));
  Bytes fmt = u.next(cap), parts = u.next(cap), gt = u.next(cap), gtx = u.next(cap);
  Bytes fkeys = u.next(cap);
  fv.read(u, fkeys, cap);
  fv.read_refs(u.next(cap));
  Bytes verb = u.next(cap);
  if (!u.done()) throw ValueError("trailing bytes in pack");

  // INFO templates cut once into literals and value keys.
  // ref_at: the slot of the record or sample holding the value a column is
  // coded against (the first with its reference key), found once per
  // template or FORMAT text; kNoRef when none is, kFind for extra subfields.
  constexpr size_t kNoRef = static_cast<size_t>(-1), kFind = kNoRef - 1;
  struct InfoSlot {
    std::string_view lit;
    size_t col;
    size_t ref_at;
  };
  struct InfoTemplate {
    std::vector<InfoSlot> slots;
    std::string_view tail;
  };
  std::vector<InfoTemplate> templates;
  constexpr size_t kNoCol = static_cast<size_t>(-1);
  auto col_of = [](const RefReader& rr, std::string_view key) {
    auto it = rr.index.find(key);
    return it == rr.index.end() ? kNoCol : it->second;
  };
  {
    spack::Pieces t(infot);
    while (!t.done()) {
      std::string_view tp = t.next();
      InfoTemplate it;
      size_t start = 0;
      for (size_t k = 0; k < tp.size(); ++k) {
        if (tp[k] != kMark) continue;
        std::string_view lit = tp.substr(start, k - start);
        size_t semi = lit.rfind(';');
        std::string_view key = semi == std::string_view::npos ? lit : lit.substr(semi + 1);
        if (key.empty() || key.back() != '=') throw ValueError("bad INFO template");
        key.remove_suffix(1);
        it.slots.push_back({lit, col_of(iv, key), kNoRef});
        start = k + 1;
      }
      for (size_t i = 0; i < it.slots.size(); ++i) {
        const size_t c = it.slots[i].col;
        if (c == kNoCol || !iv.has_ref[c]) continue;
        // Slots before a key without a column are never reached.
        for (size_t q = 0; q <= i && it.slots[q].col != kNoCol; ++q)
          if (iv.names[it.slots[q].col] == iv.ref[c]) {
            it.slots[i].ref_at = q;
            break;
          }
      }
      it.tail = tp.substr(start);
      templates.push_back(std::move(it));
    }
  }
  // FORMAT texts cut once: per subfield its key and column (none for a
  // leading GT).
  struct FormatInfo {
    std::vector<std::string_view> keys;
    std::vector<size_t> cols, ref_at;
    bool has_gt = false;
  };
  std::unordered_map<std::string_view, FormatInfo> formats;
  const size_t extra_col = col_of(fv, kExtraKey);

  std::vector<int64_t> la, lb;
  // Values decoded so far in the current record (INFO) or sample (FORMAT),
  // for the keys coded against them; values coded plainly stay views into
  // their column.
  struct Slot {
    std::string_view key, value;
    std::string own;
    bool owned = false;  // value views own
  };
  std::vector<Slot> before;
  size_t nbefore = 0;
  // A slot for the next value; growing the slots moves their own texts, so
  // the views into them are set again.
  auto next_slot = [&]() -> Slot& {
    if (nbefore == before.size()) {
      before.emplace_back();
      for (size_t q = 0; q + 1 < before.size(); ++q)
        if (before[q].owned) before[q].value = before[q].own;
    }
    return before[nbefore++];
  };
  auto find_before = [&](std::string_view key) -> const std::string_view* {
    for (size_t q = 0; q < nbefore; ++q)
      if (before[q].key == key) return &before[q].value;
    return nullptr;
  };
  // The record being rebuilt; flushed to out at each record end and when it
  // grows long, so the output limit is checked often.
  spack::TextBuf rec(1u << 17);
  auto flush = [&] {
    out.put(rec.view());
    rec.clear();
  };
  auto next_value = [&](RefReader& rr, size_t k, std::string_view key, char end, size_t ref_at) {
    if (k == kNoCol) throw ValueError("unknown column key");
    std::string_view piece = rr.vals[k].next(end);
    auto& slot = next_slot();
    slot.key = key;
    slot.owned = rr.has_ref[k];
    if (slot.owned) {
      const std::string_view* ref = ref_at == kFind    ? find_before(rr.ref[k])
                                    : ref_at == kNoRef ? nullptr
                                                       : &before[ref_at].value;
      get_against(slot.own, piece, ref, la, lb);
      slot.value = slot.own;
    } else {
      slot.value = piece;
    }
    rec.put(slot.value);
    if (rec.size() > (1u << 16)) flush();
  };

  spack::Pieces hd(head), ch(chrom), ps(pos), idp(id), rf(ref), al(alt), ql(qual), fl(filter), fm(fmt), gx(gtx), vb(verb);
  Reader sr(shape), ir(infoids);
  size_t gi = 0, pi = 0;
  int64_t prev_pos = 0;
  bool first = true;
  auto sep = [&] {
    if (!first) rec.put('\n');
    first = false;
  };
  for (uint64_t i = 0; i < h; ++i) {
    sep();
    rec.put(hd.next());
    if (rec.size() > (1u << 16)) flush();
  }
  if (!hd.done()) throw ValueError("unused header lines");
  char num[24];
  for (uint64_t i = 0; i < n; ++i) {
    sep();
    uint64_t sh = sr.varint();
    if (sh == 0) {
      rec.put(vb.next());
      flush();
      continue;
    }
    const uint64_t nf = sh >> 1;
    if (nf < kFixedFields + 1 || nf > kMaxFields) throw ValueError("bad record shape");
    rec.put(ch.next());
    rec.put('\t');
    std::string_view p = ps.next();
    if (!p.empty() && p[0] == 'x') {
      rec.put(p.substr(1));
    } else {
      int64_t d = 0;
      auto res = std::from_chars(p.data(), p.data() + p.size(), d);
      if (res.ec != std::errc() || res.ptr != p.data() + p.size() || p.empty()) throw ValueError("bad POS delta");
      if (d > 999999999999999999 || d < -999999999999999999) throw ValueError("POS out of range");
      prev_pos += d;
      if (prev_pos < 0 || prev_pos > 999999999999999999) throw ValueError("POS out of range");
      auto w = std::to_chars(num, num + sizeof num, prev_pos);
      rec.put(num, static_cast<size_t>(w.ptr - num));
    }
    for (spack::Pieces* f : {&idp, &rf, &al, &ql, &fl}) {
      rec.put('\t');
      rec.put(f->next());
    }
    rec.put('\t');
    uint64_t t = ir.varint();
    if (t >= templates.size()) throw ValueError("INFO template id out of range");
    const InfoTemplate& tp = templates[t];
    nbefore = 0;
    for (const InfoSlot& s : tp.slots) {
      rec.put(s.lit);
      next_value(iv, s.col, s.col == kNoCol ? std::string_view() : std::string_view(iv.names[s.col]), '\n', s.ref_at);
    }
    rec.put(tp.tail);
    if (nf >= 9) {
      rec.put('\t');
      std::string_view format = fm.next();
      rec.put(format);
      auto fit = formats.find(format);
      if (fit == formats.end()) {
        FormatInfo fi;
        fi.keys = split_view(format, ':');
        fi.has_gt = fi.keys[0] == "GT";
        for (size_t j = 0; j < fi.keys.size(); ++j)
          fi.cols.push_back(j == 0 && fi.has_gt ? kNoCol : col_of(fv, fi.keys[j]));
        fi.ref_at.assign(fi.keys.size(), kNoRef);
        for (size_t j = 0; j < fi.keys.size(); ++j) {
          const size_t c = fi.cols[j];
          if (c == kNoCol || !fv.has_ref[c]) continue;
          for (size_t q = 0; q <= j; ++q)
            if (fi.keys[q] == fv.ref[c]) {
              fi.ref_at[j] = q;
              break;
            }
        }
        fit = formats.emplace(format, std::move(fi)).first;
      }
      const FormatInfo& fi = fit->second;
      // FORMAT "GT" alone: nothing is coded against a genotype, so samples
      // holding just theirs are written straight from the genotype codes.
      const bool gt_only = fi.has_gt && fi.keys.size() == 1;
      for (uint64_t s = 0; s + 9 < nf; ++s) {
        rec.put('\t');
        if (pi >= parts.size()) throw ValueError("sample part counts used up");
        const size_t np = static_cast<uint8_t>(parts[pi++]);
        if (gt_only && np == 1) {
          if (gi >= gt.size()) throw ValueError("genotypes used up");
          const uint8_t c = static_cast<uint8_t>(gt[gi++]);
          if (c == kGtEscape) {
            rec.put(gx.next());
          } else {
            const GtText& g = gt_texts()[c];
            if (!g.len) throw ValueError("bad genotype code");
            rec.put(g.text, g.len);
          }
          continue;
        }
        const char end = s + 10 == nf ? '\n' : '\t';
        nbefore = 0;
        for (size_t j = 0; j < np; ++j) {
          if (j) rec.put(':');
          if (j == 0 && fi.has_gt) {
            if (gi >= gt.size()) throw ValueError("genotypes used up");
            uint8_t c = static_cast<uint8_t>(gt[gi++]);
            auto& slot = next_slot();
            slot.key = fi.keys[0];
            slot.owned = c != kGtEscape;
            if (!slot.owned) {
              slot.value = gx.next();
            } else {
              slot.own.clear();
              gt_text(c, slot.own);
              slot.value = slot.own;
            }
            rec.put(slot.value);
            continue;
          }
          if (j < fi.keys.size())
            next_value(fv, fi.cols[j], fi.keys[j], end, fi.ref_at[j]);
          else
            next_value(fv, extra_col, kExtraKey, end, kFind);
        }
      }
    }
    if (sh & 1) rec.put('\r');
    flush();
  }
  if (!sr.done() || !ir.done() || pi != parts.size() || gi != gt.size() || !vb.done() || !ch.done() ||
      !ps.done() || !fm.done() || !gx.done() || !iv.done() || !fv.done())
    throw ValueError("unused record values");
  if (trailing) rec.put('\n');
  flush();
}

}  // namespace qz7
