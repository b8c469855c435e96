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
// removed, with which Store removed it and when), and by soft forgetting.
//
// Beside the keys it keeps the vectors waiting for the calibration of their
// space (staged_vector.h), from the put that staged their record on: the
// record's frame is staged in the engine, so whichever commit of the file
// writes the frame, through any Store, must take its vectors, calibrate
// their spaces and stage them first. A waiting vector whose key no longer
// has its frame (replaced, deleted or forgotten since) is dropped when they
// are taken.
//
// The gate makes that one step. It is held by a commit from taking the
// waiting vectors until the engine's commit has returned (what it took and
// did not stage comes back before it lets go, whatever ended it), by a put
// that adds a waiting vector from before the staging of its frame until the
// vector is here, and by compaction, which refuses while any waits. So no commit or
// compaction writes a frame whose vectors still wait: commits of one file
// through two Stores run one after the other, as their engine commits
// already did.
//
// The spaces of the waiting vectors are declared alike: a put refuses a
// vector whose Store declared its space with another dim or metric than the
// waiting ones' (check_declared).
//
// Locking: the gate comes after the Store's writer slot and before the
// file's commit mutex, the schema mutex and the engine lock. The map's own
// mutex guards the keys and the waiting vectors. It is taken while the
// caller holds the engine write lock for the keys, so the check and the
// change it guards are one step with the staging. It comes last: no other
// lock is taken while it is held (the map `of` makes is filled inside the
// Store's key-index mutex, before anyone else can see it). The slot's mutex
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
#include <utility>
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
  // Names `frame` again for a key set just before, when the put that set
  // it is withdrawn; allocates nothing.
  void reset(uint32_t collection, ByteSpan encoded, uint64_t frame) noexcept EXCLUDES(mutex_);
  // Removes the key, remembering that the Store of view `by` did it.
  void erase(uint32_t collection, ByteSpan encoded, uint64_t by) EXCLUDES(mutex_);
  // Removes the collection's keys whose live frame is in `frames` (soft
  // forgetting, which tombstones frames rather than keys), as erase does.
  void erase_frames(uint32_t collection, const std::unordered_set<uint64_t>& frames, uint64_t by) EXCLUDES(mutex_);

  // The gate (see above).
  Mutex& gate() RETURN_CAPABILITY(gate_) { return gate_; }

  // Counts the commits that calibrated or adopted a space of waiting
  // vectors: a put adopts the file's calibrations again only once it moved.
  uint64_t calibrations() const REQUIRES(gate_) { return calibrations_; }
  void note_calibration() REQUIRES(gate_) { ++calibrations_; }

  // Format "put: vector space '{}' is declared with another dim or metric
  // by another Store of this file" when vectors of `space` wait that were
  // declared other than `dim` and `metric`.
  Status check_declared(std::string_view space, uint32_t dim, Metric metric) const REQUIRES(gate_) EXCLUDES(mutex_);
  // Makes room for a put's vectors and notes their spaces' declarations,
  // before the put stages their frame, so that adding them cannot fail. A
  // put that fails after this leaves the notes until the next commit takes
  // the waiting vectors.
  void prepare_waiting(const std::vector<StagedVector>& vectors) REQUIRES(gate_) EXCLUDES(mutex_);
  // Adds the vectors prepare_waiting made room for, after those waiting;
  // each has its origin. Allocates nothing.
  void add_waiting(std::vector<StagedVector> vectors) REQUIRES(gate_) EXCLUDES(mutex_);
  // Takes out every waiting vector, in the order added, leaving none; those
  // whose key no longer has their frame are dropped.
  std::vector<StagedVector> take_waiting() REQUIRES(gate_) EXCLUDES(mutex_);
  // Puts back what a commit took and did not stage, ahead of any added
  // since. Under the gate held since take_waiting nothing was added, and
  // then it allocates nothing, so a commit may call it on its way out
  // whatever ended it.
  void restore_waiting(std::vector<StagedVector> vectors) REQUIRES(gate_) EXCLUDES(mutex_);
  // A waiting vector's key still has its frame.
  bool holds_vectors() const EXCLUDES(mutex_);
  // A copy of the waiting vectors whose key still has their frame, in order.
  std::vector<StagedVector> waiting() const EXCLUDES(mutex_);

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
  void note_declared_locked(const StagedVector& v) REQUIRES(mutex_);

  Mutex gate_;
  uint64_t calibrations_ GUARDED_BY(gate_) = 0;
  mutable Mutex mutex_;
  // Entries carry only their frame.
  std::unordered_map<uint32_t, KeyMap> by_collection_ GUARDED_BY(mutex_);
  // The keys removed in this process and not put again since: a Store that
  // held none of them at its view may still have seen one that another
  // Store put, committed and removed after that view.
  std::unordered_map<uint32_t, std::unordered_map<std::string, Removal>> removed_ GUARDED_BY(mutex_);
  // Every one has its origin.
  std::vector<StagedVector> waiting_ GUARDED_BY(mutex_);
  // The dim and metric of each space of `waiting_`, as their Stores declared
  // it.
  std::unordered_map<std::string, std::pair<uint32_t, Metric>> waiting_spaces_ GUARDED_BY(mutex_);
  // waiting_spaces_ as take_waiting found it, for restore_waiting.
  std::unordered_map<std::string, std::pair<uint32_t, Metric>> taken_spaces_ GUARDED_BY(mutex_);
};

}  // namespace zorbet::db
