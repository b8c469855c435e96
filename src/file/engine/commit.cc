#include "file/engine/commit.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/bytes.h"
#include "base/sys_io.h"
#include "file/engine/commit/commit_hooks.h"
#include "file/engine/engine_currency.h"
#include "file/engine/frame_ops.h"
#include "file/engine/mutator_guard.h"
#include "file/engine/open_registry.h"
#include "file/engine/vector_search_slot.h"
#include "file/store/durability.h"
#include "file/store/file_mapping.h"
#include "file/store/toc_io.h"
#include "file/vector/vector_search_state.h"

namespace zorbet {
namespace {

// Under the writer slot hold: the file is still the one this engine opened,
// and nobody committed to it since this engine last read or wrote its header.
Status check_not_stale(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock) {
  ZORBET_ASSIGN_OR_RETURN(const EngineCurrency currency, check_engine_current(engine));
  switch (currency) {
    case EngineCurrency::Current: return ok_status();
    case EngineCurrency::ChangedByAnotherWriter:
      return Error::busy("commit: the store file was changed by another writer since it was opened; reopen the store");
    // Another process's compaction renames a new file over the path: busy,
    // as for any change another process made, and a reopen reads it.
    case EngineCurrency::PathReplaced:
      return Error::busy("commit: the store file was removed or replaced since it was opened");
  }
  return Error::bug("commit: unknown engine currency");
}

CommitReport::Duration since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<CommitReport::Duration>(std::chrono::steady_clock::now() - start);
}

}  // namespace

// ------------------------------------------------------------ the outcome

CommitInFlight::CommitInFlight(FileEngine& engine) : engine_(&engine) {
  engine.commit_in_flight.store(true, std::memory_order_release);
}

CommitInFlight& CommitInFlight::operator=(CommitInFlight&& other) noexcept {
  if (this != &other) {
    clear();
    engine_ = other.engine_;
    other.engine_ = nullptr;
  }
  return *this;
}

void CommitInFlight::clear() {
  if (engine_ != nullptr) engine_->commit_in_flight.store(false, std::memory_order_release);
  engine_ = nullptr;
}

CommitSlotHold& CommitSlotHold::operator=(CommitSlotHold&& other) noexcept {
  if (this != &other) {
    release();
    engine_ = other.engine_;
    hold_ = std::move(other.hold_);
    other.hold_.reset();
  }
  return *this;
}

void CommitSlotHold::release() {
  if (!hold_) return;
  Status released = hold_->release();
  hold_.reset();
  if (released.ok() || engine_ == nullptr) return;
  Result<WriterSlotHold> again = WriterSlotHold::acquire(*engine_);
  if (again.ok()) again->release().ignore_error();
}

CommitOutcome CommitOutcome::unchanged(uint64_t generation) {
  CommitOutcome out;
  out.generation = generation;
  return out;
}

// ------------------------------------------------------- the writing half

Result<CommitOutcome> FileEngine::commit(CommitReport& report) {
  // Nothing staged: no lock, no write, no system call.
  if (!staging.dirty) return CommitOutcome::unchanged(generation());
  if (commit_in_flight.load(std::memory_order_acquire)) {
    return Error::busy("commit: the previous commit of this store is not refreshed yet");
  }
  ZORBET_TRY(check_mutable(*this));
  ZORBET_TRY(ensure_segment_catalog_loaded(segment_registry, fd, io.footer.body));

  // Held until the refresh, or released by the outcome's end on every other
  // path, errors included.
  ZORBET_ASSIGN_OR_RETURN(WriterSlotHold acquired, WriterSlotHold::acquire(*this));
  CommitSlotHold hold(*this, std::move(acquired));
  ZORBET_TRY(check_not_stale(*this));

  {
    PhaseClock clock(report.payload_flush);
    ZORBET_TRY(flush_pending_payloads(*this));
  }
  if (const FlushPendingBatches& flush_batches = commit_hooks().flush_pending_batches) {
    PhaseClock clock(report.vector_batches);
    ZORBET_TRY(flush_batches(*this, report));
  }

  const uint64_t next_generation = generation() + 1;
  CommitDerived derived;
  Result<TocFooterBody> body = write_catalog_and_indexes(*this, next_generation, report, derived);
  // Until the outcome exists, a failure puts the taken texts back.
  if (!body.ok()) {
    restore_text_docs(*this, derived);
    return std::move(body).error();
  }
  auto fail_after_text = [&](Error error) -> Error {
    engine_lock.assert_held();  // runs inside this call
    restore_text_docs(*this, derived);
    return error;
  };

  // In Buffered mode the payloads above may not be on disk when a power cut
  // leaves this footer and the header naming it there: the open hashes the
  // newest commit's data segments and falls back to the generation before
  // (snapshot_roots.h), which costs less than a sync here on every commit.

  uint64_t footer_offset = 0;
  TocFooter footer;
  {
    PhaseClock clock(report.footer_append);
    footer = TocFooter::seal(std::move(*body));
    MutexLock fd_lock(fd_mutex);
    Result<uint64_t> size = sys::file_size(fd);
    if (!size.ok()) return fail_after_text(std::move(size).error());
    footer_offset = *size;
    Status appended = append_toc_footer(fd, owner, footer);
    if (!appended.ok()) return fail_after_text(std::move(appended).error());
  }

  // From here the file may name the new generation while the engine holds
  // the old one: a failure cannot be undone.
  FileHeader header = io.header;
  header.footer_offset = footer_offset;
  header.generation = footer.body.generation;
  {
    PhaseClock clock(report.header_publish);
    Status published = publish_coordination(*this, footer_offset, header.generation);
    if (published.ok()) {
      MutexLock fd_lock(fd_mutex);
      published = rewrite_file_header(fd, owner, header);
    }
    if (!published.ok()) {
      commit_poison.set(published.error());
      return fail_after_text(std::move(published).error());
    }
  }
  io.header = header;
  io.header_on_disk = HeaderMark::of(header);

  CommitOutcome out;
  out.committed = true;
  out.generation = header.generation;
  out.footer = std::move(footer);
  out.header = header;
  out.vector_catalog_changed = !staging.dirty_embedding_space_ids.empty() || !staging.dirty_codec_ids.empty() ||
                               !staging.dirty_vector_ids.empty();
  out.writer_slot = std::move(hold);
  out.handed_off = take_dirty_sets(staging);
  // Everything staged was written: payloads flushed, batches and texts
  // taken. Staging from here on marks the engine dirty again.
  staging.dirty = false;
  out.derived = std::move(derived);
  out.in_flight = CommitInFlight(*this);
  return out;
}

Status publish_coordination(FileEngine& engine, uint64_t footer_offset, uint64_t generation) {
  const std::shared_ptr<const FileMapping>& mapping = engine.io.mapping;
  if (!mapping || !coordination_region_present(mapping->bytes())) return ok_status();
  ZORBET_TRY(engine.owner.check());
  std::array<uint8_t, 8> word{};
  MutexLock fd_lock(engine.fd_mutex);
  store_le64(word.data(), footer_offset);
  ZORBET_TRY(sys::pwrite_all(engine.fd, word, kCoordinationFooterOffsetOffset));
  store_le64(word.data(), generation);
  return sys::pwrite_all(engine.fd, word, kCoordinationGenerationOffset);
}

// ---------------------------------------------------------------- the sync

Status sync_file_and_parent(FileEngine& engine) {
  int dup = -1;
  {
    MutexLock fd_lock(engine.fd_mutex);
    ZORBET_TRY(engine.owner.check());
    while ((dup = sys::ops().dup_cloexec(engine.fd, 3)) < 0) {
      if (errno != EINTR) return Error::io(errno);
    }
  }
  Status synced = sync_file(dup, engine.owner, Durability::FullSync, engine.sync_latch);
  if (synced.ok()) {
    synced = sync_parent_dir(engine.path, Durability::FullSync);
    if (!synced.ok()) engine.sync_latch.record(synced.error());
  }
  // A failed close loses nothing: the sync's result is already known, and
  // the writer slot lock belongs to the original descriptor's description.
  sys::ops().close(dup);
  return synced;
}

Status run_group_sync(GroupCommit& sequencer, const SyncFailureLatch& latch, const std::function<Status()>& sync) {
  MutexLock lock(sequencer.mu);
  const uint64_t ticket = sequencer.next_ticket++;
  for (;;) {
    if (sequencer.done_ticket >= ticket) return ok_status();
    // A sync after a failed one could succeed over pages the kernel already
    // dropped: nobody syncs again, everybody gets the first failure.
    if (latch.failed()) return latch.check();
    if (sequencer.leader) {
      sequencer.cv.wait(sequencer.mu);
      continue;
    }
    sequencer.leader = true;
    const uint64_t target = sequencer.next_ticket;
    sequencer.mu.unlock();
    Status synced = sync();
    sequencer.mu.lock();
    sequencer.leader = false;
    if (synced.ok()) sequencer.done_ticket = std::max(sequencer.done_ticket, target - 1);
    sequencer.cv.notify_all();
    return synced;
  }
}

Status group_sync(FileEngine& engine) {
  std::shared_ptr<GroupCommit> sequencer = engine.group_commit();
  if (!sequencer) return sync_file_and_parent(engine);
  return run_group_sync(*sequencer, engine.sync_latch, [&engine] { return sync_file_and_parent(engine); });
}

// ------------------------------------------------------------- the refresh

Result<uint64_t> refresh_after_commit(FileEngine& engine, CommitOutcome outcome, CommitReport& report,
                                      VectorStateAfterCommit vectors) {
  ZORBET_CHECK(outcome.committed, "refresh_after_commit: the outcome is not a commit");
  const uint64_t generation = outcome.generation;
  engine.io.footer = std::move(outcome.footer);
  // The text-space states follow the roots they now describe.
  Status texts = [&] {
    engine.engine_lock.assert_held();  // runs inside this call
    PhaseClock clock(report.text_install);
    return install_text_deltas(engine, outcome.derived);
  }();
  if (!texts.ok()) engine.commit_poison.set(texts.error());
  // The handed-off dirty sets go with the outcome; what was staged since
  // stays dirty.
  CacheState& caches = engine.caches;
  std::optional<PhaseClock> index_clock(std::in_place, report.index_install);
  for (auto& [collection, update] : outcome.derived.collection_filters) {
    CollectionFilter& lists = caches.collection_filters[collection];
    if (update.rebuilt) {
      lists = std::move(*update.rebuilt);
    } else {
      apply_collection_filter_delta(lists, std::move(update.delta));
    }
    caches.collection_filters_out_of_step.erase(collection);
  }
  if (CommitDerived::TimeIndexUpdate* update = outcome.derived.time_index ? &*outcome.derived.time_index : nullptr) {
    if (update->rebuilt) {
      caches.time_index = std::move(*update->rebuilt);
    } else {
      apply_time_index_delta(caches.time_index, std::move(update->delta));
    }
    caches.time_index_in_step = true;
  }
  index_clock.reset();
  if (outcome.vector_catalog_changed) {
    // Only the rows this commit wrote: rows staged since then are not in
    // the file yet.
    for (const VectorCatalogEntry& row : outcome.derived.vector_rows) {
      if (row.status == VectorStatus::Active) {
        caches.vector_by_id[row.vector_id] = row;
      } else {
        caches.vector_by_id.erase(row.vector_id);
      }
    }
  }

  Status remapped = ok_status();
  {
    PhaseClock clock(report.remap);
    std::shared_ptr<const FileMapping> mapping;
    {
      MutexLock fd_lock(engine.fd_mutex);
      Result<std::shared_ptr<const FileMapping>> mapped = mmap_readonly(engine.fd);
      if (mapped.ok()) {
        mapping = std::move(mapped).value();
      } else {
        remapped = std::move(mapped).error();
      }
    }
    if (remapped.ok()) engine.io.mapping = std::move(mapping);
  }
  {
    PhaseClock clock(report.vector_state);
    if (outcome.vector_catalog_changed && remapped.ok() && vectors == VectorStateAfterCommit::Rebuild) {
      // Rebuilt at once from the committed vectors over the new mapping. A
      // failure (a damaged older VectorData segment) does not undo the
      // commit, which is durable by now: the state is cleared, so the next
      // vector search builds it again and meets the damage itself.
      Result<VectorSearchState> built = [&engine] {
        engine.engine_lock.assert_held();  // runs inside this call
        ReaderLock registry(engine.segment_registry.mutex());
        return build_vector_base_ptrs(vector_state_inputs(engine));
      }();
      WriterLock lock(engine.vector_search.mutex());
      if (built.ok()) {
        install_vector_state(engine.vector_search.state(), std::move(built).value());
      } else {
        clear_vector_base_cache(engine.vector_search.state());
      }
    } else {
      // The next vector search builds it against the current mapping.
      WriterLock lock(engine.vector_search.mutex());
      clear_vector_base_cache(engine.vector_search.state());
    }
  }
  engine.publish_snapshot();
  outcome.in_flight.clear();
  outcome.writer_slot.release();
  ZORBET_TRY(remapped);
  ZORBET_TRY(texts);
  return generation;
}

void abandon_commit(FileEngine& engine, CommitOutcome outcome, const Error& cause) {
  if (!outcome.committed) return;
  restore_dirty_sets(engine.staging, std::move(outcome.handed_off));
  restore_text_docs(engine, outcome.derived);
  engine.commit_poison.set(cause);
  outcome.in_flight.clear();
  outcome.writer_slot.release();
}

// ----------------------------------------------------------- whole commits

namespace {

// A whole commit that had nothing staged: its generation and time.
CommitResult unchanged_commit(CommitResult result, const CommitOutcome& outcome,
                              std::chrono::steady_clock::time_point start) {
  result.generation = outcome.generation;
  result.report.total = since(start);
  return result;
}

// The end of a whole commit after its sync: abandons the outcome when the
// sync failed, else refreshes.
Result<CommitResult> finish_commit(FileEngine& engine, CommitResult result, CommitOutcome outcome, Status synced,
                                   std::chrono::steady_clock::time_point start,
                                   VectorStateAfterCommit vectors = VectorStateAfterCommit::Rebuild)
    REQUIRES(engine.engine_lock) {
  if (!synced.ok()) {
    abandon_commit(engine, std::move(outcome), synced.error());
    return std::move(synced).error();
  }
  ZORBET_ASSIGN_OR_RETURN(result.generation, refresh_after_commit(engine, std::move(outcome), result.report, vectors));
  result.committed = true;
  result.report.total = since(start);
  return result;
}

}  // namespace

Result<CommitResult> commit_and_refresh(FileEngine& engine, VectorStateAfterCommit vectors) {
  const auto start = std::chrono::steady_clock::now();
  CommitResult result;
  ZORBET_ASSIGN_OR_RETURN(CommitOutcome outcome, engine.commit(result.report));
  if (!outcome.committed) return unchanged_commit(std::move(result), outcome, start);
  Status synced = group_sync(engine);
  return finish_commit(engine, std::move(result), std::move(outcome), std::move(synced), start, vectors);
}

Result<CommitResult> commit_with_group_sync(SharedEngine& shared) {
  const auto start = std::chrono::steady_clock::now();
  FileEngine& engine = shared.engine();
  // Before any lock: in a child made by fork() a parent thread may have held
  // them at the fork.
  ZORBET_TRY(engine.owner.check());
  MutexLock commit_lock(engine.commit_mutex);
  CommitResult result;
  CommitOutcome outcome;
  {
    WriterLock write(engine.engine_lock);
    ZORBET_ASSIGN_OR_RETURN(outcome, engine.commit(result.report));
  }
  if (!outcome.committed) return unchanged_commit(std::move(result), outcome, start);
  Status synced = group_sync(engine);
  WriterLock write(engine.engine_lock);
  return finish_commit(engine, std::move(result), std::move(outcome), std::move(synced), start);
}

}  // namespace zorbet
