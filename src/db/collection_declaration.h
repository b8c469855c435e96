// Declaring a collection of a Store with a schema: binding every field to
// its space (defining the automatic space of each inline field), finding or
// creating the engine collection, and writing the schema document.
//
// declare_collection, in order (the first failure is returned):
//   1. a reserved name: Format "collection: collection name '{}' is
//      reserved: names starting with '~' are internal" (the empty name and a
//      "~" after the first byte are accepted);
//   2. the schema mutex is taken, and held to the end;
//   3. the document is built and rendered to its text, so that a document
//      that cannot be written fails before anything is staged;
//   4. check_redeclaration against the document this Store already holds
//      for the name;
//   5. check_persisted: the persisted document, which may be one another
//      Store of the file wrote, committed or staged;
//   6. bind_schema;
//   7. bind_collection with the check of 5;
//   8. the catalog's entry for the name: the id, the bindings, the document.
// A matching re-declaration (or one that appends fields) re-binds every
// field and writes a document only when fields were appended. A failure in
// 5 to 7 leaves what earlier steps registered staged; the catalog's
// collection map changes only at 8.
//
// Another Store of the file. Each Store keeps its own catalog, but the
// engine and the schema documents are the file's: a name this Store does
// not know may be a collection another Store declared (or a partition it
// routed to) since this one opened. A declaration of it is then what it
// would be after a reopen: checked against that Store's document (a
// SchemaMismatch when it differs), bound to that collection, and a
// document written only when fields are appended; records put through
// either Store land in the one collection.
//
// bind_schema checks every field before it defines any space, in schema
// order, each field through the checks in this order (the first failure is
// returned):
//   Format "schema: duplicate field name '{}'"
//   Format "schema: field '{}' is declared text but bound to vector space '{}'"
//   Format "schema: field '{}' binds a shared space — .{}() is configured on
//     the space at define_space, not on the binding"
//   Format "schema: field '{}' is declared vector but bound to text space '{}'"
//   Format "schema: vector fields must use distinct spaces; '{}' is reused"
// then, after the last field, Unsupported "schema: at most one text field
// per collection in v1 (use the doc→chunk pattern for multiple text
// fields)". Then it defines the automatic space of each inline field in
// order (space_definition.h); a bound field takes the space its spec holds,
// not looked up. Spaces defined for earlier fields stay after a failure.
//
// Locking: declare_collection takes the schema mutex, then the engine lock
// step by step (never across two steps). bind_schema, check_persisted and
// bind_collection run with the schema mutex held and no engine lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "db/db_catalog.h"
#include "db/schema.h"
#include "db/schema_doc.h"
#include "db/schema_store.h"
#include "db/store_state.h"
#include "file/engine/api.h"

namespace zorbet::db {

// Format "{what} name '{name}' is reserved: names starting with '~' are
// internal" for a name that is not empty and begins with "~".
Status check_user_name(std::string_view what, std::string_view name);

Result<std::vector<FieldBinding>> bind_schema(DbCatalog& catalog, SharedEngine& shared, std::string_view collection,
                                              std::span<const Field> fields) EXCLUDES(shared.engine().engine_lock);

// A declaration checked against the persisted document of its collection,
// and the engine's next frame id when it was: a document written since
// (through any Store) has a higher frame id.
struct PersistedCheck {
  SchemaCheck check;
  uint64_t next_frame = 0;
};

// Under the engine read lock, SchemaStore::load_and_check of `declared`
// against the document of `name` (its SchemaMismatch and read errors
// unchanged).
Result<PersistedCheck> check_persisted(SharedEngine& shared, std::string_view name, std::span<const FieldDoc> declared)
    EXCLUDES(shared.engine().engine_lock);

// The engine collection of `name` with the document `doc_text` (of the
// fields `declared`) written as `checked` asks, in one hold of the engine
// write lock, so that Stores of the file declaring one name at once find
// one collection and write one document between them:
//   1. when a frame was put since `checked` was made, the check made again:
//      a document another Store wrote meanwhile is compared with (its
//      SchemaMismatch returned, nothing staged), and a second one is never
//      written beside it;
//   2. the id of the catalog's collection of the name, else of the file's
//      live collection of the name (another Store's, committed or staged),
//      else of a new one (create_collection's errors unchanged);
//   3. SchemaStore::persist.
// The catalog is not changed here.
Result<uint32_t> bind_collection(SharedEngine& shared, const DbCatalog& catalog, std::string_view name,
                                 std::span<const FieldDoc> declared, std::string_view doc_text,
                                 const PersistedCheck& checked) EXCLUDES(shared.engine().engine_lock);

// The collection's name and id.
Result<std::pair<std::string, uint32_t>> declare_collection(const StoreState& state, std::string_view name,
                                                            const Schema& schema);

}  // namespace zorbet::db
