/*
 * Computes StoreStats from one engine view: frame counts that leave out the hidden schema
 * collection when it is live, vector counts over all collections, and the store file's size.
 * Store::stats loads the state once and holds the read guard through store_stats.
 */
#include "db/store_stats.h"

#include <sys/stat.h>

#include <optional>

#include "db/schema_store.h"
#include "db/store.h"

namespace zorbet::db {
StoreStats store_stats(const FileEngine& engine) {
  StoreStats stats;
  const CollectionDesc* hidden = live_collection(engine, kSchemaCollection);
  Result<RowCounts> frames = count_frames(engine, hidden ? std::optional<uint32_t>(hidden->id) : std::nullopt);
  // A failed filtered count is retried without a collection to leave out; if both fail, the frame
  // fields stay 0.
  if (!frames.ok()) frames = count_frames(engine);
  if (frames.ok()) {
    stats.frames_total = frames->total;
    stats.frames_active = frames->active;
  }
  const RowCounts vectors = count_vectors(engine);
  stats.vectors_total = vectors.total;
  stats.vectors_active = vectors.active;
  struct stat st {};
  if (::stat(store_path(engine).c_str(), &st) == 0) stats.file_bytes = static_cast<uint64_t>(st.st_size);
  return stats;
}

Result<StoreStats> Store::stats() const {
  const std::shared_ptr<const StoreState> state = shared_->load();
  ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, state->engine->read());
  const FileEngine& engine = *guard;
  engine.engine_lock.assert_held_shared();
  return store_stats(engine);
}

}  // namespace zorbet::db
