// The wall clock that stamps creation and update times.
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
