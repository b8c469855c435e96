/*
 * Answers key reads from a Store's own key index and the engine. Each read resolves the collection
 * through resolve, which holds the schema mutex only for that lookup, and then locks in this
 * order: engine read lock, then key-index mutex. The key-index mutex is dropped before records are
 * read, while the engine read lock stays held until the function returns. committed_keys first
 * settles entries that another Store's commit wrote, then copies the committed encoded keys under
 * the mutex and decodes them after releasing it.
 */
#include "db/store_reads.h"

#include <string>
#include <utility>

#include "base/mutex.h"

namespace zorbet::db {
namespace {

// ResolvedCollection is returned by value, so the schema mutex is dropped before any engine lock
// is taken.
Result<ResolvedCollection> resolve(const StoreState& state, std::string_view collection) {
  MutexLock lock(state.catalog->mutex);
  return resolve_collection(state.catalog->catalog, collection);
}

}  // namespace

Result<std::optional<Stored>> get_record(const StoreState& state, std::string_view collection, Key key) {
  ZORBET_TRY(state.engine->check_owner());
  ZORBET_ASSIGN_OR_RETURN(const ResolvedCollection resolved, resolve(state, collection));
  ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, state.engine->read());
  const FileEngine& engine = *guard;
  engine.engine_lock.assert_held_shared();
  KeyEntry entry;
  {
    MutexLock lock(state.keys->mutex);
    // The lookup is by collection id and encoded key bytes; an absent key yields an empty
    // optional, not an error.
    const KeyEntry* found = state.keys->index.lookup(resolved.collection_id, key.encode());
    if (found == nullptr) return std::optional<Stored>();
    // The entry is copied out so that no pointer into the index is used after the mutex is
    // released.
    entry = *found;
  }
  // The engine read guard is still held, so the entry's frame cannot be replaced by a put between
  // the lookup and this read.
  ZORBET_ASSIGN_OR_RETURN(Stored stored, read_record(engine, std::move(key), std::string(collection), entry, resolved));
  return std::optional<Stored>(std::move(stored));
}

Result<std::vector<std::optional<Stored>>> get_records(const StoreState& state, std::string_view collection,
                                                       std::span<const Key> keys) {
  ZORBET_TRY(state.engine->check_owner());
  ZORBET_ASSIGN_OR_RETURN(const ResolvedCollection resolved, resolve(state, collection));
  std::vector<std::optional<Stored>> out;
  // An empty list returns after the collection check but before any engine lock is taken.
  if (keys.empty()) return out;
  ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, state.engine->read());
  const FileEngine& engine = *guard;
  engine.engine_lock.assert_held_shared();
  std::vector<std::optional<KeyEntry>> entries;
  entries.reserve(keys.size());
  {
    MutexLock lock(state.keys->mutex);
    // One buffer is reused for every key's encoding and cleared each time, so encodings do not run
    // together.
    Bytes encoded;
    for (const Key& key : keys) {
      encoded.clear();
      key.encode_into(encoded);
      const KeyEntry* found = state.keys->index.lookup(resolved.collection_id, encoded);
      // entries keeps the keys' positions: entries[i] answers keys[i], and a miss is an empty
      // optional.
      entries.push_back(found == nullptr ? std::nullopt : std::optional<KeyEntry>(*found));
    }
  }
  out.reserve(keys.size());
  // All lookups are done under one mutex hold before any record is read.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!entries[i]) {
      out.emplace_back();
      continue;
    }
    // The first failing read returns its error, and records read so far are discarded.
    ZORBET_ASSIGN_OR_RETURN(Stored stored,
                            read_record(engine, keys[i], std::string(collection), *entries[i], resolved));
    out.emplace_back(std::move(stored));
  }
  return out;
}

Result<std::vector<Key>> committed_keys(const StoreState& state, std::string_view collection) {
  ZORBET_TRY(state.engine->check_owner());
  ZORBET_ASSIGN_OR_RETURN(const ResolvedCollection resolved, resolve(state, collection));
  // The mutex is released after this check because the engine read lock has to be taken before it;
  // taking the engine lock while holding the mutex would reverse the order used by the reads
  // above.
  bool pending = false;
  {
    MutexLock lock(state.keys->mutex);
    pending = !state.keys->index.pending.empty();
  }
  // A commit through another Store of the file writes this Store's staged
  // keys too: those are committed from then on.
  if (pending) {
    ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, state.engine->read());
    const FileEngine& engine = *guard;
    engine.engine_lock.assert_held_shared();
    // The mutex is taken inside the engine read lock, in the same order as get and get_many.
    MutexLock lock(state.keys->mutex);
    settle_committed(engine, state.keys->index);
  }
  // Encoded keys are copied as strings under the mutex, and decoding happens after it is released.
  std::vector<std::string> encoded;
  {
    MutexLock lock(state.keys->mutex);
    auto inner = state.keys->index.by_collection.find(resolved.collection_id);
    if (inner != state.keys->index.by_collection.end()) {
      encoded.reserve(inner->second.size());
      for (const auto& [key, entry] : inner->second) {
        // Entries not marked committed are left out.
        if (entry.committed) encoded.push_back(key);
      }
    }
  }
  std::vector<Key> out;
  out.reserve(encoded.size());
  for (const std::string& bytes : encoded) {
    // Key::decode returns nothing for bytes it cannot parse, and such keys are dropped from the
    // result.
    if (std::optional<Key> key = Key::decode(ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))) {
      out.push_back(*std::move(key));
    }
  }
  return out;
}

}  // namespace zorbet::db
