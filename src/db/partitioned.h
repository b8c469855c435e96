// A partitioned collection: one logical collection stored as one ordinary
// collection per period, each named base + ":" + suffix (partition_calendar.h
// names the suffixes and the periods they stand for). Made by
// Store::partitioned, written through OwnedWriter::put_into
// (partition_routing.cc), searched through the Views it makes
// (store_search.h), and emptied period by period by forget_before.
//
// The handle holds the Store's state cell and writer slot, so it follows the
// Store across compaction and forgetting waits for the Store's writer. It
// keeps the declared schema and the field bindings made from it when it was
// created: every partition binds the same spaces (the base name's automatic
// ones and the shared ones).
//
// Views, under the schema mutex, never fail:
//   Partitions   base + ":" + each suffix, in the given order, kept when the
//                catalog has the name (a suffix given twice gives it twice);
//   LastDays     the window [now - days * 86400, now] (the start saturates);
//   Range        the window [from, to];
//                a time window keeps each listed partition whose bounds
//                exist and meet it (from < end and start <= to), in listing
//                order, which is the catalog map's own and not sorted;
//   all          every listed partition, with or without bounds.
// The listing is every catalog collection whose name begins with base + ":"
// (so a "base:notes" declared by hand is in all() but in no time view).
//
// forget_before (cutoff), in order:
//   1. Custom: Unsupported "forget_before requires a time partition
//      (ByDay/ByMonth)", before any wait;
//   2. the writer slot, waited for (store_writer_slot.h): Busy
//      "forget_before: this thread already holds the writer of this store;
//      close it first" at once for a thread holding it, the stop check's
//      error ends the wait; held to the end on every path;
//   3. under the schema mutex, the partitions whose bounds exist and end at
//      or before the cutoff; none gives 0 with nothing staged or committed;
//   4. under the engine write lock, per partition, the collection's members
//      as of the last commit (committed_members): each vector tombstoned,
//      then each frame, counting the frames tombstoned. Members already
//      tombstoned since that commit are passed over ("delete_vector: unknown
//      active vector_id {}", "unknown active frame id: {}"); any other
//      refusal ends the call. Then, still under the lock, exactly the keys
//      whose frames were tombstoned leave the Store's key index and the
//      file's key map, on the error path too: records put since the last
//      commit are no members, keep their keys and stay live;
//   5. the commit, through a fresh OwnedWriter holding the slot; its error
//      is returned, the tombstones stay staged for the next commit and the
//      forgotten keys stay gone.
// The partitions themselves stay: their names, documents and catalog
// entries, listed by all() and the time views, and searches over them find
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "db/db_catalog.h"
#include "db/partition_calendar.h"
#include "db/partition_period.h"
#include "db/schema.h"
#include "db/store_state.h"
#include "db/store_writer_slot.h"
#include "db/view.h"

namespace zorbet::db {

struct ViewSpec {
  struct LastDays {
    uint32_t days = 0;
  };
  struct Range {
    int64_t from = 0;
    int64_t to = 0;
  };
  struct Partitions {
    std::vector<std::string> suffixes;
  };
  std::variant<LastDays, Range, Partitions> spec;
};

class Partitioned {
 public:
  Partitioned(PartitionPeriod period, std::string base, Schema schema, std::vector<FieldBinding> fields,
              Partitioner partitioner, std::shared_ptr<StoreShared> shared, std::shared_ptr<StoreWriterSlot> slot)
      : period_(period),
        base_(std::move(base)),
        schema_(std::move(schema)),
        fields_(std::move(fields)),
        partitioner_(std::move(partitioner)),
        shared_(std::move(shared)),
        slot_(std::move(slot)) {}

  PartitionPeriod period() const { return period_; }
  const std::string& base() const { return base_; }
  const Schema& schema() const { return schema_; }
  const std::vector<FieldBinding>& fields() const { return fields_; }
  const Partitioner& partitioner() const { return partitioner_; }
  const std::shared_ptr<StoreShared>& shared() const { return shared_; }

  // The name of the partition a record created at `t` goes to (a Custom
  // period asks the partitioner, which sees the record).
  std::string partition_for(const Record& record, int64_t t) const;

  // (name, id) of every collection of `catalog` whose name begins with
  // base + ":", in the map's order. The caller holds the schema mutex.
  std::vector<std::pair<std::string, uint32_t>> list_partitions(const DbCatalog& catalog) const;
  // The period of a partition name; none for Custom and for names that do
  // not parse.
  std::optional<PeriodBounds> period_bounds(std::string_view name) const {
    return partition_period_bounds(period_, base_, name);
  }

  View view_as_of(const ViewSpec& spec, int64_t now) const;
  // view_as_of with now the clock's whole seconds, 0 before the epoch.
  View view(const ViewSpec& spec) const;
  View all() const;

  // The number of frames tombstoned.
  Result<uint64_t> forget_before(int64_t cutoff, const StopCheck& stop) const;
  Result<uint64_t> forget_before(int64_t cutoff) const;

 private:
  PartitionPeriod period_;
  std::string base_;
  Schema schema_;
  std::vector<FieldBinding> fields_;
  Partitioner partitioner_;
  std::shared_ptr<StoreShared> shared_;
  std::shared_ptr<StoreWriterSlot> slot_;
};

// Whole Unix seconds of the clock, 0 when it reads before the epoch.
int64_t clock_secs_or_zero();

}  // namespace zorbet::db
