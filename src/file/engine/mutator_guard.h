// The gate in front of every operation that changes an engine's state:
// staging of frames and vectors, registrations, the commit and the appends
// made on their behalf.
//
// A mutator refuses, in this order, an engine whose file was opened without
// write access, a call from any process but the one that opened the file (a
// child made by fork(): see owner_process.h), an engine whose path now names
// a compacted copy (engine_currency.h), an engine whose sync latch
// holds a failed sync, after which nothing written later can be made durable
// until the store is reopened, and an engine a commit left part-way
// (commit_poison.h). The check reads the engine and changes
// nothing; the caller holds the engine lock (the latch has its own).
#pragma once

#include "base/result.h"
#include "file/engine/file_engine.h"

namespace zorbet {

// Success when the engine may be changed. Otherwise, in this order:
//   Unsupported "file opened read-only"
//   the owner's Unsupported refusal outside the opening process
//   Busy "store file was replaced by compaction; open it again"
//   the sync latch's Io error
//   the commit poison's refusal.
Status check_mutable(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);

// Frames and vectors cannot change on a store whose frames are in the legacy
// record form (reads still work): Unsupported, naming the compaction that
// converts it.
Status check_frames_changeable(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);

}  // namespace zorbet
