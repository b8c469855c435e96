// How a partitioned collection splits its records: by the UTC day or the
// calendar month of their creation time, or by a caller's partitioner. The
// numbers are the codes the values carry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zorbet::db {

struct Record;

// Custom is for callers of the database layer: the binding offers only the
// two time periods. Custom partitions have no period, so they take no part
// in time views or forgetting.
enum class PartitionPeriod : uint8_t { ByDay = 0, ByMonth = 1, Custom = 2 };

// A Custom period's router: the suffix of the partition a record goes to.
// Shared by every copy of the handle and called on the writer's thread.
using Partitioner = std::shared_ptr<const std::function<std::string(const Record&)>>;

}  // namespace zorbet::db
