#include "base/clock.h"

#include <time.h>

#include <limits>

namespace zorbet {

Result<int64_t> unix_secs_from_clock(bool before_epoch, uint64_t secs) {
  if (before_epoch) {
    return Error::other("system clock before Unix epoch: second time provided was later than self");
  }
  if (secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Error::other("timestamp overflow");
  }
  return static_cast<int64_t>(secs);
}

Result<int64_t> now_unix_secs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // tv_sec is floor(seconds), so -0.5 s reads as -1 with tv_nsec 5e8: any
  // negative second, or a negative reading at all, is before the epoch.
  if (ts.tv_sec < 0) return unix_secs_from_clock(true, 0);
  return unix_secs_from_clock(false, static_cast<uint64_t>(ts.tv_sec));
}

}  // namespace zorbet
