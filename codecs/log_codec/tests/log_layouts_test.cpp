// Layouts of the log codec: stream sets that earlier encoders wrote keep
// decoding.
#include <gtest/gtest.h>

#include "qz7/files.hpp"
#include "qz7/log_codec.hpp"
#include "qz7/stream_fixture.hpp"
#include "qz7/stream_pack.hpp"
#include "log_columns.hpp"

using namespace qz7;

TEST(LogLayouts, ContainersOfEarlierEncodersStillDecode) {
  // Written by the encoder before the ranked columns: a columns layout whose
  // pack holds a numeric-model entry, and a short log as its lifted text;
  // and by the encoder before the text model: ranked and shared columns.
  struct Fixture {
    const char* streams;
    const char* original;
    char pack_mode;  // first byte of the pack, or 0 to leave it unchecked
  };
  const Fixture fixtures[] = {
      {"log2_healthapp_numeric.streams", "logs/loghub/HealthApp_2k.log", '\x02'},
      {"log2_lifted_sshd_journal.streams", "logs/sshd-journal.log", 0},
      {"log2_ranked_shared_linux.streams", "logs/loghub/Linux_2k.log", 0},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.streams);
    const StreamSet s = load_streams(std::string(QZ7_SOURCE_DIR) + "/codecs/log_codec/tests/data/" + f.streams);
    if (f.pack_mode) {
      ASSERT_EQ(spack::open(s.at("pack"))[0], f.pack_mode);
    }
    const Bytes original = read_file(std::string(QZ7_TESTDATA) + "/" + f.original);
    EXPECT_TRUE(LosslessLog().decode(s) == original);
    Bytes joined;
    LosslessLog().decode_to(s, [&](BytesView p) { joined += p; });
    EXPECT_TRUE(joined == original);
  }
}

namespace {

Bytes ranked_sample() {
  // Clients that come back after thousands of others (their ranks drop off
  // the recency list), a few agents that repeat, quoted request lines.
  Bytes s;
  for (int i = 0; i < 6000; ++i) {
    const int client = i % 3 == 0 ? 7 + i / 3 % 1100 : i % 7;
    s += "10.1." + std::to_string(client / 250) + "." + std::to_string(client % 250) + " - u" +
         std::to_string(client) + " [" + std::to_string(10 + i / 3600) + ":" + std::to_string(10 + i / 60 % 50) +
         ":" + std::to_string(10 + i % 50) + "] \"GET /item/" + std::to_string(i % 300) +
         "?q=a b HTTP/1.1\" 200 \"Agent/" + std::to_string(client % 5) + " (X11; Linux)\"\n";
  }
  return s;
}

EncodeResult encode_bytes(const Bytes& data) {
  TempFile f(".log");
  write_file(f.path(), data);
  return LosslessLog().encode(f.path());
}

// The sub-streams of a ranked pack.
std::vector<Bytes> ranked_subs(const EncodeResult& r) {
  spack::Unpacker u(spack::open(r.streams.at("pack")), 1u << 30);
  std::vector<Bytes> subs;
  for (int i = 0; i < 8; ++i) subs.push_back(u.next(1u << 28));
  EXPECT_TRUE(u.done());
  return subs;
}

StreamSet with_subs(const EncodeResult& r, const std::vector<Bytes>& subs) {
  spack::Packer p;
  for (const Bytes& b : subs) p.add(b);
  StreamSet s;
  for (const auto& [name, bytes] : r.streams) s.set(name, bytes);
  s.set("pack", spack::seal(p.finish()));
  return s;
}

}  // namespace

TEST(LogLayouts, RankedColumnsRoundTripWithQuotedFieldsAndOldValues) {
  const Bytes data = ranked_sample();
  const EncodeResult r = encode_bytes(data);
  EXPECT_EQ(r.stats.text_or("layout", ""), "ranked");
  EXPECT_LT(r.stats.integer_or("templates", 0), 10);
  EXPECT_TRUE(LosslessLog().decode(r.streams) == data);
  for (uint64_t limit : {uint64_t(0), uint64_t(1) << 40}) {
    LosslessLog dec;
    dec.render_ahead_limit(limit);
    Bytes joined;
    dec.decode_to(r.streams, [&](BytesView p) { joined += p; });
    EXPECT_TRUE(joined == data) << limit;
  }
  // Values beyond the recency list are named by id: symbols past it occur.
  const Bytes rank = ranked_subs(r)[5];
  Reader rr(rank);
  bool far = false;
  while (!rr.done()) far |= rr.varint() > 1024;
  EXPECT_TRUE(far);
}

TEST(LogLayouts, ForgedRankSymbolsAreRefused) {
  const Bytes data = ranked_sample().substr(0, 40000);
  const EncodeResult r = encode_bytes(data.substr(0, data.rfind('\n') + 1));
  ASSERT_EQ(r.stats.text_or("layout", ""), "ranked");
  const std::vector<Bytes> subs = ranked_subs(r);
  const Bytes& rank = subs[5];
  ASSERT_FALSE(rank.empty());
  // Last symbol changed to a rank past the list, to an id not yet seen, or
  // a symbol short or over: each fails, none decodes.
  const size_t last = rank.size() - 1;
  ASSERT_LT(static_cast<uint8_t>(rank[last]), 0x80);
  Bytes past_list = rank.substr(0, last), unseen = rank.substr(0, last);
  encode_varint(1000, past_list);
  encode_varint(1024 + 1 + 100000, unseen);
  for (const Bytes& forged : {past_list, unseen, rank.substr(0, last), rank + Bytes(1, '\x01')}) {
    std::vector<Bytes> bad = subs;
    bad[5] = forged;
    EXPECT_THROW(LosslessLog().decode(with_subs(r, bad)), Failure);
  }
}

TEST(LogLayouts, RepeatedRankedValuesStayWithinTheDeclaredSize) {
  // One long value, then symbol 1 (the last value again) for every line the
  // line count allows: the output would pass its declared size many times.
  Bytes lines;
  for (int i = 0; i < 200; ++i) lines += "a " + std::string(i % 2 ? 5000 : 10, 'x') + "/1\n";
  const EncodeResult r = encode_bytes(lines);
  ASSERT_EQ(r.stats.text_or("layout", ""), "ranked");
  std::vector<Bytes> subs = ranked_subs(r);
  Bytes tid, rank;
  for (int i = 0; i < 200; ++i) {
    encode_varint(1, tid);
    encode_varint(i == 0 ? 0 : i == 1 ? 2 : 1, rank);
  }
  subs[1] = tid;
  subs[5] = rank;
  // The column's new values: the long one first.
  subs[6] = std::string(5000, 'x') + "/1\n" + std::string(10, 'x') + "/1\n";
  EXPECT_THROW(LosslessLog().decode(with_subs(r, subs)), ValueError);
}

TEST(LogLayouts, EveryColumnsLayoutRestoresAwkwardLines) {
  // Quotes unclosed, empty, around times, inside words, doubled, at the
  // line's ends, and a line with many quoted variables; decimals of every
  // odd shape; lines alike but for a word.
  const Bytes data =
      Bytes("v 1.5 0.027 .5 5. 1.2.3 00.10 -1.5 1e5 123456789012345678901.5 9.99999999999999999999 x1.5\n"
      "v 2.5 0.028 .6 6. 1.2.4 00.11 -2.5 2e5 123456789012345678902.5 8.99999999999999999999 x2.5\n"
      "w one 1\nw two 2\nw three 3\nw four 4\n") +
      "a \"x y\" \"\" \"unclosed\n"
      "\"12:00:01 t\" \"b c\" \"d e\"\n"
      "k=\"v 1\",m=\"\",n=\"w\"x\" y\"\n"
      "\"\"\"\" \" \" \"\t\" \"a\" \"1\"\n"
      "say \"it's 2 o'clock\" \"at 23:59:59.5 today\" \"then, \"\n"
      "\"\n\"a b\n" +
      [] {
        Bytes s;
        for (int i = 0; i < 300; ++i) s += "\"q " + std::to_string(i) + "\" ";
        return s;
      }() + "\nend";
  for (int k = 0; k < 32; ++k) {
    logcols::ColumnOptions opt;
    opt.ranked = k & 1;
    opt.group_quotes = k & 2;
    opt.word_vars = k & 4;
    opt.shared = k & 8;
    opt.split_decimals = k & 16;
    if (opt.shared && !opt.ranked) continue;
    SCOPED_TRACE(k);
    const logcols::Columns c = logcols::make_columns(data, opt);
    EXPECT_EQ(c.verbatim, 0u);
    kit::Output out(data.size());
    logcols::decode_columns(c.packer.finish(), c.layout, c.lines, c.trailing, 1u << 20, out);
    EXPECT_TRUE(out.take() == data);
  }
}

TEST(LogLayouts, QuotedTextsAsOneVariableKeepTemplatesFew) {
  // Agents of every shape inside quotes: cut into tokens, each shape is a
  // template of its own; as one variable, one template holds them all.
  Bytes data;
  for (int i = 0; i < 400; ++i)
    data += "h" + std::to_string(i % 9) + " \"GET /p/" + std::to_string(i) + " HTTP/1.1\" 200 \"Mozilla/5.0 (" +
            std::string(i % 4 == 0 ? "X11; Linux x86_64" : i % 4 == 1 ? "Windows NT 10.0; Win64" : i % 4 == 2 ? "iPhone" : "compatible; bot/" + std::to_string(i % 3)) +
            ")" + std::string(i % 3 ? " Gecko/2010" : "") + "\"\n";
  logcols::ColumnOptions opt;
  opt.ranked = true;
  const size_t cut = logcols::make_columns(data, opt).templates;
  opt.group_quotes = true;
  EXPECT_EQ(logcols::make_columns(data, opt).templates, 1u);
  EXPECT_GT(cut, 4u);
  EXPECT_TRUE(logcols::choose_options(data).group_quotes);
}

TEST(LogLayouts, PairedColumnsFollowTheirPartnerAndRefuseForgedPairs) {
  // Each file has its own size, whoever fetches it and whenever: the size
  // column is predicted from the path column.
  Bytes data;
  for (int i = 0; i < 3000; ++i) {
    const int file = (i * 7919) % 400;
    data += "c" + std::to_string(i % 13) + " GET /f/" + std::to_string(file) + ".png 200 " +
            std::to_string(1000 + (file * 104729) % 90000) + "\n";
  }
  const EncodeResult r = encode_bytes(data);
  ASSERT_EQ(r.stats.text_or("layout", ""), "ranked");
  EXPECT_TRUE(LosslessLog().decode(r.streams) == data);
  const std::vector<Bytes> subs = ranked_subs(r);
  // One template; its colh holds the paired kind and the distance back to
  // the path's slot.
  const Bytes& colh = subs[2];
  const size_t paired = colh.find('\x06');
  ASSERT_NE(paired, Bytes::npos) << "no paired column";
  ASSERT_LT(paired + 1, colh.size());
  for (char distance : {'\x00', '\x7f'}) {
    std::vector<Bytes> bad = subs;
    bad[2][paired + 1] = distance;
    EXPECT_THROW(LosslessLog().decode(with_subs(r, bad)), Failure) << int(distance);
  }
}

TEST(LogLayouts, WordsThatVaryBetweenTemplatesBecomeVariables) {
  // Months and levels vary in three templates or more alike but for them:
  // one template holds every line. Two messages that differ in one word
  // stay two templates.
  Bytes data;
  const char* months[] = {"Jan", "Feb", "Mar", "Apr"};
  const char* levels[] = {"INFO", "WARN", "ERROR"};
  for (int i = 0; i < 240; ++i)
    data += std::string(months[i / 60]) + " " + std::to_string(10 + i % 17) + " host app: " + levels[i % 3] +
            " job " + std::to_string(i) + " done\n";
  for (int i = 0; i < 20; ++i) data += std::string("session ") + (i % 2 ? "opened" : "closed") + " for root\n";
  logcols::ColumnOptions opt;
  opt.ranked = true;
  opt.word_vars = true;
  const logcols::Columns c = logcols::make_columns(data, opt);
  EXPECT_EQ(c.templates, 3u);
  kit::Output out(data.size());
  logcols::decode_columns(c.packer.finish(), c.layout, c.lines, c.trailing, 1u << 20, out);
  EXPECT_TRUE(out.take() == data);
  opt.word_vars = false;
  EXPECT_EQ(logcols::make_columns(data, opt).templates, 14u);
}

TEST(LogLayouts, SharedColumnsRunDownTheLinesAndRefuseBadIndexes) {
  // The process id stands at the same place of every message: one column
  // for all the templates.
  Bytes data;
  const char* msgs[] = {"started job", "opened file x", "wrote block", "closed file x", "ended job"};
  for (int i = 0; i < 2000; ++i)
    data += "host app[" + std::to_string(3000 + i / 7 % 40) + "]: " + msgs[i % 5] + " " + std::to_string(i % 3) +
            "\n";
  logcols::ColumnOptions opt;
  opt.ranked = true;
  opt.shared = true;
  const logcols::Columns c = logcols::make_columns(data, opt);
  kit::Output out(data.size());
  logcols::decode_columns(c.packer.finish(), c.layout, c.lines, c.trailing, 1u << 20, out);
  EXPECT_TRUE(out.take() == data);
  const EncodeResult r = encode_bytes(data);
  ASSERT_EQ(r.stats.text_or("layout", ""), "ranked");
  EXPECT_TRUE(LosslessLog().decode(r.streams) == data);
  const std::vector<Bytes> subs = ranked_subs(r);
  const Bytes& colh = subs[2];
  ASSERT_GT(static_cast<uint8_t>(colh[0]), 0) << "no shared column";
  // The first template's first slot names shared column 0: an index past
  // the count, or a count past what colh holds, is refused.
  const size_t at = colh.find('\x07');
  ASSERT_NE(at, Bytes::npos);
  for (size_t pos : {at + 1, size_t(0)}) {
    std::vector<Bytes> bad = subs;
    bad[2][pos] = '\x7f';
    EXPECT_THROW(LosslessLog().decode(with_subs(r, bad)), Failure) << pos;
  }
}
