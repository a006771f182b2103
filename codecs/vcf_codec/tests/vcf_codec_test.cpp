// The vcf codec: sample matrices of the shapes real VCFs have round-trip
// whole, in line chunks and piece by piece; long matrices are cut into
// segments; damaged sample streams fail cleanly; stream sets as the first
// encoder of each layout wrote them still decode.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/json.hpp"
#include "qz7/stream_pack.hpp"
#include "qz7/text.hpp"
#include "qz7/vcf_codec.hpp"
#include "../src/range_coder.hpp"
#include "../src/vcf_internal.hpp"
#include "qz7/stats_json.hpp"
#include "qz7/stream_fixture.hpp"

using namespace qz7;

namespace {

const std::string kSource = QZ7_SOURCE_DIR;
const std::string kFixtures = kSource + "/codecs/vcf_codec/tests/data/";
const std::string kHead =
    "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";

EncodeResult encode(const Bytes& data) {
  TempFile f(".vcf");
  write_file(f.path(), data);
  return LosslessVCF().encode(f.path());
}

// Whole, piece by piece and in chunks of lines, each on a fresh decoder.
Json round_trip(const Bytes& data) {
  EncodeResult r = encode(data);
  EXPECT_EQ(LosslessVCF().decode(r.streams), data);
  Bytes joined;
  LosslessVCF().decode_to(r.streams, [&](BytesView p) { joined += p; });
  EXPECT_EQ(joined, data);
  bool trailing = false;
  const auto lines = split_lines(data, &trailing);
  Bytes chunked;
  LosslessVCF enc;
  for (size_t start = 0; start < lines.size(); start += 37) {
    const size_t end = std::min(lines.size(), start + 37);
    std::vector<std::string> chunk(lines.begin() + start, lines.begin() + end);
    chunked += LosslessVCF().decode(enc.encode_lines(chunk, end < lines.size() || trailing).streams);
  }
  EXPECT_EQ(chunked, data);
  return stats_json(r.stats);
}

std::string header(size_t samples) {
  std::string h = kHead;
  for (size_t s = 0; s < samples; ++s) h += "\tS" + std::to_string(s);
  return h + "\n";
}

// Mostly missing genotype fields, a few called samples per record with
// values that go with their genotype.
Bytes missing_heavy(size_t samples, size_t records, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out = header(samples);
  for (size_t r = 0; r < records; ++r) {
    out += "20\t" + std::to_string(1000 + 37 * r) + "\t.\tA\tG\t50\tPASS\tAC=1;AN=2\tGT:AD:DP:GQ:PL:PID:PGT";
    const unsigned rate = 2 + rng() % 20;
    for (size_t s = 0; s < samples; ++s) {
      if (rng() % 100 >= rate) {
        out += "\t./.:.:.:.:.,.,.:.:./.";
        continue;
      }
      const unsigned dp = 5 + rng() % 40, alt = rng() % 2 ? dp / 2 : 0;
      // Drawn last field first, in statements of their own: a fixture
      // holds these records, whichever order a compiler evaluates in.
      const unsigned pl_last = rng() % 900, pl_first = rng() % 900, gq = rng() % 99;
      out += "\t0/" + std::to_string(alt ? 1 : 0) + ":" + std::to_string(dp - alt) + "," + std::to_string(alt) + ":" +
             std::to_string(dp) + ":" + std::to_string(gq) + ":" + std::to_string(pl_first) + ",0," +
             std::to_string(pl_last) + ":.:.";
    }
    out += "\n";
  }
  return out;
}

// gVCF: reference blocks (END=, <NON_REF>) between variant records of
// another FORMAT.
Bytes gvcf_blocks(size_t records) {
  Bytes out = header(1);
  size_t pos = 10000;
  for (size_t r = 0; r < records; ++r) {
    const size_t len = 1 + (r * 7919) % 300;
    if (r % 9 == 4) {
      out += "1\t" + std::to_string(pos) + "\t.\tA\tG,<NON_REF>\t" + std::to_string(30 + r % 400) +
             ".77\t.\tDP=12;MLEAC=1,0\tGT:AD:DP:GQ:PL:SB\t0/1:5,7,0:12:99:" + std::to_string(200 + r) +
             ",0,160,215,181,396:3,2,4,3\n";
    } else {
      const size_t dp = (r * 31) % 5;
      out += "1\t" + std::to_string(pos) + "\t.\tC\t<NON_REF>\t.\t.\tEND=" + std::to_string(pos + len - 1) +
             "\tGT:DP:GQ:MIN_DP:PL\t0/0:" + std::to_string(dp) + ":" + std::to_string(3 * dp) + ":" +
             std::to_string(dp) + ":0," + std::to_string(3 * dp) + "," + std::to_string(35 + 10 * dp) + "\n";
    }
    pos += len;
  }
  return out;
}

// Many FORMAT keys per sample, some equal or summed from others.
Bytes many_keys(size_t samples, size_t records) {
  std::string format = "GT";
  for (int k = 0; k < 19; ++k) format += ":K" + std::to_string(k);
  Bytes out = header(samples);
  for (size_t r = 0; r < records; ++r) {
    out += "3\t" + std::to_string(500 + r) + "\trs" + std::to_string(r) + "\tT\tC\t9\tPASS\tNS=" +
           std::to_string(samples) + "\t" + format;
    for (size_t s = 0; s < samples; ++s) {
      const size_t a = (r * 13 + s * 7) % 23, b = (r + s) % 5;
      out += "\t" + std::string(s % 3 ? "0|1" : "1|1");
      for (int k = 0; k < 19; ++k)
        out += ":" + (k % 4 == 0   ? std::to_string(a) + "," + std::to_string(b)
                      : k % 4 == 1 ? std::to_string(a + b)
                      : k % 4 == 2 ? std::to_string(a)
                                   : std::string(k % 8 == 3 ? "PASS" : "-0.5" + std::to_string(b)));
    }
    out += "\n";
  }
  return out;
}

// Sites only, INFO-dominated, with columns long enough that their coding
// is chosen on their first values and the rest follow it.
Bytes info_sites(size_t records) {
  std::mt19937 rng(5);
  Bytes out = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  for (size_t r = 0; r < records; ++r) {
    const unsigned a = rng() % 5000, b = rng() % 300;
    out += "X\t" + std::to_string(100 + 3 * r) + "\t.\tC\tT\t" + std::to_string(rng() % 1000) + "\tPASS\tAD=" +
           std::to_string(a) + "," + std::to_string(b) + ";DP=" + std::to_string(a + b + (r % 50 == 0)) +
           ";AF=0." + std::to_string(rng() % 1000) + ";CSQ=missense|GENE" + std::to_string(rng() % 40) + "\n";
  }
  return out;
}

// Breakends, and samples that leave subfields out, add some, or are empty.
const Bytes kRagged = header(3) +
                      "1\t224938488\tMantaBND:5:671:677:0:0:0:0\tA\t[9:137177507[A\t.\tPASS\tSVTYPE=BND;MATEID=M1;"
                      "IMPRECISE;CIPOS=-213,214\tPR:SR\t39,0:1,2\t154,5\t.\n"
                      "9\t137177507\tMantaBND:5:671:677:0:0:0:1\tT\tG]1:224939080]\t.\tPASS\tSVTYPE=BND;MATEID=M0\t"
                      "PR:SR\t39,0:1,2:7:8\t\t154,5:0,0\r\n"
                      "9\t137177600\t.\tT\tTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT\t.\tLowQual\tDP=3\tGT:AD:DP\t./.\t0/1:1,2:3\t./.\n"
                      "9\t137177601\t.\tT\tC\t.\tLowQual\tDP=3\tGT:AD:DP\t./.\t0/1:1,2:3\t" +
                      std::string(300, 'x') + "\n";

}  // namespace

TEST(VcfCodec, SampleMatricesOfRealShapesRoundTrip) {
  const std::pair<const char*, Bytes> cases[] = {
      {"missing-heavy, 629 samples", missing_heavy(629, 40, 1)},
      {"gVCF reference blocks", gvcf_blocks(400)},
      {"many FORMAT keys", many_keys(12, 60)},
      {"ragged samples and breakends", kRagged},
      {"INFO-dominated sites only, long columns", info_sites(40000)},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    const Json st = round_trip(data);
    EXPECT_EQ(st.value("mode", ""), "structured") << render_map(st);
    EXPECT_EQ(st.value("verbatim", 1u), 0u);
    // Past the whole-text layout's reach, samples go to the matrix.
    if (data.size() > (64u << 10) && data.find("\tFORMAT") != Bytes::npos) {
      EXPECT_GT(st.value("sample_bytes", 0u), 0u) << render_map(st);
    }
  }
}

TEST(VcfCodec, LongMatricesAreCutIntoSegments) {
  // Over a megabyte of sample text: segments with columns of their own.
  const Bytes data = missing_heavy(300, 180, 2);
  const Json st = round_trip(data);
  EXPECT_GE(st.value("sample_segments", 0u), 2u) << render_map(st);
}

TEST(VcfCodec, DamagedSampleStreamsFailCleanly) {
  // The sample stream's checksum catches plain damage. Forged payloads
  // (damaged, then sealed again) may decode to other text of the declared
  // size (the container's digest tells), but must never crash, run on or
  // fail other than as malformed.
  for (const Bytes& data : {missing_heavy(120, 30, 3), missing_heavy(300, 180, 4)}) {
    const EncodeResult r = encode(data);
    const BytesView payload = spack::open(r.streams.at("smx"));
    std::mt19937 rng(9);
    for (int i = 0; i < 120; ++i) {
      Bytes forged(payload);
      if (i % 4 == 0)
        forged.resize(rng() % forged.size());
      else
        forged[rng() % forged.size()] ^= static_cast<char>(1 + rng() % 255);
      StreamSet s;
      for (const auto& [name, bytes] : r.streams) s.set(name, name == "smx" ? spack::seal(forged) : bytes);
      try {
        EXPECT_EQ(LosslessVCF().decode(s).size(), data.size());
      } catch (const Failure&) {
      }
    }
    StreamSet plain;
    for (const auto& [name, bytes] : r.streams) plain.set(name, bytes);
    plain["smx"][7] ^= 0x10;
    EXPECT_THROW(LosslessVCF().decode(plain), Failure);
  }
}

TEST(VcfCodec, SampleRangeCoderWritesTheBytesStoredStreamsHold) {
  // Sample streams already written hold exactly these bytes: single bits of
  // every skew and values through context trees, read back the same way.
  std::mt19937 rng(7);
  std::vector<int> bits;
  std::vector<uint32_t> values;
  vcf::RangeEncoder e;
  std::vector<vcf::Bit> p(16), tree(63);
  for (int i = 0; i < 5000; ++i) {
    bits.push_back(int(rng() % 1000) < 3 + 62 * (i % 16));
    e.bit(p[i % 16], bits.back());
    if (i % 7 == 0) {
      values.push_back(rng() % 64 < 48 ? rng() % 4 : rng() % 64);
      vcf::code_tree(e, tree.data(), 6, values.back());
    }
  }
  const Bytes out = e.finish();
  EXPECT_EQ(out.size(), 838u);
  EXPECT_EQ(sha256_hex(out), "82d93a83247ade81efb85f1c0819c96b219b3a315746677f7be0d2dad7e86c54");
  vcf::RangeDecoder d(out);
  std::vector<vcf::Bit> q(16), back(63);
  size_t v = 0;
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(d.bit(q[i % 16]), bits[size_t(i)]) << i;
    if (i % 7 == 0) {
      ASSERT_EQ(vcf::code_tree(d, back.data(), 6, 0), values[v++]) << i;
    }
  }
  EXPECT_TRUE(d.exhausted());
}

TEST(VcfCodec, ValuesCodedAgainstRelatedKeys) {
  // value, reference, the coded piece ("" when the text itself is kept).
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"17", "17", "="},
      {"12,3", "10,5", "2,-2"},
      {"30", "12,18", "+0"},
      {"31", "12,18", "+1"},
      {"0,21", "21", "s0"},
      {"5,7,9", "21", "s5,7"},
      {"5,7,10", "21", ""},
      {"-3,24", "21", "s-3"},
      {"0,21", ".", ""},
      {"007,1", "8", ""},
      {"999999999999999999,-999999999999999999", "0", ""},
  };
  std::vector<int64_t> a, b;
  for (const auto& [value, ref, coded] : cases) {
    SCOPED_TRACE(std::string(value) + " against " + ref);
    const std::string_view r(ref);
    std::string piece;
    const bool against = vcf::put_against(piece, value, &r, '\n', a, b);
    EXPECT_EQ(against, *coded != 0);
    EXPECT_EQ(piece, (*coded ? std::string(coded) : "x" + std::string(value)) + "\n");
    std::string back;
    vcf::get_against(back, std::string_view(piece).substr(0, piece.size() - 1), &r, a, b);
    EXPECT_EQ(back, value);
  }
  // Forged pieces fail as malformed.
  for (const auto& [piece, ref] : {std::pair{"s", "21"}, {"s1,x", "21"}, {"s1", "3,4"}, {"s1", "."}, {"+1", "5"},
                                   {"1,2", "1"}, {"=", nullptr}}) {
    SCOPED_TRACE(piece);
    std::string back;
    const std::string_view r(ref ? ref : "");
    EXPECT_THROW(vcf::get_against(back, piece, ref ? &r : nullptr, a, b), Failure);
  }
}

TEST(VcfCodec, StreamSetsAsFirstWrittenStillDecode) {
  // VCF3: genotype escapes, extra subfields, values coded against other
  // keys, missing-heavy samples, CR and verbatim records; a real trio.
  // VCF4 as its first encoder wrote it: the same awkward records with the
  // value columns in the pack, and a matrix of two segments with columns of
  // their own.
  const std::tuple<const char*, const char*, Bytes> cases[] = {
      {"vcf3_samples.streams", "VCF3", read_file(kFixtures + "vcf3_samples.orig")},
      {"vcf3_isaac_trio.streams", "VCF3", read_file(std::string(QZ7_TESTDATA) + "/wide/vcf/cyvcf2/isaac-trio.vcf")},
      {"vcf4_samples.streams", "VCF4", read_file(kFixtures + "vcf3_samples.orig")},
      {"vcf4_segments.streams", "VCF4", missing_heavy(300, 180, 4)},
  };
  for (const auto& [streams, tag, orig] : cases) {
    SCOPED_TRACE(streams);
    const StreamSet s = load_streams(kFixtures + streams);
    ASSERT_EQ(s.at("meta").substr(0, 4), tag);
    EXPECT_EQ(LosslessVCF().decode(s), orig);
    Bytes joined;
    LosslessVCF().decode_to(s, [&](BytesView p) { joined += p; });
    EXPECT_EQ(joined, orig);
  }
}
