// The qz7 program end to end: every domain compresses and restores real files
// byte for byte in fresh processes, the gate refuses a wrong decode, damaged
// containers fail without touching an existing output, and large inputs
// stream chunk by chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "qz7/files.hpp"
#include "qz7/process.hpp"
#include "qz7/testkit.hpp"

namespace fs = std::filesystem;
using namespace qz7;

namespace {

const std::string kBin = QZ7_BIN_DIR;
const std::string kData = QZ7_TESTDATA;

struct Scratch : testkit::Scratch {
  Scratch() : testkit::Scratch("qz7_e2e") {}
};

ProcessResult run_qz7(const std::vector<std::string>& words, const std::string& exe = kBin + "/qz7") {
  return run_process(exe, words, {.env = {}, .cwd = "", .input = "", .timeout_seconds = 600});
}

// The real samples each domain is meant for, plus edge inputs every codec must take.
struct DomainCase {
  std::string domain;
  std::vector<std::string> files;
};

const std::vector<DomainCase>& domain_cases() {
  static const std::vector<DomainCase> cases = {
      {"ssh", {"/logs/sshd.log"}},
      {"json", {"/ndjson/github-events-100.ndjson"}},
      {"osm", {"/osm/planet_10.068_48.135_10.071_48.137.osm"}},
      {"log", {"/logs/postfix.log", "/logs/sshd-journal.log"}},
      {"columnar", {"/csv/airports.csv"}},
      {"vcf", {"/vcf/bcftools.vcf", "/vcf/gatk_26_meta.vcf"}},
      {"jsondoc", {"/json/movies.json"}},
      {"qcolumnar", {"/csv/sp500-2000.csv"}},
      {"qjson", {"/ndjson/github-events-100.ndjson"}},
      {"qjson2", {"/ndjson/github-events-100.ndjson"}},
      {"dicom", {"/dicom/MR_small.dcm"}},
      {"embed", {"/npy/topobathy-topo.npy"}},
  };
  return cases;
}

}  // namespace

TEST(ProgramRoundTrip, EveryDomainInFreshProcesses) {
  Scratch s;
  Bytes all256;
  for (int i = 0; i < 256; ++i) all256.push_back(static_cast<char>(i));
  std::vector<std::pair<std::string, Bytes>> edges = {
      {"empty", ""}, {"no final newline", "x,1\ny,2"}, {"crlf", "a,b\r\nc,d\r\n"}, {"bytes", all256}};
  for (const auto& dc : domain_cases()) {
    std::vector<std::pair<std::string, Bytes>> inputs = edges;
    for (const auto& f : dc.files) inputs.emplace_back(f, read_file(kData + f));
    for (const auto& [name, content] : inputs) {
      SCOPED_TRACE(dc.domain + " / " + name);
      write_file(s("in"), content);
      fs::remove(s("c.qz7"));
      fs::remove(s("out"));
      ProcessResult c = run_qz7({"compress", dc.domain, s("in"), s("c.qz7")});
      ASSERT_EQ(c.status, 0) << c.out << c.err;
      ProcessResult d = run_qz7({"decompress", s("c.qz7"), s("out")});
      ASSERT_EQ(d.status, 0) << d.out << d.err;
      EXPECT_NE(d.out.find("integrity: SHA-256 verified"), std::string::npos) << d.out;
      EXPECT_TRUE(read_file(s("out")) == content);
    }
  }
}

TEST(ProgramRoundTrip, AutoWritesTheContainerItsChoiceWritesAlone) {
  // auto hands its trial encodes over to the compress it chose: the result
  // must be that compress's own container, at any preset or back-end.
  Scratch s;
  struct Case {
    const char* file;
    std::vector<std::string> options;
  } cases[] = {
      {"/logs/sshd.log", {}},
      {"/logs/sshd.log", {"--preset", "1"}},
      {"/csv/airports.csv", {}},
      {"/csv/airports.csv", {"--backend", "zstd"}},
  };
  for (const auto& c : cases) {
    const std::string input = kData + c.file;
    SCOPED_TRACE(std::string(c.file) + (c.options.empty() ? "" : " " + c.options[0] + " " + c.options[1]));
    std::vector<std::string> words = {"compress", "auto", input, s("auto.qz7")};
    words.insert(words.end(), c.options.begin(), c.options.end());
    ProcessResult a = run_qz7(words);
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    // "[auto] selected codec: DOMAIN  (delimiter='D')  [--optimize size]"
    const std::string tag = "selected codec: ";
    const size_t at = a.out.find(tag);
    ASSERT_NE(at, std::string::npos) << a.out;
    const std::string domain = a.out.substr(at + tag.size(), a.out.find_first_of(" \n", at + tag.size()) - at - tag.size());
    words = {"compress", domain, input, s("alone.qz7")};
    const size_t d = a.out.find("delimiter='");
    if (d != std::string::npos && d < a.out.find('\n', at)) {
      words.push_back("--delim");
      words.push_back(a.out.substr(d + 11, 1));
    }
    words.insert(words.end(), c.options.begin(), c.options.end());
    ProcessResult b = run_qz7(words);
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    EXPECT_TRUE(read_file(s("auto.qz7")) == read_file(s("alone.qz7"))) << domain;
    ProcessResult r = run_qz7({"decompress", s("auto.qz7"), s("out")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(s("out")) == read_file(input));
  }
}

TEST(ProgramRoundTrip, AutoWithStreamTakesFilesWhoseCodecDoesNotStream) {
  // auto chooses codecs here that neither stream line chunks nor encode row
  // groups; --stream must still end in a container, not an error.
  Scratch s;
  for (const char* file : {"/dicom/CT_small.dcm", "/npy/sp500-close-cents.npy", "/osm/osmtogeojson-map.osm",
                           "/json/movies.json", "/wide/ndjson/pgbadger/cloudsql-logentries.ndjson"}) {
    SCOPED_TRACE(file);
    const std::string input = kData + file;
    ProcessResult a = run_qz7({"compress", "auto", "--stream", input, s("auto.qz7")});
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    ProcessResult r = run_qz7({"decompress", s("auto.qz7"), s("out")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(s("out")) == read_file(input));
  }
}

// Every real file of the main and the wide set, through auto-selection and
// back, byte for byte (a few files at a time, each in fresh processes).
TEST(ProgramRoundTrip, EveryFileOfBothSetsThroughAuto) {
  std::vector<std::string> files;
  for (const fs::path& p : testkit::distinct_files_under(kData)) {
    const std::string name = p.filename().string();
    if (name == "README.md" || name == "SOURCES.tsv" || name == "LICENSE" || p.extension() == ".qz7") continue;
    files.push_back(p.string());
  }
  ASSERT_GT(files.size(), 95u);
  Scratch s;
  std::atomic<size_t> next{0};
  std::mutex m;
  std::vector<std::string> failures;
  auto work = [&](int slot) {
    const std::string c = s("c" + std::to_string(slot) + ".qz7"), out = s("out" + std::to_string(slot));
    for (size_t i = next++; i < files.size(); i = next++) {
      const std::string& f = files[i];
      fs::remove(c);
      fs::remove(out);
      ProcessResult a = run_qz7({"compress", "auto", f, c});
      ProcessResult d = a.status == 0 ? run_qz7({"decompress", c, out}) : ProcessResult{};
      if (a.status != 0 || d.status != 0 || read_file(out) != read_file(f)) {
        std::lock_guard<std::mutex> lock(m);
        failures.push_back(f + ": " + a.err + d.err);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int slot = 0; slot < 4; ++slot) threads.emplace_back(work, slot);
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
}

TEST(ProgramRoundTrip, RawContainersOfBothBackends) {
  Scratch s;
  // Random bytes: no codec beats plain compression, so the raw form is kept.
  Bytes noise(5000, '\0');
  uint32_t x = 12345;
  for (auto& ch : noise) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  write_file(s("in"), noise);
  // With xz, the raw form takes whichever of xz, bzip2 and brotli codes the
  // input smallest; with zstd, zstd.
  const std::map<int, std::string> tools = {{0, "xz"}, {1, "zstd"}, {3, "bzip2"}, {4, "brotli"}};
  for (const std::string backend : {"xz", "zstd"}) {
    ProcessResult c = run_qz7({"compress", "log", s("in"), s("c.qz7"), "--backend", backend});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find("[RAW-LZMA fallback"), std::string::npos);
    Bytes container = read_file(s("c.qz7"));
    EXPECT_EQ(static_cast<uint8_t>(container[4]), 255);
    const int id = static_cast<uint8_t>(container[5]);
    ASSERT_TRUE(backend == "zstd" ? id == 1 : id == 0 || id == 3 || id == 4) << id;
    // The payload between the back-end byte and the trailer is what the real tool reads.
    write_file(s("payload"), container.substr(6, container.size() - 6 - 36));
    ProcessResult tool = run_process("/bin/sh", {"-c", tools.at(id) + " -dc < '" + s("payload") + "'"});
    EXPECT_EQ(tool.status, 0) << tool.err;
    EXPECT_TRUE(tool.out == noise);
    ProcessResult d = run_qz7({"decompress", s("c.qz7"), s("out")});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out.rfind("[raw] decompressed -> ", 0), 0u);
    EXPECT_TRUE(read_file(s("out")) == noise);
  }
}

TEST(ProgramGate, WrongDecodeIsRefusedWithStatusTwoAndNoOutput) {
  Scratch s;
  // The program with a dicom codec that decodes wrongly.
  const std::string broken = kBin + "/qz7_test_broken_codec";
  write_file(s("in"), "some bytes to compress\n");
  write_file(s("c.qz7"), "older container");
  ProcessResult r = run_qz7({"compress", "dicom", s("in"), s("c.qz7")}, broken);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "  !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n");
  EXPECT_EQ(read_file(s("c.qz7")), "older container");
  fs::remove(s("c.qz7"));
  r = run_qz7({"compress", "dicom", s("in"), s("c.qz7")}, broken);
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(fs::exists(s("c.qz7")));
  EXPECT_EQ(std::distance(fs::directory_iterator(s.dir), {}), 1);  // in: no temporary left
}

TEST(ProgramDamage, FlippedTrailerOrBodyLeavesExistingOutputUntouched) {
  Scratch s;
  const std::string src = kData + "/logs/dovecot.log";
  ASSERT_EQ(run_qz7({"compress", "log", src, s("c.qz7")}).status, 0);
  ASSERT_EQ(run_qz7({"compress", "log", src, s("st.qz7"), "--stream", "--chunk-lines", "40"}).status, 0);
  for (const std::string name : {"c.qz7", "st.qz7"}) {
    Bytes good = read_file(s(name));
    struct Flip {
      const char* what;
      size_t at;
      const char* message;
    } flips[] = {
        {"trailer digest", good.size() - 20, "INTEGRITY CHECK FAILED"},
        {"body", good.size() / 2, "error: not a valid QZ-7 file ("},
    };
    for (const auto& f : flips) {
      SCOPED_TRACE(name + " " + f.what);
      Bytes bad = good;
      bad[f.at] ^= 0x21;
      write_file(s("bad.qz7"), bad);
      write_file(s("out"), "keep me");
      ProcessResult r = run_qz7({"decompress", s("bad.qz7"), s("out")});
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("decompressed ->"), std::string::npos) << r.out;
      EXPECT_EQ(read_file(s("out")), "keep me");
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(s.dir), {}), 4);  // no temporary files
}

TEST(ProgramStreaming, ThreeMillionLineLogRestoresIdentically) {
  Scratch s;
  {
    AtomicOutput gen(s("big.log"));
    Bytes buf;
    for (int i = 0; i < 3000000; ++i) {
      buf += "Mar " + std::to_string(1 + i / 200000) + " 10:" + std::to_string(i % 60) + " host" +
             std::to_string(i % 7) + " app[" + std::to_string(i % 997) + "]: req " + std::to_string(i) + "\n";
      if (buf.size() > (1 << 20)) {
        gen.write(buf);
        buf.clear();
      }
    }
    gen.write(buf);
    gen.commit();
  }
  // 300,000 lines (~12 MB) stay below the chunk byte limit: the line count ends each chunk.
  ProcessResult c = run_qz7({"compress", "log", s("big.log"), s("big.qz7"), "--stream", "--chunk-lines", "300000",
                         "--backend", "zstd"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("(10 frames x 300,000 lines, "), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("LOSSLESS (byte-for-byte): True"), std::string::npos);
  ProcessResult d = run_qz7({"decompress", s("big.qz7"), s("back.log")});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(read_file(s("back.log")) == read_file(s("big.log")));
}

TEST(ProgramQueryable, BoundedMemoryEncodeEqualsWholeFileEncode) {
  Scratch s;
  Bytes csv = "ts,sym,price\n";
  for (int i = 0; i < 20000; ++i)
    csv += std::to_string(1700000000 + i * 60) + "," + (i % 3 ? "ABC" : "\"X,Y\"") + "," +
           std::to_string(100 + i % 37) + "." + std::to_string(i % 100) + "\n";
  write_file(s("t.csv"), csv);
  for (const std::string rg : {"1000", "4096", "50000"}) {
    SCOPED_TRACE(rg);
    ProcessResult a = run_qz7({"compress", "qcolumnar", s("t.csv"), s("a.qz7"), "--row-group", rg, "--keep-queryable"});
    ProcessResult b = run_qz7({"compress", "qcolumnar", s("t.csv"), s("b.qz7"), "--row-group", rg, "--stream"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(b.out.find("[bounded-memory]"), std::string::npos);
    EXPECT_TRUE(read_file(s("a.qz7")) == read_file(s("b.qz7")));
  }
}
