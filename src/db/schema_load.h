// Filling a fresh catalog from what the store file holds, when a Store is
// made over an existing file or a compacted file is reopened.
//
//   1. Vector spaces: every embedding space of producer "zorbet-db" becomes
//      a Registered entry with its id, dimension and metric (a later row of
//      a name replaces an earlier one).
//   2. Text spaces: every text space row, whatever made it, by name.
//   3. Collections: every collection row whose name does not begin with "~"
//      (the empty name included, flags not consulted), without a schema.
//   4. Documents (SchemaStore::load_all; its error ends the load), in frame
//      order: a document of a collection the catalog has binds its fields in
//      order. A text field needs a text space of its space's name; a vector
//      field takes the vector space of its space's name, or else plans one
//      from its options: the metric and codec spellings a document is written
//      with (prebuilt parameters decoded from their hex), a sample of
//      max(s, 1) for "auto" and 50000 for "now", the checks a definition
//      makes of a codec fitted later (vector_space_calibration.h), and
//      prebuilt parameters of the field's dimension. The first
//      field that cannot be bound passes the whole document over, silently,
//      leaving the collection without a schema (plans made for its earlier
//      fields stay); a document that binds replaces what an earlier one of
//      the name set.
//
// Locking: the caller holds the engine lock at least shared and owns the
// catalog exclusively (nobody else can see it yet).
#pragma once

#include "base/result.h"
#include "db/db_catalog.h"
#include "file/engine/api.h"

namespace zorbet::db {

// `catalog` must be empty.
Status load_persisted_schemas(DbCatalog& catalog, const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);

}  // namespace zorbet::db
