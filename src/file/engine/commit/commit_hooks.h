// Hooks of the commit that tests may replace: the vector batch writer, which
// writes each staged vector batch as a VectorData segment. In force by
// default: flush_pending_vector_batches (vector_ops.h).
//
// The table is process-wide and read without a lock: it is replaced only by
// a test's ScopedCommitHooks, never while a
// commit runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "file/engine/commit/commit_report.h"
#include "format/segment_ref.h"

namespace zorbet {

struct FileEngine;

// Writes every staged vector batch, one VectorData segment each, in the
// pending map's order.
// The caller guarantees: the engine's write lock and the writer slot hold;
// the staged payloads are already written; no other appends run. The hook
// guarantees: each segment goes at the end of the file under the id its
// batch reserved when staging began, is synced as the engine's durability
// mode asks, and is registered (marking its id dirty) before the next batch;
// a batch whose write fails goes back into the pending map under its
// reserved id, so the next commit writes it again, and the error is
// returned. The vector rows stay dirty in the engine; the commit hands those
// dirty at the end of its writing half to the refresh, which builds the
// live-vector map from them alone: rows staged after that (during the final
// sync) wait for the commit that writes their batch.
using FlushPendingBatches = std::function<Status(FileEngine& engine, CommitReport& report)>;

struct CommitHooks {
  FlushPendingBatches flush_pending_batches;  // none: no batch is written
};

// The hooks in force.
const CommitHooks& commit_hooks();

// Installs `hooks` for the life of the guard (tests, and a subsystem's
// a replacement). `hooks` must outlive the guard.
class ScopedCommitHooks {
 public:
  explicit ScopedCommitHooks(const CommitHooks& hooks);
  ~ScopedCommitHooks();
  ScopedCommitHooks(const ScopedCommitHooks&) = delete;
  ScopedCommitHooks& operator=(const ScopedCommitHooks&) = delete;

 private:
  const CommitHooks* previous_;
};

}  // namespace zorbet
