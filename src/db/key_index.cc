#include "db/key_index.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/huge_page_allocator.h"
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

// Frame id to the entry its key got, for the vector pass, filled in
// ascending frame id: a table indexed by id when the ids are dense enough
// (the usual store), else a sorted list searched by halves, so a file with
// wildly spread ids costs no more memory than its frames.
class FrameEntries {
 public:
  FrameEntries(uint64_t first, uint64_t last, uint64_t count) : first_(first) {
    if (count > 0 && (last - first) / 4 < count + 1024) {
      dense_.assign(last - first + 1, nullptr);
    } else {
      sparse_.reserve(count);
    }
  }

  // REQUIRES: ids ascending, within [first, last].
  void set(uint64_t frame_id, KeyEntry* entry) {
    if (!dense_.empty()) {
      dense_[frame_id - first_] = entry;
    } else {
      sparse_.emplace_back(frame_id, entry);
    }
  }

  KeyEntry* find(uint64_t frame_id) const {
    if (!dense_.empty()) {
      if (frame_id < first_ || frame_id - first_ >= dense_.size()) return nullptr;
      return dense_[frame_id - first_];
    }
    auto it = std::lower_bound(sparse_.begin(), sparse_.end(), frame_id,
                               [](const std::pair<uint64_t, KeyEntry*>& f, uint64_t id) { return f.first < id; });
    return it != sparse_.end() && it->first == frame_id ? it->second : nullptr;
  }

 private:
  uint64_t first_ = 0;
  std::vector<KeyEntry*, HugePageAllocator<KeyEntry*>> dense_;
  std::vector<std::pair<uint64_t, KeyEntry*>, HugePageAllocator<std::pair<uint64_t, KeyEntry*>>> sparse_;
};

// The last few keys the walk handed over, waiting for their insert while
// the memory of their slots is fetched. Each slot's string keeps its
// buffer, so copying a key in allocates only for a key longer than any
// before it in that slot.
class InsertQueue {
 public:
  explicit InsertQueue(FrameEntries& entries) : entries_(entries) {}

  void push(KeyMap& keys, std::string_view key, uint64_t frame) {
    if (count_ == kDepth) pop();
    Waiting& w = ring_[(head_ + count_) % kDepth];
    w.keys = &keys;
    w.key.assign(key);
    w.hash = KeyMap::hash(key);
    w.frame = frame;
    keys.prefetch(w.hash);
    ++count_;
  }

  void drain() {
    while (count_ > 0) pop();
  }

 private:
  static constexpr size_t kDepth = 8;
  struct Waiting {
    KeyMap* keys = nullptr;
    std::string key;
    uint64_t hash = 0;
    uint64_t frame = 0;
  };

  // Inserts the oldest. Frames of one key come in ascending id: the later,
  // larger id wins.
  void pop() {
    Waiting& w = ring_[head_];
    KeyEntry* entry = w.keys->insert_hashed(w.hash, w.key).first;
    entry->frame = w.frame;
    entry->committed = true;
    entries_.set(w.frame, entry);
    head_ = (head_ + 1) % kDepth;
    --count_;
  }

  FrameEntries& entries_;
  std::array<Waiting, kDepth> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace

uint64_t next_key_stamp() {
  static std::atomic<uint64_t> count{0};
  return count.fetch_add(1, std::memory_order_relaxed) + 1;
}

Status KeyIndex::rebuild(const FileEngine& engine, RebuildTimes* times, bool leave_out_staged) {
  pending.clear();
  by_collection.clear();
  view = next_key_stamp();

  // The frame pass. First the Active frames are counted by collection from
  // the frame table, so that each collection's map is sized once and never
  // moves an entry while it fills. Then the metadata walk hands each frame
  // whose metadata is a key to a short queue that asks for the key's slot
  // and inserts it a few frames later, so that the table's memory waits
  // overlap. Each frame's entry is remembered for the vector pass.
  const Clock::time_point frames_start = Clock::now();
  Result<ActiveFrames> active = active_frames(engine);
  if (!active.ok()) {
    if (times) times->frames = seconds_since(frames_start);
    return active.error();
  }
  auto active_of = [&](uint32_t collection) -> uint64_t {
    auto it = std::lower_bound(active->per_collection.begin(), active->per_collection.end(),
                               std::pair<uint32_t, uint64_t>(collection, 0));
    return it != active->per_collection.end() && it->first == collection ? it->second : 0;
  };
  FrameEntries entries(active->first_id, active->last_id, active->total);
  InsertQueue queue(entries);
  KeyMap* keys = nullptr;
  uint32_t keys_collection = 0;
  // Frames another Store of the file staged and has not committed stay its
  // own until a commit writes them: this Store's writes of those keys are
  // refused as another handle's (file_key_map.h).
  const bool any_staged = leave_out_staged && frames_staged(engine);
  Status walked = for_each_frame_metadata(
      engine,
      [&](const FrameMetadata& frame) {
        if (!frame.metadata || !Key::well_formed(*frame.metadata)) return true;
        engine.engine_lock.assert_held_shared();
        if (any_staged && frame_staged(engine, frame.frame_id)) return true;
        if (keys == nullptr || frame.collection_id != keys_collection) {
          keys_collection = frame.collection_id;
          auto [inner, made] = by_collection.try_emplace(keys_collection);
          if (made) inner->second.reserve(active_of(keys_collection));
          keys = &inner->second;
        }
        queue.push(*keys, key_view(*frame.metadata), frame.frame_id);
        return true;
      },
      /*active_only=*/true);
  queue.drain();
  if (times) times->frames = seconds_since(frames_start);
  ZORBET_TRY(walked);

  // The vector pass: Active vectors of the catalog's embedding spaces, in
  // ascending vector id, appended to their frame's entry. An entry whose
  // vectors span spaces is then ordered by space, stably (so by vector id
  // within a space).
  const Clock::time_point vectors_start = Clock::now();
  std::vector<uint32_t> spaces;
  for (const EmbeddingSpaceDesc& space : embedding_space_rows(engine)) spaces.push_back(space.id);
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

void settle_committed(const FileEngine& engine, KeyIndex& index) {
  std::erase_if(index.pending, [&](const std::pair<uint32_t, std::string>& p) {
    engine.engine_lock.assert_held_shared();
    KeyEntry* entry =
        index.lookup(p.first, ByteSpan(reinterpret_cast<const uint8_t*>(p.second.data()), p.second.size()));
    if (entry == nullptr) return true;
    if (!entry->committed && frame_staged(engine, entry->frame)) return false;
    entry->committed = true;
    return true;
  });
}

}  // namespace zorbet::db
