#include <gtest/gtest.h>

#include "qz7/progress.hpp"

namespace {

TEST(Progress, LineShowsBytesRateAndTimeLeft) {
  const uint64_t MiB = 1 << 20;
  const struct {
    uint64_t done, total;
    double elapsed;
    const char* line;
  } cases[] = {
      {10 * MiB, 100 * MiB, 5.0, "10.0 MiB / 100.0 MiB (10%)  2.0 MiB/s  0:45 left"},
      {0, 100 * MiB, 5.0, "0.0 MiB / 100.0 MiB (0%)"},  // no rate from nothing
      {100 * MiB, 100 * MiB, 4.0, "100.0 MiB / 100.0 MiB (100%)  25.0 MiB/s"},
      {3 * MiB / 2, 0, 3.0, "1.5 MiB  0.5 MiB/s"},  // total unknown: no percentage, no time left
      {1 * MiB, 7201 * MiB, 1.0, "1.0 MiB / 7201.0 MiB (0%)  1.0 MiB/s  2:00:00 left"},
      {120 * MiB, 100 * MiB, 2.0, "120.0 MiB / 100.0 MiB (100%)  60.0 MiB/s"},  // grew while read
  };
  for (const auto& c : cases) EXPECT_EQ(qz7::progress_line(c.done, c.total, c.elapsed), c.line);
}

TEST(Progress, SilentWhenStandardErrorIsNoTerminal) {
  // Under the test runner standard error is a pipe or a file: nothing drawn,
  // however long the run.
  testing::internal::CaptureStderr();
  {
    qz7::Progress p("compressing x", 100);
    for (int i = 0; i < 100; ++i) p.add(1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
