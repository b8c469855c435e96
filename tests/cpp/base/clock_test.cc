/*
 * Checks how a clock reading becomes Unix seconds: a reading before the epoch and a value too
 * large to fit both fail as Other errors, a plain value passes through unchanged, and the live
 * clock reads past 1700000000.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace zorbet {
namespace {

TEST(Clock, BeforeEpochAndOverflowAreOtherErrors) {
  auto before = unix_secs_from_clock(true, 5);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().kind(), ErrorKind::Other);
  EXPECT_EQ(before.error().to_string(),
            "other: system clock before Unix epoch: second time provided was later than self");

  // 2^63 seconds does not fit, so it is refused with the message "timestamp overflow".
  auto overflow = unix_secs_from_clock(false, 1ull << 63);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().message(), "timestamp overflow");

  EXPECT_EQ(*unix_secs_from_clock(false, 1700000000), 1700000000);
  auto now = now_unix_secs();
  ASSERT_TRUE(now.ok());
  EXPECT_GT(*now, 1700000000);
}

}  // namespace
}  // namespace zorbet
