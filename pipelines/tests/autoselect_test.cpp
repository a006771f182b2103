// Auto-selection ends where a user comparing the domains by hand would: on
// real files its container is no larger than the best explicit domain's.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "autoselect_internal.hpp"
#include "qz7/core.hpp"
#include "qz7/files.hpp"
#include "qz7/testkit.hpp"
#include "registry_hooks.hpp"
#include "test_codecs.hpp"

using namespace qz7;

namespace {

const std::string kData = QZ7_TESTDATA;

uint64_t container_size(const std::string& domain, const std::string& input, const std::string& delimiter,
                        const std::string& out) {
  CompressOptions o;
  o.delimiter = delimiter;
  return compress(domain, input, out, o).container_size;
}

TEST(AutoSelectOnRealFiles, NoLargerThanTheBestExplicitDomain) {
  struct Case {
    const char* file;
    const char* why;
    Choice expected;
    std::vector<std::string> explicit_domains;
  } cases[] = {
      // Commas only in the log4j clock make it look like a table.
      {"/logs/loghub/Zookeeper_2k.log", "log4j timestamps", {"log", std::nullopt}, {"log", "columnar", "qcolumnar"}},
      {"/logs/loghub/Spark_2k.log", "plain log", {"log", std::nullopt}, {"log", "columnar", "qcolumnar"}},
      // Commas inside the messages, in varying numbers.
      {"/logs/dovecot.log", "ragged commas", {"log", std::nullopt}, {"log", "columnar", "qcolumnar"}},
      // Regular '|' fields, each line opening with a clock.
      {"/logs/loghub/HealthApp_2k.log", "clocked fields", {"log", std::nullopt}, {"log", "columnar", "qcolumnar"}},
      // Queryable, and within the 10% auto-selection grants it of the smallest.
      {"/csv/airports.csv", "queryable and smallest", {"qcolumnar", ","}, {"columnar", "qcolumnar", "log"}},
      // Detected as a table; both the OSM and the log codec are tried, and
      // the OSM codec's streams win.
      {"/osm/planet_10.068_48.135_10.071_48.137.osm", "OSM XML", {"osm", std::nullopt}, {"osm", "log", "columnar"}},
      {"/osm/osmtogeojson-map.osm", "OSM XML, small", {"osm", std::nullopt}, {"osm", "log"}},
      // Records of one shape: the multi-template codec is tried beside the
      // NDJSON codecs, and its queryable table is the smallest.
      {"/wide/ndjson/pgbadger/cloudsql-logentries.ndjson", "NDJSON log entries", {"qjson2", std::nullopt},
       {"json", "jsondoc", "qjson2", "log"}},
      // A document of one feature per line: the log codec's templates win.
      {"/wide/json/libpysal/baltimore.geojson", "GeoJSON", {"log", std::nullopt}, {"jsondoc", "log"}},
      // Zeek's TSV log: the queryable trial is within its margin of columnar's
      // but would be written raw (brotli at its strongest beats it), larger
      // than columnar's container.
      {"/wide/logs/zeek/tor-ssl.log", "queryable within its margin, raw smaller", {"columnar", "\t"},
       {"columnar", "qcolumnar"}},
      // WKT geometry: raw's estimate at brotli's strongest is below the
      // queryable table, the candidate made in full is not.
      {"/wide/csv/spdata/world_wkt.csv", "queryable, raw's estimate below it", {"qcolumnar", ","}, {}},
      // A wide VCF: the log codec is tried, the VCF codec wins.
      {"/wide/vcf/vcfgo/1kg-phase3-2504samples.vcf", "2,504 samples", {"vcf", std::nullopt}, {"vcf", "log"}},
  };
  testkit::Scratch scratch("qz7autoreal");
  const std::string out = (scratch.dir / "c.qz7").string();
  for (const auto& c : cases) {
    const std::string input = kData + c.file;
    const Choice chosen = auto_select(input);
    EXPECT_EQ(chosen, c.expected) << c.file << " (" << c.why << ")";
    const uint64_t automatic = container_size(chosen.domain, input, chosen.delimiter.value_or(","), out);
    for (const auto& d : c.explicit_domains) {
      const uint64_t by_hand = container_size(d, input, detect_family(input).delimiter.value_or(","), out);
      // A queryable choice may cost up to 10% over another domain.
      const double slack = chosen.domain == "qcolumnar" && d != "qcolumnar" ? 1.1 : 1.0;
      EXPECT_LE(double(automatic), double(by_hand) * slack)
          << c.file << ": auto chose " << chosen.domain << ", explicit " << d;
    }
  }
}

TEST(AutoSelectOnRealFiles, CandidateLists) {
  auto domains_of = [](const std::string& input) {
    std::vector<std::string> out;
    for (const auto& c : auto_candidates(input, detect_family(input))) out.push_back(c.domain);
    return out;
  };
  auto domains = [&](const std::string& file) { return domains_of(kData + file); };
  using V = std::vector<std::string>;
  EXPECT_EQ(domains("/logs/loghub/Zookeeper_2k.log"), (V{"columnar", "qcolumnar", "log"}));
  EXPECT_EQ(domains("/logs/loghub/Spark_2k.log"), (V{"log"}));
  EXPECT_EQ(domains("/csv/airports.csv"), (V{"columnar", "qcolumnar"}));
  EXPECT_EQ(domains("/osm/osmtogeojson-map.osm"), (V{"log", "osm"}));
  EXPECT_EQ(domains("/osm/planet_10.068_48.135_10.071_48.137.osm"), (V{"columnar", "qcolumnar", "log", "osm"}));
  EXPECT_EQ(domains("/logs/sshd.log"), (V{"log", "ssh"}));
  EXPECT_EQ(domains("/logs/dovecot.log"), (V{"columnar", "qcolumnar", "log"}));
  EXPECT_EQ(domains("/logs/loghub/HealthApp_2k.log"), (V{"columnar", "qcolumnar", "log"}));
  // NDJSON whose records recur in one shape or more is tried with the
  // multi-template codec too; one of unique records is not.
  EXPECT_EQ(domains("/wide/ndjson/pgbadger/cloudsql-logentries.ndjson"), (V{"json", "jsondoc", "log", "qjson2"}));
  // Arrow IPC files and streams are tried with the array codec.
  testkit::Scratch scratch("qz7autoarrow");
  for (const Bytes& start : {Bytes("ARROW1\0\0", 8), Bytes("\xff\xff\xff\xff\x38\x04\0\0", 8)}) {
    const std::string arrow = (scratch.dir / "t.arrow").string();
    write_file(arrow, start + Bytes(3000, '\x07'));
    EXPECT_EQ(domains_of(arrow), (V{"log", "embed"}));
  }
  // Records of other kinds may be logs to the log codec: it is tried beside
  // their own codec, which comes first and wins ties.
  EXPECT_EQ(domains("/vcf/freebayes.vcf"), (V{"vcf", "log"}));
  EXPECT_EQ(domains("/json/movies.json"), (V{"jsondoc", "log"}));
  EXPECT_EQ(domains("/ndjson/github-events-100.ndjson"), (V{"json", "jsondoc", "log"}));
}

TEST(AutoSelectOnRealFiles, RecordsOfOtherKindsTakeTheLogCodecWhereItIsSmaller) {
  // All-sites and reference-block VCFs, a document of one record per line
  // and JSON-lines logs, beside files their own codec fits better: auto
  // ends no larger than either domain by hand, whichever wins.
  const char* files[] = {"/vcf/freebayes.vcf", "/wide/vcf/rsamtools/ex1-mpileup-allsites.vcf",
                         "/wide/json/libpysal/baltimore.geojson", "/wide/ndjson/zeek/conn.ndjson",
                         "/ndjson/github-events-100.ndjson"};
  testkit::Scratch scratch("qz7autorec");
  const std::string out = (scratch.dir / "c.qz7").string();
  size_t log_won = 0;
  for (const char* file : files) {
    const std::string input = kData + file;
    ASSERT_TRUE(std::filesystem::exists(input)) << input;
    const Choice chosen = auto_select(input);
    log_won += chosen.domain == "log";
    const uint64_t automatic = container_size(chosen.domain, input, ",", out);
    for (const auto& d : {detect_family(input).family == "ndjson" ? std::string("json") : detect_family(input).family,
                          std::string("log")})
      EXPECT_LE(automatic, container_size(d, input, ",", out)) << file << ": auto chose " << chosen.domain << ", explicit " << d;
  }
  EXPECT_GT(log_won, 0u);
}

TEST(AutoSelectOnRealFiles, QueryablePreferenceCountsItsOwnEncodingOnly) {
  // A table too small for column blocks to pay: qcolumnar's own encoding is
  // above the raw size, which is within the tolerance of columnar's; the
  // preference must not pick it on its raw size (the container would then
  // fall back to raw and be neither queryable nor the smallest).
  testkit::Scratch tiny("qz7autotiny");
  const std::string input = (tiny.dir / "tiny.csv").string();
  std::string csv = "id,host,path,status,bytes,agent\n";
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 12; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    csv += std::to_string(i) + ",h" + std::to_string(x % 9973) + ",/p/" + std::to_string(x % 100003) + "," +
           std::to_string(200 + x % 3) + "," + std::to_string(x % 65536) + ",a" + std::to_string(x % 7) + "\n";
  }
  write_file(input, csv);
  const auto q = structured_trial_size("qcolumnar", input, ",");
  const auto c = structured_trial_size("columnar", input, ",");
  const auto t = trial_size("qcolumnar", input, ",");
  ASSERT_TRUE(q && c && t);
  ASSERT_LT(*t, *q);  // its trial size is the raw size
  ASSERT_LE(static_cast<double>(*t), static_cast<double>(*c) * 1.1);
  EXPECT_NE(auto_select(input).domain, "qcolumnar");
  EXPECT_EQ(auto_select(input, "query").domain, "qcolumnar");

  // HealthApp: qcolumnar's own encoding beats raw and is within 1.1 of
  // columnar's, but the log codec is smaller by more than the 10% the
  // queryable codec is granted, so the log codec is chosen.
  const std::string health = kData + "/logs/loghub/HealthApp_2k.log";
  EXPECT_EQ(auto_select(health), (Choice{"log", std::nullopt}));
  EXPECT_EQ(auto_select(health, "query"), (Choice{"qcolumnar", "|"}));
  testkit::Scratch scratch("qz7autoq");
  const std::string out = (scratch.dir / "c.qz7").string();
  const uint64_t queryable = container_size("qcolumnar", health, "|", out);
  EXPECT_LE(static_cast<double>(queryable), 1.1 * static_cast<double>(container_size("columnar", health, "|", out)));
  EXPECT_GT(static_cast<double>(queryable), 1.1 * static_cast<double>(container_size("log", health, ",", out)));
}

TEST(AutoSelectOnRealFiles, QueryPolicyEndsOnAContainerQueryReadsInPlace) {
  // The multi-template codec is the smallest for these records, but query
  // and sql do not read its container in place.
  const std::string input = kData + "/wide/ndjson/pgbadger/cloudsql-logentries.ndjson";
  ASSERT_EQ(auto_select(input).domain, "qjson2");
  EXPECT_NE(auto_select(input, "query").domain, "qjson2");
}

TEST(AutoSelectOnRealFiles, StrayByteInARecordEndsItsShapeScan) {
  // A NUL where a value belongs: the shape scan must step over it (it stood
  // still there, growing the shape until memory ran out).
  testkit::Scratch scratch("qz7autonul");
  const std::string input = (scratch.dir / "nul.ndjson").string();
  std::string text;
  for (int i = 0; i < 8; ++i) text += "{\"a\":" + std::to_string(i) + "}\n";
  text += std::string("{\"b\":\0}\n", 8);
  write_file(input, text);
  std::vector<std::string> domains;
  for (const auto& c : auto_candidates(input, detect_family(input))) domains.push_back(c.domain);
  EXPECT_EQ(domains, (std::vector<std::string>{"json", "jsondoc", "log", "qjson2"}));
}

// Codes its input as its length alone: as small as a trial can be.
class LengthOnly : public Codec {
 public:
  EncodeResult encode(const std::string& path, std::optional<int64_t>) override {
    EncodeResult r;
    r.streams["n"] = std::to_string(file_size(path));
    return r;
  }
  Bytes decode(const StreamSet&) override { throw ValueError("not decoded here"); }
};

// The input sizes a test codec was given, from any thread.
struct SeenSizes {
  std::mutex m;
  std::vector<uint64_t> sizes;
  std::function<void(uint64_t)> recorder() {
    return [this](uint64_t n) {
      std::lock_guard<std::mutex> lock(m);
      sizes.push_back(n);
    };
  }
};

// Keeps every byte; tells `seen` (where set) the size of each input.
struct Keeping : testing_codecs::Identity {
  explicit Keeping(std::function<void(uint64_t)> seen) : seen(std::move(seen)) {}
  EncodeResult encode(const std::string& path, std::optional<int64_t> lines) override {
    if (seen) seen(file_size(path));
    return Identity::encode(path, lines);
  }
  std::function<void(uint64_t)> seen;
};

// Codes its input as its length, and keeps every byte of an input longer
// than from (0: of every input); tells seen the size of each input.
struct KeepsPast : LengthOnly {
  KeepsPast(uint64_t from, std::function<void(uint64_t)> seen) : from(from), seen(std::move(seen)) {}
  EncodeResult encode(const std::string& path, std::optional<int64_t> lines) override {
    const uint64_t n = file_size(path);
    seen(n);
    EncodeResult r = LengthOnly::encode(path, lines);
    if (n > from) r.streams["kept"] = read_file(path);
    return r;
  }
  uint64_t from;
  std::function<void(uint64_t)> seen;
};

// dir/big.vcf: a sites-only VCF of pseudo-random records, at least bytes
// long; its path.
std::string big_vcf(const std::filesystem::path& dir, uint64_t bytes) {
  std::string vcf = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  uint64_t x = 88172645463325252ull, pos = 10000;
  while (vcf.size() < bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    pos += 1 + x % 900;
    vcf += "1\t" + std::to_string(pos) + "\trs" + std::to_string(x % 1000003) + "\tA\tG\t" + std::to_string(x % 997) +
           "\tPASS\tDP=" + std::to_string(x % 311) + ";AF=0." + std::to_string(x % 1000) + "\n";
  }
  const std::string path = (dir / "big.vcf").string();
  write_file(path, vcf);
  return path;
}

TEST(AutoSelectScreen, CandidatesFarLargerOnASliceAreNotTriedOnTheWhole) {
  // A VCF past the screen's length. Where its own codec codes it to almost
  // nothing, the log codec (keeping every byte) is far larger on the slice
  // and never sees the whole; where both keep every byte, it does.
  testkit::Scratch scratch("qz7autoscreen");
  const std::string input = big_vcf(scratch.dir, uint64_t(3) << 19);
  const uint64_t whole_size = file_size(input);
  ASSERT_EQ(detect_family(input).family, "vcf");
  for (const bool own_codes_to_nothing : {true, false}) {
    SeenSizes log;
    set_codec_override([&](const std::string& domain, const CodecOptions&) -> CodecPtr {
      if (domain == "vcf" && own_codes_to_nothing) return std::make_unique<LengthOnly>();
      if (domain != "vcf" && domain != "log") return nullptr;
      // Keeps every byte; records what the log codec was given.
      return std::make_unique<Keeping>(domain == "log" ? log.recorder() : nullptr);
    });
    const Choice chosen = auto_select(input);
    set_codec_override(nullptr);
    EXPECT_EQ(chosen.domain, "vcf");
    ASSERT_FALSE(log.sizes.empty());
    const bool whole = std::count(log.sizes.begin(), log.sizes.end(), whole_size) > 0;
    EXPECT_EQ(whole, !own_codes_to_nothing) << "own codec codes to nothing: " << own_codes_to_nothing;
    for (uint64_t n : log.sizes) EXPECT_TRUE(n == whole_size || n <= (uint64_t(128) << 10)) << n;
  }
}

TEST(AutoSelectScreen, TablesPastTheSliceAreWeighedOnTheirFirstMiB) {
  // A table among tables past the 4 MiB slice: both table codecs are tried
  // on its first MiB only.
  testkit::Scratch scratch("qz7autotable");
  const std::string input = (scratch.dir / "big.csv").string();
  std::string csv = "id,ts,amount,code\n";
  uint64_t x = 88172645463325252ull;
  for (uint64_t i = 0; csv.size() < (uint64_t(9) << 19); ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    csv += std::to_string(i) + "," + std::to_string(1700000000 + 3 * i) + "," + std::to_string(x % 100000) + "." +
           std::to_string(10 + x % 90) + ",C" + std::to_string(x % 37) + "\n";
  }
  write_file(input, csv);
  ASSERT_EQ(detect_family(input).family, "table");
  SeenSizes columnar, qcolumnar, other;
  set_codec_override([&](const std::string& domain, const CodecOptions&) -> CodecPtr {
    SeenSizes& seen = domain == "columnar" ? columnar : domain == "qcolumnar" ? qcolumnar : other;
    return std::make_unique<Keeping>(seen.recorder());
  });
  auto_select(input);
  set_codec_override(nullptr);
  EXPECT_TRUE(other.sizes.empty());
  for (const SeenSizes* seen : {&columnar, &qcolumnar}) {
    ASSERT_EQ(seen->sizes.size(), 1u);
    EXPECT_LE(seen->sizes[0], uint64_t(1) << 20);
    EXPECT_GT(seen->sizes[0], uint64_t(1) << 19);
  }
}

TEST(AutoSelectScreen, TablesOfShortCellsAreWeighedOnAQuarterMillionCells) {
  // 2 MiB of a table of 1,000 columns, nearly all empty (a byte a cell):
  // short of the slice, yet tried on its head of some 2^18 cells, as the
  // trials' memory goes by cells. A table of longer cells is tried whole.
  testkit::Scratch scratch("qz7autocells");
  const std::string input = (scratch.dir / "wide.csv").string();
  std::string csv;
  for (uint64_t i = 0; csv.size() < (uint64_t(1) << 21); ++i) csv += std::to_string(i) + std::string(999, ',') + "\n";
  write_file(input, csv);
  ASSERT_EQ(detect_family(input).family, "table");
  SeenSizes tables;
  set_codec_override([&](const std::string&, const CodecOptions&) -> CodecPtr {
    return std::make_unique<Keeping>(tables.recorder());
  });
  auto_select(input);
  set_codec_override(nullptr);
  ASSERT_FALSE(tables.sizes.empty());
  for (uint64_t n : tables.sizes) {
    EXPECT_LE(n, uint64_t(260) << 10);
    EXPECT_GT(n, uint64_t(240) << 10);
  }
}

TEST(AutoSelectScreen, InATableWithTextOnlyTheTableCodecsAreScreened) {
  // A comma-delimited log of 1.5 MiB: a table whose lines open with a clock,
  // so the log codec is in its bake-off. The log codec always codes the
  // whole; a table codec far larger than it on the first piece does not,
  // while one that is not does, even where the log codec is the larger.
  testkit::Scratch scratch("qz7autotabletext");
  const std::string input = (scratch.dir / "events.csv").string();
  std::string text;
  uint64_t x = 88172645463325252ull;
  for (uint64_t i = 0; text.size() < (uint64_t(3) << 19); ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    text += "2024-03-01 10:" + std::to_string(10 + i / 6000 % 50) + ":" + std::to_string(10 + i / 100 % 50) +
            ",INFO,worker " + std::to_string(x % 64) + " finished job " + std::to_string(x % 100003) + " in " +
            std::to_string(x % 997) + " ms\n";
  }
  write_file(input, text);
  const uint64_t whole_size = file_size(input);
  ASSERT_EQ(detect_family(input).family, "table");
  for (const bool text_wins : {true, false}) {
    SeenSizes log, tables;
    set_codec_override([&](const std::string& domain, const CodecOptions&) -> CodecPtr {
      const uint64_t log_keeps = text_wins ? UINT64_MAX : 0, tables_keep = text_wins ? 0 : UINT64_MAX;
      if (domain == "log") return std::make_unique<KeepsPast>(log_keeps, log.recorder());
      if (domain == "columnar" || domain == "qcolumnar") return std::make_unique<KeepsPast>(tables_keep, tables.recorder());
      return nullptr;
    });
    const Choice chosen = auto_select(input);
    set_codec_override(nullptr);
    SCOPED_TRACE(text_wins ? "the log codec wins" : "the table codecs win");
    EXPECT_EQ(chosen.domain == "log", text_wins);
    EXPECT_EQ(std::count(log.sizes.begin(), log.sizes.end(), whole_size), 1);
    EXPECT_EQ(std::count(tables.sizes.begin(), tables.sizes.end(), whole_size), text_wins ? 0 : 2);
    for (const SeenSizes* seen : {&log, &tables})
      for (uint64_t n : seen->sizes) EXPECT_TRUE(n == whole_size || n <= (uint64_t(128) << 10)) << n;
  }
}

TEST(AutoSelectScreen, ALongSliceIsScreenedOnALongerPieceToo) {
  // VCFs whose own codec codes them to almost nothing. The log codec does as
  // well on 128 KiB but keeps every byte of anything longer. Past 3 MiB it is
  // dropped on the 1 MiB piece and never sees the whole; at 2.5 MiB that
  // piece would cost too much of the whole's trial, so the log codec goes
  // from the first piece to the whole.
  struct Case {
    uint64_t bytes;
    bool second_piece;
  };
  for (const Case& c : {Case{uint64_t(7) << 19, true}, Case{uint64_t(5) << 19, false}}) {
    SCOPED_TRACE(c.bytes);
    testkit::Scratch scratch("qz7autoscreen2");
    const std::string input = big_vcf(scratch.dir, c.bytes);
    ASSERT_EQ(detect_family(input).family, "vcf");
    SeenSizes log;
    set_codec_override([&](const std::string& domain, const CodecOptions&) -> CodecPtr {
      if (domain == "vcf") return std::make_unique<LengthOnly>();
      if (domain != "log") return nullptr;
      return std::make_unique<KeepsPast>(uint64_t(128) << 10, log.recorder());
    });
    const Choice chosen = auto_select(input);
    set_codec_override(nullptr);
    EXPECT_EQ(chosen.domain, "vcf");
    ASSERT_EQ(log.sizes.size(), 2u);
    std::sort(log.sizes.begin(), log.sizes.end());
    EXPECT_LE(log.sizes[0], uint64_t(128) << 10);
    if (c.second_piece) {
      EXPECT_GT(log.sizes[1], uint64_t(128) << 10);
      EXPECT_LE(log.sizes[1], uint64_t(1) << 20);
    } else {
      EXPECT_EQ(log.sizes[1], file_size(input));
    }
  }
}

}  // namespace
