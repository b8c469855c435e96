// The commit of the single writer (writer.h).
#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/write_fault_point.h"
#include "db/file_key_map.h"
#include "db/owned_writer.h"
#include "db/shortened_vector_warning.h"
#include "db/vector_space_calibration.h"
#include "db/writer.h"

namespace zorbet::db {
namespace {

// A space of the waiting vectors.
struct WaitingSpace {
  std::string name;
  // As the Store that put its first waiting vector declared it.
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
  std::shared_ptr<const StagedOrigin> origin;
};

// The entry of `space` as the Store that put its first waiting vector
// declared it, or null.
const VectorSpaceEntry* origin_entry(const std::vector<StagedVector>& staged, std::string_view space) {
  for (const StagedVector& v : staged) {
    if (v.space != space || !v.origin) continue;
    auto found = v.origin->spaces.find(space);
    if (found != v.origin->spaces.end()) return &found->second;
  }
  return nullptr;
}

// A waiting vector belongs in `entry`'s space only when its own Store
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

// Calls `apply` on each taken vector with the index of the Store that put
// it, under that index's mutex, one run of one origin at a time (skipped
// when that Store is gone).
template <class Apply>
void for_each_key_index(const std::vector<StagedId>& taken, Apply apply) {
  size_t i = 0;
  while (i < taken.size()) {
    const StagedOrigin* origin = taken[i].origin.get();
    size_t end = i;
    while (end < taken.size() && taken[end].origin.get() == origin) ++end;
    std::shared_ptr<LockedKeyIndex> keys = origin == nullptr ? nullptr : origin->keys.lock();
    if (keys) {
      MutexLock lock(keys->mutex);
      for (size_t k = i; k < end; ++k) apply(keys->index, taken[k]);
    }
    i = end;
  }
}

// Room in each key's entry for the ids of the waiting vectors this commit
// may stage, made before the first is staged: the entries then learn the
// ids without allocating, so nothing can fail between a vector staged and
// its key's entry knowing it. A Store gone since has no entry to make room
// in; an entry replaced since is not given the id.
void make_key_entry_room(const std::vector<StagedVector>& staged) {
  write_fault_point(WritePoint::CommitKeyEntries);
  // By origin, so that each index is locked once and an entry's room
  // counts all of its key's vectors.
  std::vector<const StagedVector*> by_origin;
  by_origin.reserve(staged.size());
  for (const StagedVector& v : staged) by_origin.push_back(&v);
  std::stable_sort(by_origin.begin(), by_origin.end(), [](const StagedVector* a, const StagedVector* b) {
    return std::less<const StagedOrigin*>()(a->origin.get(), b->origin.get());
  });
  std::unordered_map<KeyEntry*, size_t> wanted;
  for (size_t i = 0, end = 0; i < by_origin.size(); i = end) {
    const StagedOrigin* origin = by_origin[i]->origin.get();
    while (end < by_origin.size() && by_origin[end]->origin.get() == origin) ++end;
    std::shared_ptr<LockedKeyIndex> keys = origin == nullptr ? nullptr : origin->keys.lock();
    if (!keys) continue;
    MutexLock lock(keys->mutex);
    wanted.clear();
    for (size_t k = i; k < end; ++k) {
      const StagedVector& v = *by_origin[k];
      KeyEntry* entry = keys->index.lookup(v.collection, ByteSpan(v.key));
      if (entry != nullptr && entry->frame == v.frame) ++wanted[entry];
    }
    for (const auto& [entry, more] : wanted) entry->vectors.reserve(entry->vectors.size() + more);
  }
}

// The catalogs of the other Stores that put the waiting vectors, each once.
std::vector<std::shared_ptr<LockedCatalog>> other_catalogs(const std::vector<StagedVector>& staged,
                                                           const std::shared_ptr<LockedCatalog>& own) {
  std::vector<std::shared_ptr<LockedCatalog>> others;
  for (const StagedVector& v : staged) {
    std::shared_ptr<LockedCatalog> other = v.origin ? v.origin->catalog.lock() : nullptr;
    if (other && other != own && std::find(others.begin(), others.end(), other) == others.end()) {
      others.push_back(std::move(other));
    }
  }
  return others;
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

// The waiting vectors a commit took out of the file, and which of them it
// staged. Whatever ends the commit, an error or an exception, those it did
// not stage go back to the file before the gate is released (the guard
// lives inside the gate's scope), so their frames, which stay staged, never
// lose them.
class TakenVectors {
 public:
  explicit TakenVectors(FileKeyMap& map) REQUIRES(map.gate()) : vectors(map.take_waiting()), map_(map) {}
  ~TakenVectors() { hand_back(); }
  TakenVectors(const TakenVectors&) = delete;
  TakenVectors& operator=(const TakenVectors&) = delete;

  // Gives back those not staged; once. Allocates nothing (restore_waiting).
  void hand_back() {
    if (handed_back_) return;
    handed_back_ = true;
    // Sized before the first vector is staged: unsized, none was.
    if (staged.size() == vectors.size()) {
      size_t i = 0;
      std::erase_if(vectors, [&](const StagedVector&) { return staged[i++]; });
    }
    map_.gate().assert_held();
    if (!vectors.empty()) map_.restore_waiting(std::move(vectors));
  }

  std::vector<StagedVector> vectors;
  // staged[i]: vectors[i] is staged in the engine, or dropped with its
  // record.
  std::vector<bool> staged;

 private:
  FileKeyMap& map_;
  bool handed_back_ = false;
};

// Steps 2 to 4 of the commit (writer.h) over the vectors taken out: the
// spaces, their calibration and the staging, filling `spaces`, `gone` and
// `taken` as it goes; the first failure ends it. The key of each vector
// staged moves to `taken`.
Status calibrate_and_stage(SharedEngine& shared, FileKeyMap& file_keys, std::vector<StagedVector>& staged,
                           std::vector<WaitingSpace>& spaces, std::vector<bool>& gone, std::vector<StagedId>& taken)
    REQUIRES(file_keys.gate()) {
  // Each space as the Store that put its first waiting vector declared it
  // (a put refuses vectors of a space declared otherwise).
  for (const StagedVector& v : staged) {
    if (std::any_of(spaces.begin(), spaces.end(), [&](const WaitingSpace& s) { return s.name == v.space; })) continue;
    WaitingSpace space{v.space, std::nullopt, std::nullopt, false};
    if (const VectorSpaceEntry* declared = origin_entry(staged, v.space)) {
      space.entry = *declared;
      if (const VectorSpaceEntry::Registered* r = space.entry->registered()) {
        space.id = r->embedding_space_id;
      } else {
        space.planned = true;
      }
    }
    spaces.push_back(std::move(space));
  }
  write_fault_point(WritePoint::CommitSpaces);

  // Calibration, space by space.
  for (WaitingSpace& space : spaces) {
    if (space.id || !space.entry) continue;
    ZORBET_ASSIGN_OR_RETURN(const std::optional<uint32_t> adopted, adoptable(shared, space));
    file_keys.note_calibration();
    if (adopted) {
      space.id = *adopted;
      continue;
    }
    const std::vector<std::vector<float>> sample =
        sample_of(staged, space.name, *space.entry, std::max<uint64_t>(space.entry->planned()->sample, 1));
    write_fault_point(WritePoint::CommitSample);
    ZORBET_ASSIGN_OR_RETURN(space.id, calibrate(shared, space.name, *space.entry, sample));
    write_fault_point(WritePoint::CommitCalibrated);
  }

  // The waiting vectors of every space that has an id, in chunks. Room for
  // every id first: once a vector is staged, noting it cannot fail.
  std::unordered_map<std::string_view, const WaitingSpace*> ids;
  for (const WaitingSpace& space : spaces) {
    if (space.id) ids.emplace(space.name, &space);
  }
  taken.reserve(staged.size());
  gone.assign(staged.size(), false);
  size_t next = 0;
  while (next < staged.size()) {
    ZORBET_ASSIGN_OR_RETURN(EngineWriteGuard locked, shared.write());
    FileEngine& e = *locked;
    e.engine_lock.assert_held();
    const size_t end = std::min(staged.size(), next + kCommitStagingChunk);
    for (; next < end; ++next) {
      StagedVector& v = staged[next];
      // A record replaced, deleted or forgotten since: its vector goes
      // with it.
      if (file_keys.frame(v.collection, ByteSpan(v.key)) != v.frame) {
        gone[next] = true;
        continue;
      }
      auto space = ids.find(v.space);
      if (space == ids.end() || !fits(v, *space->second->entry)) {
        // The put checked the space and its declaration: never written
        // without its vector, the record keeps waiting.
        return Error::bug("commit: a waiting vector of space '" + v.space + "' has no space to go to");
      }
      ZORBET_ASSIGN_OR_RETURN(const uint64_t vector, put_vector(e, v.values, v.frame, *space->second->id));
      gone[next] = true;
      // Its key moves: a staged vector is not handed back.
      taken.push_back(StagedId{std::move(v.key), v.collection, *space->second->id, vector, v.frame, v.origin});
      write_fault_point(WritePoint::CommitStaging);
    }
  }
  return ok_status();
}

}  // namespace

Result<uint64_t> OwnedWriter::commit() {
  ZORBET_TRY(engine_->check_owner());
  if (!file_keys_) file_keys_ = FileKeyMap::of(*engine_, *keys_);
  if (!file_keys_) {
    // The slot gives nothing in a child made by fork(): the engine's own
    // refusal says why.
    ZORBET_TRY(engine_->read());
    return Error::bug("commit: the file's attachment slot holds something else");
  }
  // Held to the end of the engine's commit: no put adds a waiting vector
  // whose frame this commit would write without it.
  MutexLock gate(file_keys_->gate());
  // Logged as the commit returns, whatever it returns.
  ShortenedVectorWarning shortened;
  // What this process staged since the compaction is in the new file's
  // engine, which this commit cannot reach: never report it written.
  ZORBET_TRY(check_not_replaced_by_compaction(engine_->engine()));
  TakenVectors taken_out(*file_keys_);
  std::vector<StagedId> taken;
  if (!taken_out.vectors.empty()) {
    std::vector<StagedVector>& staged = taken_out.vectors;
    // What the steps after the staging need is made first: from the first
    // vector staged on, nothing allocates until every key's entry knows the
    // ids staged. An exception here leaves every vector to the guard.
    make_key_entry_room(staged);
    const std::vector<std::shared_ptr<LockedCatalog>> others = other_catalogs(staged, catalog_);
    std::vector<WaitingSpace> spaces;
    Status staging = ok_status();
    // An exception (an allocation that failed) ends the steps as an error
    // does: what succeeded is brought up to date below, the rest goes back
    // to the file, and then it goes on.
    std::exception_ptr thrown;
    try {
      staging = calibrate_and_stage(*engine_, *file_keys_, staged, spaces, taken_out.staged, taken);
    } catch (...) {
      thrown = std::current_exception();
    }

    // What succeeded is known from here on, whatever failed.
    register_planned(spaces, catalog_);
    for (const std::shared_ptr<LockedCatalog>& other : others) register_planned(spaces, other);
    // Each entry has room for these (make_key_entry_room).
    for_each_key_index(taken, [](KeyIndex& index, const StagedId& t) {
      KeyEntry* entry = index.lookup(t.collection, t.key);
      if (entry != nullptr && entry->frame == t.frame) entry->vectors.emplace_back(t.space, t.vector);
    });
    // Those not staged wait for the next commit, ahead of any put since.
    taken_out.hand_back();
    if (thrown) std::rethrow_exception(thrown);
    ZORBET_TRY(staging);
  }

  ZORBET_ASSIGN_OR_RETURN(CommitResult committed, commit_with_group_sync(*engine_));
  // What the staging above and the batch writer encoded.
  shortened.add(std::move(committed.report.shortened_vectors));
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
  for_each_key_index(taken, [](KeyIndex& index, const StagedId& t) {
    KeyEntry* entry = index.lookup(t.collection, t.key);
    if (entry != nullptr && entry->frame == t.frame) entry->committed = true;
  });
  return committed.generation;
}

}  // namespace zorbet::db
