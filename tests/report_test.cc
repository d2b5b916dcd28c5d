/*
 * Checks durations: one decimal below a minute, then minutes with two-digit seconds, as 187.4
 * gives 3:07.
 */
#include "report.h"

#include <gtest/gtest.h>

TEST(Report, DurationText) {
  EXPECT_EQ(duration_text(0), "0,0 sn");
  EXPECT_EQ(duration_text(0.44), "0,4 sn");
  EXPECT_EQ(duration_text(59.94), "59,9 sn");
  EXPECT_EQ(duration_text(60), "1 dk 00 sn");
  EXPECT_EQ(duration_text(187.4), "3 dk 07 sn");
}
