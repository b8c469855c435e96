#include <gtest/gtest.h>

#include <cstdlib>

#include "base/clock.h"
#include "base/env_switches.h"

namespace zorbet {
namespace {

TEST(QueryFanout, ParsesOnlyPlainDecimal) {
  struct Case {
    const char* value;
    uint64_t expected;
  };
  const Case cases[] = {
      {nullptr, 2},
      {"", 2},
      {"+", 2},
      {"-1", 2},
      {" 5", 2},
      {"5 ", 2},
      {"+5", 5},
      {"007", 7},
      {"0", kFanoutUnlimited},
      {"+0", kFanoutUnlimited},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 2},
      {"99999999999999999999999", 2},
      {"\xff\xfe", 2},
      {"4x", 2},
      {"++4", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_query_fanout(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(QueryFanout, ReadOnceIgnoresLaterChanges) {
  uint64_t first = read_query_fanout_env();
  ::setenv("ZORBET_QUERY_FANOUT", first == 7 ? "8" : "7", 1);
  EXPECT_EQ(read_query_fanout_env(), first);
  bool profile = read_query_profile_env();
  if (profile) {
    ::unsetenv("ZORBET_QUERY_PROFILE");
  } else {
    ::setenv("ZORBET_QUERY_PROFILE", "", 1);
  }
  EXPECT_EQ(read_query_profile_env(), profile);
  ::unsetenv("ZORBET_QUERY_FANOUT");
}

TEST(Clock, BeforeEpochAndOverflowAreOtherErrors) {
  auto before = unix_secs_from_clock(true, 5);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().kind(), ErrorKind::Other);
  EXPECT_EQ(before.error().to_string(),
            "other: system clock before Unix epoch: second time provided was later than self");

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
