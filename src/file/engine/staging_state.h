// StagingState: what has been staged since the last commit and is not yet
// named by a footer. Today that is the segment registry rows added by
// appends; the staging of frames, payloads, metadata and registrations
// brings the dirty id sets of the other catalog tables and the pending
// payload and metadata buffers here.
//
// Plain values owned by the engine (FileEngine::staging), guarded by the
// engine lock and changed only under its write lock. An open or a create
// starts with nothing staged; a commit that succeeds empties it.
#pragma once

#include "file/catalog/segment_registry.h"

namespace zorbet {

struct StagingState {
  // Ids whose registry rows were inserted since the last commit.
  SegmentIdSet dirty_segment_ids;
  // Something was staged since the last commit.
  bool dirty = false;
};

}  // namespace zorbet
