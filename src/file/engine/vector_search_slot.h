// VectorSearchSlot: the engine's vector search state behind a read-write lock
// of its own, so that searches can share it while the engine lock is held
// only for reading, and whatever rebuilds it does not block other readers of
// the engine state.
//
// The engine owns the slot (FileEngine::vector_search); an open and a create
// leave it in its initial, empty state. Lock order: after the engine lock,
// before the segment registry lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <utility>

#include "base/result.h"
#include "file/vector/vector_search_state.h"

namespace zorbet {

class VectorSearchSlot {
 public:
  std::shared_mutex& mutex() const { return mu_; }
  // For holders of mutex(): shared to read, exclusive to change.
  VectorSearchState& state() { return state_; }
  const VectorSearchState& state() const { return state_; }

  // How many builds ensure_vector_index_loaded installed.
  uint64_t builds() const { return builds_.load(std::memory_order_relaxed); }
  void count_build() { builds_.fetch_add(1, std::memory_order_relaxed); }

  // Tests: runs between a search's finding the state not loaded and its
  // taking the lock to build, so that two searches can be held there
  // together. Set while no search runs.
  void set_unloaded_hook_for_testing(std::function<void()> hook) { unloaded_hook_ = std::move(hook); }
  void run_unloaded_hook() const {
    if (unloaded_hook_) unloaded_hook_();
  }

 private:
  mutable std::shared_mutex mu_;
  VectorSearchState state_;  // guarded by mu_
  std::atomic<uint64_t> builds_{0};
  std::function<void()> unloaded_hook_;
};

struct FileEngine;

// The build's inputs from the engine's current state.
// REQUIRES: the engine lock (either mode) and the registry's lock (shared).
VectorStateInputs vector_state_inputs(const FileEngine& engine);

// Makes sure the engine's state is built: succeeds at once when it is
// loaded; else loads the segment registry, takes the slot's lock exclusive,
// checks again (one build serves every search that waited), and builds
// under the registry's shared lock. Without a mapping the state becomes
// loaded and empty. On failure nothing is installed, the state stays not
// loaded and the next call tries again.
// REQUIRES: the engine lock (either mode); not the slot's lock.
Status ensure_vector_index_loaded(FileEngine& engine);

}  // namespace zorbet
