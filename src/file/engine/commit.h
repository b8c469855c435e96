// The commit of one engine: everything staged since the last commit becomes
// the file's next durable generation.
//
// Three stages, so that the slow flush to stable storage can run without the
// engine's write lock:
//   FileEngine::commit     the writing half, under the engine's write lock:
//                          takes the writer slot hold, refuses a stale
//                          engine, writes every segment of the generation,
//                          the footer, the coordination words and the header
//                          prefix. Returns a CommitOutcome.
//   group_sync             makes the file durable: one FullSync of the file
//                          and one of its directory for every commit waiting
//                          at that moment, whatever the durability mode.
//                          Runs without the engine lock.
//   refresh_after_commit   under the engine's write lock again: installs the
//                          new footer, the derived caches, a new mapping and
//                          snapshot, rebuilds the vector search state (a
//                          commit that changed vectors, spaces or codecs,
//                          unless the caller defers it) or clears it (any
//                          other), and releases the writer slot hold.
// commit_with_group_sync(SharedEngine&) runs the three with the locking above
// (the database layer's commit); commit_and_refresh(FileEngine&) runs them
// under the caller's exclusive access (compaction, tests).
//
// Guarantees:
//   - Commits of one engine are serialised from writing half to refresh:
//     commit_with_group_sync holds the engine's commit mutex for the whole
//     call, and FileEngine::commit refuses (Busy) while an earlier outcome of
//     the engine is neither refreshed nor abandoned.
//   - A commit refuses, before writing anything and keeping all staged
//     work, when another writer committed to the file since this engine last
//     read or wrote its header, or when the path no longer names the open
//     file (another process's compaction renamed a new one over it): Busy
//     both, as a reopen reads the file anew.
//   - The writer slot hold lives in the outcome and is released on every
//     path: by the refresh, by abandon_commit, or when the outcome is
//     dropped.
//   - The caches readers use (collection filters, time index, live vectors)
//     and the engine's current footer change only at the refresh. A failure
//     up to and including the footer append leaves every change staged; the
//     next commit writes the same generation again further on (recovery
//     prefers the later footer). The texts staged for indexing are taken
//     out by the writing half and merged back on every failure before the
//     refresh (a text staged for the same frame meanwhile wins); the
//     text-space states change only at the refresh, which applies the
//     indexer's deltas with the new roots. A failure at or after the
//     coordination words poisons the engine (commit_poison.h).
//   - The dirty sets move into the outcome at the end of the writing half;
//     anything staged before the refresh stays dirty for the next commit.
//     abandon_commit merges the outcome's sets back.
//   - Every sync goes through the engine's sync latch: after a failed flush,
//     waiters and later commits get its error instead of a fresh fsync that
//     could succeed over dropped pages.
//   - In Buffered mode the Payload, Metadata, VectorData and CodecParams
//     segments get no sync before the footer and header are written: a
//     power cut before the final sync may leave a header naming a
//     generation whose data did not reach the disk. The open hashes the
//     newest generation's data segments and falls back to the generation
//     before on damage (snapshot_roots.h).
//   - Nothing staged: Unchanged, and no system call at all.
//
// Locking: FileEngine::commit, refresh_after_commit, abandon_commit,
// publish_coordination and commit_and_refresh need the engine's write lock,
// as their annotations say. group_sync and sync_file_and_parent need no
// engine lock; they take the fd mutex and the sequencer's mutex, never
// together.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/result.h"
#include "file/engine/commit/catalog_and_indexes.h"
#include "file/engine/commit/commit_report.h"
#include "file/engine/file_engine.h"
#include "file/engine/open_registry.h"
#include "file/engine/staging_state.h"
#include "file/engine/writer_slot_hold.h"
#include "file/store/file_header.h"
#include "file/store/group_commit.h"
#include "file/store/toc_footer.h"

namespace zorbet {

class SharedEngine;

// Marks the engine as having an outcome that is neither refreshed nor
// abandoned; clears the mark when dropped.
class CommitInFlight {
 public:
  CommitInFlight() = default;
  explicit CommitInFlight(FileEngine& engine);
  CommitInFlight(CommitInFlight&& other) noexcept : engine_(other.engine_) { other.engine_ = nullptr; }
  CommitInFlight& operator=(CommitInFlight&& other) noexcept;
  CommitInFlight(const CommitInFlight&) = delete;
  CommitInFlight& operator=(const CommitInFlight&) = delete;
  ~CommitInFlight() { clear(); }
  void clear();

 private:
  FileEngine* engine_ = nullptr;
};

// The writer slot hold of one commit, released on every path. A failed
// unlock (the byte would stay locked for the life of the descriptor) is tried
// once more through a fresh hold, which relocks through the same description
// at once and unlocks again.
class CommitSlotHold {
 public:
  CommitSlotHold() = default;
  CommitSlotHold(FileEngine& engine, WriterSlotHold hold) : engine_(&engine), hold_(std::move(hold)) {}
  CommitSlotHold(CommitSlotHold&& other) noexcept = default;
  CommitSlotHold& operator=(CommitSlotHold&& other) noexcept;
  CommitSlotHold(const CommitSlotHold&) = delete;
  CommitSlotHold& operator=(const CommitSlotHold&) = delete;
  ~CommitSlotHold() { release(); }

  bool held() const { return hold_.has_value() && hold_->held(); }
  void release();

 private:
  FileEngine* engine_ = nullptr;
  std::optional<WriterSlotHold> hold_;
};

// The result of the writing half. Unchanged (committed false): nothing was
// staged and `generation` is the current one. Committed: the file holds the
// new generation's footer and header, not yet synced; the caller must sync
// (group_sync) and then hand the outcome to refresh_after_commit, or to
// abandon_commit when the sync failed. Move-only.
struct CommitOutcome {
  bool committed = false;
  uint64_t generation = 0;

  // Committed only.
  TocFooter footer;
  // The header prefix as written.
  FileHeader header;
  // A dirty set of embedding spaces, codecs or vectors was not empty.
  bool vector_catalog_changed = false;
  // Held from the writing half to the refresh.
  CommitSlotHold writer_slot;
  // The dirty sets of the writing half.
  DirtySets handed_off;
  // The caches for the refresh to install.
  CommitDerived derived;
  CommitInFlight in_flight;

  bool writer_slot_held() const { return writer_slot.held(); }
  static CommitOutcome unchanged(uint64_t generation);
};

// What a refresh does with the vector search state when the commit changed
// vectors, spaces or codecs: rebuild it at once (the database layer's
// commits, whose next search would otherwise wait for the build), or clear
// it and leave the build to the first vector search, as after an open (an
// engine that is dropped right after its commit, such as compaction's copy,
// would build it for nothing).
enum class VectorStateAfterCommit { Rebuild, Deferred };

// The second stage after a successful sync: installs the outcome and
// releases its writer slot hold. Returns the new generation. A remap failure
// (Io) is returned after the footer, the dirty sets and the caches were
// installed; the previous mapping stays until the next refresh, and the
// vector search state is cleared. A failed rebuild of the vector search
// state (a damaged older VectorData segment) is not the commit's failure:
// the generation is returned and the state cleared, so the next vector
// search builds it again and returns the damage itself.
Result<uint64_t> refresh_after_commit(FileEngine& engine, CommitOutcome outcome, CommitReport& report,
                                      VectorStateAfterCommit vectors = VectorStateAfterCommit::Rebuild)
    REQUIRES(engine.engine_lock);

// Ends an outcome whose sync failed: merges its dirty sets back into the
// staging, poisons the engine with `cause` (the file may or may not hold the
// generation durably) and releases the hold.
void abandon_commit(FileEngine& engine, CommitOutcome outcome, const Error& cause) REQUIRES(engine.engine_lock);

// One durable sync of the store: the descriptor is duplicated under the fd
// mutex, the duplicate synced (FullSync) through the sync latch, then the
// parent directory (FullSync), its failure also latched; the duplicate is
// closed in every case.
Status sync_file_and_parent(FileEngine& engine) EXCLUDES(engine.fd_mutex);

// The group-commit protocol over `sequencer`: takes a ticket and returns once
// a sync that began after the ticket was issued has succeeded, leading that
// sync itself (by calling `sync`) when no other thread is. After a failed
// sync, the latch's error is returned to the leader, to every waiter and to
// every later caller, none of which syncs again.
Status run_group_sync(GroupCommit& sequencer, const SyncFailureLatch& latch, const std::function<Status()>& sync);

// The engine's final sync: run_group_sync over the installed sequencer with
// sync_file_and_parent, or sync_file_and_parent alone when none is installed.
Status group_sync(FileEngine& engine);

// Writes the footer offset (file offset 144) and the generation (152), one
// positional write each, when the engine's mapping holds the coordination
// region; nothing otherwise. Takes the fd mutex.
Status publish_coordination(FileEngine& engine, uint64_t footer_offset, uint64_t generation)
    REQUIRES(engine.engine_lock) EXCLUDES(engine.fd_mutex);

struct CommitResult {
  uint64_t generation = 0;
  bool committed = false;
  CommitReport report;
};

// FileEngine::commit, group_sync and refresh_after_commit under the caller's
// exclusive access to the engine.
Result<CommitResult> commit_and_refresh(FileEngine& engine,
                                        VectorStateAfterCommit vectors = VectorStateAfterCommit::Rebuild)
    REQUIRES(engine.engine_lock);

// The same for a shared engine: takes the engine's commit mutex for the whole
// call and the engine's write lock for the writing half and for the refresh,
// releasing it for the sync. The caller holds neither lock. In a child made
// by fork() it refuses before any lock, as SharedEngine::read() does.
Result<CommitResult> commit_with_group_sync(SharedEngine& shared)
    EXCLUDES(shared.engine().commit_mutex, shared.engine().engine_lock);

}  // namespace zorbet
