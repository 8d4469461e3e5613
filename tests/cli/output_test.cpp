/*
 * Pins the exact text the command line prints for sizes, durations and progress, and the bounds
 * within which the speed estimate must move.
 */
#include "cli/output.hpp"

#include <gtest/gtest.h>

namespace quornale::cli {
namespace {

TEST(CliOutput, HumanBytesTable) {
  // Scaled values keep three significant digits, so decimals shrink as the number grows: 1.50,
  // 10.5, 150.
  struct Case {
    int64_t in;
    std::string want;
  } cases[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.00 KiB"},
               {1536, "1.50 KiB"},
               {10 * 1024 + 512, "10.5 KiB"},
               {150 * 1024, "150 KiB"},
               {5LL * 1024 * 1024, "5.00 MiB"},
               {3LL * 1024 * 1024 * 1024, "3.00 GiB"},
               {8796093022208LL, "8.00 TiB"}};
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.in), c.want) << c.in;
}

TEST(CliOutput, DurationsAndBars) {
  EXPECT_EQ(humanDuration(-1), "--:--");
  EXPECT_EQ(humanDuration(7), "0:07");
  EXPECT_EQ(humanDuration(723), "12:03");
  // 3723 = 3600 + 2 * 60 + 3; minutes are padded to two digits once hours appear.
  EXPECT_EQ(humanDuration(3723), "1:02:03");
  EXPECT_EQ(progressBar(0, 4), "[....]");
  EXPECT_EQ(progressBar(0.5, 4), "[##..]");
  // Fractions outside 0 to 1 are clamped, so the bar keeps its width.
  EXPECT_EQ(progressBar(1.7, 4), "[####]");
  EXPECT_EQ(progressBar(-3, 4), "[....]");
}

TEST(CliOutput, ProgressLineShowsPercentSpeedAndTimeLeft) {
  const std::string line = progressLine("up", 512 * 1024, 1024 * 1024, 256 * 1024);
  EXPECT_NE(line.find(" 50%"), std::string::npos) << line;
  EXPECT_NE(line.find("512 KiB / 1.00 MiB"), std::string::npos) << line;
  EXPECT_NE(line.find("256 KiB/s"), std::string::npos) << line;
  // 512 KiB remain at 256 KiB/s, hence two seconds.
  EXPECT_NE(line.find("0:02 left"), std::string::npos) << line;
  // Unknown speed leaves the time open; an empty transfer is not a division by zero.
  EXPECT_NE(progressLine("x", 0, 100, 0).find("--:-- left"), std::string::npos);
  EXPECT_NE(progressLine("x", 0, 0, 0).find("  0%"), std::string::npos);
}

TEST(CliOutput, SpeedMeterFollowsTheCounter) {
  SpeedMeter m;
  EXPECT_EQ(m.Update(0, 0), 0);
  EXPECT_EQ(m.Update(500, 100), 0);  // too soon to tell
  // Measured from the first sample: 1000 bytes in 1000 ms. Had the early sample become the
  // baseline, 500 bytes in 900 ms would give about 556.
  EXPECT_DOUBLE_EQ(m.Update(1000, 1000), 1000.0);
  const double s = m.Update(3000, 2000);  // 2000 B/s now, smoothed
  EXPECT_GT(s, 1000.0);
  EXPECT_LT(s, 2000.0);
  m.Update(0, 3000);  // a counter that restarts does not give a negative speed
  EXPECT_GE(m.Speed(), 0);
}

}  // namespace
}  // namespace quornale::cli
