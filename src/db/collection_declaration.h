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
//   5. under the engine read lock, SchemaStore::load_and_check against the
//      persisted document;
//   6. bind_schema;
//   7. ensure_collection_id;
//   8. under the engine write lock, SchemaStore::persist with the check of 5;
//   9. the catalog's entry for the name: the id, the bindings, the document.
// A matching re-declaration (or one that appends fields) re-binds every
// field and writes a document only when fields were appended. A failure in
// 5 to 8 leaves what earlier steps registered staged; the catalog's
// collection map changes only at 9.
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
// step by step (never across two steps). bind_schema and
// ensure_collection_id run with the schema mutex held and no engine lock.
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
#include "db/store_state.h"
#include "file/engine/api.h"

namespace zorbet::db {

// Format "{what} name '{name}' is reserved: names starting with '~' are
// internal" for a name that is not empty and begins with "~".
Status check_user_name(std::string_view what, std::string_view name);

Result<std::vector<FieldBinding>> bind_schema(DbCatalog& catalog, SharedEngine& shared, std::string_view collection,
                                              std::span<const Field> fields) EXCLUDES(shared.engine().engine_lock);

// The id of the catalog's collection of the name, else a new engine
// collection's (create_collection under the engine write lock; its errors,
// "collection already exists: {}" among them, unchanged). The catalog is
// not changed here.
Result<uint32_t> ensure_collection_id(SharedEngine& shared, const DbCatalog& catalog, std::string_view name)
    EXCLUDES(shared.engine().engine_lock);

// The collection's name and id.
Result<std::pair<std::string, uint32_t>> declare_collection(const StoreState& state, std::string_view name,
                                                            const Schema& schema);

}  // namespace zorbet::db
