/*
 * Declares a collection on a Store, running each step in order and returning the first failure. It
 * checks the name, then builds and renders the schema document. It compares that document with the
 * one this Store's catalog already holds, and then with the persisted one under the engine read
 * lock. Next it binds every field, defining automatic spaces, and then finds or creates the
 * collection and persists the document under the write lock. The check also records the next frame
 * id, so the write step reloads it only when a frame was put in between. The catalog mutex is held
 * throughout, while engine locks are taken separately for each step.
 */
#include "db/collection_declaration.h"

#include <mutex>
#include <optional>
#include <set>

#include "db/quoted_name.h"
#include "db/schema_doc.h"
#include "db/schema_doc_text.h"
#include "db/schema_redeclaration.h"
#include "db/schema_store.h"
#include "db/space_definition.h"

namespace zorbet::db {

namespace {

// The checks of every field before any space is touched.
Status check_fields(std::string_view collection, std::span<const Field> fields) {
  // The names are views into the fields, but the space names are owned strings, because an unbound
  // field's automatic name is built here and not held anywhere else.
  std::set<std::string_view> names;
  std::set<std::string> vector_spaces;
  size_t text_fields = 0;
  for (const Field& field : fields) {
    // A repeated name fails at its second occurrence: for fields "a", "b", "a", the third field is
    // the one reported.
    if (!names.insert(field.name).second) {
      return Error::format("schema: duplicate field name " + in_quotes(field.name));
    }
    if (const Text* text = std::get_if<Text>(&field.spec)) {
      if (const Text::Bound* bound = text->as_bound(); bound != nullptr && bound->space.kind.is_vector()) {
        return Error::format("schema: field " + in_quotes(field.name) + " is declared text but bound to vector space " +
                             in_quotes(bound->space.name));
      }
      ++text_fields;
      continue;
    }
    const Vector& vector = std::get<Vector>(field.spec);
    if (std::optional<BindingOption> option = vector.configured_on_binding()) {
      return configured_on_binding_error("schema", field.name, *option);
    }
    const Vector::Bound* bound = vector.as_bound();
    if (bound != nullptr && bound->space.kind.is_text()) {
      return Error::format("schema: field " + in_quotes(field.name) + " is declared vector but bound to text space " +
                           in_quotes(bound->space.name));
    }
    // Bound and automatic names share one set, so a bound field naming another field's automatic
    // space counts as reuse.
    std::string space = bound != nullptr ? bound->space.name : auto_space_name(collection, field.name);
    if (vector_spaces.contains(space)) {
      return Error::format("schema: vector fields must use distinct spaces; " + in_quotes(space) + " is reused");
    }
    vector_spaces.insert(std::move(space));
  }
  // This is counted after the loop, so any per-field error is returned first; two clean text
  // fields give Unsupported rather than Format.
  if (text_fields > 1) {
    return Error::unsupported(
        "schema: at most one text field per collection in v1 (use the doc\u2192chunk pattern for multiple text "
        "fields)");
  }
  return ok_status();
}

}  // namespace

Status check_user_name(std::string_view what, std::string_view name) {
  // Only the first byte is tested: "" and "a~b" pass, while "~x" fails.
  if (!name.empty() && name.front() == '~') {
    return Error::format(std::string(what) + " name " + in_quotes(name) +
                         " is reserved: names starting with '~' are internal");
  }
  return ok_status();
}

Result<std::vector<FieldBinding>> bind_schema(DbCatalog& catalog, SharedEngine& shared, std::string_view collection,
                                              std::span<const Field> fields) {
  // All checks run before any space is defined, but a failure in a later define still leaves
  // earlier automatic spaces defined.
  ZORBET_TRY(check_fields(collection, fields));
  std::vector<FieldBinding> bindings;
  bindings.reserve(fields.size());
  for (const Field& field : fields) {
    Space space;
    FieldKind kind = FieldKind::Text;
    if (const Text* text = std::get_if<Text>(&field.spec)) {
      if (const Text::Inline* inl = text->as_inline()) {
        ZORBET_ASSIGN_OR_RETURN(space,
                                define_text_space(catalog, shared, auto_space_name(collection, field.name), inl->lang));
      } else {
        space = text->as_bound()->space;
      }
    } else {
      kind = FieldKind::Vector;
      const Vector& vector = std::get<Vector>(field.spec);
      if (const Vector::Inline* inl = vector.as_inline()) {
        ZORBET_ASSIGN_OR_RETURN(space,
                                define_vector_space(catalog, shared, auto_space_name(collection, field.name), *inl));
      } else {
        space = vector.as_bound()->space;
      }
    }
    // A braced initializer evaluates left to right; moving space.name does not touch
    // space.kind.dim, which is read afterwards.
    bindings.push_back(FieldBinding{field.name, kind, std::move(space.name), space.kind.dim});
  }
  return bindings;
}

Result<PersistedCheck> check_persisted(SharedEngine& shared, std::string_view name,
                                       std::span<const FieldDoc> declared) {
  ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, shared.read());
  const FileEngine& engine = *guard;
  engine.engine_lock.assert_held_shared();
  ZORBET_ASSIGN_OR_RETURN(const SchemaCheck check, SchemaStore::load_and_check(engine, name, declared));
  // The frame id is read under the same read hold as the check, so a later mismatch means
  // something was written in between.
  return PersistedCheck{check, next_frame_id(engine)};
}

Result<uint32_t> bind_collection(SharedEngine& shared, const DbCatalog& catalog, std::string_view name,
                                 std::span<const FieldDoc> declared, std::string_view doc_text,
                                 const PersistedCheck& checked) {
  ZORBET_ASSIGN_OR_RETURN(EngineWriteGuard guard, shared.write());
  FileEngine& engine = *guard;
  engine.engine_lock.assert_held();
  SchemaCheck check = checked.check;
  // An equal frame id lets the earlier check stand; otherwise it is redone under the write lock,
  // so a document another Store wrote is compared rather than overwritten.
  if (next_frame_id(engine) != checked.next_frame) {
    ZORBET_ASSIGN_OR_RETURN(check, SchemaStore::load_and_check(engine, name, declared));
  }
  uint32_t id = 0;
  // The catalog's id takes precedence over the engine's live collection; a new collection is
  // created only when neither has one.
  if (auto it = catalog.collections.find(name); it != catalog.collections.end()) {
    id = it->second.id;
  } else if (const CollectionDesc* live = live_collection(engine, name)) {
    id = live->id;
  } else {
    ZORBET_ASSIGN_OR_RETURN(id, create_collection(engine, name));
  }
  ZORBET_TRY(SchemaStore::persist(engine, name, doc_text, check));
  return id;
}

Result<std::pair<std::string, uint32_t>> declare_collection(const StoreState& state, std::string_view name,
                                                            const Schema& schema) {
  ZORBET_TRY(check_user_name("collection: collection", name));
  // Held until the catalog insert, so two declarations through this Store cannot interleave their
  // steps.
  MutexLock hold(state.catalog->mutex);
  DbCatalog& catalog = state.catalog->catalog;
  SharedEngine& shared = *state.engine;

  ZORBET_ASSIGN_OR_RETURN(SchemaDoc doc, schema_to_docs(name, schema.fields()));
  ZORBET_ASSIGN_OR_RETURN(const std::string text, encode_schema_doc(doc));
  // An entry without a document, such as one loaded without one, skips this comparison and relies
  // only on the persisted check.
  if (auto it = catalog.collections.find(name); it != catalog.collections.end() && it->second.doc) {
    ZORBET_TRY(check_redeclaration(name, it->second.doc->fields, doc.fields));
  }
  ZORBET_ASSIGN_OR_RETURN(const PersistedCheck checked, check_persisted(shared, name, doc.fields));
  ZORBET_ASSIGN_OR_RETURN(std::vector<FieldBinding> bindings, bind_schema(catalog, shared, name, schema.fields()));
  ZORBET_ASSIGN_OR_RETURN(const uint32_t id, bind_collection(shared, catalog, name, doc.fields, text, checked));
  // This replaces any previous entry for the name and is the only change made to the catalog map.
  catalog.collections.insert_or_assign(std::string(name), CollectionEntry{id, std::move(bindings), std::move(doc)});
  return std::pair<std::string, uint32_t>(std::string(name), id);
}

}  // namespace zorbet::db
