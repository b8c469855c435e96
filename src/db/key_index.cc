#include "db/key_index.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/key.h"

namespace zorbet::db {

const KeyEntry* KeyIndex::lookup(uint32_t collection, ByteSpan encoded) const {
  auto keys = by_collection.find(collection);
  return keys == by_collection.end() ? nullptr : keys->second.find(key_view(encoded));
}

KeyEntry* KeyIndex::lookup(uint32_t collection, ByteSpan encoded) {
  return const_cast<KeyEntry*>(static_cast<const KeyIndex*>(this)->lookup(collection, encoded));
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Frame id to the entry its key got, for the vector pass. Built from the
// frames in ascending id: a table indexed by id when the ids are dense
// enough (the usual store), else a binary search, so a file with wildly
// spread ids costs no more memory than its frames.
class FrameEntries {
 public:
  explicit FrameEntries(std::vector<std::pair<uint64_t, KeyEntry*>> frames) : frames_(std::move(frames)) {
    if (frames_.empty()) return;
    first_ = frames_.front().first;
    const uint64_t span = frames_.back().first - first_;
    if (span / 4 < frames_.size() + 1024) {
      dense_.assign(span + 1, nullptr);
      for (const auto& [id, entry] : frames_) dense_[id - first_] = entry;
      frames_.clear();
      frames_.shrink_to_fit();
    }
  }

  KeyEntry* find(uint64_t frame_id) const {
    if (!dense_.empty()) {
      if (frame_id < first_ || frame_id - first_ >= dense_.size()) return nullptr;
      return dense_[frame_id - first_];
    }
    auto it = std::lower_bound(frames_.begin(), frames_.end(), frame_id,
                               [](const std::pair<uint64_t, KeyEntry*>& f, uint64_t id) { return f.first < id; });
    return it != frames_.end() && it->first == frame_id ? it->second : nullptr;
  }

 private:
  std::vector<std::pair<uint64_t, KeyEntry*>> frames_;
  std::vector<KeyEntry*> dense_;
  uint64_t first_ = 0;
};

}  // namespace

Status KeyIndex::rebuild(const FileEngine& engine, RebuildTimes* times) {
  pending.clear();
  by_collection.clear();

  // The frame pass. The walk keeps each Active frame whose metadata is a
  // key, with its key copied out (the walk's bytes last one visit only).
  // Each collection's map is then sized for its frames, so no insert moves
  // an entry, and the keys go in in frame order, each one's slot asked for
  // a few keys ahead so that the table's memory waits overlap. Of two frames
  // of one key the later, larger id wins. Each frame's entry is remembered
  // for the vector pass.
  const Clock::time_point frames_start = Clock::now();
  struct Kept {
    uint64_t frame = 0;
    size_t key_at = 0;
    size_t key_len = 0;
    uint64_t hash = 0;
    KeyMap* keys = nullptr;  // its collection's map (map nodes do not move)
  };
  std::vector<Kept> kept;
  std::string key_bytes;
  // The Active frames bound what is kept (a legacy catalog's count cannot
  // fail without a collection to leave out).
  if (Result<RowCounts> counts = count_frames(engine); counts.ok()) {
    kept.reserve(counts->active);
    key_bytes.reserve(counts->active * 16);
  }
  std::unordered_map<KeyMap*, size_t> frames_of;
  KeyMap* keys = nullptr;
  size_t* keys_frames = nullptr;
  uint32_t keys_collection = 0;
  Status walked = for_each_frame_metadata(
      engine,
      [&](const FrameMetadata& frame) {
        if (!frame.metadata || !Key::well_formed(*frame.metadata)) return true;
        if (keys == nullptr || frame.collection_id != keys_collection) {
          keys = &by_collection[frame.collection_id];
          keys_collection = frame.collection_id;
          keys_frames = &frames_of[keys];
        }
        ++*keys_frames;
        const std::string_view key = key_view(*frame.metadata);
        kept.push_back(Kept{frame.frame_id, key_bytes.size(), key.size(), KeyMap::hash(key), keys});
        key_bytes.append(key);
        return true;
      },
      /*active_only=*/true);
  if (!walked.ok()) {
    if (times) times->frames = seconds_since(frames_start);
    return walked;
  }
  for (const auto& [map, count] : frames_of) map->reserve(count);
  const std::string_view all_keys(key_bytes);
  constexpr size_t kAhead = 8;
  std::vector<std::pair<uint64_t, KeyEntry*>> frames(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i + kAhead < kept.size()) kept[i + kAhead].keys->prefetch(kept[i + kAhead].hash);
    const Kept& k = kept[i];
    KeyEntry* entry = k.keys->insert_hashed(k.hash, all_keys.substr(k.key_at, k.key_len)).first;
    entry->frame = k.frame;
    entry->committed = true;
    frames[i] = {k.frame, entry};
  }
  if (times) times->frames = seconds_since(frames_start);

  // The vector pass: Active vectors of the catalog's embedding spaces, in
  // ascending vector id, appended to their frame's entry. An entry whose
  // vectors span spaces is then ordered by space, stably (so by vector id
  // within a space).
  const Clock::time_point vectors_start = Clock::now();
  std::vector<uint32_t> spaces;
  for (const EmbeddingSpaceDesc& space : embedding_space_rows(engine)) spaces.push_back(space.id);
  const FrameEntries entries(std::move(frames));
  std::vector<KeyEntry*> mixed;
  uint32_t known_space = 0;
  bool known = false;
  for_each_vector(engine, [&](const VectorCatalogEntry& v) {
    if (v.status != VectorStatus::Active) return true;
    if (!known || v.embedding_space_id != known_space) {
      known_space = v.embedding_space_id;
      known = std::binary_search(spaces.begin(), spaces.end(), known_space);
      if (!known) {
        known_space = 0;
        return true;
      }
    }
    KeyEntry* entry = entries.find(v.frame_id);
    if (entry == nullptr) return true;
    if (!entry->vectors.empty() && entry->vectors.back().first > v.embedding_space_id) mixed.push_back(entry);
    entry->vectors.emplace_back(v.embedding_space_id, v.vector_id);
    return true;
  });
  std::sort(mixed.begin(), mixed.end());
  mixed.erase(std::unique(mixed.begin(), mixed.end()), mixed.end());
  for (KeyEntry* entry : mixed) {
    std::stable_sort(entry->vectors.begin(), entry->vectors.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  if (times) times->vectors = seconds_since(vectors_start);
  return ok_status();
}

}  // namespace zorbet::db
