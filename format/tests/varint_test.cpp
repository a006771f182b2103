#include <gtest/gtest.h>

#include "qz7/errors.hpp"
#include "qz7/varint.hpp"

using namespace qz7;

TEST(Varint, RoundTripsBoundaryValues) {
  for (uint64_t v : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, (1ull << 32), (1ull << 63), ~0ull}) {
    Bytes b = encode_varint(v) + "tail";
    auto [got, next] = decode_varint(b, 0);
    EXPECT_EQ(got, v);
    EXPECT_EQ(b.substr(next), "tail");
  }
  EXPECT_EQ(encode_varint(300), Bytes("\xac\x02"));
  EXPECT_EQ(encode_varint(~0ull).size(), 10u);
}

TEST(Varint, RejectsCutOffAndOverlong) {
  EXPECT_THROW(decode_varint(Bytes("\x80\x80"), 0), IndexError);
  EXPECT_THROW(decode_varint(Bytes(""), 0), IndexError);
  EXPECT_THROW(decode_varint(Bytes(11, '\x80'), 0), ValueError);
  EXPECT_THROW(decode_varint(Bytes(9, '\xff') + "\x02", 0), ValueError);  // > 2^64
}

TEST(Varint, SignedZigzag) {
  for (int64_t v : {int64_t(0), int64_t(-1), int64_t(1), int64_t(-64), INT64_MIN, INT64_MAX}) {
    auto [got, next] = decode_signed_varint(encode_signed_varint(v), 0);
    EXPECT_EQ(got, v);
  }
  EXPECT_EQ(zigzag(-1), 1u);
  EXPECT_EQ(zigzag(1), 2u);
}

TEST(Varint, VocabularyLayoutAndBounds) {
  std::vector<std::string> words = {"a", "", "h\xc3\xa9"};
  Bytes b = encode_vocab(words);
  EXPECT_EQ(b, Bytes("\x03" "a\0\0h\xc3\xa9\0", 8));
  auto [got, next] = decode_vocab(b, 0);
  EXPECT_EQ(got, words);
  EXPECT_EQ(next, b.size());
  EXPECT_THROW(decode_vocab(Bytes("\x05" "a\0", 3), 0), ValueError);
  EXPECT_THROW(decode_vocab(Bytes("\x01" "abc", 4), 0), ValueError);
}

TEST(Varint, ReaderBoundsCounts) {
  Bytes b = encode_varint(1000) + "xy";
  Reader r(b);
  EXPECT_THROW(r.count(), ValueError);
  Bytes b2("\x02xy");
  Reader r2(b2);
  EXPECT_EQ(r2.count(), 2u);
  EXPECT_EQ(r2.take(2), "xy");
  EXPECT_THROW(r2.byte(), IndexError);
}
