// The partition calendar: day numbers against Python's calendar, routing of
// times to suffixes (the same under every local time zone), the periods
// suffixes name, and the names whose arithmetic leaves int64.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "db/partition_calendar.h"
#include "format/frame_time.h"

namespace zorbet::db {
namespace {

// Used below to check that the last day whose end fits int64 ends on the largest multiple of 86400
// that is no greater than this value.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// 2024-02-29 00:00:00 UTC.
constexpr int64_t kLeapDay = 1709164800;

// The data file has three kinds of rows. A "lengths k" row lists twelve month lengths. A "year y
// jan1 k" row gives the day number of y-01-01 and the index of the lengths row for that year. A
// "day n y m d" row pairs one day number with its date.
TEST(PartitionCalendar, DayNumbersMatchPythonsCalendar) {
  // The test cannot run without this variable, because the data file is found under the source
  // tree it names.
  const char* root = std::getenv("ZORBET_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::ifstream in(std::string(root) + "/tests/data/civil_days.txt");
  ASSERT_TRUE(in.good());
  std::vector<std::vector<uint32_t>> lengths;
  size_t years = 0, days = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string kind;
    row >> kind;
    if (kind == "lengths") {
      size_t k = 0;
      row >> k;
      // Lengths rows must come in index order, so each new row's k must equal the count already
      // read.
      ASSERT_EQ(k, lengths.size());
      lengths.emplace_back(12);
      for (uint32_t& l : lengths.back()) row >> l;
    } else if (kind == "year") {
      int64_t y = 0, jan1 = 0;
      size_t k = 0;
      row >> y >> jan1 >> k;
      // A year row may only name a lengths row that appeared earlier in the file.
      ASSERT_LT(k, lengths.size());
      int64_t first = jan1;
      // This walks the first day of each month from January 1. For example, if jan1 is n and the
      // table's January is 31, then February 1 must be n+31, and both conversions are checked at
      // each step.
      for (uint32_t m = 1; m <= 12; ++m) {
        ASSERT_EQ(days_from_civil(y, m, 1), first) << y << "-" << m;
        ASSERT_EQ(civil_from_days(first), (CivilDate{y, m, 1}));
        first += lengths[k][m - 1];
      }
      ++years;
    } else if (kind == "day") {
      int64_t n = 0, y = 0;
      uint32_t m = 0, d = 0;
      row >> n >> y >> m >> d;
      ASSERT_EQ(days_from_civil(y, m, d), n) << line;
      ASSERT_EQ(civil_from_days(n), (CivilDate{y, m, d})) << line;
      ++days;
    }
  }
  // These counts guard against a truncated or misread file passing with only a few rows checked.
  EXPECT_EQ(years, 9999u);
  EXPECT_EQ(days, 2000u);
}

TEST(PartitionCalendar, RandomTimesLieInTheirPartitionAndItsNameParsesBack) {
  // A fixed seed keeps failures reproducible, with times spread about ±317 years around 1970.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int64_t> any(-10'000'000'000, 10'000'000'000);
  for (int i = 0; i < 20000; ++i) {
    const int64_t t = any(rng);
    for (PartitionPeriod period : {PartitionPeriod::ByDay, PartitionPeriod::ByMonth}) {
      const std::string suffix = time_suffix(period, t);
      const std::optional<PeriodBounds> b = suffix_bounds(period, suffix);
      ASSERT_TRUE(b.has_value()) << suffix;
      // Bounds are half-open: start lies in the period and end does not.
      ASSERT_LE(b->start, t) << suffix;
      ASSERT_LT(t, b->end) << suffix;
      // Routing start and end-1 back to the same suffix, and end to another, shows that periods
      // tile time with no gap or overlap.
      ASSERT_EQ(time_suffix(period, b->start), suffix);
      ASSERT_EQ(time_suffix(period, b->end - 1), suffix);
      ASSERT_NE(time_suffix(period, b->end), suffix);
    }
  }
}

// Expected day and month suffixes for one time; each suffix is checked against the time
// independently.
struct RouteCase {
  int64_t t;
  const char* day;
  const char* month;
};

// Negative times round down, not toward zero. For example, -86400 is the first second of
// 1969-12-31 and -86401 the last second of 1969-12-30. Negative years keep a three-digit
// zero-padded width after the sign, and years past 9999 simply widen.
TEST(PartitionCalendar, RoutesEdgeTimes) {
  const RouteCase cases[] = {
      {0, "1970-01-01", "1970-01"},
      {-1, "1969-12-31", "1969-12"},
      {-86400, "1969-12-31", "1969-12"},
      {-86401, "1969-12-30", "1969-12"},
      {kLeapDay + 86399, "2024-02-29", "2024-02"},  // the last second of the leap day
      {kLeapDay + 86400, "2024-03-01", "2024-03"},  // and the one after it
      {1735689599, "2024-12-31", "2024-12"},        // year end
      {1735689600, "2025-01-01", "2025-01"},
      {-62135596800, "0001-01-01", "0001-01"},
      {-62135596801, "0000-12-31", "0000-12"},
      {-62167219201, "-001-12-31", "-001-12"},  // a second before 0000-01-01
      {-61930137600, "0007-07-07", "0007-07"},
      {253402300799, "9999-12-31", "9999-12"},
      {253402300800, "10000-01-01", "10000-01"},
      {kFrameTimeLimit, "36534630048-05-13", "36534630048-05"},
      {-kFrameTimeLimit, "-36534626109-08-20", "-36534626109-08"},
  };
  for (const RouteCase& c : cases) {
    EXPECT_EQ(time_suffix(PartitionPeriod::ByDay, c.t), c.day) << c.t;
    EXPECT_EQ(time_suffix(PartitionPeriod::ByMonth, c.t), c.month) << c.t;
  }
}

// Local time must play no part: the same suffixes under zones west and east
// of UTC, one at +14 hours, and across a daylight-saving change.
TEST(PartitionCalendar, RoutingIgnoresTheLocalTimeZone) {
  // The value is copied, since setenv may invalidate the pointer that getenv returned.
  const char* saved = std::getenv("TZ");
  const std::string restore = saved ? saved : "";
  // 2024-03-10 10:00:00 UTC is 03:00 PDT, an hour after Los Angeles sprang
  // forward; 2024-11-03 09:00 UTC is 01:00 PST, after falling back.
  const int64_t times[] = {1710064799, 1710064800,   1710064801, 1730624399, 1730624400, 1710028800,
                           1710115199, kLeapDay - 1, kLeapDay,   -1,         0};
  std::vector<std::string> expected;
  // Expected suffixes are taken under whatever zone the process starts in, and then must not
  // change as TZ changes.
  for (int64_t t : times) expected.push_back(time_suffix(PartitionPeriod::ByDay, t));
  for (const char* zone : {"UTC", "America/Los_Angeles", "Asia/Kolkata", "Pacific/Kiritimati"}) {
    setenv("TZ", zone, 1);
    // Without tzset the C library may keep using the zone it had already loaded.
    tzset();
    for (size_t i = 0; i < std::size(times); ++i) {
      EXPECT_EQ(time_suffix(PartitionPeriod::ByDay, times[i]), expected[i]) << zone << " " << times[i];
    }
  }
  // The original TZ is restored, or removed if it was unset, so later tests see the starting zone.
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // These pin the results to UTC dates. times[5] is the first and times[6] the last second of
  // 2024-03-10 UTC. At +14 hours the latter falls locally on 03-11, and in Los Angeles the former
  // falls on 03-09.
  EXPECT_EQ(expected[0], "2024-03-10");
  EXPECT_EQ(expected[5], "2024-03-10");
  EXPECT_EQ(expected[6], "2024-03-10");
}

// A bounds of nullopt means the suffix must be rejected.
struct BoundsCase {
  PartitionPeriod period;
  const char* suffix;
  std::optional<PeriodBounds> bounds;
};

TEST(PartitionCalendar, SuffixBounds) {
  using P = PartitionPeriod;
  // This is kLeapDay minus 28 days; mar2024 is kLeapDay plus one day, and dec2024 is jan2025 minus
  // 31 days.
  const int64_t feb2024 = 1706745600;  // 2024-02-01
  const int64_t mar2024 = 1709251200;  // 2024-03-01
  const int64_t dec2024 = 1733011200;  // 2024-12-01
  const int64_t jan2025 = 1735689600;  // 2025-01-01
  // Parts may carry a leading '+' and need no padding. Months and days out of range carry forward,
  // as 2024-13 becomes 2025-01, and day 0 means the last day of the previous month.
  const BoundsCase cases[] = {
      {P::ByDay, "2024-02-29", PeriodBounds{kLeapDay, kLeapDay + 86400}},
      {P::ByDay, "+2024-+02-+29", PeriodBounds{kLeapDay, kLeapDay + 86400}},
      {P::ByDay, "2024-2-29", PeriodBounds{kLeapDay, kLeapDay + 86400}},
      {P::ByDay, "1970-01-01", PeriodBounds{0, 86400}},
      {P::ByDay, "1969-12-31", PeriodBounds{-86400, 0}},
      {P::ByMonth, "2024-02", PeriodBounds{feb2024, mar2024}},
      {P::ByMonth, "2024-12", PeriodBounds{dec2024, jan2025}},
      {P::ByMonth, "2024-13", PeriodBounds{jan2025, jan2025 + 31 * 86400}},  // carried into January
      {P::ByDay, "2024-02-30", PeriodBounds{mar2024, mar2024 + 86400}},      // carried into March
      {P::ByDay, "2024-01-32", PeriodBounds{feb2024, feb2024 + 86400}},
      {P::ByDay, "2024-03-00", PeriodBounds{kLeapDay, kLeapDay + 86400}},
      // Not three (two) parts, an empty part, other characters.
      {P::ByDay, "2024-02", std::nullopt},
      {P::ByDay, "2024-02-29-1", std::nullopt},
      {P::ByMonth, "2024-02-29", std::nullopt},
      {P::ByMonth, "2024", std::nullopt},
      {P::ByDay, "", std::nullopt},
      {P::ByDay, "2024--29", std::nullopt},
      {P::ByDay, "2024-02-", std::nullopt},
      {P::ByDay, "2024-02-2x", std::nullopt},
      {P::ByDay, "2024-02- 2", std::nullopt},
      {P::ByDay, "2024-+-29", std::nullopt},
      {P::ByDay, "2024--2-29", std::nullopt},
      {P::ByMonth, "notes", std::nullopt},
      // Year -1 written as routing writes it: the sign splits off an empty part.
      {P::ByDay, "-001-05-01", std::nullopt},
      {P::ByMonth, "-001-05", std::nullopt},
      {P::Custom, "2024-02-29", std::nullopt},
      // Out of the u32 and i64 ranges.
      {P::ByDay, "2024-4294967296-01", std::nullopt},
      {P::ByDay, "9223372036854775808-01-01", std::nullopt},
  };
  // Comparing optionals checks presence as well as the bounds themselves.
  for (const BoundsCase& c : cases) {
    EXPECT_EQ(suffix_bounds(c.period, c.suffix), c.bounds) << c.suffix;
  }
}

// Names are user text: arithmetic that leaves int64 gives no bounds, and
// never wraps into a wrong period.
TEST(PartitionCalendar, NamesBeyondInt64HaveNoBounds) {
  using P = PartitionPeriod;
  // Each of these overflows somewhere in the day count or in the multiplication by 86400.
  // 292277026596-12-04 is rejected because its end would pass int64.
  for (const char* suffix :
       {"99999999999999999-01-01", "9223372036854775807-12-31", "-9223372036854775808-01-01",
        "+9223372036854775807-01-01", "292277026596-12-04", "292277026596-12-05", "106751991167301-01-01"}) {
    EXPECT_EQ(suffix_bounds(P::ByDay, suffix), std::nullopt) << suffix;
  }
  EXPECT_EQ(suffix_bounds(P::ByMonth, "9223372036854775807-12"), std::nullopt);
  EXPECT_EQ(suffix_bounds(P::ByMonth, "99999999999999999-01"), std::nullopt);
  // Month and day at the u32 limit still compute, within int64.
  EXPECT_TRUE(suffix_bounds(P::ByMonth, "2024-4294967295").has_value());
  EXPECT_TRUE(suffix_bounds(P::ByDay, "2024-4294967295-4294967295").has_value());
  // The last day whose end still fits: 292277026596-12-04 ends at
  // 9223372036854720000 (the largest multiple of 86400 in int64).
  const std::optional<PeriodBounds> last = suffix_bounds(P::ByDay, "292277026596-12-03");
  ASSERT_TRUE(last.has_value());
  // The end of 12-03 is the start of 12-04, exactly the largest multiple of 86400 in int64.
  EXPECT_EQ(last->end, kI64Max - kI64Max % 86400);
  // days_from_civil itself reports overflow as nullopt, even for years only slightly above the
  // int64 minimum.
  EXPECT_EQ(days_from_civil(kI64Min, 1, 1), std::nullopt);
  EXPECT_EQ(days_from_civil(kI64Max, 12, 31), std::nullopt);
  EXPECT_EQ(days_from_civil(kI64Min + 5, 2, 1), std::nullopt);
}

// The whole base plus ':' must be the exact prefix, so a base containing a colon still works and
// an empty base needs only the leading colon. An empty suffix gives no bounds.
TEST(PartitionCalendar, PartitionNamesNeedTheBaseAColonAndASuffix) {
  using P = PartitionPeriod;
  EXPECT_EQ(partition_period_bounds(P::ByDay, "log", "log:1970-01-01"), (PeriodBounds{0, 86400}));
  EXPECT_EQ(partition_period_bounds(P::ByDay, "log", "log:"), std::nullopt);
  EXPECT_EQ(partition_period_bounds(P::ByDay, "log", "log"), std::nullopt);
  EXPECT_EQ(partition_period_bounds(P::ByDay, "log", "logs:1970-01-01"), std::nullopt);
  EXPECT_EQ(partition_period_bounds(P::ByDay, "log", "lo:1970-01-01"), std::nullopt);
  EXPECT_EQ(partition_period_bounds(P::ByDay, "a:b", "a:b:1970-01-01"), (PeriodBounds{0, 86400}));
  EXPECT_EQ(partition_period_bounds(P::ByDay, "", ":1970-01-01"), (PeriodBounds{0, 86400}));
}

}  // namespace
}  // namespace zorbet::db
