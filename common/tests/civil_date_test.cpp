/*
 * Checks the conversions between calendar dates and day counts, where 1970-01-01 is day 0 and
 * earlier days are negative. A table of fixed dates anchors the numbers, and a walk through every
 * day of years 1 to 9999 then shows that they have no gaps. The walk takes its month lengths from
 * days_in_month, which the last test checks separately.
 */
#include <gtest/gtest.h>

#include "qz7/civil_date.hpp"

using namespace qz7;

TEST(CivilDate, KnownDatesBothWays) {
  struct Case {
    int64_t y;
    unsigned m, d;
    int64_t days;
  };
  // 1900 has no 29 February, so its 28 February and 1 March are neighbours (-25509, -25508).
  const Case cases[] = {
      {1970, 1, 1, 0},           {1969, 12, 31, -1},       {1, 1, 1, -719162},      {9999, 12, 31, 2932896},
      {1000, 1, 1, -354285},     {2000, 2, 29, 11016},     {2000, 3, 1, 11017},     {1900, 2, 28, -25509},
      {1900, 3, 1, -25508},      {2024, 2, 29, 19782},     {2038, 1, 19, 24855},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days);
    const CivilDate back = civil_from_days(c.days);
    EXPECT_EQ(back.year, c.y);
    EXPECT_EQ(back.month, c.m);
    EXPECT_EQ(back.day, c.d);
  }
}

TEST(CivilDate, EveryDayOfYears1To9999StepsByOne) {
  // Walks the calendar with days_in_month and checks each day against both
  // directions, so a slip at any month, century or era edge shows.
  int64_t n = days_from_civil(1, 1, 1);
  for (int64_t y = 1; y <= 9999; ++y)
    for (unsigned m = 1; m <= 12; ++m)
      for (unsigned d = 1; d <= days_in_month(y, m); ++d, ++n) {
        // ASSERT stops at the first wrong day; EXPECT could report millions.
        ASSERT_EQ(days_from_civil(y, m, d), n) << y << "-" << m << "-" << d;
        const CivilDate c = civil_from_days(n);
        ASSERT_TRUE(c.year == y && c.month == m && c.day == d) << n;
      }
  EXPECT_EQ(n, days_from_civil(9999, 12, 31) + 1);
}

TEST(CivilDate, LeapYearsAndMonthLengths) {
  // Divisible by 400, so leap; 1900 is divisible only by 100 and is not.
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(2023));
  EXPECT_EQ(days_in_month(2000, 2), 29u);
  EXPECT_EQ(days_in_month(1900, 2), 28u);
  EXPECT_EQ(days_in_month(2023, 4), 30u);
  EXPECT_EQ(days_in_month(2023, 12), 31u);
}
