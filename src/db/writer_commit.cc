// The commit of the single writer (writer.h).
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/file_key_map.h"
#include "db/owned_writer.h"
#include "db/vector_space_calibration.h"
#include "db/writer.h"

namespace zorbet::db {
namespace {

// A space of the waiting vectors, as the catalog held it at the start.
struct WaitingSpace {
  std::string name;
  // Set under the schema mutex before any use.
  std::optional<VectorSpaceEntry> entry;
  // Known once registered or adopted.
  std::optional<uint32_t> id;
  // Was planned: the catalog learns its id at the end.
  bool planned = false;
};

// One vector put_vector took: the key's entry gets its id.
struct StagedId {
  Bytes key;
  uint32_t collection = 0;
  uint32_t space = 0;
  uint64_t vector = 0;
  uint64_t frame = 0;
  // None for the committing writer's own.
  std::shared_ptr<const StagedOrigin> origin;
};

// The entry of `space` as the first closed writer that handed over one of
// its vectors declared it, or null.
const VectorSpaceEntry* origin_entry(const std::vector<StagedVector>& staged, std::string_view space) {
  for (const StagedVector& v : staged) {
    if (v.space != space || !v.origin) continue;
    auto found = v.origin->spaces.find(space);
    if (found != v.origin->spaces.end()) return &found->second;
  }
  return nullptr;
}

// A handed-over vector belongs in `entry`'s space only when its own Store
// declared the space alike.
bool fits(const StagedVector& v, const VectorSpaceEntry& entry) {
  if (v.values.size() != entry.dim) return false;
  if (!v.origin) return true;
  auto declared = v.origin->spaces.find(v.space);
  return declared != v.origin->spaces.end() && declared->second.dim == entry.dim &&
         declared->second.metric == entry.metric;
}

// The first `size` waiting vectors of `space` that belong in `entry`'s
// space, in staging order.
std::vector<std::vector<float>> sample_of(const std::vector<StagedVector>& staged, std::string_view space,
                                          const VectorSpaceEntry& entry, uint64_t size) {
  std::vector<std::vector<float>> sample;
  for (const StagedVector& v : staged) {
    if (sample.size() >= size) break;
    if (v.space == space && fits(v, entry)) sample.push_back(v.values);
  }
  return sample;
}

// Withdraws the record of `v` whole: its staged vectors, its frame (with
// its text), its key in the file's map and in its Store's index. A refusal
// (the mutator guard refuses every change, and then every commit too)
// leaves it for the next commit to meet again.
void withdraw_record(FileEngine& engine, FileKeyMap* file_keys, const StagedVector& v, uint64_t own_view)
    REQUIRES(engine.engine_lock) {
  if (!discard_staged_vectors(engine, v.frame).ok()) return;
  if (!delete_frame(engine, v.frame).ok()) return;
  std::shared_ptr<LockedKeyIndex> keys = v.origin ? v.origin->keys.lock() : nullptr;
  // Removed for the Store that put it: its own later put of the key is no
  // stale view.
  if (file_keys != nullptr)
    file_keys->erase(v.collection, ByteSpan(v.key), !v.origin ? own_view : keys ? keys->view : 0);
  if (keys) {
    MutexLock lock(keys->mutex);
    auto collection = keys->index.by_collection.find(v.collection);
    if (collection == keys->index.by_collection.end()) return;
    const KeyEntry* entry = collection->second.find(key_view(ByteSpan(v.key)));
    if (entry != nullptr && entry->frame == v.frame) collection->second.erase(key_view(ByteSpan(v.key)));
  }
}

// Every space this commit registered or adopted becomes Registered in
// `catalog` where it is planned there alike.
void register_planned(const std::vector<WaitingSpace>& spaces, const std::shared_ptr<LockedCatalog>& catalog) {
  MutexLock lock(catalog->mutex);
  for (const WaitingSpace& space : spaces) {
    if (!space.id) continue;
    auto found = catalog->catalog.vector_spaces.find(space.name);
    if (found == catalog->catalog.vector_spaces.end() || !found->second.planned()) continue;
    if (found->second.dim != space.entry->dim || found->second.metric != space.entry->metric) continue;
    found->second.state = VectorSpaceEntry::Registered{*space.id};
  }
}

// Calls `apply` on each taken vector with its Store's index, under that
// index's mutex, one run of one Store at a time: `own` for the committing
// writer's vectors (skipped when null), the origin's index for the others
// (skipped when that Store is gone).
template <class Apply>
void for_each_key_index(const std::vector<StagedId>& taken, const std::shared_ptr<LockedKeyIndex>& own, Apply apply) {
  size_t i = 0;
  while (i < taken.size()) {
    const StagedOrigin* origin = taken[i].origin.get();
    size_t end = i;
    while (end < taken.size() && taken[end].origin.get() == origin) ++end;
    std::shared_ptr<LockedKeyIndex> keys = origin == nullptr ? own : origin->keys.lock();
    if (keys) {
      MutexLock lock(keys->mutex);
      for (size_t k = i; k < end; ++k) apply(keys->index, taken[k]);
    }
    i = end;
  }
}

// The newest "zorbet-db" space of the name: adopted when it agrees, else the
// commit's refusal; none when there is no such space.
Result<std::optional<uint32_t>> adoptable(SharedEngine& shared, const WaitingSpace& space) {
  ZORBET_ASSIGN_OR_RETURN(EngineReadGuard guard, shared.read());
  const FileEngine& e = *guard;
  e.engine_lock.assert_held_shared();
  const EmbeddingSpaceDesc* live = newest_embedding_space(e, space.name, kDbProducer);
  if (live == nullptr) return std::optional<uint32_t>();
  if (live->dim != space.entry->dim || live->metric != space.entry->metric) {
    return Error::format("commit: vector space '" + space.name + "' is registered with another dim or metric");
  }
  return std::optional<uint32_t>(live->id);
}

// The calibration step of a planned space (vector_space_calibration.h): a
// codec fitted to `sample`, or the prebuilt parameters, registered with the
// space; the space's id. A live space of the name registered meanwhile is
// adopted there.
Result<uint32_t> calibrate(SharedEngine& shared, std::string_view name, const VectorSpaceEntry& entry,
                           std::span<const std::vector<float>> sample) EXCLUDES(shared.engine().engine_lock) {
  const Codec& codec = entry.planned()->codec;
  if (const Codec::Prebuilt* prebuilt = codec.as_prebuilt()) {
    ZORBET_ASSIGN_OR_RETURN(EngineWriteGuard guard, shared.write());
    FileEngine& e = *guard;
    e.engine_lock.assert_held();
    ZORBET_ASSIGN_OR_RETURN(RegisteredSpace space,
                            register_prebuilt_space(e, name, entry.dim, entry.metric, prebuilt->params));
    return space.embedding_space_id;
  }
  ZORBET_ASSIGN_OR_RETURN(RegisteredSpace space,
                          calibrate_vector_space(shared, name, entry.dim, entry.metric, codec, sample));
  return space.embedding_space_id;
}

}  // namespace

Result<uint64_t> OwnedWriter::commit() {
  ZORBET_TRY(engine_->check_owner());
  // What closed writers handed to the file goes first: it was staged first.
  if (!file_keys_) file_keys_ = FileKeyMap::existing(*engine_);
  if (file_keys_) {
    std::vector<StagedVector> held = file_keys_->take_held();
    if (!held.empty()) {
      held.insert(held.end(), std::make_move_iterator(staged_.begin()), std::make_move_iterator(staged_.end()));
      staged_ = std::move(held);
    }
  }
  Status staging = ok_status();
  std::vector<StagedId> taken;
  if (!staged_.empty()) {
    std::vector<WaitingSpace> spaces;
    for (const StagedVector& v : staged_) {
      if (std::none_of(spaces.begin(), spaces.end(), [&](const WaitingSpace& s) { return s.name == v.space; })) {
        spaces.push_back(WaitingSpace{v.space, std::nullopt, std::nullopt, false});
      }
    }
    {
      MutexLock lock(catalog_->mutex);
      for (WaitingSpace& space : spaces) {
        auto found = catalog_->catalog.vector_spaces.find(space.name);
        if (found != catalog_->catalog.vector_spaces.end()) {
          space.entry = found->second;
        } else if (const VectorSpaceEntry* handed = origin_entry(staged_, space.name)) {
          // Only a closed writer of another Store declared it.
          space.entry = *handed;
        } else if (std::any_of(staged_.begin(), staged_.end(),
                               [&](const StagedVector& v) { return !v.origin && v.space == space.name; })) {
          return Error::format("commit: staged vectors for unknown space '" + space.name + "'");
        } else {
          // Handed over by a writer whose catalog no longer knew the space:
          // its records are withdrawn below.
          continue;
        }
        if (const VectorSpaceEntry::Registered* r = space.entry->registered()) {
          space.id = r->embedding_space_id;
        } else {
          space.planned = true;
        }
      }
    }

    // Calibration, space by space; the first failure ends it.
    for (WaitingSpace& space : spaces) {
      if (space.id || !space.entry) continue;
      Result<std::optional<uint32_t>> adopted = adoptable(*engine_, space);
      if (!adopted.ok()) {
        staging = adopted.error();
        break;
      }
      if (*adopted) {
        space.id = **adopted;
        continue;
      }
      const std::vector<std::vector<float>> sample =
          sample_of(staged_, space.name, *space.entry, std::max<uint64_t>(space.entry->planned()->sample, 1));
      Result<uint32_t> id = calibrate(*engine_, space.name, *space.entry, sample);
      if (!id.ok()) {
        staging = id.error();
        break;
      }
      space.id = *id;
    }

    // The waiting vectors of every space that has an id, in chunks.
    std::unordered_map<std::string_view, const WaitingSpace*> ids;
    for (const WaitingSpace& space : spaces) {
      if (space.id) ids.emplace(space.name, &space);
    }
    std::vector<bool> gone(staged_.size(), false);
    size_t next = 0;
    while (staging.ok() && next < staged_.size()) {
      Result<EngineWriteGuard> locked = engine_->write();
      if (!locked.ok()) {
        staging = locked.error();
        break;
      }
      FileEngine& e = **locked;
      e.engine_lock.assert_held();
      const size_t end = std::min(staged_.size(), next + kCommitStagingChunk);
      for (; next < end; ++next) {
        const StagedVector& v = staged_[next];
        // A record replaced, deleted or forgotten since: its vector goes
        // with it.
        if (file_keys_ && file_keys_->frame(v.collection, ByteSpan(v.key)) != v.frame) {
          gone[next] = true;
          continue;
        }
        auto space = ids.find(v.space);
        if (space == ids.end() && !v.origin) continue;
        if (space == ids.end() || !fits(v, *space->second->entry)) {
          // Unknown to every catalog, or declared otherwise by the Store
          // that put it: no commit could write the vector, so the record is
          // withdrawn rather than written without it or left to fail every
          // commit of the file.
          withdraw_record(e, file_keys_.get(), v, keys_->view);
          gone[next] = true;
          continue;
        }
        Result<uint64_t> vector = put_vector(e, v.values, v.frame, *space->second->id);
        if (!vector.ok()) {
          staging = vector.error();
          break;
        }
        taken.push_back(StagedId{v.key, v.collection, *space->second->id, *vector, v.frame, v.origin});
        gone[next] = true;
      }
    }

    // What succeeded is known from here on, whatever failed.
    register_planned(spaces, catalog_);
    {
      std::vector<std::shared_ptr<LockedCatalog>> others;
      for (const StagedVector& v : staged_) {
        if (!v.origin) continue;
        std::shared_ptr<LockedCatalog> other = v.origin->catalog.lock();
        if (other && other != catalog_ && std::find(others.begin(), others.end(), other) == others.end()) {
          others.push_back(std::move(other));
        }
      }
      for (const std::shared_ptr<LockedCatalog>& other : others) register_planned(spaces, other);
    }
    for_each_key_index(taken, keys_, [](KeyIndex& index, const StagedId& t) {
      KeyEntry* entry = index.lookup(t.collection, t.key);
      if (entry != nullptr && entry->frame == t.frame) entry->vectors.emplace_back(t.space, t.vector);
    });
    size_t i = 0;
    std::erase_if(staged_, [&](const StagedVector&) { return gone[i++]; });
    ZORBET_TRY(staging);
  }

  ZORBET_ASSIGN_OR_RETURN(CommitResult committed, commit_with_group_sync(*engine_));
  {
    MutexLock lock(keys_->mutex);
    KeyIndex& index = keys_->index;
    for (const auto& [collection, key] : index.pending) {
      KeyEntry* entry = index.lookup(collection, ByteSpan(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
      if (entry != nullptr) entry->committed = true;
    }
    index.pending.clear();
  }
  // The records of other Stores written whole by this commit; their other
  // keys wait for their own Store's next commit.
  for_each_key_index(taken, nullptr, [](KeyIndex& index, const StagedId& t) {
    KeyEntry* entry = index.lookup(t.collection, t.key);
    if (entry != nullptr && entry->frame == t.frame) entry->committed = true;
  });
  return committed.generation;
}

}  // namespace zorbet::db
