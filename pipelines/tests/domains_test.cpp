// Every domain of the registry, end to end through the real codecs:
// compress, then decompress, gives the input back byte for byte.
#include <gtest/gtest.h>

#include <filesystem>

#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/testkit.hpp"

using namespace qz7;

namespace {

const std::string kData = QZ7_TESTDATA;

struct Input {
  std::string name;
  Bytes bytes;
};

// Edge cases that each codec must restore although they rarely fit its format. The byte table is
// built in a loop because a plain literal would end at its zero byte; doubled around a newline it
// gives 513 bytes, with further line breaks inside each half.
std::vector<Input> generic_inputs() {
  Bytes all256;
  for (int i = 0; i < 256; ++i) all256.push_back(static_cast<char>(i));
  return {
      {"empty", ""},
      {"no final newline", "alpha,1\nbeta,2\ngamma,3"},
      {"crlf", "a,b\r\n1,2\r\n3,4\r\n"},
      {"all 256 byte values", all256 + "\n" + all256},
      {"lone newline", "\n"},
  };
}

// Real samples for each domain (besides the generic inputs).
std::vector<std::string> samples_for(const std::string& domain) {
  // These codecs share one file of events as lines and one whole document, so each also meets
  // input of the other shape.
  if (domain == "json" || domain == "qjson" || domain == "qjson2" || domain == "jsondoc")
    return {"/ndjson/github-events-100.ndjson", "/json/movies.json"};
  if (domain == "columnar" || domain == "qcolumnar") return {"/csv/airports.csv", "/csv/sp500-2000.csv"};
  if (domain == "vcf") return {"/vcf/freebayes.vcf", "/vcf/example-4.0.vcf", "/vcf/structural.vcf"};
  if (domain == "osm") return {"/osm/osmtogeojson-map.osm"};
  if (domain == "dicom") return {"/dicom/CT_small.dcm", "/dicom/MR_small.dcm"};
  if (domain == "embed") return {"/npy/goog-price_data.npy", "/npy/topobathy-topo.npy"};
  if (domain == "ssh") return {"/logs/sshd.log", "/logs/sshd-journal.log"};
  // The fallback for a domain without a branch above, such as log. Other tests take element 0 of
  // the result, so no list may be empty.
  return {"/logs/postfix.log", "/logs/dovecot.log"};
}

struct Scratch : testkit::Scratch {
  Scratch() : testkit::Scratch("qz7dom") {}
};

// Reuses the same three file names on each call. FAIL returns from this function only, which
// therefore must be void: the stale output of an earlier input is then never compared, and the
// caller's loop goes on with the next input.
void round_trip(const std::string& domain, const Bytes& content, const std::string& what, const Scratch& s) {
  SCOPED_TRACE(domain + " / " + what);
  write_file(s("in"), content);
  CompressOptions o;
  testing::internal::CaptureStdout();
  try {
    compress(domain, s("in"), s("c.qz7"), o);
    decompress(s("c.qz7"), s("out"));
  } catch (const std::exception& e) {
    // The capture has to end on this path too, since GoogleTest allows only one stdout capture at
    // a time and the next call starts another.
    testing::internal::GetCapturedStdout();
    FAIL() << kind_of(e) << ": " << e.what();
  }
  testing::internal::GetCapturedStdout();
  // Compared as a bool so that a mismatch does not print both files in full.
  EXPECT_TRUE(read_file(s("out")) == content);
}

}  // namespace

class EveryDomain : public testing::TestWithParam<std::string> {};

TEST_P(EveryDomain, CompressDecompressRoundTrips) {
  Scratch s;
  const std::string domain = GetParam();
  for (const auto& in : generic_inputs()) round_trip(domain, in.bytes, in.name, s);
  for (const auto& f : samples_for(domain)) round_trip(domain, read_file(kData + f), f, s);
}

// Only the packed streams pass from the encoding object to the decoding one. A codec that kept
// something needed for decoding in its own members would pass a test on one object but fail here.
TEST_P(EveryDomain, BuiltByTheRegistryAndDecodedByAFreshObject) {
  Scratch s;
  write_file(s("in"), read_file(kData + samples_for(GetParam())[0]));
  CodecPtr a = make_codec(GetParam());
  EncodeResult r = a->encode(s("in"));
  EXPECT_EQ(make_codec(GetParam())->decode(unpack(pack(r.streams, 1).body)), r.original);
}

// The block back-end reaches a queryable codec through its factory alone:
// zstd blocks make other streams than the default, and restore the same.
TEST(Registry, QueryableCodecsAreBuiltWithTheirBlockBackend) {
  Scratch s;
  // qjson2 keeps a template (and so blocks) only where lines share one.
  const std::pair<std::string, std::string> cases[] = {{"qcolumnar", samples_for("qcolumnar")[0]},
                                                       {"qjson", samples_for("qjson")[0]},
                                                       {"qjson2", "/queryable/events.ndjson"}};
  for (const auto& [domain, sample] : cases) {
    SCOPED_TRACE(domain);
    write_file(s("in"), read_file(kData + sample));
    CodecOptions zstd;
    zstd.block_backend = BlockBackend::Zstd;
    EncodeResult a = make_codec(domain)->encode(s("in"));
    EncodeResult z = make_codec(domain, zstd)->encode(s("in"));
    // Shows that the option reached the encoder; if it were dropped, the round trip below would
    // still succeed.
    EXPECT_FALSE(a.streams == z.streams);
    // The decoding codec is made without the zstd option, so it has to learn the back-end from the
    // streams themselves.
    EXPECT_TRUE(make_codec(domain)->decode(z.streams) == z.original);
    EXPECT_TRUE(z.original == a.original);
  }
}

// Both tests above run once for each name. The lambda makes the domain the test's suffix, so names
// must be unique and hold only characters GoogleTest accepts there; a hyphen would be rejected.
INSTANTIATE_TEST_SUITE_P(Registry, EveryDomain,
                         testing::Values("ssh", "json", "osm", "log", "columnar", "vcf", "jsondoc", "qcolumnar",
                                         "qjson", "qjson2", "dicom", "embed"),
                         [](const auto& info) { return info.param; });

TEST(StreamableDomains, ChunkedStreamingRoundTrips) {
  Scratch s;
  for (const std::string domain : {"ssh", "json", "log", "columnar", "vcf"}) {
    for (const auto& f : samples_for(domain)) {
      SCOPED_TRACE(domain + " " + f);
      StreamOptions o;
      // A small count that does not divide round line totals, so frames end at uneven places: 100
      // lines would give frames of 37, 37 and 26.
      o.chunk_lines = 37;
      testing::internal::CaptureStdout();
      compress_stream(domain, kData + f, s("c.qz7"), o);
      decompress(s("c.qz7"), s("out"));
      testing::internal::GetCapturedStdout();
      EXPECT_TRUE(read_file(s("out")) == read_file(kData + f));
    }
  }
}

TEST(AutoSelect, PicksTheExpectedCodecOnRealSamples) {
  // Samples with a single acceptable answer; the empty delimiter is part of the comparison. Where
  // sizes may decide between two codecs, the checks after the loop accept either.
  struct Case {
    const char* file;
    Choice expected;
  } cases[] = {
      {"/vcf/freebayes.vcf", {"vcf", std::nullopt}},
      {"/json/movies.json", {"jsondoc", std::nullopt}},
      {"/dicom/CT_small.dcm", {"dicom", std::nullopt}},
      {"/npy/sp500-volume.npy", {"embed", std::nullopt}},
      {"/logs/postfix.log", {"log", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(auto_select(kData + c.file), c.expected) << c.file;
  Choice table = auto_select(kData + "/csv/airports.csv");
  EXPECT_TRUE(table.domain == "columnar" || table.domain == "qcolumnar");
  EXPECT_EQ(table.delimiter, std::optional<std::string>(","));
  // The same file with the query option leaves no such freedom: the queryable codec must be
  // chosen.
  EXPECT_EQ(auto_select(kData + "/csv/airports.csv", "query"), (Choice{"qcolumnar", ","}));
  Choice ssh = auto_select(kData + "/logs/sshd.log");
  EXPECT_TRUE(ssh.domain == "log" || ssh.domain == "ssh");
  // Events as lines: the event codec or the log codec's text model,
  // whichever is smaller on the file.
  Choice events = auto_select(kData + "/ndjson/github-events-100.ndjson");
  EXPECT_TRUE(events.domain == "json" || events.domain == "log") << events.domain;
}
