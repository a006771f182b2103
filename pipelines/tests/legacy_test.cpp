// Containers written by an earlier release still restore byte for byte.
#include <gtest/gtest.h>

#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/testkit.hpp"

using namespace qz7;

TEST(LegacyContainers, RestoreToTheirInputs) {
  const std::string dir = std::string(QZ7_SOURCE_DIR) + "/pipelines/tests/legacy/";
  const struct {
    const char* container;
    const char* input;
  } cases[] = {
      {"noise-raw-xz.qz7", "noise.bin"},           {"noise-raw-zstd.qz7", "noise.bin"},
      {"app-log.qz7", "app.log"},                  {"events-json.qz7", "events.ndjson"},
      {"airports-columnar-zstd.qz7", "airports-400.csv"}, {"app-stream-zstd.qz7", "app.log"},
      {"mixed-stream.qz7", "mixed.log"},
  };
  testkit::Scratch scratch("qz7legacy");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container);
    const std::string out = scratch.path("out");
    const std::string report = decompress(dir + c.container, out).text();
    // Decompression also accepts a container without a digest and merely reports its absence, so
    // this line proves that one was present and matched.
    EXPECT_NE(report.find("integrity: SHA-256 verified"), std::string::npos) << report;
    // The digest travels inside the container; comparing with the separately stored input ties the
    // result to the bytes that were meant.
    EXPECT_TRUE(read_file(out) == read_file(dir + c.input));
  }
}
