// The schema documents kept in the store file: one frame per user collection
// in the hidden collection "~zorbet.schema", its payload the document's text,
// its metadata the schema key (0xF5, then the collection name's bytes). User
// keys begin with the tags 1, 2 and 3, so the 0xF5 keeps the two apart.
//
// The hidden collection is the first live row of that name in the engine's
// collection table, looked up by every call here and never cached. It is an
// ordinary engine collection, made with the first document written; user
// names beginning with "~" are refused, so no user collection can take it.
//
// Replacing a document tombstones the old frame and puts a new one with a
// higher frame id. A schema frame's created_at and updated_at are both the
// largest created_at among the store's Active frames at the time of writing
// (every collection, staged frames included), or 0 when there is none or it
// is negative, so that writing a schema never makes a time nobody wrote.
//
// Nothing here commits: a frame is staged like any other and becomes durable
// with the engine's next commit; until then these readers already see it.
//
// Locking: persist needs the engine lock exclusively; load_and_check and
// load_all need it at least shared. None takes a lock itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "db/schema_doc.h"
#include "file/engine/api.h"

namespace zorbet::db {

inline constexpr std::string_view kSchemaCollection = "~zorbet.schema";
inline constexpr uint8_t kSchemaKeyTag = 0xF5;

// 0xF5 followed by the collection name, no terminator or length.
Bytes schema_doc_key(std::string_view collection);

// How a declaration stands against the persisted document.
struct SchemaCheck {
  enum class Kind : uint8_t {
    // No usable schema frame: persist puts one.
    NotPersisted,
    // The persisted fields are a strict prefix of the declared ones: persist
    // tombstones `previous_frame` and puts a new frame.
    Extended,
    // The same fields: persist writes nothing.
    Unchanged,
  };
  Kind kind = Kind::NotPersisted;
  uint64_t previous_frame = 0;  // Extended only

  static SchemaCheck not_persisted() { return {Kind::NotPersisted, 0}; }
  static SchemaCheck extended(uint64_t frame) { return {Kind::Extended, frame}; }
  static SchemaCheck unchanged() { return {Kind::Unchanged, 0}; }

  bool operator==(const SchemaCheck&) const = default;
};

struct SchemaStore {
  // Writes `doc_text` (a document rendered by encode_schema_doc) as the
  // schema of `collection` as `check` asks: Unchanged writes nothing, not
  // even the hidden collection; otherwise the hidden collection is made when
  // it has no live row, an Extended check's previous frame is tombstoned,
  // and the new frame is put. The errors of create_collection, delete_frame,
  // the frame walk and put_frame unchanged; whatever was staged before a
  // failure stays staged.
  static Status persist(FileEngine& engine, std::string_view collection, std::string_view doc_text,
                        const SchemaCheck& check) REQUIRES(engine.engine_lock);

  // Compares `declared` with the persisted document of `collection`: the
  // first Active frame of the hidden collection (ascending id) whose
  // metadata is the schema key decides. NotPersisted when there is no such
  // frame or its text is not a version 1 document; else check_redeclaration
  // gives Unchanged, Extended or its SchemaMismatch. Errors of the metadata
  // and payload reads and of parse_schema_doc unchanged.
  static Result<SchemaCheck> load_and_check(const FileEngine& engine, std::string_view collection,
                                            std::span<const FieldDoc> declared) REQUIRES_SHARED(engine.engine_lock);

  // Every persisted (collection name, document), in frame id order; a name
  // may repeat. Frames without metadata, with metadata not starting with
  // 0xF5 or whose name is not UTF-8, and texts that are not version 1
  // documents are passed over; read and parse errors are returned.
  static Result<std::vector<std::pair<std::string, SchemaDoc>>> load_all(const FileEngine& engine)
      REQUIRES_SHARED(engine.engine_lock);
};

// The created_at a schema frame written now gets (see above). On a legacy
// frame catalog the rows are read one by one and can fail.
Result<int64_t> schema_frame_time(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);

}  // namespace zorbet::db
