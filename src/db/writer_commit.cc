// The commit of the single writer (writer.h).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
};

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

std::vector<std::vector<float>> sample_of(const std::vector<StagedVector>& staged, std::string_view space,
                                          uint64_t size) {
  std::vector<std::vector<float>> sample;
  for (const StagedVector& v : staged) {
    if (sample.size() >= size) break;
    if (v.space == space) sample.push_back(v.values);
  }
  return sample;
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
  Status staging = ok_status();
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
        if (found == catalog_->catalog.vector_spaces.end()) {
          return Error::format("commit: staged vectors for unknown space '" + space.name + "'");
        }
        space.entry = found->second;
        if (const VectorSpaceEntry::Registered* r = space.entry->registered()) {
          space.id = r->embedding_space_id;
        } else {
          space.planned = true;
        }
      }
    }

    // Calibration, space by space; the first failure ends it.
    for (WaitingSpace& space : spaces) {
      if (space.id) continue;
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
          sample_of(staged_, space.name, std::max<uint64_t>(space.entry->planned()->sample, 1));
      Result<uint32_t> id = calibrate(*engine_, space.name, *space.entry, sample);
      if (!id.ok()) {
        staging = id.error();
        break;
      }
      space.id = *id;
    }

    // The waiting vectors of every space that has an id, in chunks.
    std::unordered_map<std::string_view, uint32_t> ids;
    for (const WaitingSpace& space : spaces) {
      if (space.id) ids.emplace(space.name, *space.id);
    }
    std::vector<StagedId> taken;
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
        auto id = ids.find(v.space);
        if (id == ids.end()) continue;
        Result<uint64_t> vector = put_vector(e, v.values, v.frame, id->second);
        if (!vector.ok()) {
          staging = vector.error();
          break;
        }
        taken.push_back(StagedId{v.key, v.collection, id->second, *vector, v.frame});
        gone[next] = true;
      }
    }

    // What succeeded is known from here on, whatever failed.
    {
      MutexLock lock(catalog_->mutex);
      for (const WaitingSpace& space : spaces) {
        if (!space.planned || !space.id) continue;
        auto found = catalog_->catalog.vector_spaces.find(space.name);
        if (found != catalog_->catalog.vector_spaces.end()) {
          found->second.state = VectorSpaceEntry::Registered{*space.id};
        }
      }
    }
    {
      MutexLock lock(keys_->mutex);
      for (const StagedId& t : taken) {
        KeyEntry* entry = keys_->index.lookup(t.collection, t.key);
        if (entry != nullptr && entry->frame == t.frame) entry->vectors.emplace_back(t.space, t.vector);
      }
    }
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
  return committed.generation;
}

}  // namespace zorbet::db
