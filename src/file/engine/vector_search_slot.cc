/*
 * Builds the vector search state lazily, at most once per unloaded period. A shared-lock check
 * returns at once when the state is loaded. Otherwise the unloaded hook runs, the segment catalog
 * is loaded, and the check repeats under the slot's exclusive lock. A build from the engine's
 * caches, catalog, registry and mapping is then installed.
 */
#include "file/engine/vector_search_slot.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "file/engine/file_engine.h"

namespace zorbet {

VectorStateInputs vector_state_inputs(const FileEngine& engine) {
  return VectorStateInputs{engine.caches.vector_by_id,
                           engine.catalog.tables.embedding_spaces,
                           std::as_const(engine.segment_registry).registry(),
                           engine.io.mapping,
                           engine.caches.codec_cache,
                           *engine.verified_segments};
}

Status ensure_vector_index_loaded(const FileEngine& engine) {
  VectorSearchSlot& slot = engine.vector_search;
  {
    ReaderLock read(slot.mutex());
    if (slot.state().loaded()) return ok_status();
  }
  slot.run_unloaded_hook();
  // The catalog is loaded before the slot's exclusive lock is taken, so this file read does not
  // hold up searches that only check the state.
  ZORBET_TRY(ensure_segment_catalog_loaded(engine.segment_registry, engine.fd, engine.io.footer.body));
  WriterLock write(slot.mutex());
  // Another search may have built it while this one waited.
  if (slot.state().loaded()) return ok_status();
  Result<VectorSearchState> built = [&engine] {
    // The lambda runs at once, still inside the caller's engine lock, with the registry's shared
    // lock nested inside the slot's exclusive one.
    engine.engine_lock.assert_held_shared();  // runs inside this call
    ReaderLock registry(engine.segment_registry.mutex());
    return build_vector_base_ptrs(vector_state_inputs(engine));
  }();
  if (!built.ok()) return std::move(built).error();
  install_vector_state(slot.state(), std::move(built).value());
  slot.count_build();
  return ok_status();
}

}  // namespace zorbet
