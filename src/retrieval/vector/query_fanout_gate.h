// The process-wide limit on queries that score on the worker pool at once.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/env_switches.h"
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
  bool try_acquire();
  void release();
  uint64_t in_use() const;

 private:
  const uint64_t limit_;
  mutable std::mutex mu_;
  uint64_t active_ = 0;  // guarded by mu_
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
