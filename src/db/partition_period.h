// How a partitioned collection splits its records by creation time. The
// numbers are the codes the values carry.
#pragma once

#include <cstdint>

namespace zorbet::db {

enum class PartitionPeriod : uint8_t { ByDay = 0, ByMonth = 1 };

}  // namespace zorbet::db
