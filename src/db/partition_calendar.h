// The calendar behind time partitions: the proleptic Gregorian day number of
// a date, the UTC date of a time, the suffix a time is routed to, and the
// period a suffix names.
//
// Day numbers count from 1970-01-01 (day 0); dates before it have negative
// numbers, and the day of a time t is floor(t / 86400), rounding toward
// minus infinity, so t = -1 is 1969-12-31.
//
// Suffixes: "YYYY-MM-DD" (ByDay) and "YYYY-MM" (ByMonth), the year written
// with at least four characters, zero-padded after any minus sign (year 7 is
// "0007", year -1 is "-001"), month and day with two digits.
//
// Parsing (suffix_bounds): split at every "-" into exactly three (ByDay) or
// two (ByMonth) parts, none empty; the year a signed 64-bit decimal with an
// optional "+" or "-", month and day unsigned 32-bit decimals with an
// optional "+". Month and day are not range-checked: the arithmetic carries
// a month of 13 into January of the next year, a day of 32 into the next
// month. A year written with a minus sign splits into an empty first part,
// so suffixes of years before 0 have no bounds.
//
// Partition names are user text, so every step is checked: a date whose day
// number or whose bounds in seconds leave int64 has no bounds. Nothing here
// fails otherwise or allocates beyond the suffix it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/partition_period.h"

namespace zorbet::db {

struct CivilDate {
  int64_t year = 0;
  uint32_t month = 1;  // 1..12
  uint32_t day = 1;    // 1..31

  bool operator==(const CivilDate&) const = default;
};

// [start, end) in Unix seconds.
struct PeriodBounds {
  int64_t start = 0;
  int64_t end = 0;

  bool operator==(const PeriodBounds&) const = default;
};

inline constexpr int64_t kSecondsPerDay = 86400;

// The day number of (year, month, day), months and days carried; none when
// it leaves int64.
std::optional<int64_t> days_from_civil(int64_t year, uint32_t month, uint32_t day);

// The date of a day number; exact for every int64 day whose year fits int64
// (any day of a time in seconds does).
CivilDate civil_from_days(int64_t days);

// The UTC date of a time in Unix seconds.
CivilDate civil_from_unix(int64_t t);

// The suffix of the partition holding t (ByDay or ByMonth; Custom has no
// time suffix and gives the ByDay one).
std::string time_suffix(PartitionPeriod period, int64_t t);

// The period a suffix names; none for Custom, for text that does not parse
// and for a period whose bounds leave int64.
std::optional<PeriodBounds> suffix_bounds(PartitionPeriod period, std::string_view suffix);

// The same for a partition name: base + ":" + a non-empty suffix.
std::optional<PeriodBounds> partition_period_bounds(PartitionPeriod period, std::string_view base,
                                                    std::string_view name);

}  // namespace zorbet::db
