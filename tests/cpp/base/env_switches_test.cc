/*
 * Checks how the query fan-out switch is parsed, and that the fan-out and profile switches are
 * each read from the environment once, so later changes to the variables leave the answers as they
 * were.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/env_switches.h"

namespace zorbet {
namespace {

TEST(QueryFanout, ParsesOnlyPlainDecimal) {
  struct Case {
    const char* value;
    uint64_t expected;
  };
  // Only one optional plus followed by decimal digits is accepted. Anything else falls back to 2,
  // including spaces, a minus or a value past 2^64 − 1, and zero means unlimited.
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

}  // namespace
}  // namespace zorbet
