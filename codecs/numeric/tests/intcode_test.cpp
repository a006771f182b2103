/*
 * Holds the integer packer to exact bytes, so a change of the stored format shows up even when
 * writer and reader still agree. Further tests cover start offsets, the position returned after
 * the last value, and the errors for cut or overflowing input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "qz7/errors.hpp"
#include "qz7/numeric/intcode.hpp"
#include "qz7/text.hpp"

using namespace qz7;
using namespace qz7::numeric;

namespace {
Bytes hex(const std::string& h) {
  Bytes out;
  for (const auto& w : split(h, ' '))
    if (!w.empty()) out.push_back(static_cast<char>(std::stoi(w, nullptr, 16)));
  return out;
}
constexpr int64_t P62 = int64_t{1} << 62;
constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
}  // namespace

TEST(IntCode, SingleValuesHaveTheirKnownBytesAndReadBack) {
  // Zigzag maps v >= 0 to 2v and v < 0 to -2v - 1; varints then store seven bits per byte, low
  // group first. 300 becomes 600 = 4 * 128 + 88, hence D8 04. P62 is the first positive value
  // whose zigzag form needs 64 bits, and so a tenth byte.
  struct Case {
    int64_t v;
    const char* bytes;
  } cases[] = {
      {0, "00"}, {-1, "01"}, {1, "02"}, {-2, "03"}, {63, "7E"}, {-64, "7F"}, {64, "80 01"},
      {-65, "81 01"}, {300, "D8 04"}, {-300, "D7 04"},
      {P62 - 1, "FE FF FF FF FF FF FF FF 7F"}, {-P62, "FF FF FF FF FF FF FF FF 7F"},
      {P62, "80 80 80 80 80 80 80 80 80 01"}, {-P62 - 1, "81 80 80 80 80 80 80 80 80 01"},
      {MAX, "FE FF FF FF FF FF FF FF FF 01"}, {MIN, "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    int64_t v[] = {c.v};
    Bytes b = hex(c.bytes);
    EXPECT_EQ(varint_pack(v), b) << c.v;
    auto u = varint_unpack(b, 1);
    ASSERT_EQ(u.values.size(), 1u);
    EXPECT_EQ(u.values[0], c.v);
    EXPECT_EQ(u.pos, b.size());
  }
}

TEST(IntCode, RunsConcatenateAndReadFromAnOffset) {
  int64_t v[] = {1, -2, 300};
  EXPECT_EQ(varint_pack(v), hex("02 03 D8 04"));
  EXPECT_EQ(varint_pack(std::span<const int64_t>{}), "");
  EXPECT_TRUE(varint_unpack("", 0).values.empty());

  // The third byte belongs to no requested value, so pos must stop at 2.
  auto a = varint_unpack(hex("02 04 09"), 2);
  EXPECT_EQ(a.values, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(a.pos, 2u);

  Bytes s = hex("00 01 02 80 01");
  auto b = varint_unpack(s, 2, 1);
  EXPECT_EQ(b.values, (std::vector<int64_t>{-1, 1}));
  EXPECT_EQ(b.pos, 3u);
  // From offset 3 the bytes 80 01 read as 128, which is zigzag for 64.
  auto c = varint_unpack(s, 1, 3);
  EXPECT_EQ(c.values, (std::vector<int64_t>{64}));
  EXPECT_EQ(c.pos, 5u);
  // A count of zero consumes nothing and hands the start position back.
  auto d = varint_unpack("xyz", 0, 2);
  EXPECT_TRUE(d.values.empty());
  EXPECT_EQ(d.pos, 2u);
}

TEST(IntCode, RedundantZeroGroupsAreAcceptedButOverflowAndCutsFail) {
  auto a = varint_unpack(hex("80 00"), 1);
  EXPECT_EQ(a.values[0], 0);
  EXPECT_EQ(a.pos, 2u);
  // Twelve bytes are more than a 64-bit value needs, but the extra groups carry no set bits.
  auto b = varint_unpack(Bytes(11, '\x80') + Bytes(1, '\0'), 1);
  EXPECT_EQ(b.values[0], 0);
  EXPECT_EQ(b.pos, 12u);

  try {
    // Nine groups fill 63 bits, so the tenth may add only its lowest bit; 02 would set bit 64.
    varint_unpack(hex("FF FF FF FF FF FF FF FF FF 02"), 1);
    FAIL();
  } catch (const Failure& e) {
    EXPECT_EQ(e.kind(), "OverflowError");
  }
  EXPECT_THROW(varint_unpack(hex("80"), 1), IndexError);
  EXPECT_THROW(varint_unpack(hex("02"), 2), IndexError);
  EXPECT_THROW(varint_unpack(hex("02 80"), 2), IndexError);
  // A huge count is refused before anything is allocated.
  EXPECT_THROW(varint_unpack(hex("02"), UINT64_MAX), IndexError);
}
