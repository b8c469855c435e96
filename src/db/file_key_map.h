// The live frame of every (collection id, encoded user key) written through
// any Store of one store file in this process.
//
// Each Store keeps its own key index, so without this map two Stores of one
// file could both put key x: two live frames, both found by searches, and
// after a reopen one of them silently wins. The map is kept once per file,
// in the engine's attachment slot, and every put and delete of the database
// layer checks its Store's entry against it before it stages anything.
//
// Lifecycle: made at the first put or delete through any Store of the file,
// as a copy of that Store's key index (frames only), so an open pays
// nothing. Before that first write every Store of the file has rebuilt its
// index from the same engine state, so any of them serves as the source.
// Changed on every successful put (the key's new frame) and delete (the key
// removed), and by soft forgetting; never by a commit, which changes no
// frame.
//
// Locking: the map's own mutex, taken only while the caller holds the engine
// write lock, so the check and the change it guards are one step with the
// staging. The slot's mutex comes before the engine lock: `of` is called
// with no engine lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/bytes.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "db/key_map.h"
#include "db/store_state.h"
#include "file/engine/api.h"

namespace zorbet::db {

class FileKeyMap {
 public:
  // The map of `engine`'s file, made from `keys` (taking its mutex) when the
  // file has none yet. Null only when the slot holds something else.
  static std::shared_ptr<FileKeyMap> of(SharedEngine& engine, LockedKeyIndex& keys)
      EXCLUDES(engine.engine().engine_lock, keys.mutex);

  // The key's live frame as the file knows it, or none.
  std::optional<uint64_t> frame(uint32_t collection, ByteSpan encoded) const EXCLUDES(mutex_);
  // Busy "{op}: key was changed through another handle of this file; reopen
  // the store" unless the file's frame of the key is `expected` (none: the
  // key has no live frame).
  Status check(std::string_view op, uint32_t collection, ByteSpan encoded, std::optional<uint64_t> expected) const
      EXCLUDES(mutex_);
  void set(uint32_t collection, ByteSpan encoded, uint64_t frame) EXCLUDES(mutex_);
  void erase(uint32_t collection, ByteSpan encoded) EXCLUDES(mutex_);
  // Removes the collection's keys whose live frame is in `frames` (soft
  // forgetting, which tombstones frames rather than keys).
  void erase_frames(uint32_t collection, const std::unordered_set<uint64_t>& frames) EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  // Entries carry only their frame.
  std::unordered_map<uint32_t, KeyMap> by_collection_ GUARDED_BY(mutex_);
};

}  // namespace zorbet::db
