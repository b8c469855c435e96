// Whether an open engine still speaks for its store file: nobody committed
// to the file since the engine last read or wrote its header, the path
// still names the file the engine has open, and no compaction replaced it.
//
// The commit checks currency under the writer slot hold before it writes;
// open_store_file checks it before it hands a live engine out again, and
// opens the file anew when the engine is stale, poisoned by a commit,
// latched by a failed sync or replaced by compaction (reuse_live_engine).
//
// Locking: check_engine_current and reusable need the engine lock shared
// (they read the header mark the engine keeps) and read the header with
// positioned reads, no fd mutex; mark_replaced_by_compaction needs no lock.
#pragma once

#include "base/result.h"
#include "base/thread_annotations.h"
#include "file/engine/file_engine.h"

namespace zorbet {

enum class EngineCurrency {
  Current,
  // The header on disk names another commit than the engine last saw.
  ChangedByAnotherWriter,
  // The path names another file, or none.
  PathReplaced,
};

// Reads the header's footer offset and generation (Io on a failed read) and
// compares them with the engine's mark, then the identity of the path with
// that of the open descriptor. A path that leads to no file (ENOENT,
// ENOTDIR) is replaced; any other failure to look it up (EMFILE with no
// descriptor left, EACCES) or a failed status query of the descriptor is its
// Io, which says nothing of the file.
Result<EngineCurrency> check_engine_current(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);

// Marks the engine as replaced by compaction: from now on check_mutable
// refuses every change with Busy "store file was replaced by compaction;
// open it again" (after the owner check); reads go on.
void mark_replaced_by_compaction(FileEngine& engine);
// Busy "store file was replaced by compaction; open it again" once marked,
// as check_mutable gives; needs no lock. A commit asks it first, so that
// one with nothing staged does not report a generation of the replaced file.
Status check_not_replaced_by_compaction(const FileEngine& engine);

// Whether open_store_file may hand the engine out again: current, not
// poisoned by a commit, no failed sync latched, not replaced by compaction.
// An error of the currency check counts as stale.
bool reusable(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);

}  // namespace zorbet
