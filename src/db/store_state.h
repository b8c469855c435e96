// The state a Store, its Readers and its writer share, and the cell that
// lets compaction swap it.
//
// StoreState is immutable once built: three shared references, to the
// file's engine (one per file per process, shared by every Store of the
// file), to this Store's catalog under its schema mutex, and to this Store's
// key index under its key-index mutex. StoreShared holds the current one.
// Every operation of a Store or Reader loads it once at its start and uses
// what it loaded to the end, so a swap (the end of a compaction) affects
// only the operations that start after it; a writer keeps the state it was
// made with for its whole life, and compaction cannot swap while a writer
// exists because it needs the writer slot.
//
// Locks, in the order an operation that holds several takes them: the
// Store's writer slot (store_writer_slot.h), the file's commit lock, the
// schema mutex, the engine lock, the key-index mutex, the mutex of the
// file's key map and held vectors (file_key_map.h). The write path, the
// commit, searches and reads take the schema mutex, the engine lock and the
// key-index mutex one at a time, never nested; declarations take the engine
// lock while they hold the schema mutex, never the other way round.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <utility>

#include "base/mutex.h"
#include "base/pool_process.h"
#include "base/thread_annotations.h"
#include "db/db_catalog.h"
#include "db/key_index.h"
#include "file/engine/api.h"

namespace zorbet::db {

// A DbCatalog under the schema mutex.
struct LockedCatalog {
  LockedCatalog() = default;
  explicit LockedCatalog(DbCatalog filled) : catalog(std::move(filled)) {}

  Mutex mutex;
  DbCatalog catalog GUARDED_BY(mutex);
};

// A KeyIndex under the key-index mutex.
struct LockedKeyIndex {
  LockedKeyIndex() : view(next_key_stamp()) {}
  explicit LockedKeyIndex(KeyIndex filled) : view(filled.view), index(std::move(filled)) {}

  // The index's view stamp (KeyIndex::view), readable without the mutex.
  const uint64_t view;
  Mutex mutex;
  KeyIndex index GUARDED_BY(mutex);
};

struct StoreState {
  std::shared_ptr<SharedEngine> engine;
  std::shared_ptr<LockedCatalog> catalog;
  std::shared_ptr<LockedKeyIndex> keys;
};

// The swappable cell. A load takes no mutex and never waits for a reader
// or for a swap's other work: the atomic shared pointer guards only its own
// pointer copy. A loaded state stays valid for as long as the loader holds
// it, whatever is swapped in meanwhile.
//
// In a child made by fork() the atomic pointer is not loaded: a parent
// thread may have been inside a load at the fork, holding the pointer's
// internal lock, which nobody in the child would ever release. The child
// gets the current state unowned instead: it serves only to reach the
// engine's refusal of an inherited handle, and nothing in the child frees
// it, since the threads that could are the parent's.
class StoreShared {
 public:
  explicit StoreShared(std::shared_ptr<const StoreState> state)
      : owner_pid_(process_id()), raw_(state.get()), current_(std::move(state)) {}

  std::shared_ptr<const StoreState> load() const {
    if (process_id() != owner_pid_) {
      return std::shared_ptr<const StoreState>(std::shared_ptr<const StoreState>(),
                                               raw_.load(std::memory_order_acquire));
    }
    return current_.load(std::memory_order_acquire);
  }
  // Installs `state` for every later load. The unowned pointer moves first,
  // so that a fork at any point leaves it on a state not yet released.
  void replace(std::shared_ptr<const StoreState> state) {
    raw_.store(state.get(), std::memory_order_release);
    current_.store(std::move(state), std::memory_order_release);
  }

 private:
  // The process that made the cell (the real one: a test that plays a child
  // through the system-call table still has the parent's threads).
  const pid_t owner_pid_;
  std::atomic<const StoreState*> raw_;
  std::atomic<std::shared_ptr<const StoreState>> current_;
};

}  // namespace zorbet::db
