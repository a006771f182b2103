// parse_byte_range: one table of header values and what each selects.
#include <gtest/gtest.h>

#include "qz7/coldtier.hpp"

namespace qz7::coldtier {
namespace {

// Runs parse_byte_range over header values paired with object sizes and checks each for one of
// four results: no span, an exact span, a ValueError or a RangeNotSatisfiable. A row's outcome
// selects the assertions in the loop, so another header form normally needs just another row. A
// second test pins the message for suffix lengths of zero or less, which the table leaves
// unchecked.
enum class Outcome { Whole, Span, Malformed, Unsatisfiable };

struct Case {
  std::optional<std::string> header;
  uint64_t total;
  Outcome outcome;
  // Both ends are inclusive and only Span rows read them. For "bytes=-3" of 10 bytes the span
  // starts at 10 - 3 = 7 and ends at 10 - 1 = 9.
  uint64_t start = 0, end = 0;
};

TEST(ColdtierRange, TableOfHeaders) {
  using O = Outcome;
  const std::vector<Case> cases = {
      {std::nullopt, 10, O::Whole},
      {"", 10, O::Whole},
      {"Bytes=0-1", 10, O::Whole},
      {" bytes=0-1", 10, O::Whole},
      {"items=0-1", 10, O::Whole},
      {"bytes=0-0", 10, O::Span, 0, 0},
      {"bytes=2-5", 10, O::Span, 2, 5},
      {"bytes=2-100", 10, O::Span, 2, 9},
      {"bytes=2-", 10, O::Span, 2, 9},
      {"bytes=5", 10, O::Span, 5, 9},
      {"bytes=-3", 10, O::Span, 7, 9},
      {"bytes=-10", 10, O::Span, 0, 9},
      {"bytes=-50", 10, O::Span, 0, 9},
      {"bytes=0-", 10, O::Span, 0, 9},
      {"bytes=+2-5", 10, O::Span, 2, 5},
      {"bytes= 2 - 5 ", 10, O::Span, 2, 5},
      {"bytes=\t2\t-\t+5\t", 10, O::Span, 2, 5},
      {"bytes=9-9", 10, O::Span, 9, 9},
      {"bytes=0-99999999999999999999999", 10, O::Span, 0, 9},
      {"bytes=-99999999999999999999999", 10, O::Span, 0, 9},
      {"bytes=-0", 10, O::Malformed},
      {"bytes=--5", 10, O::Malformed},
      {"bytes=", 10, O::Malformed},
      {"bytes=-", 10, O::Malformed},
      {"bytes=a-3", 10, O::Malformed},
      {"bytes=1-x", 10, O::Malformed},
      {"bytes=0-1,4-5", 10, O::Malformed},
      {"bytes=0-1,", 10, O::Malformed},
      {"bytes=1_0-", 10, O::Malformed},
      {"bytes=+-1", 10, O::Malformed},
      {"bytes=0x1-", 10, O::Malformed},
      {"bytes=1--2", 10, O::Unsatisfiable},  // last reads as -2: before the first
      {"bytes=10-", 10, O::Unsatisfiable},
      {"bytes=10-20", 10, O::Unsatisfiable},
      {"bytes=5-3", 10, O::Unsatisfiable},
      {"bytes=-1-5", 10, O::Malformed},
      {"bytes=99999999999999999999999-", 10, O::Unsatisfiable},
      {"bytes=0-", 0, O::Unsatisfiable},
      {"bytes=0-0", 0, O::Unsatisfiable},
      {"bytes=-5", 0, O::Unsatisfiable},
      {std::nullopt, 0, O::Whole},
      {"items=0-1", 0, O::Whole},
      {"bytes=992-", 1000, O::Span, 992, 999},
      {"bytes=-8", 1000, O::Span, 992, 999},
  };
  for (const auto& c : cases) {
    // All rows share the assertions below, so the trace is what tells which header and size
    // failed.
    SCOPED_TRACE(c.header ? "'" + *c.header + "' of " + std::to_string(c.total) : "no header");
    switch (c.outcome) {
      case O::Whole:
        EXPECT_EQ(parse_byte_range(c.header, c.total), std::nullopt);
        break;
      case O::Span: {
        auto s = parse_byte_range(c.header, c.total);
        // A fatal check, because the lines below dereference the optional; a failure here ends the
        // test and skips the remaining rows.
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(*s, (ByteSpan{c.start, c.end}));
        // With inclusive ends, 2 to 5 is 5 - 2 + 1 = 4 bytes.
        EXPECT_EQ(s->length(), c.end - c.start + 1);
        break;
      }
      case O::Malformed:
        EXPECT_THROW(parse_byte_range(c.header, c.total), ValueError);
        break;
      case O::Unsatisfiable:
        EXPECT_THROW(parse_byte_range(c.header, c.total), RangeNotSatisfiable);
        break;
    }
  }
}

TEST(ColdtierRange, SuffixOfZeroOrLessHasItsOwnText) {
  for (const char* h : {"bytes=-0", "bytes=--5"}) {
    try {
      parse_byte_range(std::string(h), 10);
      // Reached only when nothing was thrown; without it a header that parsed would pass
      // unnoticed.
      ADD_FAILURE() << h;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "suffix length must be positive") << h;
    }
  }
}

}  // namespace
}  // namespace qz7::coldtier
