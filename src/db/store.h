// The Store handle of the database layer: one per open or create of a store
// file, over the file's engine (one per file per process, shared by every
// Store of the file). Each Store has its own catalog, key index and writer
// slot, so two Stores of one file each may have a writer, and a collection
// declared or a key written through one stays invisible to the other until
// it is opened again; searches, which work on the engine's indexes, see the
// other's commits.
//
//   from_engine   the Store over an opened (or just created) engine: writes
//                 the durability byte, and for a file that existed loads
//                 its persisted schemas and rebuilds its key index under
//                 the engine read lock.
//   try_writer    the single writer if the slot is free, never waiting.
//   writer        waits for the slot (store_writer_slot.h).
//   reader        a Reader sharing this Store's state.
//   collection, define_space    declarations (collection_declaration.h,
//                 space_definition.h).
//   partitioned   a partitioned collection's handle (partitioned.h): the
//                 reserved-name check, then under the schema mutex the
//                 declaration checked against the partitions held under the
//                 base name (check_partitioned_redeclaration) and bind_schema
//                 of the base name's fields; no collection is made.
//   collections, space, spaces   the listings, under the schema mutex.
//   stats         the counts of frames and vectors and the file's size
//                 (store_stats.h), under the engine read lock.
//   compact       the live content copied into a new file that replaces
//                 the store file (compact.h).
//
// What is per file lives in the engine: the engine lock, the commit mutex
// every commit of the file holds, the group-commit sequencer, the durability
// byte. What is per Store lives here: the StoreShared cell and the writer
// slot. Copies of a Store share both.
//
// Failures: from_engine returns the schema load's and the key-index
// rebuild's errors unchanged and makes no Store (the durability byte is
// already written). The rest cannot fail, except that a waiting writer
// returns its stop check's error or Busy for a thread that holds the slot.
//
// Locking: from_engine takes the engine lock exclusive, then (after
// releasing it) shared; the listings take the schema mutex alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "db/compact.h"
#include "db/db_catalog.h"
#include "db/owned_writer.h"
#include "db/partitioned.h"
#include "db/reader.h"
#include "db/schema.h"
#include "db/space.h"
#include "db/store_state.h"
#include "db/store_stats.h"
#include "db/store_writer_slot.h"
#include "file/engine/api.h"

namespace zorbet::db {

class Store {
 public:
  // `existing`: the file existed before this open (false right after a
  // create, whose file holds no collections or spaces).
  static Result<Store> from_engine(std::shared_ptr<SharedEngine> engine, Durability durability, bool existing);

  // Fills the empty `catalog` from the engine's spaces and collections and
  // the schema documents persisted in the hidden schema collection
  // (schema_load.h).
  static Status load_persisted_schemas(const FileEngine& engine, DbCatalog& catalog)
      REQUIRES_SHARED(engine.engine_lock);

  // Declares a collection with a schema (collection_declaration.h): its
  // name and id. Takes the schema mutex, then the engine lock step by step.
  Result<std::pair<std::string, uint32_t>> collection(std::string_view name, const Schema& schema) const;
  // Defines a shared text or vector space (space_definition.h) under the
  // schema mutex; the engine lock is taken step by step.
  Result<Space> define_space(std::string_view name, const FieldSpec& spec) const;

  // Format "partitioned: collection name '{}' is reserved: names starting
  // with '~' are internal", Format "partitioned: a Custom period needs a
  // partitioner", SchemaMismatch when partitions held under `base` have
  // another period or schema (schema_redeclaration.h), or bind_schema's
  // errors (the spaces defined before a failure stay).
  Result<Partitioned> partitioned(std::string_view base, const Schema& schema, PartitionPeriod period,
                                  Partitioner partitioner = nullptr) const;

  // The single writer, or nothing when the slot is held (by a writer, a
  // compaction or a soft forgetting). Never blocks.
  std::optional<OwnedWriter> try_writer() const;
  // The single writer, waiting for the slot; Busy "writer: this thread
  // already holds the writer of this store; close it first" when the
  // calling thread holds it, or the stop check's first error.
  Result<OwnedWriter> writer(const StopCheck& stop) const;

  Reader reader() const { return Reader(shared_); }

  // (name, id) of every user collection, in no defined order.
  std::vector<std::pair<std::string, uint32_t>> collections() const;
  // The vector space of that name (planned or registered) with its
  // dimension, else the text space, else nothing.
  std::optional<Space> space(std::string_view name) const;
  // Every space, sorted stably by name as unsigned bytes.
  std::vector<SpaceRow> spaces() const;
  // Cannot fail.
  Result<StoreStats> stats() const;
  // Copies the live content into a new file that replaces the store file,
  // and switches this Store to it (compact.h).
  Result<CompactReport> compact(bool recalibrate) const;

  // The state current now; valid for as long as the caller holds it.
  std::shared_ptr<const StoreState> state() const { return shared_->load(); }
  const std::shared_ptr<StoreShared>& shared() const { return shared_; }
  const std::shared_ptr<StoreWriterSlot>& writer_slot() const { return writer_slot_; }

 private:
  Store(std::shared_ptr<StoreShared> shared, std::shared_ptr<StoreWriterSlot> slot)
      : shared_(std::move(shared)), writer_slot_(std::move(slot)) {}

  std::shared_ptr<StoreShared> shared_;
  std::shared_ptr<StoreWriterSlot> writer_slot_;
};

// Writes the engine's durability byte under the engine write lock. The
// byte is per file: the latest call (or from_engine) decides for every
// Store of the file in the process. Refused in a child made by fork(), as
// every use of an inherited engine is (Unsupported).
Status set_durability_mode(SharedEngine& engine, Durability mode);

}  // namespace zorbet::db
