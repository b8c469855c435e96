// FileEngine: the engine state of one open store file.
//
// Ownership. A FileEngine owns the store's read-write descriptor (closed by
// its destructor) and its state, grouped by subject, each group a plain
// value declared in its own header:
//   io       where the current state lies in the file, and the write mode
//            (io_state.h);
//   catalog  the catalog tables, legacy frame locators and id counters
//            (catalog_state.h);
//   caches   what is derived from the catalog and the footer's roots
//            (cache_state.h);
//   staging  what was staged since the last commit (staging_state.h).
// Open and create build the first three and a segment registry and hand them
// to install(), the one place where they enter the engine; staging starts
// empty there. The read-only mapping is shared with every published snapshot
// (file_snapshot.h). Once registered, the engine lives inside a SharedEngine
// (open_registry.h) that every handle of the file shares.
//
// Locking. The engine carries a read-write lock (`engine_lock`, which the
// SharedEngine hands out); the four groups are read under it and changed
// only under its write lock. The compiler checks this where it can: the
// groups and the locks below are annotated (base/thread_annotations.h), and
// so are the entry points that need a lock. The other members:
//   - `path`, `fd` and `owner` never change after construction;
//   - `fd_mutex` serialises every append, header rewrite and sync on `fd`
//     (appends seek to the end: the shared file position) and guards the
//     count of writer slot holds (writer_slot_hold.h). Reads through `fd`
//     are positioned (pread) and take no lock;
//   - `vector_search`, `segment_registry`, `verified_segments`,
//     `payload_cache`, `snapshot`, `sync_latch` and the group-commit slot
//     carry locks of their own (noted
//     at each member), and `ingest_profile` is atomic counters, so they may
//     be used under the engine's read lock;
//   - `commit_mutex` is held by commit_with_group_sync (commit.h) from the
//     writing half of a commit to the end of its refresh, before the engine
//     lock; `commit_in_flight` says that an outcome of FileEngine::commit is
//     neither refreshed nor abandoned (atomic).
// Lock order: commit mutex, engine lock, vector search slot, segment registry lock, fd
// mutex, verified set, payload cache, group-commit slot. The snapshot cell's and the sync
// latch's mutexes are taken last: nothing else is locked while either is
// held.
//
// During create and open the engine is not yet shared: the building thread
// takes the engine lock anyway, uncontended, so that the same checks hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "file/catalog/segment_registry.h"
#include "file/engine/cache_state.h"
#include "file/engine/catalog_state.h"
#include "file/engine/commit_poison.h"
#include "file/engine/file_snapshot.h"
#include "file/engine/frame_vectors.h"
#include "file/engine/ingest_profile.h"
#include "file/engine/io_state.h"
#include "file/engine/staging_state.h"
#include "file/engine/writer_slot_hold.h"
#include "file/store/durability.h"
#include "file/store/group_commit.h"
#include "file/store/owner_process.h"
#include "file/store/payload_cache.h"
#include "file/store/segment_io.h"
#include "file/text/excluded_set.h"
#include "file/vector/vector_search_state.h"

namespace zorbet {

struct CommitOutcome;
struct CommitReport;

struct FileEngine {
  FileEngine(std::string store_path, int owned_fd) : path(std::move(store_path)), fd(owned_fd) {}
  // Closes the descriptor (through the system-call layer).
  ~FileEngine();
  FileEngine(const FileEngine&) = delete;
  FileEngine& operator=(const FileEngine&) = delete;

  // Immutable after construction.
  const std::string path;
  const int fd;
  // The process that opened or created the file; the lock and every write
  // through `fd` refuse in any other (a child made by fork()).
  const OwnerProcess owner = OwnerProcess::current();
  // Serialises the commits of this engine (see above); first in the lock
  // order.
  Mutex commit_mutex;
  // The engine lock: taken shared by every read, on many threads at once,
  // so that its readers share no cache line.
  mutable ReadMostlyMutex engine_lock;
  // Taken for every append, write and sync through `fd`, and around every
  // change of the writer slot lock; never for a read.
  mutable Mutex fd_mutex;
  // How many WriterSlotHolds are alive, and their backoff sleep
  // (writer_slot_hold.h).
  WriterSlotState writer_slot GUARDED_BY(fd_mutex);

  IoState io GUARDED_BY(engine_lock);
  CatalogState catalog GUARDED_BY(engine_lock);
  CacheState caches GUARDED_BY(engine_lock);
  StagingState staging GUARDED_BY(engine_lock);
  // Built at the first delete_frame (frame_vectors.h).
  FrameVectorIndex frame_vectors GUARDED_BY(engine_lock);

  // Catalog table kind 0. Its own read-write lock; the lazy load runs under
  // the engine's read lock.
  mutable LockedSegmentRegistry segment_registry;
  // Its own read-write lock; empty after open and create.
  mutable VectorSearchSlot vector_search;
  // Shared with every snapshot; its own lock.
  std::shared_ptr<VerifiedSegmentSet> verified_segments = std::make_shared<VerifiedSegmentSet>();
  // The decoded payloads of zstd Payload segments that frame reads and
  // flushes left behind, within its byte budget; its own lock. Held apart
  // (the engine itself stays a few pages).
  const std::unique_ptr<PayloadCache> payload_cache = std::make_unique<PayloadCache>();
  // The tombstoned frames that text queries skip, rebuilt when
  // catalog.deleted_frame_count changes; its own lock.
  ExcludedSetCache excluded_frames;
  // Its own lock.
  FileSnapshotCell snapshot;
  // First failed sync of this descriptor; every mutator refuses once it is
  // set (mutator_guard.h). Its own lock.
  SyncFailureLatch sync_latch;
  // Ingest timings, kept when io.profiling is set; atomic counters.
  IngestProfile ingest_profile;
  // Set by a commit that failed part-way; its own lock.
  CommitPoison commit_poison;
  // Set by mark_replaced_by_compaction (engine_currency.h): the path names
  // a compacted copy now; every mutator refuses, reads go on. Atomic.
  std::atomic<bool> replaced_by_compaction{false};
  std::atomic<bool> commit_in_flight{false};

  uint64_t generation() const REQUIRES_SHARED(engine_lock) { return io.generation(); }

  // The writing half of a commit (commit.h).
  Result<CommitOutcome> commit(CommitReport& report) REQUIRES(engine_lock);

  // Makes the given state the engine's: moves each group in and the registry
  // into its slot, empties the staging and publishes a snapshot. Open and
  // create fill an engine through this alone.
  void install(IoState io_state, CatalogState catalog_state, SegmentRegistry registry, CacheState cache_state)
      REQUIRES(engine_lock);

  // Replaces the sequencer in the group-commit slot (write lock of the slot).
  void install_group_commit(std::shared_ptr<GroupCommit> sequencer);
  // The installed sequencer, or none before registration (read lock).
  std::shared_ptr<GroupCommit> group_commit() const;

  // Builds a snapshot of the current generation and makes it the current
  // one.
  void publish_snapshot() REQUIRES(engine_lock);

 private:
  mutable SharedMutex group_commit_mu_;
  std::shared_ptr<GroupCommit> group_commit_ GUARDED_BY(group_commit_mu_);
};

}  // namespace zorbet
