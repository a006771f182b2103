// Every small codec against one table of inputs: whole-file and line-chunk
// round trips on freshly built decoders, and hostile stream sets that must
// fail with a qz7 failure only.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "qz7/codec_kit.hpp"
#include "qz7/columnar_codec.hpp"
#include "qz7/container.hpp"
#include "qz7/dicom_codec.hpp"
#include "qz7/embed_codec.hpp"
#include "qz7/files.hpp"
#include "qz7/jsondoc_codec.hpp"
#include "qz7/log_codec.hpp"
#include "qz7/osmxml_codec2.hpp"
#include "qz7/plugin_api.hpp"
#include "qz7/ssh_codec.hpp"
#include "qz7/testkit.hpp"
#include "qz7/vcf_codec.hpp"

using namespace qz7;
namespace fs = std::filesystem;

namespace {

struct CodecCase {
  std::string name;
  std::function<CodecPtr()> encoder;
  std::function<CodecPtr()> decoder;  // built as the registry builds decoders
  bool streamable;
};

std::string data_path(const std::string& rel) { return std::string(QZ7_TESTDATA) + "/" + rel; }

const std::string& template_csv_path() {
  static TempFile f(".csv");
  static bool written = false;
  if (!written) {
    write_file(f.path(),
               "EventId,EventTemplate\n"
               "E1,\"Failed password for root from 1.2.3.4 port 22 ssh2\"\n"
               "E2,Accepted publickey for git from 10.0.0.1 port 5000 ssh2\n");
    written = true;
  }
  return f.path();
}

std::vector<CodecCase> codec_cases() {
  return {
      {"ssh", [] { return CodecPtr(new LosslessSSH()); }, [] { return CodecPtr(new LosslessSSH()); }, true},
      {"ssh_templates", [] { return CodecPtr(new LosslessSSH(template_csv_path())); },
       [] { return CodecPtr(new LosslessSSH()); }, true},
      {"log", [] { return CodecPtr(new LosslessLog()); }, [] { return CodecPtr(new LosslessLog()); }, true},
      {"columnar_comma", [] { return CodecPtr(new ColumnarDelimited(",", false)); },
       [] { return CodecPtr(new ColumnarDelimited(",", false)); }, true},
      {"columnar_quoted_tab", [] { return CodecPtr(new ColumnarDelimited("\t", true)); },
       [] { return CodecPtr(new ColumnarDelimited(",", false)); }, true},
      {"columnar_quoted_comma", [] { return CodecPtr(new ColumnarDelimited(",", true)); },
       [] { return CodecPtr(new ColumnarDelimited(",", false)); }, true},
      {"columnar_multi", [] { return CodecPtr(new ColumnarDelimited("::", false)); },
       [] { return CodecPtr(new ColumnarDelimited(",", false)); }, true},
      {"vcf", [] { return CodecPtr(new LosslessVCF()); }, [] { return CodecPtr(new LosslessVCF()); }, true},
      {"osm", [] { return CodecPtr(new ColumnarOSM()); }, [] { return CodecPtr(new ColumnarOSM()); }, false},
      {"jsondoc", [] { return CodecPtr(new JSONDoc()); }, [] { return CodecPtr(new JSONDoc()); }, false},
      {"dicom", [] { return CodecPtr(new LosslessDICOM()); }, [] { return CodecPtr(new LosslessDICOM()); }, false},
      {"embed", [] { return CodecPtr(new LosslessEmbed()); }, [] { return CodecPtr(new LosslessEmbed()); }, false},
  };
}

struct Input {
  std::string name;
  Bytes data;
  std::string kind = {};  // empty for the made-up inputs every codec takes
  bool stands_for_kind = false;
};

// The kind of a file of the test data, by its extension.
std::string kind_of(const fs::path& p) {
  static const std::map<std::string, std::string> kinds = {
      {".csv", "csv"},   {".tsv", "tsv"},       {".log", "log"},       {".vcf", "vcf"},
      {".osm", "osm"},   {".json", "json"},     {".geojson", "json"},  {".ndjson", "ndjson"},
      {".dcm", "dicom"}, {".npy", "npy"},       {".qz7", "binary"},
  };
  auto it = kinds.find(p.extension().string());
  return it == kinds.end() ? "text" : it->second;
}

// The kinds of file each codec is built for. Each real file goes through
// the codecs of its kind; every codec also takes the smallest file of
// every other kind, so foreign input keeps being covered.
bool built_for(const std::string& codec, const std::string& kind) {
  static const std::map<std::string, std::set<std::string>> own = {
      {"ssh", {"log"}},
      {"ssh_templates", {"log"}},
      {"log", {"log", "ndjson", "text"}},
      {"columnar_comma", {"csv"}},
      {"columnar_quoted_tab", {"tsv"}},
      {"columnar_quoted_comma", {"csv"}},
      {"columnar_multi", {}},
      {"vcf", {"vcf"}},
      {"osm", {"osm"}},
      {"jsondoc", {"json"}},
      {"dicom", {"dicom"}},
      {"embed", {"npy", "binary"}},
  };
  return own.at(codec).contains(kind);
}

std::vector<Input> inputs() {
  Bytes all256;
  for (int i = 0; i < 256; ++i) all256.push_back(static_cast<char>(i));
  Bytes huge_line(1 << 20, 'a');
  for (size_t i = 0; i < huge_line.size(); i += 97) huge_line[i] = static_cast<char>('0' + i % 10);
  Bytes dicomish(128, '\0');
  dicomish += "DICM";
  dicomish += Bytes("\xE0\x7F\x10\x00OW\0\0\xff\xff\xff\x7f", 12) + "short";
  std::vector<Input> v = {
      {"empty", ""},
      {"one_byte", "x"},
      {"newline_only", "\n"},
      {"blank_lines", "\n\n\n"},
      {"no_final_newline", "alpha 1\nbeta 22\ngamma 333"},
      {"crlf", "a,b,c\r\n1,2,3\r\n4,5,6\r\n"},
      {"all_256", all256},
      {"all_256_lines", all256 + "\n" + all256 + "\n" + all256},
      {"invalid_utf8", "ok \xff\xfe\xc3( bad \xe2\x82\n\xc0\xaf 12 \xed\xa0\x80\n"},
      {"nul_and_markers", Bytes("a\0b 12\n\x01 3\x02x\nuser \x01\n", 20)},
      {"digit_runs", "0 00 007 -0 -5 123456789012345678 1234567890123456789012345 9223372036854775807\n"},
      {"quotes", "\"a,b\",c\n\"unterminated,x\n\"\"\"\",y\n,,\n"},
      {"json_like", "{\"a\": 1, \"b\": \"x\\\"y\", \"c\": [1.5e3, -2, true, null], \"d\": \"unterminated\\"},
      {"attrs", "<node id=\"1\" lat=\"2\"/>\n<a b=\"x\"=\"y\" c=\"\" d=\"open\n=\"=\"\"\n"},
      {"npy_truncated", Bytes("\x93NUMPY\x01\x00\xff\xff{'descr': '<i8'", 24)},
      {"npy_tiny", Bytes("\x93NUMPY\x01\x00\x10\x00{'descr': '<i4'}", 26) + Bytes("\x01\x00\x00\x00\x05\x00\x00\x00\x07", 9)},
      {"dicom_bad_length", dicomish},
      {"huge_line", huge_line},
      {"vcf_header_only", "##fileformat=VCFv4.2\n#CHROM\tPOS\n"},
      {"vcf_odd_records",
       "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
       "1\t10\t.\tA\tC\t50\tPASS\tDP=3;DB;X=a=b;;=7;\tGT:AD\t0/1:1,2\t./.\n"
       "1\t12\t.\tA\tC\t50\tPASS\t\n"
       "1\t13\t.\tA\n"
       "1\t14\t.\tA\tC\t.\t.\t.\tGT\n"
       "1\t15\t.\tA\tC\t.\t.\tK=\x01\tGT:\x01\t0|1:::\t\t\n"
       "#late comment\n\t\t\t\t\t\t\t\t\t\n"},
  };
  for (const fs::path& p : testkit::distinct_files_under(QZ7_TESTDATA)) {
    std::string rel = fs::relative(p, QZ7_TESTDATA).string();
    if (rel.find('/') == std::string::npos) continue;  // README, SOURCES
    v.push_back({rel, read_file(p.string()), kind_of(p)});
  }
  // The smallest file of each kind stands for its kind with other codecs.
  std::map<std::string, size_t> smallest;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].kind.empty()) continue;
    auto [it, fresh] = smallest.emplace(v[i].kind, i);
    if (!fresh && v[i].data.size() < v[it->second].data.size()) it->second = i;
  }
  for (const auto& [kind, i] : smallest) v[i].stands_for_kind = true;
  return v;
}

// Whether a codec's round trips include this input.
bool takes(const CodecCase& c, const Input& in) {
  return in.kind.empty() || in.stands_for_kind || built_for(c.name, in.kind);
}

// Encodes data through a file and decodes on a fresh decoder.
void check_file_round_trip(const CodecCase& c, const Input& in) {
  SCOPED_TRACE(c.name + " / " + in.name);
  TempFile f(".in");
  write_file(f.path(), in.data);
  auto enc = c.encoder();
  EncodeResult r = enc->encode(f.path());
  ASSERT_EQ(r.original, in.data);
  auto dec = c.decoder();
  ASSERT_EQ(dec->decode(r.streams), in.data);
  Bytes pieces;
  dec->decode_to(r.streams, [&](BytesView p) { pieces.append(p); });
  ASSERT_EQ(pieces, in.data);
  // The same decoder object serves another stream set.
  EncodeResult r3 = enc->encode(f.path(), 3);
  EXPECT_EQ(r3.original, read_input_lines(f.path(), 3));
  EXPECT_EQ(dec->decode(r3.streams), r3.original);
  // Raw mode is only a safety net: a model that fails to round-trip any of
  // these inputs is a bug, so every pair must stay structured.
  EXPECT_EQ(r.stats.text_or("mode", ""), "structured") << r.stats.render();
}

void check_chunks(const CodecCase& c, const Input& in) {
  SCOPED_TRACE(c.name + " / " + in.name + " (chunks)");
  bool trailing = false;
  auto lines = split_lines(in.data, &trailing);
  auto enc = c.encoder();
  auto dec = c.decoder();
  size_t per = std::max<size_t>(1, (lines.size() + 2) / 3);
  Bytes joined;
  for (size_t start = 0; start < lines.size() || (start == 0 && lines.empty()); start += per) {
    size_t end = std::min(lines.size(), start + per);
    std::vector<std::string> chunk(lines.begin() + start, lines.begin() + end);
    bool t = end < lines.size() ? true : trailing;
    ChunkResult r = enc->encode_lines(chunk, t);
    Bytes expect = join(chunk, "\n") + (t ? "\n" : "");
    auto fresh = c.decoder();
    ASSERT_EQ(fresh->decode(r.streams), expect);
    joined += dec->decode(r.streams);
    if (lines.empty()) break;
  }
  EXPECT_EQ(joined, in.data);
}

}  // namespace

TEST(ComponentCodecs, WholeFileRoundTripOnFreshDecoder) {
  auto ins = inputs();
  const auto cases = codec_cases();
  for (const auto& in : ins) {
    size_t taken = 0;
    for (const auto& c : cases) {
      if (!takes(c, in)) continue;
      check_file_round_trip(c, in);
      ++taken;
    }
    EXPECT_GT(taken, 0u) << in.name << " goes through no codec";
  }
}

TEST(ComponentCodecs, LineChunksRoundTripEachOnItsOwn) {
  auto ins = inputs();
  for (const auto& c : codec_cases()) {
    auto probe = c.encoder();
    EXPECT_EQ(probe->offers_encode_lines(), c.streamable) << c.name;
    if (!c.streamable) continue;
    for (const auto& in : ins)
      if (takes(c, in)) check_chunks(c, in);
    // Edge chunks: no lines with and without the newline flag.
    auto enc = c.encoder();
    EXPECT_EQ(c.decoder()->decode(enc->encode_lines({}, false).streams), "");
    EXPECT_EQ(c.decoder()->decode(enc->encode_lines({}, true).streams), "\n");
    EXPECT_EQ(c.decoder()->decode(enc->encode_lines({""}, true).streams), "\n");
  }
}

TEST(ComponentCodecs, RealFilesUseStructuredStreams) {
  // Spot checks that the structure is really split (not everything raw).
  TempFile f(".csv");
  write_file(f.path(), read_file(data_path("csv/sp500-2000.csv")));
  auto r = ColumnarDelimited(",", false).encode(f.path());
  EXPECT_EQ(r.stats["mode"], "structured");
  EXPECT_TRUE(r.streams.contains("vals"));
  size_t newlines = std::count(r.original.begin(), r.original.end(), '\n');
  EXPECT_EQ(r.stats["lines"], newlines + (r.original.back() == '\n' ? 0 : 1));
  // The delimiter and quoting travel in the stream set.
  write_file(f.path(), "a;\"b;c\";d\n1;2;3\n");
  auto q = ColumnarDelimited(";", true).encode(f.path());
  EXPECT_EQ(q.stats["columns"], 3u);
  EXPECT_EQ(ColumnarDelimited().decode(q.streams), "a;\"b;c\";d\n1;2;3\n");
}

TEST(ComponentCodecs, SshTemplatesOnlyShapeTheEncoding) {
  auto seeds = read_template_csv("EventId,EventTemplate\nE1,\"a, \"\"quoted\"\" 1\"\r\nE2,plain 2\n");
  ASSERT_EQ(seeds, (std::vector<std::string>{"a, \"quoted\" 1", "plain 2"}));
  EXPECT_EQ(read_template_csv("first,x\nsecond,y"), (std::vector<std::string>{"first", "second"}));
  TempFile f(".log");
  Bytes log = "z 1\nplain 5\nz 2\nplain 6\nnever 1\n";
  write_file(f.path(), log);
  TempFile csv(".csv");
  write_file(csv.path(), "template\nplain 2\nunused 3\n");
  auto r = LosslessSSH(csv.path()).encode(f.path());
  auto [vocab, end] = decode_vocab(r.streams.at("tmpl"), 0);
  ASSERT_EQ(vocab.size(), 3u);  // unused seed left out
  EXPECT_EQ(vocab[0], "plain \x01");  // seeded template numbered first
  EXPECT_EQ(LosslessSSH().decode(r.streams), log);
  EXPECT_THROW(LosslessSSH("/nonexistent/templates.csv"), OSError);
}

extern "C" Codec* qz7_create_dicom_codec(const CodecOptions*);
extern "C" Codec* qz7_create_embed_codec(const CodecOptions*);

// The factories the registry binds by name take no options or defaults.
TEST(ComponentCodecs, FactoriesCreateCodecs) {
  CodecOptions opts;
  for (const CodecFactoryFn create : {&qz7_create_dicom_codec, &qz7_create_embed_codec}) {
    CodecPtr c(create(&opts));
    ASSERT_TRUE(c);
    TempFile f(".bin");
    Bytes data = "\x93NUMPY some bytes\n";
    write_file(f.path(), data);
    auto r = c->encode(f.path());
    EXPECT_EQ(CodecPtr(create(nullptr))->decode(r.streams), data);
  }
}

TEST(ComponentCodecs, ColumnFormsRoundTrip) {
  std::vector<std::vector<std::string>> cases = {
      {},
      {"1", "2", "-3", "999999999999999999", "-999999999999999999", "0"},  // integers
      {"x", "x", "x", "y", "x", "x"},                                     // repeats
      {"a\0b", "a\0b", "c"},                                             // NUL forbids the dictionary
      {"01", "1", "", "-0", "+5", "1e3"},                                 // not canonical
      {"id", "17", "18", "n/a", "20", "-4", "9"},                         // integers with a few texts
      {"price", "1469.250000", "-0.500000", "0.000000", "-0.000000", "12.5", "3.",
       "99999999999.999999", "00.100000", "7.1234567"},                   // decimals of scale 6
  };
  cases[3][0] = Bytes("a\0b", 3);
  cases[3][1] = Bytes("a\0b", 3);
  const kit::ColumnForm forms[] = {kit::ColumnForm::kPlain, kit::ColumnForm::kDict, kit::ColumnForm::kInt,
                                   kit::ColumnForm::kMixed, kit::ColumnForm::kScaled};
  for (const auto& vals : cases) {
    std::vector<std::string_view> views(vals.begin(), vals.end());
    std::vector<Bytes> encodings = {kit::encode_column(views)};
    for (auto form : forms) {
      try {
        encodings.push_back(kit::encode_column_as(views, form));
        EXPECT_EQ(encodings.back()[0], static_cast<char>(form));
      } catch (const ValueError&) {
      }
    }
    for (const auto& enc : encodings) {
      kit::Column col(enc);
      ASSERT_EQ(col.size(), vals.size());
      for (const auto& v : vals) EXPECT_EQ(col.next(), v) << int(enc[0]);
      EXPECT_THROW(col.next(), IndexError);
      // The whole list, asked for midway, leaves the reading where it was.
      kit::Column listed(enc);
      if (!vals.empty()) {
        EXPECT_EQ(listed.next(), vals[0]);
      }
      EXPECT_EQ(listed.values(), std::vector<std::string_view>(vals.begin(), vals.end())) << int(enc[0]);
      if (vals.size() > 1) {
        EXPECT_EQ(listed.next(), vals[1]) << int(enc[0]);
      }
    }
  }
  std::vector<std::string_view> nul = {"a", std::string_view("\0", 1)};
  EXPECT_THROW(kit::encode_column_as(nul, kit::ColumnForm::kDict), ValueError);
  EXPECT_THROW(kit::encode_column_as({"1", "x"}, kit::ColumnForm::kInt), ValueError);
  EXPECT_THROW(kit::encode_column_as({"1", "x"}, kit::ColumnForm::kScaled), ValueError);
  // A long repetitive column is not left plain.
  std::vector<std::string> many(5000, "constant value");
  EXPECT_NE(kit::encode_column(std::vector<std::string_view>(many.begin(), many.end()))[0], 0);
}

TEST(ComponentCodecs, ArenaColumnReadsItsValues) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"", "", ""}, {"a", "", "bc", "", ""}, {"1469.25", "-0.5", "x y z", std::string(300, 'q')}};
  for (const auto& vals : cases) {
    std::string arena;
    std::vector<uint64_t> ends;
    for (const auto& v : vals) {
      arena += v;
      ends.push_back(arena.size());
    }
    kit::Column col(arena, ends);
    ASSERT_EQ(col.size(), vals.size());
    for (const auto& v : vals) EXPECT_EQ(col.next(), v);
    EXPECT_TRUE(col.done());
    EXPECT_THROW(col.next(), IndexError);
    // Listed midway, the reading goes on where it was.
    kit::Column listed(arena, ends);
    if (!vals.empty()) {
      EXPECT_EQ(listed.next(), vals[0]);
    }
    EXPECT_EQ(listed.values(), std::vector<std::string_view>(vals.begin(), vals.end()));
    if (vals.size() > 1) {
      EXPECT_EQ(listed.next(), vals[1]);
    }
  }
  // Ends going back or past the arena are refused.
  for (const std::vector<uint64_t>& bad : {std::vector<uint64_t>{2, 1}, std::vector<uint64_t>{1, 4}})
    EXPECT_THROW(kit::Column("abc", bad), ValueError);
}

namespace {

// Decoding must end in a value or a qz7 failure, never anything else.
void expect_clean(Codec& dec, const StreamSet& s, const std::string& what) {
  try {
    dec.decode(s);
  } catch (const Failure&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": non-qz7 exception " << e.what();
  }
}

}  // namespace

TEST(ComponentCodecs, HostileStreamSetsFailCleanly) {
  std::mt19937 rng(7);
  std::vector<Input> samples = {
      {"log", "Dec 12 18:15:43 host sshd[1234]: Failed password for root from 1.2.3.4 port 22 ssh2\n"
              "Dec 12 18:15:44 host sshd[1235]: Accepted password for git from 1.2.3.5 port 23 ssh2\n"},
      {"csv", "a,b,c\n1,x,3\n2,x,4\n3,y,5\n"},
      {"vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\nchr1\t100\nchr1\t150\n"},
      {"osm", "<node id=\"1\" lat=\"2.5\"/>\n<node id=\"2\" lat=\"2.6\"/>\n"},
      {"json", "{\"a\": [1, 2, \"x\"], \"b\": {\"c\": -1.5}}"},
      {"npy", read_head(data_path("npy/sp500-close-cents.npy"), 400)},
      {"dcm", read_head(data_path("dicom/MR_small.dcm"), 9830)},
  };
  auto cases = codec_cases();
  for (const auto& c : cases) {
    for (const auto& in : samples) {
      TempFile f(".in");
      write_file(f.path(), in.data);
      EncodeResult r = c.encoder()->encode(f.path());
      auto dec = c.decoder();
      std::string what = c.name + "/" + in.name;
      for (const auto& [name, bytes] : r.streams) {
        // Every cut of every stream, and single-byte changes.
        for (size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 40) {
          StreamSet s = r.streams;
          s[name] = bytes.substr(0, cut);
          expect_clean(*dec, s, what + " cut " + name);
        }
        for (int k = 0; k < 40 && !bytes.empty(); ++k) {
          StreamSet s = r.streams;
          s[name][rng() % bytes.size()] = static_cast<char>(rng());
          expect_clean(*dec, s, what + " flip " + name);
          s[name] += static_cast<char>(rng());
          expect_clean(*dec, s, what + " grow " + name);
        }
        StreamSet dropped;
        for (const auto& [n2, b2] : r.streams)
          if (n2 != name) dropped.set(n2, b2);
        expect_clean(*dec, dropped, what + " drop " + name);
      }
      // Random bytes in every stream, and a stream set of another codec.
      for (int k = 0; k < 30; ++k) {
        StreamSet s = r.streams;
        for (const auto& n : s.names()) {
          Bytes junk(rng() % 24, '\0');
          for (auto& ch : junk) ch = static_cast<char>(rng() % 4 == 0 ? rng() : rng() % 8);
          if (n == "meta" && k % 2) junk = s.at("meta").substr(0, 5) + junk;
          s[n] = junk;
        }
        expect_clean(*dec, s, what + " random");
      }
      for (const auto& other : cases) {
        if (other.name.substr(0, 3) == c.name.substr(0, 3)) continue;
        EXPECT_THROW(other.decoder()->decode(r.streams), Failure) << other.name << " took " << what;
      }
    }
  }
  EXPECT_THROW(LosslessLog().decode(StreamSet()), KeyError);
}

TEST(ComponentCodecs, OutputIsCappedBeforeItGrows) {
  // One long vocabulary entry referenced far more often than the cap allows.
  StreamSet s;
  Bytes meta = "LOG1";
  meta.push_back('\x01');
  encode_varint(kit::kOutputCeiling, meta);
  EXPECT_THROW(LosslessLog().decode([&] { StreamSet t; t.set("meta", meta); return t; }()), ValueError);

  const uint64_t lines = 200000;
  Bytes tids(lines, '\x01');
  Bytes small_meta = "LOG1";
  small_meta.push_back('\x01');
  encode_varint(2 << 20, small_meta);  // within the cap, below the real expansion
  small_meta.push_back('\x00');
  encode_varint(lines, small_meta);
  s.set("meta", small_meta);
  s.set("tids", tids);
  s.set("tmpl", encode_vocab({Bytes(4000, 'w')}));
  s.set("vals", encode_vocab({}) + encode_varint(0));
  EXPECT_THROW(LosslessLog().decode(s), ValueError);
}

TEST(ComponentCodecs, LargeOutputIsHandedOnInPieces) {
  // A few MiB of log lines: decode_to hands the bytes on in pieces of about
  // a MiB (never the whole at once) that join to what decode returns, and
  // a damaged set still fails cleanly part-way.
  std::mt19937 rng(7);
  Bytes data;
  for (int i = 0; data.size() < (3u << 20) + 12345; ++i)
    data += "2024-05-01 10:00:" + std::to_string(i % 60) + " worker[" + std::to_string(rng() % 13) + "] served " +
            std::to_string(rng() % 100000) + " bytes to 10.0." + std::to_string(rng() % 250) + "." +
            std::to_string(rng() % 250) + "\n";
  LosslessLog enc;
  ChunkResult r = enc.encode_bytes(data);
  ASSERT_EQ(r.stats["mode"], "structured");
  Bytes joined;
  size_t pieces = 0, largest = 0;
  LosslessLog().decode_to(r.streams, [&](BytesView p) {
    joined.append(p);
    ++pieces;
    largest = std::max(largest, p.size());
  });
  EXPECT_TRUE(joined == data);
  EXPECT_GE(pieces, 3u);
  EXPECT_LT(largest, size_t(2) << 20);
  std::string largest_stream;
  for (const auto& [name, bytes] : r.streams)
    if (largest_stream.empty() || bytes.size() > r.streams.at(largest_stream).size()) largest_stream = name;
  StreamSet bad = r.streams;
  bad[largest_stream].resize(bad[largest_stream].size() / 2);
  EXPECT_THROW(LosslessLog().decode_to(bad, [](BytesView) {}), ValueError) << largest_stream;
}

TEST(ComponentCodecs, RawModeWhenStructureWouldPassTheOutputCap) {
  // 10,000 equal lines of 2,000 bytes: the structured streams are tiny, so
  // their decode would pass 1 MiB + 1024 x their size; raw mode keeps every
  // stream set within the cap that decoders enforce.
  Bytes line(2000, 'q');
  Bytes data;
  for (int i = 0; i < 10000; ++i) data += line + "\n";
  LosslessLog enc;
  ChunkResult r = enc.encode_bytes(data);
  EXPECT_EQ(r.stats["mode"], "raw");
  EXPECT_EQ(r.streams.names(), (std::vector<std::string>{"meta", "raw"}));
  EXPECT_LE(data.size(), kit::output_cap(r.streams));
  EXPECT_EQ(LosslessLog().decode(r.streams), data);
  StreamSet bad = r.streams;
  bad["raw"].pop_back();
  EXPECT_THROW(LosslessLog().decode(bad), ValueError);
}

TEST(ComponentCodecs, RawModeWhenColumnsWouldPassTheMemoryGoal) {
  // 1,000 columns, nearly all empty: 1.3 million values in 1.3 MB, most of
  // them in the last column, whose encode would take four times the memory
  // the compress may hold. The same bytes as a narrow table stay structured.
  Bytes wide, narrow;
  for (int r = 0; r < 1300; ++r) {
    Bytes row = std::to_string(r);
    row += Bytes(999, ',');
    row.insert(500, 1, static_cast<char>('0' + r % 10));
    wide += row + "\n";
    for (int k = 0; k < 100; ++k) narrow += std::to_string(r) + "," + std::to_string(k) + "\n";
  }
  for (const auto& [data, mode] : {std::pair{wide, "raw"}, std::pair{narrow, "structured"}}) {
    ChunkResult r = ColumnarDelimited(",", false).encode_bytes(data);
    EXPECT_EQ(r.stats["mode"], mode) << data.size();
    EXPECT_EQ(ColumnarDelimited().decode(r.streams), data);
  }
}

TEST(ComponentCodecs, ColumnarTypedColumnsKeepAwkwardCellsExact) {
  // Columns that are mostly numbers, decimals or dates take the typed
  // encodings; the cells around them that do not fit a form must come back
  // byte for byte.
  struct Awkward {
    std::string name;
    std::function<std::string(int)> usual;
    std::vector<std::string> odd;
  };
  const std::vector<Awkward> columns = {
      {"int", [](int i) { return std::to_string(i * 37 - 500); },
       {"007", "-0", "+5", "1e3", "", "99999999999999999999999", "-9223372036854775808", "9223372036854775807",
        "\"12\"", "12 ", "0x1F", "twelve"}},
      {"dec", [](int i) { return std::to_string(i % 900) + "." + std::to_string(10 + i % 90); },
       {"1.50", "-0.00", "0.1e2", ".5", "5.", "-.5", "1,5", "", "NaN", "123456789012345678901.25", "\"3.14\""}},
      {"date", [](int i) { return "2024-03-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1); },
       {"2024-02-30", "2024-1-05", "24-03-01", "2024-03-01T00:00:00", "", "0000-00-00", "\"2024-03-01\""}},
      {"text", [](int i) { return "code" + std::to_string(i % 7); },
       {"", " ", "\"quoted, with comma\"", "\"\"", "tab\there", "ünïcödé", "\r"}},
  };
  std::string csv;
  for (size_t c = 0; c < columns.size(); ++c) csv += (c ? "," : "") + columns[c].name;
  csv += "\n";
  for (int i = 0; i < 600; ++i) {
    for (size_t c = 0; c < columns.size(); ++c) {
      const auto& col = columns[c];
      csv += c ? "," : "";
      csv += i % 13 == 5 ? col.odd[size_t(i / 13) % col.odd.size()] : col.usual(i);
    }
    csv += i % 50 == 49 ? "\r\n" : "\n";
  }
  csv += "short,row\n,,,\n";
  TempFile f(".csv");
  write_file(f.path(), csv);
  for (bool quoted : {false, true}) {
    SCOPED_TRACE(quoted ? "quote-aware" : "plain");
    EncodeResult r = ColumnarDelimited(",", quoted).encode(f.path());
    EXPECT_EQ(r.stats["mode"], "structured") << r.stats.render();
    EXPECT_GE(r.stats["typed_columns"].as_integer(), 2) << r.stats.render();
    EXPECT_EQ(ColumnarDelimited().decode(r.streams), csv);
    // Damaged typed columns fail as qz7 failures, never otherwise.
    const Bytes vals = r.streams.at("vals");
    ColumnarDelimited dec;
    for (size_t i = 0; i < vals.size(); i += 1 + vals.size() / 300) {
      StreamSet s = r.streams;
      s["vals"][i] = static_cast<char>(s["vals"][i] ^ (1 << (i % 8)));
      expect_clean(dec, s, "flip vals " + std::to_string(i));
      s["vals"] = vals.substr(0, i);
      expect_clean(dec, s, "cut vals " + std::to_string(i));
    }
  }
}

TEST(ComponentCodecs, ColumnarTypedColumnsReferToKitColumns) {
  // A column kept in the kit's own form (a near-sorted integer one) is
  // copied for the typed decoder only once a later column refers to it:
  // the copy must be the column's cells, next to it or further on.
  struct Case {
    std::string name;
    std::vector<int> copy_of;  // per column: the column it repeats, -1 none
  };
  const std::vector<Case> cases = {{"next", {-1, 0}}, {"further", {-1, -2, -3, 0, 3}}, {"none", {-1, -2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string csv;
    for (size_t k = 0; k < c.copy_of.size(); ++k) csv += (k ? ",c" : "c") + std::to_string(k);
    csv += "\n";
    for (int i = 0; i < 3000; ++i) {
      std::vector<std::string> row;
      for (size_t k = 0; k < c.copy_of.size(); ++k) {
        const int from = c.copy_of[k];
        if (from >= 0) row.push_back(row[size_t(from)]);
        else if (from == -1) row.push_back(std::to_string(i * 3 + (i * 7919) % 3));
        else row.push_back("w" + std::to_string((i * 31 - from) % 11));
      }
      for (size_t k = 0; k < row.size(); ++k) csv += (k ? "," : "") + row[k];
      csv += "\n";
    }
    TempFile f(".csv");
    write_file(f.path(), csv);
    EncodeResult r = ColumnarDelimited(",", false).encode(f.path());
    EXPECT_EQ(r.stats["mode"], "structured") << r.stats.render();
    EXPECT_EQ(ColumnarDelimited().decode(r.streams), csv);
  }
}

TEST(ComponentCodecs, ColumnarContainersOfTheFirstLayoutStillDecode) {
  // Stream sets written before value columns were typed (taken from
  // containers of that time: codec id byte, then the packed streams).
  struct Old {
    std::string container;
    Bytes original;
  };
  Bytes airports = read_file(data_path("csv/airports.csv"));
  size_t cut = 0;
  for (int i = 0; i < 1200; ++i) cut = airports.find('\n', cut) + 1;
  const std::vector<Old> olds = {{"columnar/awkward-col1-quoted.qz7", read_file(data_path("queryable/awkward.csv"))},
                                 {"columnar/airports-1200-col1.qz7", airports.substr(0, cut)}};
  for (const auto& o : olds) {
    SCOPED_TRACE(o.container);
    const Bytes c = read_file(data_path(o.container));
    ASSERT_GT(c.size(), 5u + 36u);
    StreamSet streams = unpack(BytesView(c).substr(5, c.size() - 5 - 36));
    ASSERT_EQ(streams.at("meta").substr(0, 5), Bytes("COL1\x01", 5));
    EXPECT_EQ(ColumnarDelimited().decode(streams), o.original);
  }
}

namespace {

// A model that only has parse, so the decoder reads its keys through the
// base class: every template's keys sit in the same reused storage.
class FirstCharModel : public kit::LineModel {
 public:
  bool split(std::string_view line, std::string& tmpl, std::vector<std::string_view>& values) const override {
    if (line.size() < 2 || line[1] == '\x01') return false;
    tmpl = std::string(1, line[0]) + '\x01';
    values.push_back(line.substr(1));
    return true;
  }
  void parse(std::string_view tmpl, std::vector<std::string_view>& literals,
             std::vector<std::string>& keys) const override {
    literals.push_back(tmpl.substr(0, 1));
    keys.push_back(std::string("key of ") + tmpl[0]);
    literals.push_back("");
  }
};

}  // namespace

TEST(ComponentCodecs, TemplateKeysResolvePerTemplate) {
  // Keys of one template must never answer for another's, even when the
  // model builds them at the same address (each letter has its own column).
  const std::vector<std::string_view> lines = {"a1", "b22", "a3", "c4", "b5", "zz", "a6"};
  FirstCharModel model;
  kit::MetaWriter meta;
  StreamSet streams;
  Stats stats;
  kit::encode_template_lines(lines, model, meta, streams, stats);
  ASSERT_EQ(stats["columns"], 4u);
  Reader r(meta.data());
  kit::Output out(1000);
  kit::decode_template_lines(streams, r, model, out, false);
  EXPECT_EQ(out.take(), "a1\nb22\na3\nc4\nb5\nzz\na6");
}

TEST(ComponentCodecs, TemplateValuesAnywhereInMemoryEncodeTheSame) {
  // Values are kept as places from the first line's start while they can
  // be: lines before it in memory, or in another buffer, must encode to the
  // same streams as lines laid out in order.
  const std::vector<std::string> texts = {"a1", "b22", "a", "a3", "c4", "b5", "zz", "a6", "b", "c77"};
  auto encode = [&](const std::vector<std::string_view>& lines) {
    FirstCharModel model;
    kit::MetaWriter meta;
    StreamSet streams;
    Stats stats;
    kit::encode_template_lines(lines, model, meta, streams, stats);
    streams.set("meta", meta.data());
    return streams;
  };
  std::string in_order, first_last, elsewhere;
  std::vector<size_t> at_order, at_last;
  for (const auto& t : texts) {
    at_order.push_back(in_order.size());
    in_order += t;
  }
  for (size_t i = 1; i <= texts.size(); ++i) {
    at_last.push_back(first_last.size());
    first_last += texts[i % texts.size()];
  }
  elsewhere = texts[5];
  std::vector<std::string_view> ordered, shuffled, apart;
  for (size_t i = 0; i < texts.size(); ++i) {
    ordered.push_back(std::string_view(in_order).substr(at_order[i], texts[i].size()));
    const size_t k = (i + texts.size() - 1) % texts.size();  // line i's place in first_last
    shuffled.push_back(std::string_view(first_last).substr(at_last[k], texts[i].size()));
    apart.push_back(i == 5 ? std::string_view(elsewhere) : ordered.back());
  }
  const StreamSet want = encode(ordered);
  EXPECT_EQ(encode(shuffled), want);
  EXPECT_EQ(encode(apart), want);
  Reader r(want.at("meta"));
  kit::Output out(1000);
  FirstCharModel model;
  kit::decode_template_lines(want, r, model, out, false);
  EXPECT_EQ(out.take(), "a1\nb22\na\na3\nc4\nb5\nzz\na6\nb\nc77");
}

TEST(ComponentCodecs, JsonDocValuesAtEveryOffsetOfTheSkeleton) {
  // The decoder looks for quotes and number marks 64 bytes at a time: each
  // kind of value, an empty string's "" pair included, must round-trip
  // wherever it falls, across those blocks and in the last partial one.
  const std::string body =
      R"({"k": "", "n": -12.5e3, "s": "a\"b", "e": [], "": 7, "t": "x"})"
      R"(, "u": [1,2,3,"",""], "end": "open)";
  for (size_t pad = 0; pad < 130; ++pad) {
    SCOPED_TRACE(pad);
    Bytes doc(pad + 1, ' ');
    doc[0] = '[';
    for (int rep = 0; rep < 3; ++rep) doc += body + "\", ";
    doc += body;  // ends in an unterminated string
    ChunkResult r = JSONDoc().encode_bytes(doc);
    ASSERT_EQ(r.stats["mode"], "structured");
    EXPECT_EQ(JSONDoc().decode(r.streams), doc);
    Bytes joined;
    JSONDoc().decode_to(r.streams, [&](BytesView p) { joined += p; });
    EXPECT_EQ(joined, doc);
  }
}

TEST(ComponentCodecs, OutputKeepsEveryByteAndItsLimitWhateverThePutSizes) {
  // Short puts take the inline path and long ones the other; both must land
  // in order, in either mode, through a cursor and as whole buffers handed
  // over too (taken as they are only when first, and not streamed), up to
  // exactly the limit and not one byte more.
  std::mt19937 rng(11);
  Bytes expect;
  std::vector<Bytes> puts;
  for (size_t sizes : {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 64, 1000, 70000}) {
    for (int k = 0; k < 40; ++k) {
      Bytes p(sizes, '\0');
      for (auto& c : p) c = static_cast<char>(rng());
      puts.push_back(p);
      expect += p;
    }
  }
  std::shuffle(puts.begin(), puts.end(), rng);
  for (bool streamed : {false, true}) {
    for (size_t piece : {size_t(100), size_t(4096), kit::Output::kPiece}) {
      SCOPED_TRACE(std::to_string(streamed) + " " + std::to_string(piece));
      Bytes handed;
      const std::function<void(BytesView)> sink = [&](BytesView p) { handed += p; };
      kit::Output out(expect.size() + puts[0].size() + 1);
      if (streamed)
        out.stream_to(&sink, piece);
      else if (piece == 100)
        out.reserve_limit();
      Bytes order = puts[0];
      out.adopt(Bytes(puts[0]));
      for (size_t i = 0; i < puts.size(); i += 3) {
        if (i % 2)
          out.put(puts[i]);
        else
          out.adopt(Bytes(puts[i]));
        order += puts[i];
        kit::Output::Cursor cursor(out);
        for (size_t j = i + 1; j < std::min(i + 3, puts.size()); ++j) {
          cursor.put(puts[j]);
          order += puts[j];
        }
      }
      {
        kit::Output::Cursor cursor(out);
        EXPECT_THROW(cursor.put(Bytes(2, 'y')), ValueError);
      }
      out.put('z');
      order += 'z';
      EXPECT_THROW(out.put('y'), ValueError);
      EXPECT_THROW(out.put(Bytes(3, 'y')), ValueError);
      EXPECT_THROW(out.adopt(Bytes(1, 'y')), ValueError);
      EXPECT_EQ(out.size(), order.size());
      if (streamed) {
        out.finish();
        EXPECT_TRUE(handed == order);
      } else {
        EXPECT_TRUE(out.take() == order);
      }
    }
  }
}
