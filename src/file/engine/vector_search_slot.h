// VectorSearchSlot: the engine's vector search state behind a read-write lock
// of its own, so that searches can share it while the engine lock is held
// only for reading, and whatever rebuilds it does not block other readers of
// the engine state.
//
// The engine owns the slot (FileEngine::vector_search); an open and a create
// leave it in its initial, empty state. Lock order: after the engine lock,
// before the segment registry lock.
#pragma once

#include <shared_mutex>

#include "file/engine/subsystem_seams.h"

namespace zorbet {

class VectorSearchSlot {
 public:
  std::shared_mutex& mutex() const { return mu_; }
  // For holders of mutex(): shared to read, exclusive to change.
  PendingVectorSearchState& state() { return state_; }
  const PendingVectorSearchState& state() const { return state_; }

 private:
  mutable std::shared_mutex mu_;
  PendingVectorSearchState state_;  // guarded by mu_
};

}  // namespace zorbet
