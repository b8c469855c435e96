/*
 * Provides the calling thread's arena under a hold and prepares it for each pass.
 */
#include "retrieval/query_arena.h"

#include <algorithm>
#include <limits>

namespace zorbet {

Result<QueryArena::Hold> QueryArena::hold() {
  // One arena per thread, created on the thread's first hold.
  thread_local QueryArena arena;
  if (arena.held_) {
    return Error::bug("the thread's query arena is already held by a scoring pass");
  }
  arena.held_ = true;
  return Hold(&arena);
}

void QueryArena::reset(size_t n) {
  if (scores_.size() < n) {
    scores_.resize(n, 0.0f);
    stamps_.resize(n, 0);
  }
  touched_.clear();
  // On wrap, every stamp is zeroed and the epoch restarts at 1, so no stale stamp can match the
  // new epoch.
  if (epoch_ == std::numeric_limits<uint32_t>::max()) {
    std::fill(stamps_.begin(), stamps_.end(), 0u);
    epoch_ = 1;
  } else {
    ++epoch_;
  }
}

}  // namespace zorbet
