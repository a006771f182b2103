// Layouts of the log codec: stream sets that earlier encoders wrote keep
// decoding.
#include <gtest/gtest.h>

#include "qz7/files.hpp"
#include "qz7/log_codec.hpp"
#include "qz7/stream_pack.hpp"

using namespace qz7;

namespace {

// A stream set as the fixtures hold it: varint count, then per stream
// varint name length, name, varint length, bytes.
StreamSet load_streams(const std::string& path) {
  Bytes b = read_file(path);
  Reader r(b);
  StreamSet s;
  uint64_t n = r.varint();
  for (uint64_t i = 0; i < n; ++i) {
    std::string name(r.take(r.varint()));
    s.set(name, Bytes(r.take(r.varint())));
  }
  return s;
}

}  // namespace

TEST(LogLayouts, ContainersOfEarlierEncodersStillDecode) {
  // Written by the encoder before the ranked columns: a columns layout whose
  // pack holds a numeric-model entry, and a short log as its lifted text.
  struct Fixture {
    const char* streams;
    const char* original;
    char pack_mode;  // first byte of the pack, or 0 to leave it unchecked
  };
  const Fixture fixtures[] = {
      {"log2_healthapp_numeric.streams", "logs/loghub/HealthApp_2k.log", '\x02'},
      {"log2_lifted_sshd_journal.streams", "logs/sshd-journal.log", 0},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.streams);
    const StreamSet s = load_streams(std::string(QZ7_SOURCE_DIR) + "/components/log_codec/tests/data/" + f.streams);
    if (f.pack_mode) ASSERT_EQ(spack::open(s.at("pack"))[0], f.pack_mode);
    const Bytes original = read_file(std::string(QZ7_TESTDATA) + "/" + f.original);
    EXPECT_TRUE(LosslessLog().decode(s) == original);
    Bytes joined;
    LosslessLog().decode_to(s, [&](BytesView p) { joined += p; });
    EXPECT_TRUE(joined == original);
  }
}
