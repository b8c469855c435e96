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
// removed, with which Store removed it and when), and by soft forgetting; by a commit only when it withdraws a
// handed-over record whose space its Store declared otherwise (writer.h).
//
// Beside the keys it keeps the vectors of spaces not calibrated yet that
// closed writers of the file handed over (staged_vector.h): their records'
// frames are staged in the engine, so the next commit of the file, by any
// Store, takes them, calibrates their spaces and stages them before the
// engine commits. A held vector whose key no longer has its frame (replaced,
// deleted or forgotten since) is dropped when they are taken. Compaction
// refuses while any is held, as it does for staged vectors of calibrated
// spaces.
//
// Locking: the map's own mutex guards the keys and the held vectors. It is
// taken while the caller holds the engine write lock for the keys, so the
// check and the change it guards are one step with the staging, and with no
// engine lock for the held vectors (a close hands them over, a commit takes
// them). It comes last: no other lock is taken while it is held (the map
// `of` makes is filled inside the Store's key-index mutex, before anyone
// else can see it). The slot's mutex
// comes before the engine lock: `of` and `existing` are called with no
// engine lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "db/key_map.h"
#include "db/staged_vector.h"
#include "db/store_state.h"
#include "file/engine/api.h"

namespace zorbet::db {

class FileKeyMap {
 public:
  // The map of `engine`'s file, made from `keys` (taking its mutex) when the
  // file has none yet. Null only when the slot holds something else.
  static std::shared_ptr<FileKeyMap> of(SharedEngine& engine, LockedKeyIndex& keys)
      EXCLUDES(engine.engine().engine_lock, keys.mutex);
  // The file's map when one was made, else none; never makes one.
  static std::shared_ptr<FileKeyMap> existing(SharedEngine& engine) EXCLUDES(engine.engine().engine_lock);

  // The key's live frame as the file knows it, or none.
  std::optional<uint64_t> frame(uint32_t collection, ByteSpan encoded) const EXCLUDES(mutex_);
  // Busy "{op}: key was changed through another handle of this file; reopen
  // the store" unless the file's frame of the key is `expected` (none: the
  // key has no live frame) and, for none, no other Store removed the key
  // since the view `view` (the checking Store's KeyIndex::view) was taken.
  // Frame ids are never reused, so a live frame equal to `expected` means
  // nobody changed the key since that view.
  Status check(std::string_view op, uint32_t collection, ByteSpan encoded, std::optional<uint64_t> expected,
               uint64_t view) const EXCLUDES(mutex_);
  void set(uint32_t collection, ByteSpan encoded, uint64_t frame) EXCLUDES(mutex_);
  // Removes the key, remembering that the Store of view `by` did it.
  void erase(uint32_t collection, ByteSpan encoded, uint64_t by) EXCLUDES(mutex_);
  // Removes the collection's keys whose live frame is in `frames` (soft
  // forgetting, which tombstones frames rather than keys), as erase does.
  void erase_frames(uint32_t collection, const std::unordered_set<uint64_t>& frames, uint64_t by) EXCLUDES(mutex_);

  // Keeps a closed writer's vectors, after those held before.
  void hold(std::vector<StagedVector> vectors) EXCLUDES(mutex_);
  // Takes out every held vector, in the order held, leaving none; those
  // whose key no longer has their frame are dropped.
  std::vector<StagedVector> take_held() EXCLUDES(mutex_);
  // A held vector's key still has its frame.
  bool holds_vectors() const EXCLUDES(mutex_);

 private:
  std::optional<uint64_t> frame_locked(uint32_t collection, ByteSpan encoded) const REQUIRES(mutex_);
  bool live_locked(const StagedVector& v) const REQUIRES(mutex_) {
    return frame_locked(v.collection, ByteSpan(v.key)) == v.frame;
  }

  // Who removed a key and when (next_key_stamp).
  struct Removal {
    uint64_t by = 0;
    uint64_t at = 0;
  };
  void note_removal_locked(uint32_t collection, std::string_view key, uint64_t by) REQUIRES(mutex_);

  mutable Mutex mutex_;
  // Entries carry only their frame.
  std::unordered_map<uint32_t, KeyMap> by_collection_ GUARDED_BY(mutex_);
  // The keys removed in this process and not put again since: a Store that
  // held none of them at its view may still have seen one that another
  // Store put, committed and removed after that view.
  std::unordered_map<uint32_t, std::unordered_map<std::string, Removal>> removed_ GUARDED_BY(mutex_);
  // Every one has its origin.
  std::vector<StagedVector> held_ GUARDED_BY(mutex_);
};

}  // namespace zorbet::db
