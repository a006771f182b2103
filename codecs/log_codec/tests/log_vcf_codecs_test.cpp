// The log and vcf codecs: awkward lines per codec, every real log and VCF
// whole-file and in line chunks, stream sets of the earlier layouts, and
// damaged packs that must fail with a qz7 failure only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "qz7/compression.hpp"
#include "qz7/files.hpp"
#include "qz7/hash.hpp"
#include "qz7/json.hpp"
#include "qz7/log_codec.hpp"
#include "qz7/numtext.hpp"
#include "qz7/stream_pack.hpp"
#include "qz7/stats_json.hpp"
#include "qz7/stream_fixture.hpp"
#include "qz7/vcf_codec.hpp"

using namespace qz7;
namespace fs = std::filesystem;

namespace {

struct Case {
  std::string name;
  Bytes data;
};

std::function<CodecPtr()> maker(const std::string& domain) {
  if (domain == "log") return [] { return CodecPtr(new LosslessLog()); };
  return [] { return CodecPtr(new LosslessVCF()); };
}

// Whole input through a file and a fresh decoder; returns the stats.
Json round_trip(const std::string& domain, const Bytes& data) {
  TempFile f(".in");
  write_file(f.path(), data);
  EncodeResult r = maker(domain)()->encode(f.path());
  EXPECT_EQ(maker(domain)()->decode(r.streams), data);
  return stats_json(r.stats);
}

// Line chunks, each decoded on its own, joined back.
void chunk_trip(const std::string& domain, const Bytes& data, size_t per) {
  bool trailing = false;
  auto lines = split_lines(data, &trailing);
  auto enc = maker(domain)();
  Bytes joined;
  for (size_t start = 0; start < lines.size(); start += per) {
    size_t end = std::min(lines.size(), start + per);
    std::vector<std::string> chunk(lines.begin() + start, lines.begin() + end);
    bool t = end < lines.size() ? true : trailing;
    joined += maker(domain)()->decode(enc->encode_lines(chunk, t).streams);
  }
  EXPECT_EQ(joined, data);
}

const std::vector<Case>& log_cases() {
  static const std::vector<Case> v = {
      {"empty", ""},
      {"newline_only", "\n"},
      {"no_final_newline", "Dec 10 06:55:46 host sshd[24200]: ok\nDec 10 06:55:47 host sshd[24201]: ok"},
      {"crlf", "12:00:01 a 5\r\n12:00:02 a 6\r\n\r\n"},
      {"invalid_utf8", "x \xff\xfe 12 \xc3(\n\xed\xa0\x80 7:7\n"},
      {"markers", Bytes("a \x01 1\nb \x02@ 2\nc\0d 3\n", 19)},
      {"times", "23:59:59.123456789 x\n99:59:59,1 y\n12:60:00 z\n00:00:00:000 w\n1:02:03 v\n12:34:56789012345\n"
                "2024-01-05T10:11:12.123456+00:00 a\nT23:00:00 AT10:00:00Z 5T99:99:99 2024T\n"},
      {"numbers", "0 00 007 -0 -5 +3 123456789012345678 1234567890123456789012345 18446744073709551616\n"
                  "n=1 n=0001 n=99999999999999999999 n= n=-1\n"},
      {"ids", "blk_-1608999687919862906 0x1F 10.0.0.1:8080 /var/log/a1.log deadbeef42 v1.2.3\n"},
      {"delimiters_only", "[]():=|,;\"' \t\n  \n\t\t\n"},
      {"long_line", Bytes(300000, 'q') + " 1 " + Bytes(70000, '7') + "\nshort 2\n"},
      {"many_vars", [] {
         Bytes s;
         for (int i = 0; i < 6000; ++i) s += std::to_string(i) + " ";
         return s + "\n";
       }()},
  };
  return v;
}

const std::vector<Case>& vcf_cases() {
  static const std::string head = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
  static const std::vector<Case> v = {
      {"empty", ""},
      {"header_only", "##fileformat=VCFv4.2\n#CHROM\tPOS"},
      {"no_header", "1\t5\t.\tA\tC\t.\t.\t.\n"},
      {"genotypes", head + "1\t10\t.\tA\tC\t50\tPASS\tDP=3\tGT:GQ\t0/1:3\t1|1:4\n"
                           "1\t11\t.\tA\tC,G\t50\tPASS\tDP=3\tGT:GQ\t./.:.\t.|2\n"
                           "1\t12\t.\tA\tC\t50\tPASS\tDP=3\tGT\t0/1/2\t10/11\n"
                           "1\t13\t.\tA\tC\t50\tPASS\tDP=3\tGT\t0\t.\n"
                           "1\t14\t.\tA\tC\t50\tPASS\tDP=3\tGT:GQ\t\t0/1:1:2:3\n"},
      {"lists", head + "1\t10\t.\tA\tC\t1\t.\t.\tGT:PL:PP\t0/1:10,0,20:12,1,20\t0/0:0,3,30:0,3\n"
                       "1\t11\t.\tA\tC\t1\t.\t.\tGT:PP:PL\t0/1:12,1,20:10,0,20\t1/1:-5,007:x\n"
                       "1\t12\t.\tA\tC\t1\t.\t.\tGT:PL\t0/1:99999999999999999999,1\t0/1:.\n"},
      {"info", head + "1\t10\t.\tA\tC\t.\t.\tDP=3;DB;X=a=b;;=7;\n1\t11\t.\tA\tC\t.\t.\t\n1\t12\t.\tA\tC\t.\t.\t.\n"
                      "1\t13\t.\tA\tC\t.\t.\tDP=1;DP=2\n"},
      {"odd_records", head + "1\t13\t.\tA\n#late comment\n\t\t\t\t\t\t\t\t\t\n1\tx12\t.\tA\tC\t.\t.\t.\n"
                             "1\t-3\t.\tA\tC\t.\t.\t.\n1\t012\t.\tA\tC\t.\t.\t.\n" +
                             Bytes("1\t5\t.\tA\tC\t.\t.\tK=\x01\n1\t6\t\0\tA\tC\t.\t.\t.\n", 34)},
      {"crlf", "##fileformat=VCFv4.2\r\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\r\n"
               "1\t10\t.\tA\tC\t50\tPASS\tDP=3\tGT\t0/1\r\n1\t11\t.\tA\tC\t50\tPASS\tDP=3\r\n"},
      {"invalid_utf8", head + "1\t10\t\xff\xfe\tA\tC\t.\t.\tK=\xc3(\tGT\t0/1\t\xed\xa0\x80\n"},
      {"no_final_newline", head + "1\t10\t.\tA\tC\t50\tPASS\tDP=3\tGT\t0/1\t1/1"},
      {"long_line", head + "1\t10\t.\tA\t" + Bytes(200000, 'C') + "\t.\t.\t.\tGT\t0/1\t0/0\n"},
      // Subfields that pay to code against others: equal, sums, lists,
      // with the odd one out and values at the limits.
      {"related_subfields", [] {
         Bytes s = head;
         for (int i = 0; i < 60; ++i) {
           std::string ad = std::to_string(i % 7) + "," + std::to_string(i % 5);
           std::string dp = std::to_string(i % 7 + i % 5 + (i % 9 == 0 ? 1 : 0));
           std::string pl = std::to_string(i * 3) + "," + std::to_string(i) + ",0";
           std::string pp = i % 11 == 0 ? "." : std::to_string(i * 3 + 10) + "," + std::to_string(i + 2) + ",0";
           s += "1\t" + std::to_string(100 + i) + "\t.\tA\tC\t50\tPASS\tDP=" + dp + ";AC=" + dp + ";AN=" +
                (i % 13 == 0 ? "x" : dp) + "\tGT:AD:DP:PL:PP\t0/1:" + ad + ":" + dp + ":" + pl + ":" + pp +
                "\t1/1:" + (i == 7 ? "999999999999999999,-999999999999999999" : ad) + ":" + dp + ":" + pl + ":" + pl + "\n";
         }
         return s;
       }()},
  };
  return v;
}

// The log codec's streams with sub-stream `which` of its pack (subs, in
// order) replaced.
StreamSet with_sub_stream(const StreamSet& streams, const std::vector<Bytes>& subs, size_t which,
                          const Bytes& replacement) {
  spack::Packer p;
  for (size_t i = 0; i < subs.size(); ++i) p.add(i == which ? replacement : subs[i]);
  StreamSet out;
  for (const auto& [name, bytes] : streams) out.set(name, bytes);
  out.set("pack", spack::seal(p.finish()));
  return out;
}

}  // namespace

TEST(LogVcfCodecs, AwkwardLinesRoundTripStructured) {
  for (const auto& [domain, cases] : {std::pair{std::string("log"), &log_cases()}, {"vcf", &vcf_cases()}})
    for (const auto& c : *cases) {
      SCOPED_TRACE(domain + " / " + c.name);
      Json st = round_trip(domain, c.data);
      // Raw mode is only a safety net: every one of these stays structured.
      EXPECT_EQ(st.value("mode", ""), "structured") << render_map(st);
      chunk_trip(domain, c.data, 2);
    }
}

TEST(LogVcfCodecs, RealFilesRoundTripWholeAndInChunks) {
  const std::vector<std::pair<std::string, std::string>> dirs = {
      {"log", "logs"}, {"log", "logs/loghub"}, {"vcf", "vcf"}, {"vcf", "vcf-large"}};
  size_t files = 0;
  for (const auto& [domain, dir] : dirs)
    for (const auto& e : fs::directory_iterator(std::string(QZ7_TESTDATA) + "/" + dir)) {
      std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".log" && ext != ".vcf")) continue;
      SCOPED_TRACE(e.path().string());
      Bytes data = read_file(e.path().string());
      Json st = round_trip(domain, data);
      EXPECT_EQ(st.value("mode", ""), "structured");
      chunk_trip(domain, data, 700);
      ++files;
    }
  EXPECT_GE(files, 20u);
}

TEST(LogVcfCodecs, LogNumbersAndTimesRenderAheadOrLineByLineAlike) {
  // Short outputs have their numbers and times rendered before the lines
  // are built, long ones line by line: both give every line back, whole or
  // passed on in pieces, and both refuse a column cut short.
  std::vector<Bytes> inputs;
  for (const auto& e : fs::directory_iterator(std::string(QZ7_TESTDATA) + "/logs/loghub"))
    if (e.path().extension() == ".log") inputs.push_back(read_file(e.path().string()));
  for (const auto& c : log_cases()) inputs.push_back(c.data);
  size_t columns = 0;
  for (const Bytes& data : inputs) {
    TempFile f(".in");
    write_file(f.path(), data);
    const EncodeResult r = LosslessLog().encode(f.path());
    const std::string layout = r.stats.text_or("layout", "");
    if (layout != "columns" && layout != "ranked") continue;
    ++columns;
    for (uint64_t limit : {uint64_t(0), uint64_t(1) << 40}) {
      SCOPED_TRACE(data.substr(0, 40) + " / " + std::to_string(limit));
      LosslessLog dec;
      dec.render_ahead_limit(limit);
      EXPECT_TRUE(dec.decode(r.streams) == data);
      Bytes joined;
      dec.decode_to(r.streams, [&](BytesView p) { joined += p; });
      EXPECT_TRUE(joined == data);
    }
    // The sub-streams again with the times or numbers one value short or
    // one value over (packed and sealed as the encoder does); ranked
    // columns have one more sub-stream.
    spack::Unpacker u(spack::open(r.streams.at("pack")), 1u << 30);
    std::vector<Bytes> subs;
    for (int i = 0; i < (layout == "ranked" ? 8 : 7); ++i) subs.push_back(u.next(1u << 28));
    for (size_t which : {size_t(3), size_t(4)}) {
      if (subs[which].empty()) continue;
      const Bytes& col = subs[which];
      for (const Bytes& forged : {col.substr(0, col.rfind('\n', col.size() - 2) + 1), col + "1\n"}) {
        const StreamSet bad = with_sub_stream(r.streams, subs, which, forged);
        for (uint64_t limit : {uint64_t(0), uint64_t(1) << 40}) {
          LosslessLog dec;
          dec.render_ahead_limit(limit);
          EXPECT_THROW(dec.decode(bad), ValueError) << which << " / " << limit;
        }
      }
    }
  }
  EXPECT_GE(columns, 8u);
}

TEST(LogVcfCodecs, NumbersSpelledWithLeadingZerosRenderAsTheirValues) {
  // A number column's text is read for its value: spelled with a leading
  // zero, each number still prints as its value, ahead or line by line, and
  // never as the text it was read from.
  size_t changed = 0;
  for (const char* name : {"HDFS_2k.log", "Apache_2k.log", "OpenSSH_2k.log", "Zookeeper_2k.log"}) {
    SCOPED_TRACE(name);
    const Bytes data = read_file(std::string(QZ7_TESTDATA) + "/logs/loghub/" + name);
    TempFile f(".in");
    write_file(f.path(), data);
    const EncodeResult r = LosslessLog().encode(f.path());
    if (r.stats.text_or("layout", "") != "ranked") continue;
    spack::Unpacker u(spack::open(r.streams.at("pack")), 1u << 30);
    std::vector<Bytes> subs;
    for (int i = 0; i < 8; ++i) subs.push_back(u.next(1u << 28));
    Bytes zeroed;
    for (size_t at = 0; at < subs[4].size();) {
      const size_t lf = subs[4].find('\n', at);
      ASSERT_NE(lf, Bytes::npos);
      if (subs[4][at] != '-') zeroed += '0';
      zeroed.append(subs[4], at, lf + 1 - at);
      at = lf + 1;
    }
    if (zeroed == subs[4]) continue;
    ++changed;
    const StreamSet spelled = with_sub_stream(r.streams, subs, 4, zeroed);
    for (uint64_t limit : {uint64_t(0), uint64_t(1) << 40}) {
      LosslessLog dec;
      dec.render_ahead_limit(limit);
      EXPECT_TRUE(dec.decode(spelled) == data) << limit;
    }
  }
  EXPECT_GE(changed, 2u);
}

TEST(LogVcfCodecs, RecordsAndLinesAreReallySplit) {
  // Real service logs give few templates, real VCFs few INFO templates.
  Json st = round_trip("log", read_file(std::string(QZ7_TESTDATA) + "/logs/loghub/HDFS_2k.log"));
  EXPECT_EQ(st["layout"], "ranked");
  EXPECT_LT(st["templates"].get<size_t>(), 100u);
  EXPECT_EQ(st["verbatim"], 0u);
  Json vs = round_trip("vcf", read_file(std::string(QZ7_TESTDATA) + "/vcf/freebayes.vcf"));
  EXPECT_EQ(vs["layout"], "columns");
  EXPECT_EQ(vs["verbatim"], 0u);
}

TEST(LogVcfCodecs, EarlierLayoutsStillDecode) {
  // Stream sets the LOG1 and VCF2 encoders wrote, kept as they were.
  const std::string src = QZ7_SOURCE_DIR;
  EXPECT_EQ(LosslessLog().decode(load_streams(src + "/codecs/log_codec/tests/data/log1.streams")),
            read_file(src + "/codecs/log_codec/tests/data/log1.orig"));
  EXPECT_EQ(LosslessVCF().decode(load_streams(src + "/codecs/vcf_codec/tests/data/vcf2.streams")),
            read_file(src + "/codecs/vcf_codec/tests/data/vcf2.orig"));
  // Stream sets of the current tags as the first encoder of their layout
  // wrote them (other pack modes and back-end choices than today's).
  const std::string data = QZ7_TESTDATA;
  EXPECT_EQ(LosslessLog().decode(load_streams(src + "/codecs/log_codec/tests/data/log2_apache.streams")),
            read_file(data + "/logs/loghub/Apache_2k.log"));
  // The whole text as one brotli entry, and with its times and addresses
  // lifted out.
  EXPECT_EQ(LosslessLog().decode(load_streams(src + "/codecs/log_codec/tests/data/log2_whole_dovecot.streams")),
            read_file(data + "/logs/dovecot.log"));
  EXPECT_EQ(LosslessLog().decode(load_streams(src + "/codecs/log_codec/tests/data/log2_lifted_postfix.streams")),
            read_file(data + "/logs/postfix.log"));
  EXPECT_EQ(LosslessVCF().decode(load_streams(src + "/codecs/vcf_codec/tests/data/vcf3_bcftools.streams")),
            read_file(data + "/vcf/bcftools.vcf"));
  // A pack with a numeric-model entry, as first written: pins that format.
  const StreamSet numeric = load_streams(src + "/codecs/vcf_codec/tests/data/vcf3_freebayes_numeric.streams");
  ASSERT_EQ(spack::open(numeric.at("pack"))[0], '\x02');
  EXPECT_EQ(LosslessVCF().decode(numeric), read_file(data + "/vcf/freebayes.vcf"));
  // A tag neither layout knows is refused by name.
  StreamSet odd;
  odd.set("meta", Bytes("LOG9\x01\x00", 6));
  try {
    LosslessLog().decode(odd);
    ADD_FAILURE() << "unknown tag decoded";
  } catch (const Failure& e) {
    EXPECT_NE(std::string(e.what()).find("not a log stream set"), std::string::npos) << e.what();
  }
}

TEST(LogVcfCodecs, DamagedPacksFailCleanly) {
  std::mt19937 rng(7);
  for (const auto& [domain, sample] :
       {std::pair{std::string("log"), log_cases()[4].data + log_cases()[6].data + log_cases()[8].data},
        {"vcf", vcf_cases()[3].data + vcf_cases()[4].data.substr(vcf_cases()[4].data.find("1\t10"))}}) {
    TempFile f(".in");
    write_file(f.path(), sample);
    EncodeResult r = maker(domain)()->encode(f.path());
    ASSERT_EQ(r.stats.text_or("mode", ""), "structured");
    for (int i = 0; i < 300; ++i) {
      StreamSet s;
      for (const auto& [name, bytes] : r.streams) s.set(name, bytes);
      const bool pack = i % 3 != 0;
      Bytes& target = s[pack ? "pack" : "meta"];
      if (target.empty()) continue;
      if (i % 5 == 0) {
        target.resize(rng() % target.size());
      } else {
        target[rng() % target.size()] ^= static_cast<char>(1 + rng() % 255);
      }
      // Any damage to the pack is caught by its checksum; damaged meta may
      // only fail or, where it still fits, restore the same bytes.
      try {
        Bytes out = maker(domain)()->decode(s);
        EXPECT_FALSE(pack) << "damaged pack decoded";
        EXPECT_EQ(out, sample);
      } catch (const Failure&) {
      }
      // Passed on piece by piece, the same holds of all the pieces.
      try {
        Bytes joined;
        maker(domain)()->decode_to(s, [&](BytesView p) { joined += p; });
        EXPECT_FALSE(pack) << "damaged pack decoded";
        EXPECT_EQ(joined, sample);
      } catch (const Failure&) {
      }
    }
  }
}

TEST(LogVcfCodecs, ShortLogsLiftTheirTimesAndAddressesOut) {
  // A short real log, where the whole text beats the columns.
  const Bytes lines = read_file(std::string(QZ7_TESTDATA) + "/logs/postfix.log");
  struct Layout {
    std::string name;
    Bytes data;
    std::string layout;
  };
  const std::vector<Layout> cases = {
      {"times", lines, "whole-lifted"},
      {"times_without_final_newline", lines.substr(0, lines.size() - 1), "whole-lifted"},
      {"time_at_both_ends", "06:55:46 " + lines + "06:55:48", "whole-lifted"},
      // Addresses alone; neither times nor addresses.
      {"no_time", [&] {
         Bytes s = lines;
         for (char& c : s)
           if (c == ':') c = '-';
         return s;
       }(), "whole-lifted"},
      {"neither", [&] {
         Bytes s = lines;
         for (char& c : s)
           if (c == ':' || c == '.') c = '-';
         return s;
       }(), "whole"},
      {"addresses", "1.2.3.4 " + lines + "0.0.0.0 255.255.255.255 256.1.1.1 01.2.3.4 1.2.3.04 1.2.3 1.2.3.4.5\n" +
                        "v1.2.3.4 9.1.2.3.4 .1.2.3.4 10.0.0.1:8080 [10.0.0.1] 1.2.3.4a 1.2.3.45 1.2.3.4567\n" +
                        "255.255.255.2555 ::ffff:10.1.2.3 x 7.7.7.7", "whole-lifted"},
      // A marker byte in the text itself: the text goes as it is.
      {"time_marker_in_text", lines + "\x02@ 12:00:00\n", "whole"},
      {"address_marker_in_text", lines + "\x03 1.2.3.4\n", "whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json st = round_trip("log", c.data);
    EXPECT_EQ(st.value("layout", ""), c.layout);
    chunk_trip("log", c.data, 2);
  }
  // The awkward times of the table above, among the lines.
  EXPECT_EQ(round_trip("log", lines + log_cases()[6].data).value("layout", ""), "whole-lifted");
  // Every short real log, each of which holds times.
  for (const auto& e : fs::directory_iterator(std::string(QZ7_TESTDATA) + "/logs")) {
    if (e.path().extension() != ".log") continue;
    SCOPED_TRACE(e.path().string());
    EXPECT_EQ(round_trip("log", read_file(e.path().string())).value("layout", ""), "whole-lifted");
  }
}

TEST(LogVcfCodecs, ForgedLiftedFieldsAreRefused) {
  // A stream set of the lifted layout around the given entry (text length,
  // text, address count, addresses, differences), declaring an output of
  // size bytes.
  auto forged = [](const Bytes& text, const Bytes& addrs, const Bytes& diffs, uint64_t size,
                   std::optional<uint64_t> text_len, std::optional<uint64_t> count) {
    Bytes entry;
    encode_varint(text_len.value_or(text.size()), entry);
    entry += text;
    encode_varint(count.value_or(addrs.size() / 4), entry);
    entry += addrs;
    entry += diffs;
    Bytes pack;
    spack::put(pack, entry);
    Bytes meta = "LOG2\x01";
    encode_varint(size, meta);
    meta += Bytes("\x00\x01\x02", 3);  // no final newline, one line, lifted layout
    StreamSet s;
    s.set("meta", meta);
    s.set("pack", spack::seal(pack));
    return s;
  };
  // A plain time, one with a 1-digit fraction, two addresses.
  const Bytes text = "at \x02@ and \x02K from \x03 to \x03.";
  const Bytes addrs("\x0a\x00\x00\x01\xff\x63\x07\x00", 8);
  EXPECT_EQ(LosslessLog().decode(forged(text, addrs, "3600\n-3599\n", 55, std::nullopt, std::nullopt)),
            "at 01:00:00 and 00:00:00.1 from 10.0.0.1 to 255.99.7.0.");
  struct Bad {
    std::string name;
    Bytes text, addrs, diffs;
    uint64_t size;
    std::optional<uint64_t> text_len, count;
  };
  const std::vector<Bad> bad = {
      {"text_past_the_entry", text, addrs, "3600\n-3599\n", 55, 100, std::nullopt},
      {"addresses_past_the_entry", text, addrs, "", 55, std::nullopt, 20},
      {"cut_marker", "at \x02", "", "1\n", 11, std::nullopt, std::nullopt},
      {"unknown_form", "\x02\x3f", "", "1\n", 8, std::nullopt, std::nullopt},
      {"fraction_without_separator", "\x02\x41", "", "1\n", 9, std::nullopt, std::nullopt},
      {"separator_without_fraction", "\x02\x4a", "", "1\n", 9, std::nullopt, std::nullopt},
      {"fewer_differences", text, addrs, "3600\n", 55, std::nullopt, std::nullopt},
      {"more_differences", text, addrs, "3600\n-3599\n5\n", 55, std::nullopt, std::nullopt},
      {"difference_not_a_number", text, addrs, "3600\nx\n", 55, std::nullopt, std::nullopt},
      {"time_past_99_hours", "\x02@", "", "360000\n", 8, std::nullopt, std::nullopt},
      {"fewer_addresses", text, addrs.substr(0, 4), "3600\n-3599\n", 55, std::nullopt, std::nullopt},
      {"more_addresses", text, addrs + addrs, "3600\n-3599\n", 55, std::nullopt, std::nullopt},
      {"longer_than_declared", text, addrs, "3600\n-3599\n", 54, std::nullopt, std::nullopt},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_THROW(LosslessLog().decode(forged(b.text, b.addrs, b.diffs, b.size, b.text_len, b.count)), Failure);
    EXPECT_THROW(LosslessLog().decode_to(forged(b.text, b.addrs, b.diffs, b.size, b.text_len, b.count),
                                         [](BytesView) {}),
                 Failure);
  }
}

TEST(LogVcfCodecs, DecodeToPassesTheOutputOnInPieces) {
  const std::string data = QZ7_TESTDATA;
  for (const auto& [domain, path] : {std::pair{std::string("log"), data + "/logs/loghub/Android_2k.log"},
                                     {"vcf", data + "/vcf-large/hapmap_exome_chr22.vcf"}}) {
    SCOPED_TRACE(path);
    const Bytes orig = read_file(path);
    EncodeResult r = maker(domain)()->encode(path);
    ASSERT_EQ(r.stats.text_or("mode", ""), "structured");
    Bytes joined;
    size_t pieces = 0, largest = 0;
    maker(domain)()->decode_to(r.streams, [&](BytesView p) {
      joined += p;
      ++pieces;
      largest = std::max(largest, p.size());
    });
    EXPECT_EQ(joined, orig);
    // Never held whole: pieces of about kit::Output::kPiece.
    EXPECT_GE(pieces, orig.size() / (2 * kit::Output::kPiece));
    EXPECT_LT(largest, 2 * kit::Output::kPiece);
    // A sink's own failure leaves as it is, not as a malformed stream set.
    int calls = 0;
    try {
      maker(domain)()->decode_to(r.streams, [&](BytesView) {
        if (++calls == 2) throw std::runtime_error("sink refused");
      });
      ADD_FAILURE() << "sink failure lost";
    } catch (const Failure& e) {
      ADD_FAILURE() << "sink failure turned into " << e.kind() << ": " << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "sink refused");
    }
  }
  // The earlier layouts go the same way, whole.
  const std::string src = QZ7_SOURCE_DIR;
  Bytes b = read_file(src + "/codecs/log_codec/tests/data/log1.streams");
  Reader rd(b);
  StreamSet log1;
  for (uint64_t i = 0, n = rd.varint(); i < n; ++i) {
    std::string name(rd.take(rd.varint()));
    log1.set(name, Bytes(rd.take(rd.varint())));
  }
  Bytes joined;
  LosslessLog().decode_to(log1, [&](BytesView p) { joined += p; });
  EXPECT_EQ(joined, read_file(src + "/codecs/log_codec/tests/data/log1.orig"));
}

TEST(LogVcfCodecs, OutputWithASinkHoldsOnePieceAndKeepsItsLimit) {
  constexpr size_t kPiece = kit::Output::kPiece;
  std::vector<size_t> got;
  const std::function<void(BytesView)> sink = [&](BytesView p) { got.push_back(p.size()); };
  kit::Output out(2 * kPiece + 10);
  out.stream_to(&sink, kPiece);
  out.put(Bytes(kPiece - 1, 'a'));
  EXPECT_TRUE(got.empty());
  out.put('b');  // one whole piece: handed over
  EXPECT_EQ(got, (std::vector<size_t>{kPiece}));
  out.put(Bytes(kPiece + 5, 'c'));
  EXPECT_EQ(got, (std::vector<size_t>{kPiece, kPiece + 5}));
  EXPECT_EQ(out.size(), 2 * kPiece + 5);
  out.put(Bytes(5, 'd'));
  EXPECT_THROW(out.put('e'), ValueError);
  EXPECT_THROW(out.put(Bytes(1, 'e')), ValueError);
  out.finish();
  EXPECT_EQ(got, (std::vector<size_t>{kPiece, kPiece + 5, 5}));
  EXPECT_EQ(out.size(), 2 * kPiece + 10);
}

TEST(LogVcfCodecs, PackerEntriesRoundTripAndRefuseDamage) {
  Bytes text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i * 7 % 113) + " ok\n";
  Bytes noise(5000, '\0');
  std::mt19937 rng(3);
  for (auto& c : noise) c = static_cast<char>(rng());
  for (const Bytes& data : {Bytes(), Bytes("x"), text, noise, text.substr(0, 700)}) {
    for (const auto& [prime, quick] : {std::pair{std::string_view(), false}, {std::string_view("line 1 ok\n"), false},
                                       {std::string_view(), true}}) {
      Bytes entry;
      spack::Options o{prime};
      o.quick = quick;
      spack::put(entry, data, o);
      Reader r(entry);
      EXPECT_EQ(spack::get(r, data.size(), prime), data);
      EXPECT_TRUE(r.done());
      // A smaller allowance, a cut entry or a wrong length is refused.
      if (!data.empty()) {
        Reader small(entry);
        EXPECT_THROW(spack::get(small, data.size() - 1, prime), ValueError);
        Bytes cut = entry.substr(0, entry.size() - 1);
        Reader rc(cut);
        EXPECT_THROW(spack::get(rc, data.size(), prime), ValueError);
        Bytes longer;
        encode_varint(data.size() + 1, longer);
        Reader orig(entry);
        orig.varint();
        longer += entry.substr(orig.pos());
        Reader rl(longer);
        EXPECT_THROW(spack::get(rl, data.size() + 1, prime), ValueError);
      }
    }
  }
  // Stopped from the start: a stored entry, still whole.
  const std::atomic<bool> stop{true};
  spack::Options o;
  o.stop = &stop;
  Bytes entry;
  EXPECT_EQ(spack::put(entry, text, o), 0);
  Reader r(entry);
  EXPECT_EQ(spack::get(r, text.size()), text);
  // The sealed pack notices any flipped byte.
  Bytes sealed = spack::seal(text);
  EXPECT_EQ(spack::open(sealed), text);
  sealed[sealed.size() / 2] ^= 4;
  EXPECT_THROW(spack::open(sealed), ValueError);
}

TEST(LogVcfCodecs, PackerEntriesAreTheSameWhicheverEncoderWasSetUpBefore) {
  // Short streams reuse the thread's encoder, and encoders and quick
  // estimates take the tables others gave back, stale: entries and
  // estimates made in any order, after streams of other sizes, primes and
  // modes (and raw xz between them), equal those of a thread that makes
  // each one first.
  std::mt19937 rng(12);
  auto text = [&](size_t n) {
    Bytes t;
    while (t.size() < n) {
      t += 'k';
      t += std::to_string(rng() % 300);
      t += '=';
      const size_t run = 1 + rng() % 5;
      t.append(run, char('a' + rng() % 26));
      t += ';';
    }
    return t.substr(0, n);
  };
  const std::string prime = text(9000);
  struct Job {
    Bytes data;
    std::string_view prime;
    bool quick;
  };
  const std::vector<Job> jobs = {{text(300), {}, false},      {text(3000), prime, false}, {text(20000), {}, false},
                                 {text(60000), prime, true},  {text(200000), {}, false},  {text(2000), {}, true}};
  auto entry = [](const Job& j) {
    Bytes e;
    spack::Options o{j.prime};
    o.quick = j.quick;
    spack::put(e, j.data, o);
    return e;
  };
  std::vector<Bytes> first(jobs.size());
  std::vector<size_t> first_quick(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    std::thread([&, i] { first[i] = entry(jobs[i]); }).join();
    std::thread([&, i] { first_quick[i] = spack::quick_size(jobs[i].data, jobs[i].prime); }).join();
  }
  for (size_t i : {0u, 1u, 0u, 3u, 2u, 1u, 4u, 5u, 3u, 0u, 2u, 5u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(spack::quick_size(jobs[i].data, jobs[i].prime), first_quick[i]);
    if (i % 2) (void)xz_compress(jobs[(i + 1) % jobs.size()].data, 9, true);
    const Bytes e = entry(jobs[i]);
    EXPECT_EQ(e, first[i]);
    Reader r(e);
    EXPECT_EQ(spack::get(r, jobs[i].data.size(), jobs[i].prime), jobs[i].data);
  }
  // An encoding given up partway (or not begun, as the timing falls) leaves
  // a stored entry and an encoder as fit as a fresh one.
  std::atomic<bool> stop{false};
  spack::Options o{prime};
  o.quick = true;
  o.stop = &stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    stop = true;
  });
  Bytes stopped;
  spack::put(stopped, jobs[3].data, o);
  stopper.join();
  Reader rs(stopped);
  EXPECT_EQ(spack::get(rs, jobs[3].data.size(), prime), jobs[3].data);
  EXPECT_EQ(entry(jobs[3]), first[3]);
  EXPECT_EQ(entry(jobs[1]), first[1]);
}

TEST(LogVcfCodecs, NumericModelRoundTripsAwkwardNumbers) {
  // Texts the number parser must either reprint exactly or leave as bytes.
  Bytes many_tabs, many_commas, random_table;
  for (int i = 0; i < 20000; ++i) many_tabs += std::to_string(i % 97) + "\t";
  for (int i = 0; i < 40; ++i) many_commas += std::to_string(-i) + ".5,";
  std::mt19937 rng(11);
  for (int row = 0; row < 400; ++row) {
    for (int s = 0; s < 9; ++s) {
      // Drawn last field first, in their own statements: the pinned payload
      // below is of these values, whichever order a compiler evaluates in.
      const uint32_t count = rng() % 100000, cents = rng() % 100;
      const int units = static_cast<int>(rng() % 2000) - 1000;
      random_table += std::to_string(units) + "." + std::to_string(cents) + "," + std::to_string(count) +
                      (s == 8 ? "\n" : "\t");
    }
  }
  const std::vector<Bytes> parts = {
      "",
      "0\n-0\n-0.000\n00\n007\n-007\n1.\n.5\n1e-05\n-\n--5\n5-3\n-.5\n0.0\n1.50\n\n",
      "123456789012345678 1234567890123456789 12345678901234567890123 99999999999999999999\n",
      "0.123456789012345 0.1234567890123456 12345678901.12345678 1.000000000000000000001\n",
      "-1868.25,-25.7518,-1567.55\t99\t0/1:2:4:-14.345,-0.425969,-6.27:63.79\n",
      Bytes("\x00\xff\x01 12\r\n\xc3(9\t", 11),
      Bytes(100000, '7') + "," + Bytes(30, '0') + ".1\n",
      many_tabs,
      many_commas,
      random_table,
  };
  std::vector<BytesView> views(parts.begin(), parts.end());
  const Bytes payload = numtext::encode(views);
  // Payloads already written hold exactly these bytes.
  EXPECT_EQ(payload.size(), 32808u);
  EXPECT_EQ(sha256_hex(payload), "436fd71148df5ba1cc88da282df4018f7699ca8ef7c9de5851c1352c92aeec71");
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  auto back = numtext::decode(payload, total);
  ASSERT_EQ(back.size(), parts.size());
  for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(back[i], parts[i]) << "part " << i;
  // The table of numbers is what the model is for: well below its text.
  EXPECT_LT(numtext::encode({random_table}).size(), random_table.size() * 45 / 100);
  // A smaller allowance, a cut payload or one with bytes after it is refused.
  EXPECT_THROW(numtext::decode(payload, total - 1), ValueError);
  EXPECT_THROW(numtext::decode(BytesView(payload).substr(0, payload.size() - 1), total), ValueError);
  EXPECT_THROW(numtext::decode(payload + "x", total), ValueError);
  // Flipped bytes only ever fail as qz7 failures.
  const Bytes one = numtext::encode({parts[1], parts[4], parts[5]});
  for (int i = 0; i < 300; ++i) {
    Bytes bad = one;
    bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
    try {
      numtext::decode(bad, 4096);
    } catch (const Failure&) {
    }
  }
  // The model's tables are kept from one payload to the next: whatever ran
  // before (and failed), the same parts code the same and decode back.
  EXPECT_EQ(numtext::encode(views), payload);
  EXPECT_EQ(numtext::decode(payload, total), back);
}

TEST(LogVcfCodecs, PacksWithNumericSubStreamsRoundTrip) {
  // Digit-heavy sub-streams go to the numeric model, the others to the
  // general back-ends, in one entry (short rest) or one each (long rest).
  Bytes nums, text, long_text;
  std::mt19937 rng(5);
  // A table whose columns differ in scale, as measurements do.
  for (int i = 0; i < 3000; ++i) {
    const int col = i % 6;
    nums += std::to_string(col * col * 977 + static_cast<int>(rng() % 90)) + "." + std::to_string(10 + rng() % 90) +
            (col == 5 ? "\n" : "\t");
  }
  for (int i = 0; i < 300; ++i) text += "alpha beta gamma\n";
  for (int i = 0; i < 20000; ++i)
    long_text += "delta epsilon " + std::string(1, static_cast<char>('a' + i % 26)) + "\n";
  const std::string_view prime = "alpha beta";
  for (const Bytes* rest : {&text, &long_text}) {
    spack::Packer p;
    const std::vector<const Bytes*> parts = {rest, &nums, &text, &nums, rest};
    for (const Bytes* b : parts) p.add(*b);
    const Bytes pack = p.finish(prime);
    EXPECT_EQ(pack[0], '\x02');  // the numeric model was used
    spack::Unpacker u(pack, 1u << 24, prime);
    for (const Bytes* b : parts) EXPECT_EQ(u.next(1u << 22), *b);
    EXPECT_TRUE(u.done());
    // Sub-streams over their allowance, or more asked for than packed.
    spack::Unpacker small(pack, 1u << 24, prime);
    EXPECT_THROW(
        {
          for (size_t i = 0; i < parts.size(); ++i) small.next(1000);
        },
        ValueError);
    spack::Unpacker more(pack, 1u << 24, prime);
    for (size_t i = 0; i < parts.size(); ++i) more.next(1u << 22);
    EXPECT_THROW(more.next(1u << 22), ValueError);
  }
  // A pack saying more numeric sub-streams than its entry holds.
  spack::Packer p;
  p.add(nums);
  p.add(text);
  Bytes pack = p.finish();
  ASSERT_EQ(pack[0], '\x02');
  pack[2] = '\x03';  // sub-streams 0 and 1 both numeric
  EXPECT_THROW(
      {
        spack::Unpacker u(pack, 1u << 24);
        u.next(1u << 22);
        u.next(1u << 22);
      },
      ValueError);
}

TEST(LogVcfCodecs, LongBzip2EntriesDecodeBlockByBlockOrAsBefore) {
  // A bzip2 entry of many blocks (level 1: 100 kB each) decodes block by
  // block; any damage is still refused and any oddity decodes as before.
  Bytes data;
  std::mt19937 rng(11);
  while (data.size() < (1500u << 10))
    data += "user" + std::to_string(rng() % 5000) + " took " + std::to_string(rng() % 100000) + " ms\n";
  const Bytes stream = bz2_compress(data, 1);
  auto entry = [&](const Bytes& payload) {
    Bytes e;
    encode_varint(data.size(), e);
    e.push_back('\x03');
    encode_varint(payload.size(), e);
    return e + payload;
  };
  auto decode = [&](const Bytes& payload) {
    const Bytes e = entry(payload);
    Reader r(e);
    return spack::get(r, data.size());
  };
  struct Damage {
    std::string name;
    std::function<void(Bytes&)> apply;
    bool refused;
  };
  const std::vector<Damage> cases = {
      {"intact", [](Bytes&) {}, false},
      {"bytes after the end", [](Bytes& b) { b += "xyz"; }, false},
      {"block data", [](Bytes& b) { b[b.size() / 2] ^= 0x10; }, true},
      {"second block's check", [&](Bytes& b) {
         // The second block's magic, found as the decoder finds it, then
         // one bit of the check after it.
         std::vector<size_t> at;
         for (size_t bit = 40; bit + 48 <= b.size() * 8 && at.size() < 1; ++bit) {
           uint64_t v = 0;
           for (size_t k = 0; k < 48; ++k)
             v = v << 1 | ((static_cast<uint8_t>(b[(bit + k) / 8]) >> (7 - (bit + k) % 8)) & 1);
           if (v == 0x314159265359ull) at.push_back(bit);
         }
         ASSERT_EQ(at.size(), 1u);
         const size_t flip = at[0] + 48 + 5;
         b[flip / 8] ^= static_cast<char>(0x80 >> (flip % 8));
       }, true},
      {"stream check", [](Bytes& b) { b[b.size() - 3] ^= 0x01; }, true},
      {"cut", [](Bytes& b) { b.resize(b.size() - 20); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = stream;
    c.apply(b);
    if (c.refused) {
      EXPECT_THROW(decode(b), ValueError);
    } else {
      EXPECT_EQ(decode(b), data);
    }
  }
}

TEST(LogVcfCodecs, PackerEntriesInParallelAreTheEntriesInOrder) {
  // Sub-streams of mixed sizes (past the combined-entry limit): packed side
  // by side, the pack is each entry after the other, the first primed.
  std::vector<Bytes> parts;
  std::mt19937 rng(8);
  for (size_t n : {40000u, 0u, 300u, 90000u, 5u, 20000u}) {
    Bytes p;
    // Letters, so no sub-stream goes to the numeric model.
    while (p.size() < n) p += std::string(1 + rng() % 7, static_cast<char>('a' + rng() % 26)) + ",";
    parts.push_back(p.substr(0, n));
  }
  const std::string_view prime = "v1,v2,";
  spack::Packer packer;
  for (const Bytes& p : parts) packer.add(BytesView(p));
  Bytes want(1, '\0');
  for (size_t i = 0; i < parts.size(); ++i) spack::put(want, parts[i], spack::Options{i == 0 ? prime : std::string_view()});
  const Bytes got = packer.finish(prime);
  EXPECT_EQ(got, want);
  spack::Unpacker u(got, 1 << 20, prime);
  for (const Bytes& p : parts) EXPECT_EQ(u.next(1 << 20), p);
  EXPECT_TRUE(u.done());
  // Damage inside the long entries (decoded beside the rest) fails as
  // damage, whichever thread decoded them, or at worst reads differently.
  std::mt19937 flips(9);
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    Bytes bad = got;
    bad[got.size() / 8 + flips() % (got.size() * 7 / 8)] ^= static_cast<char>(1 + flips() % 255);
    try {
      spack::Unpacker d(bad, 1 << 20, prime);
      for (size_t k = 0; k < parts.size(); ++k) d.next(1 << 20);
    } catch (const ValueError&) {
      ++refused;
    }
    // Left before its long entries are read (a decoder failing on an early
    // sub-stream), the unpacker ends cleanly, its entries damaged or not.
    try {
      spack::Unpacker early(i % 2 ? bad : got, 1 << 20, prime);
      early.next(1 << 20);
    } catch (const ValueError&) {
    }
  }
  EXPECT_GT(refused, 20);
}
