// The text model of the log codec's packer: texts of every kind round-trip,
// damaged payloads are refused, and the packer takes it where it codes a
// log's streams smaller.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "qz7/files.hpp"
#include "qz7/log_codec.hpp"
#include "qz7/stream_pack.hpp"
#include "text_model.hpp"

using namespace qz7;

namespace {

Bytes log_text(int lines) {
  Bytes t;
  for (int i = 0; i < lines; ++i)
    t += "Jun " + std::to_string(1 + i / 300) + " host sshd[" + std::to_string(4000 + i * 37 % 911) +
         "]: " + (i % 3 ? "session opened for user u" + std::to_string(i % 17) : "connection closed by peer") + "\n";
  return t;
}

Bytes noise(size_t n, unsigned seed) {
  Bytes b(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

// The methods of a log pack's general entries (mode 0 or 1, after any
// numeric entry of mode 2).
std::vector<int> entry_methods(const Bytes& sealed) {
  Reader r(spack::open(sealed));
  uint8_t mode = r.byte();
  if (mode == 2) {
    const uint64_t n = r.varint();
    r.take((n + 7) / 8);
    r.take(r.varint());
    mode = r.byte();
  }
  std::vector<int> methods;
  while (!r.done()) {
    r.varint();
    methods.push_back(r.byte());
    r.take(r.varint());
  }
  return methods;
}

}  // namespace

TEST(TextModel, TextsOfEveryKindRoundTrip) {
  Bytes every;
  for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
  struct Case {
    const char* name;
    Bytes data;
  };
  // Long runs and repeats past the match table's reach, bytes the match
  // model mispredicts halfway, and noise it cannot predict at all.
  Bytes shifted = log_text(500);
  for (size_t i = 7; i < shifted.size(); i += 97) shifted[i] = static_cast<char>(shifted[i] ^ 0x80);
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"every byte value", every + every},
      {"one value repeated", Bytes(70000, 'a')},
      {"log lines", log_text(3000)},
      {"log lines with flipped bytes", shifted},
      {"noise", noise(20000, 5)},
      {"noise repeated", noise(3000, 9) + noise(3000, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes coded = textmodel::encode(c.data);
    EXPECT_EQ(textmodel::decode(coded, c.data.size()), c.data);
  }
}

TEST(TextModel, DamagedPayloadsAreRefused) {
  const Bytes data = log_text(400);
  const Bytes coded = textmodel::encode(data);
  ASSERT_EQ(textmodel::decode(coded, data.size()), data);
  // Cut, extended, or read for more bytes than it holds: refused.
  EXPECT_THROW(textmodel::decode(coded.substr(0, coded.size() - 1), data.size()), ValueError);
  EXPECT_THROW(textmodel::decode(coded + "\x01", data.size()), ValueError);
  EXPECT_THROW(textmodel::decode(coded, data.size() * 4), ValueError);
  // A few bytes claiming a gigabyte stop at the end of their payload.
  EXPECT_THROW(textmodel::decode(coded.substr(0, 16), uint64_t(1) << 30), ValueError);
  // Flipped bytes may decode to other text of the declared size (the pack's
  // checksum catches them), or fail; never anything else.
  std::mt19937 rng(11);
  for (int i = 0; i < 50; ++i) {
    Bytes bad = coded;
    bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
    try {
      EXPECT_EQ(textmodel::decode(bad, data.size()).size(), data.size());
    } catch (const ValueError&) {
    }
  }
}

TEST(TextModel, PackerTakesItWhereSmallerAndKeepsItOtherwise) {
  // On log text the model beats the general coders; on noise it does not,
  // and the entry stays stored. Either way the entry reads back.
  for (const auto& [data, want] : {std::pair{log_text(2000), 5}, {noise(9000, 2), 0}}) {
    spack::Options with;
    with.model = true;
    Bytes entry, general;
    EXPECT_EQ(spack::put(entry, data, with), want);
    spack::put(general, data);
    if (want) {
      EXPECT_LT(entry.size(), general.size());
    }
    Reader r(entry);
    EXPECT_EQ(spack::get(r, data.size()), data);
    EXPECT_TRUE(r.done());
  }
  // A packer with the model: sub-streams long and short, one entry each or
  // all in one, read back in order.
  for (size_t combine_max : {size_t(0), size_t(1)}) {
    spack::Packer p;
    p.with_model();
    const std::vector<Bytes> parts = {log_text(1500), "", Bytes("12\n-3\n"), log_text(40), noise(500, 4)};
    for (const Bytes& b : parts) p.add(Bytes(b));
    const Bytes pack = p.finish({}, combine_max);
    spack::Unpacker u(pack, 1u << 24);
    for (const Bytes& b : parts) EXPECT_EQ(u.next(1u << 24), b);
    EXPECT_TRUE(u.done());
  }
}

TEST(TextModel, ShortLogsCodeSmallerThanBeforeAndRoundTrip) {
  // The log codec offers the model on short inputs: a sample log codes
  // clearly smaller than in the fixture the encoder before it wrote.
  const Bytes original = read_file(std::string(QZ7_TESTDATA) + "/logs/loghub/Linux_2k.log");
  const Bytes before = read_file(std::string(QZ7_SOURCE_DIR) + "/codecs/log_codec/tests/data/log2_ranked_shared_linux.streams");
  TempFile f(".log");
  write_file(f.path(), original);
  EncodeResult r = LosslessLog().encode(f.path());
  EXPECT_LT(r.streams.at("pack").size() + 64, before.size());
  EXPECT_TRUE(LosslessLog().decode(r.streams) == original);
}

TEST(TextModel, OnlyInputsUpTo1MBTakeIt) {
  // Longer inputs keep the general coders, whose encode and decode times
  // stay within xz's; both round-trip.
  for (const auto& [lines, modelled] : {std::pair{2000, true}, {24000, false}}) {
    const Bytes data = log_text(lines);
    ASSERT_EQ(data.size() > 1000000, !modelled);
    TempFile f(".log");
    write_file(f.path(), data);
    EncodeResult r = LosslessLog().encode(f.path());
    const std::vector<int> methods = entry_methods(r.streams.at("pack"));
    EXPECT_EQ(std::count(methods.begin(), methods.end(), 5) > 0, modelled) << data.size();
    EXPECT_TRUE(LosslessLog().decode(r.streams) == data);
  }
}
