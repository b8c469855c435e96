/*
 * Keeps, per store file, one map of live key frames and the vectors waiting for calibration,
 * shared by every Store of that file through the engine's attachment slot. The first put or delete
 * makes it from that Store's key index; then check compares a Store's view with it before staging,
 * and set, erase and erase_frames record each change. Commits use prepare_waiting, add_waiting,
 * take_waiting and restore_waiting under the gate, and the map drops waiting vectors whose key
 * lost their frame.
 */
#include "db/file_key_map.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zorbet::db {

std::shared_ptr<FileKeyMap> FileKeyMap::of(SharedEngine& engine, LockedKeyIndex& keys) {
  // The maker runs only when the slot is empty; it takes the key-index mutex and then its own, and
  // the new map is visible to no other thread yet.
  return engine.attachment<FileKeyMap>([&keys] {
    auto made = std::make_shared<FileKeyMap>();
    MutexLock index_lock(keys.mutex);
    MutexLock map_lock(made->mutex_);
    for (const auto& [collection, entries] : keys.index.by_collection) {
      KeyMap& copy = made->by_collection_[collection];
      copy.reserve(entries.size());
      // The entry keeps the frame and the committed flag; its first member is left empty.
      for (const auto& [key, entry] : entries) copy.emplace(key, KeyEntry{{}, entry.frame, entry.committed});
    }
    return made;
  });
}

std::shared_ptr<FileKeyMap> FileKeyMap::existing(SharedEngine& engine) {
  // A maker returning null leaves the slot empty, so this only looks.
  return engine.attachment<FileKeyMap>([] { return std::shared_ptr<FileKeyMap>(); });
}

std::optional<uint64_t> FileKeyMap::frame(uint32_t collection, ByteSpan encoded) const {
  MutexLock lock(mutex_);
  return frame_locked(collection, encoded);
}

std::optional<uint64_t> FileKeyMap::frame_locked(uint32_t collection, ByteSpan encoded) const {
  auto keys = by_collection_.find(collection);
  if (keys == by_collection_.end()) return std::nullopt;
  const KeyEntry* entry = keys->second.find(key_view(encoded));
  if (entry == nullptr) return std::nullopt;
  return entry->frame;
}

Status FileKeyMap::check(std::string_view op, uint32_t collection, ByteSpan encoded, std::optional<uint64_t> expected,
                         uint64_t view) const {
  MutexLock lock(mutex_);
  bool current = frame_locked(collection, encoded) == expected;
  // The removal log matters only when the caller expects the key absent. Traced: view 7 against a
  // removal at stamp 9 by view 3 is Busy; a removal at stamp 5, or one by view 7 itself, passes.
  if (current && !expected && !removed_.empty()) {
    auto keys = removed_.find(collection);
    if (keys != removed_.end()) {
      auto removal = keys->second.find(std::string(key_view(encoded)));
      current = removal == keys->second.end() || removal->second.by == view || removal->second.at < view;
    }
  }
  if (current) return ok_status();
  return Error::busy(std::string(op) + ": key was changed through another handle of this file; reopen the store");
}

void FileKeyMap::set(uint32_t collection, ByteSpan encoded, uint64_t frame) {
  MutexLock lock(mutex_);
  // What allocates comes first, so that an allocation that fails leaves
  // the map as it was (a put withdraws its frame then).
  std::optional<std::string> removed_key;
  // The key string is built before any change to the map, so a failed allocation leaves both maps
  // as they were.
  if (!removed_.empty()) removed_key.emplace(key_view(encoded));
  // operator[] adds the collection and the key when they are new.
  by_collection_[collection][key_view(encoded)].frame = frame;
  if (removed_key) {
    auto keys = removed_.find(collection);
    if (keys != removed_.end()) keys->second.erase(*removed_key);
  }
}

void FileKeyMap::reset(uint32_t collection, ByteSpan encoded, uint64_t frame) noexcept {
  MutexLock lock(mutex_);
  auto keys = by_collection_.find(collection);
  if (keys == by_collection_.end()) return;
  // Only finds, never inserts: a key that is gone stays gone, and no allocation can happen here.
  if (KeyEntry* entry = keys->second.find(key_view(encoded))) entry->frame = frame;
}

void FileKeyMap::note_removal_locked(uint32_t collection, std::string_view key, uint64_t by) {
  // A second removal of the key replaces the first, keeping the newest stamp.
  removed_[collection].insert_or_assign(std::string(key), Removal{by, next_key_stamp()});
}

void FileKeyMap::erase(uint32_t collection, ByteSpan encoded, uint64_t by) {
  MutexLock lock(mutex_);
  auto keys = by_collection_.find(collection);
  // Only a key that was actually present is recorded as removed.
  if (keys != by_collection_.end() && keys->second.erase(key_view(encoded))) {
    note_removal_locked(collection, key_view(encoded), by);
  }
}

void FileKeyMap::erase_frames(uint32_t collection, const std::unordered_set<uint64_t>& frames, uint64_t by) {
  MutexLock lock(mutex_);
  auto keys = by_collection_.find(collection);
  if (keys == by_collection_.end()) return;
  for (const std::string& key : erase_keys_of_frames(keys->second, frames)) note_removal_locked(collection, key, by);
}

void FileKeyMap::note_declared_locked(const StagedVector& v) {
  // The first declaration noted for a space stands; vectors without an origin add no note.
  if (!v.origin || waiting_spaces_.contains(v.space)) return;
  auto declared = v.origin->spaces.find(v.space);
  if (declared != v.origin->spaces.end()) {
    waiting_spaces_.emplace(v.space, std::make_pair(declared->second.dim, declared->second.metric));
  }
}

Status FileKeyMap::check_declared(std::string_view space, uint32_t dim, Metric metric) const {
  MutexLock lock(mutex_);
  auto found = waiting_spaces_.find(std::string(space));
  // A space with no waiting vectors accepts any dim and metric.
  if (found == waiting_spaces_.end() || found->second == std::make_pair(dim, metric)) return ok_status();
  return Error::format("put: vector space '" + std::string(space) +
                       "' is declared with another dim or metric by another Store of this file");
}

void FileKeyMap::prepare_waiting(const std::vector<StagedVector>& vectors) {
  MutexLock lock(mutex_);
  const size_t needed = waiting_.size() + vectors.size();
  // Grown as push_back grows it: a put at a time must not copy them all.
  if (waiting_.capacity() < needed) waiting_.reserve(std::max(needed, 2 * waiting_.capacity()));
  for (const StagedVector& v : vectors) note_declared_locked(v);
}

void FileKeyMap::add_waiting(std::vector<StagedVector> vectors) {
  MutexLock lock(mutex_);
  // Within the room prepare_waiting made: moves alone.
  for (StagedVector& v : vectors) waiting_.push_back(std::move(v));
}

std::vector<StagedVector> FileKeyMap::take_waiting() {
  MutexLock lock(mutex_);
  std::vector<StagedVector> taken = std::move(waiting_);
  // A moved-from vector has no guaranteed state; clear makes it empty.
  waiting_.clear();
  // Kept so that restore_waiting can reinstate the notes without recomputing them.
  taken_spaces_ = std::move(waiting_spaces_);
  waiting_spaces_.clear();
  std::erase_if(taken, [this](const StagedVector& v) {
    mutex_.assert_held();
    return !live_locked(v);
  });
  return taken;
}

void FileKeyMap::restore_waiting(std::vector<StagedVector> vectors) {
  MutexLock lock(mutex_);
  // Vectors were added since the take: the restored ones go first, and the notes are rebuilt from
  // every vector that remains.
  if (!waiting_.empty()) {
    // Not under one hold of the gate: merge, at the cost of allocating.
    vectors.insert(vectors.end(), std::make_move_iterator(waiting_.begin()), std::make_move_iterator(waiting_.end()));
    waiting_ = std::move(vectors);
    waiting_spaces_.clear();
    for (const StagedVector& v : waiting_) note_declared_locked(v);
    return;
  }
  waiting_ = std::move(vectors);
  // The declarations of the spaces that still have a vector waiting.
  waiting_spaces_ = std::move(taken_spaces_);
  taken_spaces_.clear();
  // A space keeps its note only while a vector of it still waits.
  std::erase_if(waiting_spaces_, [this](const auto& space) {
    mutex_.assert_held();
    return std::none_of(waiting_.begin(), waiting_.end(),
                        [&space](const StagedVector& v) { return v.space == space.first; });
  });
}

bool FileKeyMap::holds_vectors() const {
  MutexLock lock(mutex_);
  // Only vectors whose key still has their frame count; stale ones do not block compaction.
  return std::any_of(waiting_.begin(), waiting_.end(), [this](const StagedVector& v) {
    mutex_.assert_held();
    return live_locked(v);
  });
}

std::vector<StagedVector> FileKeyMap::waiting() const {
  MutexLock lock(mutex_);
  std::vector<StagedVector> live;
  for (const StagedVector& v : waiting_) {
    if (live_locked(v)) live.push_back(v);
  }
  return live;
}

}  // namespace zorbet::db
