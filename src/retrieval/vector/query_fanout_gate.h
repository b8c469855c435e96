// The process-wide limit on queries that score on the worker pool at once.
//
// Why: one query's scoring fans out over the shared worker pool; many
// queries doing so together only queue behind each other. Past the limit a
// query scores on its own thread instead, so throughput holds and no query
// waits for a slot.
//
// Guarantees: try_acquire never blocks; a query that gets no slot still
// runs, serially, with the same results (the gate decides where scoring
// runs, never what it returns). A FanoutSlot gives back exactly the slot it
// took, on every path out of its scope. An unlimited gate (the
// ZORBET_QUERY_FANOUT switch, read once by global()) counts nothing; a
// forked child, whose pool is not its own, is never granted one.
//
// Locking: `mu_` guards the count of slots in use and is held only for the
// count's update; nothing else is called under it.
#pragma once

#include <cstdint>

#include "base/env_switches.h"
#include "base/mutex.h"
#include "base/pool_process.h"

namespace zorbet {

// At most `limit` queries score on the worker pool at once; one that finds no
// free slot scores on its own thread.
class QueryFanoutGate {
 public:
  explicit QueryFanoutGate(uint64_t limit) : limit_(limit) {}
  // The process-wide gate, limit from read_query_fanout_env().
  static QueryFanoutGate& global();

  bool unlimited() const { return limit_ == kFanoutUnlimited; }
  // Takes a slot if one is free.
  bool try_acquire() EXCLUDES(mu_);
  void release() EXCLUDES(mu_);
  uint64_t in_use() const EXCLUDES(mu_);

 private:
  const uint64_t limit_;
  mutable Mutex mu_;
  uint64_t active_ GUARDED_BY(mu_) = 0;
};

// Holds a gate slot for a scope when one was free (or the gate is unlimited).
// A forked child never gets one: it has no pool threads (pool_process.h).
class FanoutSlot {
 public:
  explicit FanoutSlot(QueryFanoutGate& gate)
      : gate_(gate),
        counted_(worker_pool_usable() && !gate.unlimited() && gate.try_acquire()),
        granted_(worker_pool_usable() && (gate.unlimited() || counted_)) {}
  ~FanoutSlot() {
    if (counted_) gate_.release();
  }
  FanoutSlot(const FanoutSlot&) = delete;
  FanoutSlot& operator=(const FanoutSlot&) = delete;
  // True when the query may score on the pool.
  bool granted() const { return granted_; }

 private:
  QueryFanoutGate& gate_;
  const bool counted_;
  const bool granted_;
};

}  // namespace zorbet
