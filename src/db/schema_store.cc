/*
 * Keeps schema documents as frames of a hidden collection, keyed by a tagged collection name in
 * the frame metadata. schema_frames lists the hidden collection's Active frames. load_and_check
 * and load_all walk that list and match each frame's metadata against keys built by
 * schema_doc_key. persist acts on a SchemaCheck of the kind load_and_check returns; an Extended
 * check carries the id of the frame to tombstone. persist creates the hidden collection when
 * needed and stamps each new frame with schema_frame_time.
 */
#include "db/schema_store.h"

#include <algorithm>
#include <optional>

#include "base/utf8.h"
#include "db/schema_doc_text.h"
#include "db/schema_redeclaration.h"

namespace zorbet::db {

namespace {

// The Active frames of the live hidden collection, ascending; none when it
// does not exist.
Result<std::vector<uint64_t>> schema_frames(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock) {
  std::vector<uint64_t> ids;
  const CollectionDesc* hidden = live_collection(engine, kSchemaCollection);
  // A missing hidden collection gives an empty list, not an error.
  if (hidden == nullptr) return ids;
  const uint32_t hidden_id = hidden->id;
  ZORBET_TRY(for_each_frame(
      engine,
      [&](const FrameDesc& frame) {
        if (frame.collection_id == hidden_id) ids.push_back(frame.frame_id);
        return true;
      },
      /*active_only=*/true));
  return ids;
}

}  // namespace

Bytes schema_doc_key(std::string_view collection) {
  Bytes key;
  // One extra byte is reserved for the tag.
  key.reserve(collection.size() + 1);
  key.push_back(kSchemaKeyTag);
  key.insert(key.end(), collection.begin(), collection.end());
  return key;
}

Result<int64_t> schema_frame_time(const FileEngine& engine) {
  // Starting at 0 clamps the result: frames created at -5 and -2 give 0, while frames at 100 and
  // 250 give 250.
  int64_t newest = 0;
  ZORBET_TRY(for_each_frame(
      engine,
      [&](const FrameDesc& frame) {
        newest = std::max(newest, frame.created_at);
        return true;
      },
      /*active_only=*/true));
  return newest;
}

Status SchemaStore::persist(FileEngine& engine, std::string_view collection, std::string_view doc_text,
                            const SchemaCheck& check) {
  // Returns before any write, so an Unchanged check never creates the hidden collection.
  if (check.kind == SchemaCheck::Kind::Unchanged) return ok_status();
  uint32_t hidden_id = 0;
  if (const CollectionDesc* hidden = live_collection(engine, kSchemaCollection)) {
    hidden_id = hidden->id;
  } else {
    ZORBET_ASSIGN_OR_RETURN(hidden_id, create_collection(engine, kSchemaCollection));
  }
  // The old frame is tombstoned before the time is computed and the new frame is put.
  if (check.kind == SchemaCheck::Kind::Extended) ZORBET_TRY(delete_frame(engine, check.previous_frame));
  ZORBET_ASSIGN_OR_RETURN(const int64_t t, schema_frame_time(engine));
  const Bytes key = schema_doc_key(collection);
  FrameSpec spec;
  spec.created_at = t;
  spec.updated_at = t;
  // Payload and metadata are spans over doc_text and the local key, both of which outlive
  // put_frame.
  spec.payload = as_bytes(doc_text);
  spec.metadata = ByteSpan(key);
  spec.collection_id = hidden_id;
  ZORBET_TRY(put_frame(engine, spec));
  return ok_status();
}

Result<SchemaCheck> SchemaStore::load_and_check(const FileEngine& engine, std::string_view collection,
                                                std::span<const FieldDoc> declared) {
  ZORBET_ASSIGN_OR_RETURN(const std::vector<uint64_t> frames, schema_frames(engine));
  const Bytes key = schema_doc_key(collection);
  for (const uint64_t frame : frames) {
    ZORBET_ASSIGN_OR_RETURN(const std::optional<Bytes> metadata, read_metadata_ref(engine, frame));
    // Keys must match byte for byte, so the key for "ev" never matches the key for "ev2", whose
    // extra byte makes it longer.
    if (!metadata || *metadata != key) continue;
    ZORBET_ASSIGN_OR_RETURN(const Bytes text, frame_payload(engine, frame));
    ZORBET_ASSIGN_OR_RETURN(const std::optional<SchemaDoc> doc, parse_schema_doc(text));
    // The first frame with this key decides even if its text does not parse; later frames of the
    // key are not consulted, and persist then puts a new frame without tombstoning this one.
    if (!doc) return SchemaCheck::not_persisted();
    ZORBET_ASSIGN_OR_RETURN(const bool same, check_redeclaration(collection, doc->fields, declared));
    return same ? SchemaCheck::unchanged() : SchemaCheck::extended(frame);
  }
  return SchemaCheck::not_persisted();
}

Result<std::vector<std::pair<std::string, SchemaDoc>>> SchemaStore::load_all(const FileEngine& engine) {
  std::vector<std::pair<std::string, SchemaDoc>> docs;
  ZORBET_ASSIGN_OR_RETURN(const std::vector<uint64_t> frames, schema_frames(engine));
  for (const uint64_t frame : frames) {
    ZORBET_ASSIGN_OR_RETURN(const std::optional<Bytes> metadata, read_metadata_ref(engine, frame));
    // Metadata that is exactly the tag byte yields an empty name, which is kept.
    if (!metadata || metadata->empty() || (*metadata)[0] != kSchemaKeyTag) continue;
    const ByteSpan name = ByteSpan(*metadata).subspan(1);
    if (first_utf8_fault(name)) continue;
    ZORBET_ASSIGN_OR_RETURN(const Bytes text, frame_payload(engine, frame));
    ZORBET_ASSIGN_OR_RETURN(std::optional<SchemaDoc> doc, parse_schema_doc(text));
    // Unparseable text is skipped here, unlike in load_and_check, where it ends the search as
    // NotPersisted.
    if (!doc) continue;
    docs.emplace_back(std::string(name.begin(), name.end()), std::move(*doc));
  }
  return docs;
}

}  // namespace zorbet::db
