// The embed codec on real .npy files and on a table of awkward arrays:
// byte-identical round trips on a fresh decoder, the layout each input must
// take, and containers written by the earlier layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>

#include "qz7/embed_codec.hpp"
#include "qz7/files.hpp"
#include "qz7/process.hpp"

using namespace qz7;
namespace fs = std::filesystem;

namespace {

EncodeResult encode_bytes(const Bytes& data) {
  TempFile f(".npy");
  write_file(f.path(), data);
  return LosslessEmbed().encode(f.path());
}

// A version 1.0 .npy file with the given header fields and raw body.
Bytes make_npy(const std::string& descr, bool fortran, const std::string& shape, const Bytes& body) {
  std::string h = "{'descr': " + descr + ", 'fortran_order': " + (fortran ? "True" : "False") +
                  ", 'shape': " + shape + ", }";
  while ((10 + h.size() + 1) % 64) h.push_back(' ');
  h.push_back('\n');
  Bytes o("\x93NUMPY\x01\x00", 8);
  o.push_back(static_cast<char>(h.size() & 0xFF));
  o.push_back(static_cast<char>(h.size() >> 8));
  return o + h + body;
}

template <typename T>
void put(Bytes& b, T v, bool big = false) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));
  if (big) std::reverse(buf, buf + sizeof(T));
  b.append(buf, sizeof(T));
}

}  // namespace

TEST(EmbedCodec, RealArraysRoundTripAsColumns) {
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(std::string(QZ7_TESTDATA) + "/npy")) {
    Bytes data = read_file(entry.path().string());
    SCOPED_TRACE(entry.path().string());
    EncodeResult r = encode_bytes(data);
    EXPECT_EQ(r.stats.text_or("mode", ""), "structured");
    EXPECT_TRUE(r.streams.contains("cols"));
    EXPECT_EQ(LosslessEmbed().decode(r.streams), data);
    ++seen;
  }
  EXPECT_GE(seen, 4);
}

TEST(EmbedCodec, AwkwardArraysRoundTrip) {
  std::mt19937_64 rng(29);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const double denorm = std::numeric_limits<double>::denorm_min();
  struct Case {
    std::string name;
    Bytes data;
    bool columns;
  };
  std::vector<Case> cases;
  auto ints = [&](const std::string& descr, int size, bool big, auto gen, size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) {
      uint64_t v = uint64_t(gen(i));
      for (int k = 0; k < size; ++k) b.push_back(static_cast<char>(v >> (8 * (big ? size - 1 - k : k))));
    }
    return make_npy(descr, false, "(" + std::to_string(n) + ",)", b);
  };
  cases.push_back({"int16_signed", ints("'<i2'", 2, false, [](size_t i) { return int64_t(i % 50) * 37 - 900; }, 300), true});
  cases.push_back({"uint16", ints("'<u2'", 2, false, [](size_t i) { return int64_t(65535 - i * 3); }, 300), true});
  cases.push_back({"int32_big_endian", ints("'>i4'", 4, true, [](size_t i) { return int64_t(i * i) - 5000; }, 300), true});
  cases.push_back({"uint64_above_2_63", ints("'<u8'", 8, false, [](size_t i) { return int64_t(0xFFFFFFFFFFFFFF00ull + i); }, 200), true});
  cases.push_back({"int64_common_divisor", ints("'<i8'", 8, false, [&](size_t) { return int64_t(rng() % 1000) * 10000 - 7; }, 400), true});
  cases.push_back({"int64_extremes", ints("'<i8'", 8, false, [](size_t i) { return i % 2 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(); }, 64), true});
  cases.push_back({"int64_min_steps", ints("'<i8'", 8, false, [](size_t i) { return i % 2 ? std::numeric_limits<int64_t>::min() : int64_t(0); }, 64), true});
  cases.push_back({"bool", ints("'|b1'", 1, false, [](size_t i) { return int64_t(i % 3 == 0); }, 100), true});
  {
    Bytes b;
    std::vector<double> specials = {nan, -nan, -0.0, 0.0, inf, -inf, denorm, -denorm, 1e308, 5e-324};
    for (size_t i = 0; i < 300; ++i) put<double>(b, i % 10 == 0 ? specials[i / 10 % specials.size()] : 100.25 + 0.01 * double(i % 40));
    cases.push_back({"float64_decimals_and_specials", make_npy("'<f8'", false, "(300,)", b), true});
  }
  {
    Bytes b;
    for (size_t i = 0; i < 300; ++i) put<double>(b, std::sin(double(i) * 0.37) * 1e-3 + (i == 7 ? nan : 0.0), true);
    cases.push_back({"float64_big_endian_noise", make_npy("'>f8'", false, "(300,)", b), true});
  }
  {
    Bytes b;
    for (size_t i = 0; i < 12 * 9; ++i) put<float>(b, float(int(i % 12) * 3 - int(i / 12) * 2) + (i == 5 ? -0.0f : 0.0f));
    cases.push_back({"float32_grid_fortran", make_npy("'<f4'", true, "(12, 9)", b), true});
    cases.push_back({"float32_grid_c", make_npy("'<f4'", false, "(9, 12)", b), true});
  }
  {
    Bytes b;
    for (size_t i = 0; i < 64; ++i) put<float>(b, std::numeric_limits<float>::denorm_min() * float(i));
    cases.push_back({"float32_denormals", make_npy("'<f4'", false, "(64,)", b), true});
  }
  {
    // Record of a date, a price, a count, a short byte string and a half.
    Bytes b;
    for (size_t i = 0; i < 80; ++i) {
      put<int64_t>(b, 12600 + int64_t(i));
      put<double>(b, 100.0 + 0.25 * double(i % 9));
      put<int32_t>(b, int32_t(i * 1000));
      b += "ab" + std::string(1, char('a' + i % 26));
      put<uint16_t>(b, uint16_t(0x3C00 + i));
    }
    cases.push_back({"structured", make_npy("[('date', '<M8[D]'), ('price', '<f8'), ('n', '<i4'), ('s', '|S3'), ('h', '<f2')]",
                                            false, "(80,)", b), true});
    cases.push_back({"structured_trailing_bytes", make_npy("[('date', '<M8[D]'), ('price', '<f8'), ('n', '<i4'), ('s', '|S3'), ('h', '<f2')]",
                                                           false, "(80,)", b + "xyz"), true});
  }
  cases.push_back({"shaped_field_kept_as_planes",
                   make_npy("[('a', '<i4', (2,))]", false, "(4,)", Bytes(32, '\x05')), false});
  cases.push_back({"wide_strings_kept_as_planes", make_npy("'<U3'", false, "(4,)", Bytes(48, 'q')), false});
  cases.push_back({"zero_d", ints("'<i8'", 8, false, [](size_t) { return int64_t(42); }, 1), true});
  cases.push_back({"empty", make_npy("'<f8'", false, "(0,)", ""), false});
  cases.push_back({"not_npy", "plain text, no array", false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeResult r = encode_bytes(c.data);
    EXPECT_EQ(r.stats.text_or("mode", ""), "structured");
    EXPECT_EQ(r.streams.contains("cols"), c.columns);
    EXPECT_EQ(LosslessEmbed().decode(r.streams), c.data);
  }
}

// Integers of a few scattered levels (no common divisor, in no order) are
// coded as ranks in a table of the levels; a rank past the table is refused.
TEST(EmbedCodec, FewLevelsAreCodedAsRanksInATable) {
  std::mt19937_64 rng(7);
  const std::vector<int16_t> levels = {-7, 1000, 3001};
  Bytes body;
  for (size_t i = 0; i < 4000; ++i) put<int16_t>(body, levels[rng() % levels.size()]);
  const Bytes data = make_npy("'<i2'", false, "(4000,)", body);
  EncodeResult r = encode_bytes(data);
  ASSERT_EQ(r.stats.text_or("mode", ""), "structured");
  EXPECT_EQ(LosslessEmbed().decode(r.streams), data);
  // The table: 3 levels, -7 as zigzag 13, then steps less one (1006, 2000).
  const Bytes table("\x03\x0d\xee\x07\xd0\x0f", 6);
  Bytes& cols = r.streams["cols"];
  Reader head(cols);
  const uint64_t length = head.varint();
  Bytes column = cols.substr(head.pos());
  const size_t at = column.find(table);
  ASSERT_NE(at, Bytes::npos);
  EXPECT_EQ(column.find(table, at + 1), Bytes::npos);
  // Two levels: the ranks of the third are past the table.
  column[at] = '\x02';
  column.erase(at + 4, 2);
  cols.clear();
  encode_varint(length - 2, cols);
  cols += column;
  try {
    LosslessEmbed().decode(r.streams);
    ADD_FAILURE() << "a rank past its table was decoded";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("past its table"), std::string::npos) << e.what();
  }
}

// Floats of a few levels (an 8-bit image scaled to 0..1 and kept as
// floats, with a signed zero, a NaN with a payload and an infinity among
// the levels) go to the integer coder as their bit patterns, which ranks
// them in a table: every bit comes back, and the column is far smaller
// than its byte planes would be.
TEST(EmbedCodec, FloatsOfFewLevelsAreCodedAsIntegersOfTheirBits) {
  std::mt19937_64 rng(11);
  uint64_t nan_bits = 0x7FF8000000001234ull;
  double nan_payload;
  std::memcpy(&nan_payload, &nan_bits, sizeof nan_payload);
  struct Case {
    std::string name, descr;
    size_t size;
    bool big;
  };
  for (const Case& c : {Case{"float64", "'<f8'", 8, false}, Case{"float32_big_endian", "'>f4'", 4, true}}) {
    SCOPED_TRACE(c.name);
    Bytes body;
    for (size_t y = 0; y < 64; ++y)
      for (size_t x = 0; x < 64; ++x) {
        const size_t i = y * 64 + x;
        double v = double((x * 3 + y * 2 + rng() % 5) % 256) / 255.0;
        if (i % 97 == 0) v = -0.0;
        if (i % 101 == 0) v = nan_payload;
        if (i % 103 == 0) v = -std::numeric_limits<double>::infinity();
        if (c.size == 8) put<double>(body, v, c.big);
        else put<float>(body, float(v), c.big);
      }
    const Bytes data = make_npy(c.descr, false, "(64, 64)", body);
    EncodeResult r = encode_bytes(data);
    ASSERT_EQ(r.stats.text_or("mode", ""), "structured");
    EXPECT_EQ(LosslessEmbed().decode(r.streams), data);
    Reader head(r.streams["cols"]);
    const uint64_t length = head.varint();
    EXPECT_EQ(r.streams["cols"][head.pos()], '\x01');  // the integer form
    EXPECT_LT(length, body.size() / c.size * 2);         // under 2 bytes a value
  }
}

// Prices of two places after a head of other values: the exponent is
// picked over the whole column, so the column is coded as decimals of two
// places with the head as exceptions, not as the planes of its words; nor
// as decimals of more places, at which some full-precision values happen
// to be exact too.
TEST(EmbedCodec, DecimalsAfterAHeadOfOtherValuesAreCodedAsDecimals) {
  std::uniform_real_distribution<double> any(0, 1000);
  for (const bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "a head of NaN" : "a head of full-precision values");
    std::mt19937_64 rng(9);
    Bytes body;
    const size_t n = 50000;
    for (size_t i = 0; i < n; ++i)
      put<double>(body, i >= 4096 ? double(int64_t(rng() % 100000)) / 100.0
                        : missing ? std::numeric_limits<double>::quiet_NaN()
                                  : any(rng));
    const Bytes data = make_npy("'<f8'", false, "(" + std::to_string(n) + ",)", body);
    EncodeResult r = encode_bytes(data);
    ASSERT_EQ(r.stats.text_or("mode", ""), "structured");
    EXPECT_EQ(LosslessEmbed().decode(r.streams), data);
    Reader head(r.streams["cols"]);
    head.varint();
    EXPECT_EQ(head.byte(), 2);  // the decimal form
    EXPECT_EQ(head.byte(), 2);  // of two places
  }
}

// Columns of more than 4 MiB take their residuals' form, and float columns
// of more than 1 MiB their planes or decimals, by trial rather than by
// coding each in full: each comes back, in the form that suits it (the
// wave's values are decimals of 6 places, which pack larger than its
// planes). An integer column's transform is weighed on all its values,
// though the trial reads only its first MiB of varints: that MiB held a
// quarter of the steps' 6-byte deltas against all their 1-byte double
// deltas, and a sixth of the wide values against all their ranks.
TEST(EmbedCodec, LargeColumnsRoundTripInTheirForm) {
  std::mt19937_64 rng(13);
  constexpr int kAny = -1;
  struct Case {
    std::string name, descr;
    size_t n;
    std::function<void(Bytes&, size_t)> put_value;
    int form, pre = kAny, method = kAny;
  };
  for (const Case& c :
       {Case{"int64 steps of 2^40", "'<i8'", size_t(700) << 10,
             [&](Bytes& b, size_t i) { put<int64_t>(b, int64_t(i << 40) + int64_t(rng() % 4)); }, 1, 0, 2},
        Case{"int64 of a few wide values", "'<i8'", size_t(600) << 10,
             [&](Bytes& b, size_t) { put<int64_t>(b, int64_t((rng() % 300) * 0x9E3779B97F4A7C15ull)); }, 1, 3},
        Case{"float64 prices", "'<f8'", size_t(520) << 10,
             [&](Bytes& b, size_t) { put<double>(b, double(100000 + rng() % 5000) / 100.0); }, 2},
        Case{"float32 wave and noise", "'<f4'", size_t(300) << 10,
             [&](Bytes& b, size_t i) {
               put<float>(b, float(std::sin(double(i) / 500) * 1000 + double(rng() % 1000) / 100));
             },
             0}}) {
    SCOPED_TRACE(c.name);
    Bytes body;
    for (size_t i = 0; i < c.n; ++i) c.put_value(body, i);
    const Bytes data = make_npy(c.descr, false, "(" + std::to_string(c.n) + ",)", body);
    EncodeResult r = encode_bytes(data);
    ASSERT_EQ(r.stats.text_or("mode", ""), "structured");
    EXPECT_EQ(LosslessEmbed().decode(r.streams), data);
    Reader head(r.streams["cols"]);
    head.varint();
    EXPECT_EQ(head.byte(), c.form);
    if (c.pre == kAny) continue;
    EXPECT_EQ(head.byte(), c.pre);  // none, or ranks in a table
    if (c.method != kAny) {
      EXPECT_EQ(head.byte(), c.method);  // the double deltas
    }
  }
}

// A random walk of 4 MiB of doubles: its low mantissa bytes are noise and
// are stored as they are, while the slowly turning middle byte (noise to
// zstd, not to LZMA's byte-before context) and the top ones are coded. A
// damaged plane form or a plane cut short is an error, not a restore.
TEST(EmbedCodec, LargeFloatColumnsStoreTheirNoisePlanes) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> step;
  const size_t n = (size_t(4) << 20) / 8 + 1;
  std::vector<uint64_t> words(n);
  Bytes body;
  double v = 0;
  for (size_t i = 0; i < n; ++i) {
    v += step(rng);
    std::memcpy(&words[i], &v, 8);
    put<double>(body, v);
  }
  const Bytes data = make_npy("'<f8'", false, "(" + std::to_string(n) + ",)", body);
  EncodeResult r = encode_bytes(data);
  ASSERT_EQ(r.stats.text_or("mode", ""), "structured");
  EXPECT_EQ(LosslessEmbed().decode(r.streams), data);

  const Bytes cols = r.streams["cols"];
  Reader rd(cols);
  rd.varint();
  ASSERT_EQ(rd.byte(), 4);  // the form of planes apart
  const int xor_prev = rd.byte();
  size_t first_stored = 0;
  for (size_t b = 0; b < 8; ++b) {
    SCOPED_TRACE("plane " + std::to_string(b));
    const size_t at = rd.pos();
    const uint8_t how = rd.byte();
    EXPECT_EQ(how, b < 5 ? 0 : 1);  // stored, coded
    if (how == 0) {
      Bytes plane(n, '\0');
      for (size_t i = 0; i < n; ++i) plane[i] = char((xor_prev && i ? words[i] ^ words[i - 1] : words[i]) >> (8 * b));
      EXPECT_EQ(rd.take(n), plane);
      if (b == 0) first_stored = at;
    } else {
      rd.byte();
      rd.take(rd.varint());
    }
  }
  EXPECT_TRUE(rd.done());

  struct Damage {
    std::string name, error;
    std::function<void(Bytes&)> apply;
  };
  for (const Damage& d : {Damage{"unknown plane form", "bad plane form", [&](Bytes& c) { c[first_stored] = 2; }},
                          Damage{"plane cut short", "exceeds", [&](Bytes& c) {
                                   // The column's length less the plane's last half.
                                   c.resize(first_stored + 1 + n / 2);
                                   Reader len(c);
                                   const uint64_t was = len.varint();
                                   Bytes head;
                                   encode_varint(was - (cols.size() - c.size()), head);
                                   c = head + c.substr(len.pos());
                                 }}}) {
    SCOPED_TRACE(d.name);
    EncodeResult bad = r;
    d.apply(bad.streams["cols"]);
    try {
      LosslessEmbed().decode(bad.streams);
      ADD_FAILURE() << "a damaged column was decoded";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(d.error), std::string::npos) << e.what();
    }
  }
}

// A volume whose every pixel keeps one of a few levels for runs of slices
// (a CT stack's bone, tissue and air): coded with its slowest axis fastest,
// the pixels' runs lie together. C and Fortran order alike, in any word
// size or byte order (each restored a tile of rows at a time, the last one
// short); the same values in two dimensions, or as a record, keep their
// order.
TEST(EmbedCodec, VolumesMayBeCodedSliceAxisFastest) {
  std::mt19937_64 rng(5);
  const size_t slices = 24, rows = 40, cols = 36;
  std::vector<int16_t> v(slices * rows * cols);
  for (size_t p = 0; p < rows * cols; ++p) {
    int16_t level = int16_t(50 * (rng() % 6));
    for (size_t z = 0; z < slices; ++z) {
      if (rng() % 6 == 0) level = int16_t(50 * (rng() % 6));
      v[z * rows * cols + p] = level;
    }
  }
  Bytes body, bytes, big, longs;
  for (int16_t x : v) {
    put<int16_t>(body, x);
    put<uint8_t>(bytes, uint8_t(x));
    put<int16_t>(big, x, true);
    put<int64_t>(longs, x);
  }
  struct Case {
    std::string name, descr, shape;
    bool fortran, turned;
    const Bytes* body;
  };
  const std::string volume = "(24, 40, 36)";
  for (const Case& c : {Case{"C order", "'<i2'", volume, false, true, &body},
                        Case{"Fortran order", "'<i2'", "(36, 40, 24)", true, true, &body},
                        Case{"one byte", "'|u1'", volume, false, true, &bytes},
                        Case{"big-endian", "'>i2'", volume, false, true, &big},
                        Case{"eight bytes", "'<i8'", volume, false, true, &longs},
                        Case{"two dimensions", "'<i2'", "(24, 1440)", false, false, &body},
                        Case{"a record", "[('v', '<i2')]", volume, false, false, &body}}) {
    SCOPED_TRACE(c.name);
    const Bytes data = make_npy(c.descr, c.fortran, c.shape, *c.body);
    EncodeResult r = encode_bytes(data);
    ASSERT_EQ(r.stats.text_or("mode", ""), "structured");
    EXPECT_EQ(LosslessEmbed().decode(r.streams), data);
    Reader head(r.streams["cols"]);
    head.varint();
    EXPECT_EQ(r.streams["cols"][head.pos()] == '\x03', c.turned);  // the turned form
  }
  // A turned column whose slowest axis does not divide the elements is
  // refused, not read past.
  EncodeResult r = encode_bytes(make_npy("'<i2'", false, volume, body));
  Bytes& cols_stream = r.streams["cols"];
  Reader head(cols_stream);
  head.varint();
  ASSERT_EQ(cols_stream[head.pos()], '\x03');
  ASSERT_EQ(uint8_t(cols_stream[head.pos() + 1]), slices);
  cols_stream[head.pos() + 1] = char(slices + 1);
  EXPECT_THROW(LosslessEmbed().decode(r.streams), ValueError);
}

// The header is coded with NumPy's header text as a primer: a plain type's
// costs a few bytes for its type and shape, where alone it takes some
// eighty.
TEST(EmbedCodec, HeadersOfPlainTypesCostAFewBytes) {
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(std::string(QZ7_TESTDATA) + "/npy")) {
    const Bytes data = read_file(entry.path().string());
    if (data.find("'descr': '") == Bytes::npos) continue;  // a record list
    SCOPED_TRACE(entry.path().string());
    EncodeResult r = encode_bytes(data);
    EXPECT_EQ(LosslessEmbed().decode(r.streams), data);
    EXPECT_LT(r.streams["rest"].size(), 40u);
    ++seen;
  }
  EXPECT_GE(seen, 3);
}

TEST(EmbedCodec, ContainersOfTheEarlierLayoutsStillDecode) {
  // Tag NPY1, and NPY2 before turned columns and primed headers.
  for (const std::string name : {"sp500-close-cents.npy", "topobathy-topo.npy"}) {
    SCOPED_TRACE(name);
    const std::string fixture = std::string(QZ7_SOURCE_DIR) + "/codecs/embed_codec/tests/legacy/" + name +
                                (name == "sp500-close-cents.npy" ? ".qz7" : "2.qz7");
    TempFile out(".npy");
    ProcessResult r = run_process(std::string(QZ7_BIN_DIR) + "/qz7", {"decompress", fixture, out.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out.path()), read_file(std::string(QZ7_TESTDATA) + "/npy/" + name));
  }
}
