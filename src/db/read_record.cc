/*
 * Turns a collection name into the id and field layout a read needs, then builds one Stored record
 * from a key-index entry through the engine. resolve_collection runs first under the schema mutex,
 * and its ResolvedCollection tells read_record whether to fetch the payload, which of the entry's
 * vectors to decode and under which field name.
 */
#include "db/read_record.h"

#include "base/utf8.h"

namespace zorbet::db {

Result<ResolvedCollection> resolve_collection(const DbCatalog& catalog, std::string_view name) {
  auto found = catalog.collections.find(name);
  if (found == catalog.collections.end()) return Error::format("unknown collection '" + std::string(name) + "'");
  const CollectionEntry& entry = found->second;
  // A name the catalog holds but that has no field bindings in this process cannot be read.
  if (!entry.fields) {
    return Error::format("collection '" + std::string(name) +
                         "' has no schema in this process; call collection(name, schema)");
  }
  ResolvedCollection out;
  out.collection_id = entry.id;
  for (const FieldBinding& field : *entry.fields) {
    // A text field only sets has_text, so several text fields still lead to a single payload read.
    if (field.kind == FieldKind::Text) {
      out.has_text = true;
      continue;
    }
    auto space = catalog.vector_spaces.find(field.space);
    // A field whose space the catalog lacks, or whose space is not registered yet, is left out, so
    // read_record skips its vectors.
    if (space == catalog.vector_spaces.end()) continue;
    if (const VectorSpaceEntry::Registered* registered = space->second.registered()) {
      out.vector_fields.emplace_back(registered->embedding_space_id, field.name);
    }
  }
  return out;
}

Result<Stored> read_record(const FileEngine& engine, Key key, std::string collection, const KeyEntry& entry,
                           const ResolvedCollection& resolved) {
  // key and collection are moved in; vectors and text start empty and created_at starts at 0 until
  // the frame state fills it.
  Stored out{std::move(key), std::move(collection), {}, std::nullopt, 0};
  ZORBET_ASSIGN_OR_RETURN(const FrameState row, frame_state(engine, entry.frame));
  // The callers look the entry up under the engine lock, and this Store's
  // own puts and deletes change it under that lock: a frame tombstoned
  // under it was replaced or deleted through another Store of the file.
  if (row.status != FrameStatus::Active) {
    return Error::busy("get: key was changed through another handle of this file; reopen the store");
  }
  out.created_at = row.created_at;
  if (resolved.has_text) {
    ZORBET_ASSIGN_OR_RETURN(Bytes payload, frame_payload(engine, entry.frame));
    if (std::optional<Utf8Fault> fault = first_utf8_fault(payload)) {
      return Error::format("get: frame " + std::to_string(entry.frame) + " payload is not UTF-8 (" +
                           describe_utf8_fault(*fault) + ")");
    }
    // An empty payload leaves text absent rather than holding an empty string.
    if (!payload.empty()) out.text.emplace(payload.begin(), payload.end());
  }
  for (const auto& [space, vector_id] : entry.vectors) {
    const std::string* field = nullptr;
    // A linear scan where the first field with this space names the vector; an entry vector whose
    // space backs no field is skipped.
    for (const auto& [field_space, name] : resolved.vector_fields) {
      if (field_space == space) {
        field = &name;
        break;
      }
    }
    if (field == nullptr) continue;
    ZORBET_ASSIGN_OR_RETURN(ReadVectorResult read, read_vector(engine, vector_id, true));
    // A non-f32 result ends the read with Integrity even after earlier vectors decoded.
    if (!read.is_f32()) {
      return Error::integrity("get: expected F32Vector for " + VectorId{vector_id}.to_string() + ", got " +
                              read.to_string());
    }
    out.vectors.emplace_back(*field, *read.floats());
  }
  return out;
}

}  // namespace zorbet::db
