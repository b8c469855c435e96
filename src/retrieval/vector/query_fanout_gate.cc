/*
 * A function-local static is built once from the environment setting, and a mutex-guarded counter
 * is raised by try_acquire up to the limit and lowered by release.
 */
#include "retrieval/vector/query_fanout_gate.h"

namespace zorbet {

QueryFanoutGate& QueryFanoutGate::global() {
  static QueryFanoutGate gate(read_query_fanout_env());
  return gate;
}

bool QueryFanoutGate::try_acquire() {
  MutexLock lock(mu_);
  if (active_ >= limit_) return false;
  ++active_;
  return true;
}

void QueryFanoutGate::release() {
  MutexLock lock(mu_);
  if (active_ > 0) --active_;
}

uint64_t QueryFanoutGate::in_use() const {
  MutexLock lock(mu_);
  return active_;
}

}  // namespace zorbet
