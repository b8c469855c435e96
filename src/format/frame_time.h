// The range of frame times that the columnar formats can always store.
//
// Creation and update times are signed 64-bit Unix seconds. The frame catalog
// and the time index store a creation time as the difference from the row
// before and that difference as the difference from the one before it, and an
// update time as its difference from the creation time, each a signed 64-bit
// value; their writers refuse a row whose difference leaves that range
// (Format), and since every commit that changes frames rewrites the whole time
// index, one such frame would fail every later commit. With every time within
// plus or minus 2^60 seconds (some 36 billion years either way) a difference
// stays within 2^61 and a difference of differences within 2^62, so no write
// can be refused for its times. The bound is enforced where frames enter the
// engine; the writers keep their own limits for whatever reaches them.
#pragma once

#include <cstdint>

namespace zorbet {

inline constexpr int64_t kFrameTimeLimit = int64_t{1} << 60;

// True when `seconds` lies within plus or minus kFrameTimeLimit.
constexpr bool frame_time_within_limit(int64_t seconds) {
  return seconds >= -kFrameTimeLimit && seconds <= kFrameTimeLimit;
}

}  // namespace zorbet
