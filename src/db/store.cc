/*
 * Implements the Store handle: construction over an engine, declarations, writer leases and
 * catalog listings. Each method reads the current StoreState through shared_->load() and keeps
 * that pointer for the call, so the objects it works on stay alive even if the state is swapped
 * meanwhile. Declarations check the engine's owner first; the listings take only the catalog
 * mutex.
 */
#include "db/store.h"

#include "db/collection_declaration.h"
#include "db/schema_load.h"
#include "db/space_definition.h"

namespace zorbet::db {

Result<Store> Store::from_engine(std::shared_ptr<SharedEngine> engine, Durability durability, bool existing) {
  // The write guard for the durability byte is released before the read guard below is taken, so
  // the two are never held together.
  ZORBET_TRY(set_durability_mode(*engine, durability));
  DbCatalog catalog;
  KeyIndex keys;
  // A just-created file has nothing to load, so the catalog and key index start empty.
  if (existing) {
    ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, engine->read());
    const FileEngine& e = *guard;
    e.engine_lock.assert_held_shared();
    ZORBET_TRY(load_persisted_schemas(e, catalog));
    ZORBET_TRY(keys.rebuild(e, nullptr, /*leave_out_staged=*/true));
  }
  // The catalog and key index move into their own locked cells behind shared_ptrs, which copies of
  // the Store and its state then share.
  auto state = std::make_shared<const StoreState>(StoreState{std::move(engine),
                                                             std::make_shared<LockedCatalog>(std::move(catalog)),
                                                             std::make_shared<LockedKeyIndex>(std::move(keys))});
  return Store(std::make_shared<StoreShared>(std::move(state)), std::make_shared<StoreWriterSlot>());
}

Status Store::load_persisted_schemas(const FileEngine& engine, DbCatalog& catalog) {
  return db::load_persisted_schemas(catalog, engine);
}

Result<std::pair<std::string, uint32_t>> Store::collection(std::string_view name, const Schema& schema) const {
  ZORBET_TRY(shared_->load()->engine->check_owner());
  return declare_collection(*shared_->load(), name, schema);
}

Result<Space> Store::define_space(std::string_view name, const FieldSpec& spec) const {
  // Locks are taken in this order: schema mutex first, for the whole definition, and engine guards
  // beneath it, step by step.
  std::shared_ptr<const StoreState> state = shared_->load();
  ZORBET_TRY(state->engine->check_owner());
  MutexLock lock(state->catalog->mutex);
  return db::define_space(state->catalog->catalog, *state->engine, name, spec);
}

// try_take returns nothing instead of waiting when the slot is held; the writer is built from the
// current state and owns the lease.
std::optional<OwnedWriter> Store::try_writer() const {
  std::optional<StoreWriterLease> lease = StoreWriterLease::try_take(writer_slot_);
  if (!lease) return std::nullopt;
  return OwnedWriter(*shared_->load(), std::move(*lease));
}

// take waits for the slot, naming the operation "writer", and the stop check can end the wait with
// its error.
Result<OwnedWriter> Store::writer(const StopCheck& stop) const {
  ZORBET_ASSIGN_OR_RETURN(StoreWriterLease lease, StoreWriterLease::take(writer_slot_, "writer", stop));
  return OwnedWriter(*shared_->load(), std::move(lease));
}

std::vector<std::pair<std::string, uint32_t>> Store::collections() const {
  std::shared_ptr<const StoreState> state = shared_->load();
  MutexLock lock(state->catalog->mutex);
  // Rows are built while the mutex is held, so each listing reflects one moment of the catalog.
  return state->catalog->catalog.collection_rows();
}

std::optional<Space> Store::space(std::string_view name) const {
  std::shared_ptr<const StoreState> state = shared_->load();
  MutexLock lock(state->catalog->mutex);
  return state->catalog->catalog.space(name);
}

std::vector<SpaceRow> Store::spaces() const {
  std::shared_ptr<const StoreState> state = shared_->load();
  MutexLock lock(state->catalog->mutex);
  return state->catalog->catalog.space_rows();
}

// The lock is exclusive because the byte is shared by every Store of the file.
Status set_durability_mode(SharedEngine& engine, Durability mode) {
  ZORBET_ASSIGN_OR_RETURN(EngineWriteGuard guard, engine.write());
  FileEngine& e = *guard;
  e.engine_lock.assert_held();
  set_durability(e, mode);
  return ok_status();
}

}  // namespace zorbet::db
