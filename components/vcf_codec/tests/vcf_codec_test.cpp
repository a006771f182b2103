// The vcf codec: stream sets of earlier layouts still decode.
#include <gtest/gtest.h>

#include "qz7/files.hpp"
#include "qz7/vcf_codec.hpp"

using namespace qz7;

namespace {

const std::string kSource = QZ7_SOURCE_DIR;
const std::string kFixtures = kSource + "/components/vcf_codec/tests/data/";

// A stream set as the fixtures hold it: varint count, then per stream
// varint name length, name, varint data length, data.
StreamSet load_streams(const std::string& path) {
  const Bytes b = read_file(path);
  Reader r(b);
  StreamSet s;
  const uint64_t n = r.varint();
  for (uint64_t i = 0; i < n; ++i) {
    std::string name(r.take(r.varint()));
    s.set(name, Bytes(r.take(r.varint())));
  }
  return s;
}

}  // namespace

TEST(VcfCodec, EarlierColumnLayoutStillDecodes) {
  // Written by the VCF3 encoder: genotype escapes, extra subfields, values
  // coded against other keys, missing-heavy samples, CR and verbatim
  // records; and a real trio with its missing samples.
  const std::pair<const char*, std::string> cases[] = {
      {"vcf3_samples.streams", kFixtures + "vcf3_samples.orig"},
      {"vcf3_isaac_trio.streams", std::string(QZ7_TESTDATA) + "/wide/vcf/cyvcf2/isaac-trio.vcf"},
  };
  for (const auto& [streams, orig] : cases) {
    SCOPED_TRACE(streams);
    const StreamSet s = load_streams(kFixtures + streams);
    ASSERT_EQ(s.at("meta").substr(0, 4), "VCF3");
    EXPECT_EQ(LosslessVCF().decode(s), read_file(orig));
    Bytes joined;
    LosslessVCF().decode_to(s, [&](BytesView p) { joined += p; });
    EXPECT_EQ(joined, read_file(orig));
  }
}
