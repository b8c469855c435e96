// The wall clock that stamps creation and update times of frames and
// catalog rows.
//
// Reading: whole Unix seconds of CLOCK_REALTIME, the fraction dropped, so a
// reading never lies in the future of the instant it was taken. The clock
// is the system's: it may step backwards, and nothing here makes readings
// monotonic; callers that need order keep it themselves.
//
// State and threads: none held; every call reads the clock anew, on any
// thread.
//
// Failures (Other, never a crash): a clock before 1970 ("system clock before
// Unix epoch: ..."), and a reading past the largest int64_t ("timestamp
// overflow").
#pragma once

#include <cstdint>

#include "base/result.h"

namespace zorbet {

// Whole Unix seconds now (the fraction dropped). A clock before the epoch is
// Other.
Result<int64_t> now_unix_secs();

// The conversion behind now_unix_secs, apart so that a clock before 1970 can
// be tested: `before_epoch` with the distance in whole seconds.
Result<int64_t> unix_secs_from_clock(bool before_epoch, uint64_t secs);

}  // namespace zorbet
