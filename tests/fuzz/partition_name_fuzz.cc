// Partition names and the civil calendar on arbitrary input. The first byte
// picks the period, the next eight (when present) are a time, and all but
// the first byte are also read as a suffix. The parser must never crash or
// overflow, and every result must hold together:
//   - a time's UTC date converts back to the time's day, and the suffix
//     routing writes for the time names a period that holds it (years 0 and
//     later; earlier ones do not parse back);
//   - a suffix's bounds are day-aligned with start < end, a day exactly
//     86400 long, and a day's start routes back to a suffix with the same
//     bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "db/partition_calendar.h"

using namespace zorbet::db;

namespace {

void check_time(PartitionPeriod period, int64_t t) {
  const CivilDate date = civil_from_unix(t);
  const int64_t day = t / kSecondsPerDay - ((t % kSecondsPerDay) < 0 ? 1 : 0);
  const std::optional<int64_t> back = days_from_civil(date.year, date.month, date.day);
  if (!back || *back != day) std::abort();
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) std::abort();
  const std::string suffix = time_suffix(period, t);
  const std::optional<PeriodBounds> bounds = suffix_bounds(period, suffix);
  if (date.year >= 0) {
    // Times whose period ends past int64 have no bounds; all others do.
    if (bounds && (bounds->start > t || t >= bounds->end)) std::abort();
    if (!bounds && t < INT64_MAX - 32 * kSecondsPerDay) std::abort();
  } else if (bounds) {
    std::abort();
  }
}

void check_suffix(PartitionPeriod period, std::string_view suffix) {
  const std::optional<PeriodBounds> bounds = suffix_bounds(period, suffix);
  if (!bounds) return;
  if (period == PartitionPeriod::Custom) std::abort();
  if (bounds->start % kSecondsPerDay != 0 || bounds->end % kSecondsPerDay != 0) std::abort();
  if (bounds->start >= bounds->end) std::abort();
  if (period != PartitionPeriod::ByDay) return;
  if (bounds->end - bounds->start != kSecondsPerDay) std::abort();
  const std::string canonical = time_suffix(period, bounds->start);
  if (civil_from_unix(bounds->start).year >= 0 && suffix_bounds(period, canonical) != bounds) std::abort();
  if (partition_period_bounds(period, "b", "b:" + std::string(suffix)) != bounds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto period = static_cast<PartitionPeriod>(data[0] % 3);
  if (size >= 9) {
    int64_t t = 0;
    std::memcpy(&t, data + 1, sizeof t);
    check_time(period == PartitionPeriod::ByMonth ? period : PartitionPeriod::ByDay, t);
  }
  check_suffix(period, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  return 0;
}
