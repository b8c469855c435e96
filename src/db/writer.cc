// The write path: put, put_auto and delete_key (writer.h).
#include "db/writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "base/vector_room.h"
#include "base/write_fault_point.h"
#include "db/file_key_map.h"
#include "db/owned_writer.h"
#include "db/quoted_name.h"
#include "db/shortened_vector_warning.h"
#include "db/vector_space_calibration.h"
#include "db/vector_values.h"

namespace zorbet::db {

// What the schema checks of a put find.
struct CheckedRecord {
  uint32_t collection = 0;
  // The first text entry, stored as the payload.
  std::optional<std::string_view> text;
  // The text field's space, when the record has a text entry.
  std::optional<uint32_t> text_space;
  // Vectors of registered spaces: (embedding space id, values).
  std::vector<std::pair<uint32_t, std::span<const float>>> calibrated;
  // Vectors of planned spaces: (space name, values).
  std::vector<std::pair<std::string, std::span<const float>>> planned;
};

namespace {

const FieldBinding* field_named(const std::vector<FieldBinding>& fields, std::string_view name) {
  for (const FieldBinding& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Result<CheckedRecord> check_record(const DbCatalog& catalog, std::string_view collection, const Key& key,
                                   const Record& record) {
  auto found = catalog.collections.find(collection);
  if (found == catalog.collections.end()) return Error::format("put: unknown collection " + in_quotes(collection));
  const CollectionEntry& entry = found->second;
  if (!entry.fields) {
    return Error::format("put: collection " + in_quotes(collection) +
                         " has no shape in this process; call store.collection(name, shape) first");
  }
  const std::vector<FieldBinding>& fields = *entry.fields;
  CheckedRecord out;
  out.collection = entry.id;
  for (const Record::Entry& e : record.entries) {
    const FieldBinding* field = field_named(fields, e.field);
    if (field == nullptr) {
      return Error::format("put: field " + in_quotes(e.field) + " is not in collection " + in_quotes(collection));
    }
    const std::span<const float>* vector = e.vector();
    if ((vector != nullptr) != (field->kind == FieldKind::Vector)) {
      return Error::format("put: field " + in_quotes(e.field) + " kind does not match the shape");
    }
    if (vector == nullptr) {
      if (!out.text) out.text = *e.text();
      continue;
    }
    if (vector->size() != field->dim) {
      return Error::format("put: field " + in_quotes(e.field) + " expects dim " + std::to_string(field->dim) +
                           ", got " + std::to_string(vector->size()));
    }
    const VectorFault fault = stored_vector_fault(*vector);
    if (fault == VectorFault::NonFinite) {
      return Error::format("put: field " + in_quotes(e.field) + " in collection " + in_quotes(collection) +
                           " has non-finite values (NaN/Inf)");
    }
    if (std::optional<Error> refused = stored_vector_error("put", collection, e.field, key, fault)) {
      return *std::move(refused);
    }
  }
  if (out.text) {
    auto text_field =
        std::find_if(fields.begin(), fields.end(), [](const FieldBinding& f) { return f.kind == FieldKind::Text; });
    if (text_field != fields.end()) {
      auto space = catalog.text_spaces.find(text_field->space);
      if (space == catalog.text_spaces.end()) {
        return Error::format("put: text space " + in_quotes(text_field->space) + " not registered");
      }
      out.text_space = space->second;
    }
  }
  for (const Record::Entry& e : record.entries) {
    const std::span<const float>* vector = e.vector();
    if (vector == nullptr) continue;
    const FieldBinding* field = field_named(fields, e.field);
    auto space = catalog.vector_spaces.find(field->space);
    if (space == catalog.vector_spaces.end()) {
      return Error::format("put: vector space " + in_quotes(field->space) + " not registered");
    }
    if (const VectorSpaceEntry::Registered* registered = space->second.registered()) {
      out.calibrated.emplace_back(registered->embedding_space_id, *vector);
    } else {
      out.planned.emplace_back(field->space, *vector);
    }
  }
  return out;
}

// Releases the file's gate, which a put took on one of two paths (a wait or
// a try), at the end of its scope.
class SCOPED_CAPABILITY GateHeld {
 public:
  explicit GateHeld(Mutex& gate) REQUIRES(gate) : gate_(gate) {}
  ~GateHeld() RELEASE() { gate_.unlock(); }
  GateHeld(const GateHeld&) = delete;
  GateHeld& operator=(const GateHeld&) = delete;

 private:
  Mutex& gate_;
};

// The key's entry as the put or delete found it.
struct OldEntry {
  uint64_t frame = 0;
  EntryVectors vectors;
  bool committed = false;
};

std::optional<OldEntry> old_entry(const KeyIndex& index, uint32_t collection, ByteSpan key) {
  const KeyEntry* entry = index.lookup(collection, key);
  if (entry == nullptr) return std::nullopt;
  return OldEntry{entry->frame, entry->vectors, entry->committed};
}

// Tombstones an entry's frame; the engine tombstones every vector of it
// with it, those this Store knows and those another Store's commit gave it.
Status tombstone(FileEngine& engine, const OldEntry& old) REQUIRES(engine.engine_lock) {
  return delete_frame(engine, old.frame);
}

// Whether the entry's vectors still wait for a commit: not when any commit
// of the file, through whichever Store, has written its frame since this
// Store's put.
Result<bool> vectors_uncommitted(SharedEngine& shared, const OldEntry& old) {
  if (old.committed || old.vectors.empty()) return false;
  ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, shared.read());
  const FileEngine& e = *guard;
  e.engine_lock.assert_held_shared();
  return frame_staged(e, old.frame);
}

// Withdraws a frame this put staged, with its text and staged vectors, and
// returns `first`, the error that made the put fail.
Error withdraw(FileEngine& engine, uint64_t frame, Error first) REQUIRES(engine.engine_lock) {
  withdraw_staged_frame(engine, frame);
  return first;
}

// Room for a put's change of its Store's key index, made before the frame
// is staged (and changing nothing a reader of the index sees): once the
// key's old record is tombstoned, nothing may fail.
class KeyIndexRoom {
 public:
  KeyIndexRoom(KeyIndex& index, uint32_t collection, ByteSpan encoded)
      : pending_key_(key_view(encoded)), entry_key_(key_view(encoded)) {
    reserve_room(index.pending, 1);
    auto found = index.by_collection.find(collection);
    if (found != index.by_collection.end()) {
      found->second.reserve_room(1);
      return;
    }
    // The collection's first key: its map is made aside and goes in whole
    // (a node put into a map with room for it allocates nothing).
    index.by_collection.reserve(index.by_collection.size() + 1);
    std::unordered_map<uint32_t, KeyMap> made;
    made.try_emplace(collection).first->second.reserve_room(1);
    new_map_ = made.extract(collection);
  }

  // The key's entry names `frame`, put since the last commit; allocates
  // nothing.
  void apply(KeyIndex& index, uint32_t collection, EntryVectors vectors, uint64_t frame) noexcept {
    index.pending.emplace_back(collection, std::move(pending_key_));
    if (!new_map_.empty()) index.by_collection.insert(std::move(new_map_));
    // Only this Store's writer adds or removes the collection's map.
    KeyMap& keys = index.by_collection.find(collection)->second;
    KeyEntry entry{std::move(vectors), frame, false};
    if (KeyEntry* found = keys.find(entry_key_)) {
      *found = std::move(entry);
    } else {
      keys.insert_owned(std::move(entry_key_), std::move(entry));
    }
  }

 private:
  // The key's bytes for `pending` and for a new entry.
  std::string pending_key_;
  std::string entry_key_;
  std::unordered_map<uint32_t, KeyMap>::node_type new_map_;
};

}  // namespace

Status OwnedWriter::put(std::string_view collection, const Key& key, const Record& record) {
  ZORBET_ASSIGN_OR_RETURN(const bool done, put_record(collection, key, record, GateWait::Block));
  static_cast<void>(done);
  return ok_status();
}

Result<bool> OwnedWriter::try_put(std::string_view collection, const Key& key, const Record& record) {
  return put_record(collection, key, record, GateWait::Yield);
}

OwnedWriter::PutBatch::~PutBatch() {
  if (--writer_.put_batches_ == 0) warn_of_shortened_vectors(writer_.shortened_.take());
}

Result<bool> OwnedWriter::put_record(std::string_view collection, const Key& key, const Record& record, GateWait wait) {
  Result<bool> done = put_unwarned(collection, key, record, wait);
  if (put_batches_ == 0) warn_of_shortened_vectors(shortened_.take());
  return done;
}

Result<bool> OwnedWriter::put_unwarned(std::string_view collection, const Key& key, const Record& record,
                                       GateWait wait) {
  ZORBET_TRY(engine_->check_owner());
  const Bytes encoded = key.encode();
  CheckedRecord checked;
  {
    MutexLock lock(catalog_->mutex);
    ZORBET_ASSIGN_OR_RETURN(checked, check_record(catalog_->catalog, collection, key, record));
  }
  if (!file_keys_) file_keys_ = FileKeyMap::of(*engine_, *keys_);
  if (!file_keys_) {
    // The slot gives nothing in a child made by fork(): the engine's own
    // refusal says why.
    ZORBET_TRY(engine_->read());
    return Error::bug("put: the file's attachment slot holds something else");
  }
  if (checked.planned.empty()) {
    ZORBET_TRY(stage_put(collection, encoded, record, checked));
    return true;
  }

  // Its vectors wait with the file: under the gate, so that no commit takes
  // the waiting vectors before they are there and then writes the frame.
  if (wait == GateWait::Block) {
    file_keys_->gate().lock();
  } else if (!file_keys_->gate().try_lock()) {
    return false;
  }
  GateHeld held(file_keys_->gate());
  // Another Store's commit may have calibrated the spaces since (commits
  // calibrate under the gate, and count it).
  AdoptedSpaces adopted;
  if (adopted_at_ != file_keys_->calibrations()) {
    ZORBET_ASSIGN_OR_RETURN(adopted, adopt_calibrated_spaces(*engine_, *catalog_));
    if (adopted.disagreeing.empty()) adopted_at_ = file_keys_->calibrations();
  }
  {
    MutexLock lock(catalog_->mutex);
    if (adopted.any) {
      ZORBET_ASSIGN_OR_RETURN(checked, check_record(catalog_->catalog, collection, key, record));
    }
    for (const auto& [space, values] : checked.planned) {
      const std::vector<std::string>& disagreeing = adopted.disagreeing;
      if (std::find(disagreeing.begin(), disagreeing.end(), space) != disagreeing.end()) {
        return Error::format("put: vector space " + in_quotes(space) +
                             " is registered in this file with another dim or metric");
      }
      // A planned space's entry does not change: a re-declaration that
      // differs is refused.
      if (origin_ && origin_->spaces.contains(space)) continue;
      auto next = std::make_shared<StagedOrigin>(origin_ ? *origin_ : StagedOrigin{keys_, catalog_, {}});
      next->spaces.insert_or_assign(space, catalog_->catalog.vector_spaces.find(space)->second);
      origin_ = std::move(next);
    }
  }
  for (const auto& [space, values] : checked.planned) {
    const VectorSpaceEntry& declared = origin_->spaces.find(space)->second;
    ZORBET_TRY(file_keys_->check_declared(space, declared.dim, declared.metric));
  }
  ZORBET_TRY(stage_put(collection, encoded, record, checked));
  return true;
}

Status OwnedWriter::stage_put(std::string_view collection, const Bytes& encoded, const Record& record,
                              CheckedRecord& checked) {
  std::optional<OldEntry> old;
  std::optional<uint64_t> parent_frame;
  std::optional<KeyIndexRoom> room;
  {
    MutexLock lock(keys_->mutex);
    old = old_entry(keys_->index, checked.collection, encoded);
    if (record.parent) {
      const KeyEntry* parent = keys_->index.lookup(checked.collection, record.parent->encode());
      if (parent == nullptr) return Error::format("put: parent key not found in collection " + in_quotes(collection));
      parent_frame = parent->frame;
    }
    room.emplace(keys_->index, checked.collection, encoded);
  }
  if (old) {
    ZORBET_ASSIGN_OR_RETURN(const bool waiting, vectors_uncommitted(*engine_, *old));
    if (waiting) {
      return Error::unsupported("put: cannot update a key whose vectors are not yet committed; commit() first");
    }
  }

  FrameSpec spec;
  spec.created_at = record.created_at;
  spec.parent_frame_id = parent_frame;
  if (checked.text)
    spec.payload = ByteSpan(reinterpret_cast<const uint8_t*>(checked.text->data()), checked.text->size());
  spec.metadata = ByteSpan(encoded);
  spec.collection_id = checked.collection;
  spec.role = parent_frame ? FrameRole::Child : FrameRole::Standalone;

  // The copies that wait for their spaces, made and given room in the file
  // before the frame is staged: from the staging on, nothing that can fail
  // stands between the frame and its waiting vectors.
  std::vector<StagedVector> waiting;
  if (!checked.planned.empty()) {
    // put() holds the gate whenever the record has such vectors.
    file_keys_->gate().assert_held();
    waiting.reserve(checked.planned.size());
    for (auto& [space, values] : checked.planned) {
      waiting.push_back(StagedVector{std::move(space), encoded, std::vector<float>(values.begin(), values.end()), 0,
                                     checked.collection, origin_});
    }
    write_fault_point(WritePoint::PutWaitingCopy);
    file_keys_->prepare_waiting(waiting);
  }

  EntryVectors vectors;
  uint64_t frame = 0;
  ZORBET_ASSIGN_OR_RETURN(EngineWriteGuard guard, engine_->write());
  FileEngine& e = *guard;
  e.engine_lock.assert_held();
  ZORBET_TRY(file_keys_->check("put", checked.collection, encoded,
                               old ? std::optional<uint64_t>(old->frame) : std::nullopt, keys_->view));
  // From the staging of the frame on, whatever fails, by an error or an
  // exception (an allocation that failed, in put_frame's early flush among
  // others), withdraws the frame with its text and vectors: the old record
  // stays live, and the maps name it. The withdrawal allocates nothing.
  const uint64_t next = next_frame_id(e);
  try {
    Result<uint64_t> made = put_frame(e, spec);
    if (!made.ok()) {
      // An early flush that fails leaves the frame staged under this id.
      if (next_frame_id(e) != next) return withdraw(e, next, std::move(made).error());
      return made.error();
    }
    frame = *made;
    if (checked.text && checked.text_space) {
      Status indexed = index_frame_text(e, frame, *checked.text_space);
      if (!indexed.ok()) return withdraw(e, frame, std::move(indexed).error());
    }
    for (const auto& [space, values] : checked.calibrated) {
      Result<uint64_t> vector = put_vector(e, values, frame, space);
      if (!vector.ok()) return withdraw(e, frame, std::move(vector).error());
      vectors.emplace_back(space, *vector);
      write_fault_point(WritePoint::PutStagedVector);
    }
    if (!waiting.empty()) {
      file_keys_->gate().assert_held();
      for (StagedVector& v : waiting) v.frame = frame;
      // They count once the map names the frame: a commit drops them as a
      // replaced record's if the frame is withdrawn below.
      file_keys_->add_waiting(std::move(waiting));
    }
    write_fault_point(WritePoint::PutFileMap);
    file_keys_->set(checked.collection, encoded, frame);
    // Tombstoned whole or not at all: the old record stays live on a
    // failure, and the file's map names it again.
    if (old) {
      Status gone = ok_status();
      try {
        gone = tombstone(e, *old);
      } catch (...) {
        file_keys_->reset(checked.collection, encoded, old->frame);
        throw;
      }
      if (!gone.ok()) {
        file_keys_->reset(checked.collection, encoded, old->frame);
        return withdraw(e, frame, std::move(gone).error());
      }
    }
  } catch (...) {
    if (next_frame_id(e) != next) withdraw_staged_frame(e, next);
    throw;
  }
  // Nothing below fails: the record is staged whole.
  {
    MutexLock lock(keys_->mutex);
    room->apply(keys_->index, checked.collection, std::move(vectors), frame);
  }
  // A full chunk of staged vectors is encoded by the put that fills it.
  if (!checked.calibrated.empty()) keep_for_warning(shortened_, take_shortened_vectors(e));
  return ok_status();
}

OwnedWriter& OwnedWriter::operator=(OwnedWriter&& other) noexcept {
  if (this != &other) {
    close();
    engine_ = std::move(other.engine_);
    catalog_ = std::move(other.catalog_);
    keys_ = std::move(other.keys_);
    file_keys_ = std::move(other.file_keys_);
    origin_ = std::move(other.origin_);
    adopted_at_ = other.adopted_at_;
    slot_ = std::move(other.slot_);
    shortened_ = other.shortened_.take();
  }
  return *this;
}

std::vector<StagedVector> OwnedWriter::waiting() const {
  if (file_keys_) return file_keys_->waiting();
  return {};
}

Result<Key> OwnedWriter::put_auto(std::string_view collection, const Record& record) {
  ZORBET_ASSIGN_OR_RETURN(Uuid uuid, new_uuid_v4());
  Key key = Key::str(uuid_to_string(uuid));
  ZORBET_TRY(put(collection, key, record));
  return key;
}

Result<std::optional<Key>> OwnedWriter::try_put_auto(std::string_view collection, const Record& record) {
  ZORBET_ASSIGN_OR_RETURN(Uuid uuid, new_uuid_v4());
  Key key = Key::str(uuid_to_string(uuid));
  ZORBET_ASSIGN_OR_RETURN(const bool done, try_put(collection, key, record));
  if (!done) return std::optional<Key>();
  return std::optional<Key>(std::move(key));
}

Result<bool> OwnedWriter::delete_key(std::string_view collection, const Key& key) {
  ZORBET_TRY(engine_->check_owner());
  const Bytes encoded = key.encode();
  uint32_t collection_id = 0;
  {
    MutexLock lock(catalog_->mutex);
    auto found = catalog_->catalog.collections.find(collection);
    if (found == catalog_->catalog.collections.end()) {
      return Error::format("delete: unknown collection " + in_quotes(collection));
    }
    collection_id = found->second.id;
  }
  std::optional<OldEntry> old;
  {
    MutexLock lock(keys_->mutex);
    old = old_entry(keys_->index, collection_id, encoded);
  }
  if (!old) {
    // A key another Store of the file wrote since this one was opened (or
    // had staged when it was): this Store's view of it is stale.
    std::shared_ptr<FileKeyMap> file_keys = file_keys_ ? file_keys_ : FileKeyMap::existing(*engine_);
    if (file_keys) ZORBET_TRY(file_keys->check("delete", collection_id, encoded, std::nullopt, keys_->view));
    return false;
  }
  ZORBET_ASSIGN_OR_RETURN(const bool waiting, vectors_uncommitted(*engine_, *old));
  if (waiting) {
    return Error::unsupported("delete: cannot remove a key whose vectors are not yet committed; commit() first");
  }
  if (!file_keys_) file_keys_ = FileKeyMap::of(*engine_, *keys_);
  if (!file_keys_) {
    // The slot gives nothing in a child made by fork(): the engine's own
    // refusal says why.
    ZORBET_TRY(engine_->read());
    return Error::bug("delete: the file's attachment slot holds something else");
  }
  {
    ZORBET_ASSIGN_OR_RETURN(EngineWriteGuard guard, engine_->write());
    FileEngine& e = *guard;
    e.engine_lock.assert_held();
    ZORBET_TRY(file_keys_->check("delete", collection_id, encoded, old->frame, keys_->view));
    ZORBET_TRY(tombstone(e, *old));
    {
      MutexLock lock(keys_->mutex);
      auto keys = keys_->index.by_collection.find(collection_id);
      if (keys != keys_->index.by_collection.end()) keys->second.erase(key_view(encoded));
    }
    file_keys_->erase(collection_id, encoded, keys_->view);
  }
  return true;
}

}  // namespace zorbet::db
