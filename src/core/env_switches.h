// Process-wide switches read from the environment once, on first use, and
// never again: later changes of the environment have no effect.
#pragma once

#include <cstdint>
#include <mutex>

namespace zorbet {

// No limit on concurrent pool-scored queries.
inline constexpr uint64_t kFanoutUnlimited = ~uint64_t{0};

// ZORBET_QUERY_FANOUT: how many queries may score on the worker pool at once.
// Unset, empty, malformed, non-UTF-8 or overflowing values give 2; 0 gives
// kFanoutUnlimited.
uint64_t read_query_fanout_env();
// ZORBET_QUERY_PROFILE: present (whatever the value, empty too) means on.
bool read_query_profile_env();

// The parse behind read_query_fanout_env, on a raw value (nullptr = unset).
uint64_t parse_query_fanout(const char* value);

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
class FanoutSlot {
 public:
  explicit FanoutSlot(QueryFanoutGate& gate)
      : gate_(gate), counted_(!gate.unlimited() && gate.try_acquire()), granted_(gate.unlimited() || counted_) {}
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
