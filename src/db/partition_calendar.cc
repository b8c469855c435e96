/*
 * Converts between Unix seconds, day numbers and proleptic Gregorian dates, and between times and
 * partition-name suffixes, checking every step that user text could push past int64. Day numbers
 * are computed from a year that starts in March, so a leap day ends its year and a month past 12
 * rolls into the next year. The suffix parser splits on dashes and reads digits against a limit.
 * It then turns the named day or month into day numbers and then into second bounds through the
 * same arithmetic.
 */
#include "db/partition_calendar.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

namespace zorbet::db {
namespace {

// Rounds toward minus infinity: floor_div(-1, 86400) has q = 0, a remainder of -1 and opposite
// signs, so it gives -1.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Unsigned decimal digits, at least one, nothing else; none past `limit`.
std::optional<uint64_t> parse_digits(std::string_view text, uint64_t limit) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Rejects a digit before the multiply would pass limit: value * 10 + digit <= limit holds
    // exactly when value <= (limit - digit) / 10.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint32_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::optional<uint64_t> v = parse_digits(text, std::numeric_limits<uint32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A minus sign allows one more in magnitude, 2^63, the size of int64's minimum.
  const uint64_t max_magnitude = uint64_t{std::numeric_limits<int64_t>::max()} + (negative ? 1 : 0);
  std::optional<uint64_t> v = parse_digits(text, max_magnitude);
  if (!v) return std::nullopt;
  if (!negative) return static_cast<int64_t>(*v);
  // -(2^63) has no positive twin: negate in unsigned arithmetic.
  return static_cast<int64_t>(0 - *v);
}

// Splits at every "-" into exactly `n` parts.
bool split_exact(std::string_view text, std::string_view* parts, size_t n) {
  size_t count = 0;
  while (true) {
    const size_t dash = text.find('-');
    // Checked before storing, so an (n+1)th part fails instead of writing past `parts`; empty
    // parts are kept here and rejected later by parse_digits.
    if (count == n) return false;
    parts[count++] = text.substr(0, dash);
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  return count == n;
}

std::optional<PeriodBounds> bounds_of_days(std::optional<int64_t> first, std::optional<int64_t> next) {
  if (!first || !next) return std::nullopt;
  PeriodBounds b;
  // end is the first second of the next day, making the bounds half-open.
  if (__builtin_mul_overflow(*first, kSecondsPerDay, &b.start)) return std::nullopt;
  if (__builtin_mul_overflow(*next, kSecondsPerDay, &b.end)) return std::nullopt;
  return b;
}

// The day number for a month of up to 2^32 (the month after the largest
// uint32 month).
std::optional<int64_t> days_from_civil_wide(int64_t year, int64_t month, int64_t day) {
  int64_t y = year;
  // Years start in March here, so January and February count in the previous year.
  if (month < 3 && __builtin_sub_overflow(year, 1, &y)) return std::nullopt;
  const int64_t era = floor_div(y, 400);
  // The year of the era as a floor remainder: 400 * era can pass the i64
  // limit for the most negative years.
  const int64_t yoe = ((y % 400) + 400) % 400;  // 0..399
  // A month past 12 carries through mp: 153 * mp / 5 grows by the year's
  // days every 12 months.
  const int64_t mp = month < 3 ? month + 9 : month - 3;
  // Traced for 1970-01-01: y = 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  int64_t days = 0;
  if (__builtin_mul_overflow(era, int64_t{146097}, &days)) return std::nullopt;
  if (__builtin_add_overflow(days, doe, &days)) return std::nullopt;
  if (__builtin_sub_overflow(days, int64_t{719468}, &days)) return std::nullopt;
  return days;
}

}  // namespace

std::optional<int64_t> days_from_civil(int64_t year, uint32_t month, uint32_t day) {
  return days_from_civil_wide(year, month, day);
}

CivilDate civil_from_days(int64_t days) {
  // Shifted to 0000-03-01 in 128 bits, so the shift cannot overflow near
  // the int64 limits.
  const __int128 z = static_cast<__int128>(days) + 719468;
  __int128 era = z / 146097;
  // Turns truncating division into floor division for days before 0000-03-01.
  if (z % 146097 < 0) --era;
  const auto doe = static_cast<int64_t>(z - era * 146097);  // 0..146096
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilDate out;
  out.day = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March: 0..9 are March to December, and 10 and 11 are January and
  // February, which belong to the next civil year.
  out.month = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  out.year = static_cast<int64_t>(static_cast<__int128>(yoe) + era * 400 + (out.month <= 2 ? 1 : 0));
  return out;
}

CivilDate civil_from_unix(int64_t t) { return civil_from_days(floor_div(t, kSecondsPerDay)); }

std::string time_suffix(PartitionPeriod period, int64_t t) {
  const CivilDate date = civil_from_unix(t);
  // "-9223372036854775808-12-31" and its terminator.
  char text[40];
  int n = 0;
  if (period == PartitionPeriod::ByMonth) {
    n = std::snprintf(text, sizeof text, "%04" PRId64 "-%02" PRIu32, date.year, date.month);
  } else {
    // Custom takes this branch too, so it gets the ByDay form.
    n = std::snprintf(text, sizeof text, "%04" PRId64 "-%02" PRIu32 "-%02" PRIu32, date.year, date.month, date.day);
  }
  // A failed snprintf gives an empty suffix.
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

std::optional<PeriodBounds> suffix_bounds(PartitionPeriod period, std::string_view suffix) {
  std::string_view parts[3];
  if (period == PartitionPeriod::ByDay) {
    if (!split_exact(suffix, parts, 3)) return std::nullopt;
    const std::optional<int64_t> year = parse_signed(parts[0]);
    const std::optional<uint32_t> month = parse_unsigned(parts[1]);
    const std::optional<uint32_t> day = parse_unsigned(parts[2]);
    if (!year || !month || !day) return std::nullopt;
    const std::optional<int64_t> first = days_from_civil(*year, *month, *day);
    std::optional<int64_t> next;
    // The guard keeps first + 1 inside int64; a missing next makes bounds_of_days give none.
    if (first && *first < std::numeric_limits<int64_t>::max()) next = *first + 1;
    return bounds_of_days(first, next);
  }
  if (period == PartitionPeriod::ByMonth) {
    if (!split_exact(suffix, parts, 2)) return std::nullopt;
    const std::optional<int64_t> year = parse_signed(parts[0]);
    const std::optional<uint32_t> month = parse_unsigned(parts[1]);
    if (!year || !month) return std::nullopt;
    std::optional<int64_t> next;
    if (*month == 12) {
      // December's period ends on January 1 of the next year, unless the year is already the
      // largest int64.
      if (*year < std::numeric_limits<int64_t>::max()) next = days_from_civil(*year + 1, 1, 1);
    } else {
      // The wide form takes month + 1 as int64, so the largest uint32 month does not wrap to 0 and
      // still carries forward.
      next = days_from_civil_wide(*year, int64_t{*month} + 1, 1);
    }
    return bounds_of_days(days_from_civil(*year, *month, 1), next);
  }
  return std::nullopt;
}

std::optional<PeriodBounds> partition_period_bounds(PartitionPeriod period, std::string_view base,
                                                    std::string_view name) {
  // For base "events", the name "events:2024-05" passes, while "events:" and "eventsX2024" do not.
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base || name[base.size()] != ':') {
    return std::nullopt;
  }
  return suffix_bounds(period, name.substr(base.size() + 1));
}

}  // namespace zorbet::db
