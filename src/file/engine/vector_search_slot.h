// The engine's use of its vector search slot: building the search state at
// the first search after an open or a commit (ensure_vector_index_loaded),
// from the inputs the engine's state gives. The slot itself, the state
// behind its own read-write lock, is file/vector/vector_search_state.h's
// VectorSearchSlot.
#pragma once

#include "base/result.h"
#include "file/engine/file_engine.h"
#include "file/vector/vector_search_state.h"

namespace zorbet {

// The build's inputs from the engine's current state.
// REQUIRES: the engine lock (either mode) and the registry's lock (shared).
VectorStateInputs vector_state_inputs(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);

// Makes sure the engine's state is built: succeeds at once when it is
// loaded; else loads the segment registry, takes the slot's lock exclusive,
// checks again (one build serves every search that waited), and builds
// under the registry's shared lock. Without a mapping the state becomes
// loaded and empty. On failure nothing is installed, the state stays not
// loaded and the next call tries again.
// REQUIRES: the engine lock (either mode); not the slot's lock.
Status ensure_vector_index_loaded(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);

}  // namespace zorbet
