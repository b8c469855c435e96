#include "file/engine/commit/index_deltas.h"

#include <algorithm>
#include <functional>

#include "file/engine/commit/index_writers.h"

namespace zorbet {
namespace {

bool key_less(const TimeIndexEntry& a, const TimeIndexEntry& b) {
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return a.frame_id < b.frame_id;
}

bool same_key(const TimeIndexEntry& a, const TimeIndexEntry& b) {
  return a.created_at == b.created_at && a.frame_id == b.frame_id;
}

// The first entry of `entries` from `from` on whose key is not below `key`'s.
size_t key_lower_bound(std::span<const TimeIndexEntry> entries, size_t from, const TimeIndexEntry& key) {
  return static_cast<size_t>(
      std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.end(), key, key_less) -
      entries.begin());
}

TimeIndexEntry entry_of(const FrameRow& row) {
  return TimeIndexEntry{row.frame_id, row.created_at, row.updated_at, row.collection_id};
}

void sort_by_key(std::vector<TimeIndexEntry>& entries) {
  if (!std::is_sorted(entries.begin(), entries.end(), key_less)) std::sort(entries.begin(), entries.end(), key_less);
}

// The merge of a sorted `base` with the sorted `removed` dropped (those
// present) and the sorted `added` inserted, as pieces of both; an added
// value never equals a base value that is not removed.
template <class T, class Less>
std::vector<std::span<const T>> merged_pieces(std::span<const T> base, std::span<const T> removed,
                                              std::span<const T> added, Less less) {
  auto lower = [&](size_t from, const T& key) {
    return static_cast<size_t>(
        std::lower_bound(base.begin() + static_cast<std::ptrdiff_t>(from), base.end(), key, less) - base.begin());
  };
  std::vector<std::span<const T>> pieces;
  size_t from = 0;  // the first base value not yet placed
  size_t next_added = 0;
  // Places the base values before `to` and, among them, every added value
  // whose place is before `to` (or at it).
  auto place_until = [&](size_t to) {
    while (next_added < added.size()) {
      const size_t at = lower(from, added[next_added]);
      if (at > to) break;
      if (at > from) pieces.push_back(base.subspan(from, at - from));
      from = at;
      size_t end = next_added + 1;
      while (end < added.size() && (at == base.size() || less(added[end], base[at]))) ++end;
      pieces.push_back(added.subspan(next_added, end - next_added));
      next_added = end;
    }
    if (to > from) pieces.push_back(base.subspan(from, to - from));
    from = to;
  };
  for (const T& gone : removed) {
    const size_t at = lower(from, gone);
    place_until(at);
    if (at < base.size() && !less(gone, base[at])) from = at + 1;
  }
  place_until(base.size());
  return pieces;
}

// The same merge done in place on `entries`: each stretch between two
// dropped values moves down once; the added values are appended, and merged
// in only when one sorts before the last kept value.
template <class T, class Less>
void apply_merge(std::vector<T>& entries, std::span<const T> removed, std::span<const T> added, Less less) {
  if (!removed.empty()) {
    auto lower = [&](size_t from, const T& key) {
      return static_cast<size_t>(
          std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(from), entries.end(), key, less) -
          entries.begin());
    };
    size_t write = lower(0, removed.front());
    size_t read = write;
    for (const T& gone : removed) {
      const size_t at = lower(read, gone);
      if (at >= entries.size() || less(gone, entries[at])) continue;
      if (write != read) {
        std::copy(entries.begin() + static_cast<std::ptrdiff_t>(read),
                  entries.begin() + static_cast<std::ptrdiff_t>(at),
                  entries.begin() + static_cast<std::ptrdiff_t>(write));
      }
      write += at - read;
      read = at + 1;
    }
    if (write != read) {
      std::copy(entries.begin() + static_cast<std::ptrdiff_t>(read), entries.end(),
                entries.begin() + static_cast<std::ptrdiff_t>(write));
    }
    write += entries.size() - read;
    entries.resize(write);
  }
  if (!added.empty()) {
    const size_t middle = entries.size();
    const bool after_all = entries.empty() || less(entries.back(), added.front());
    entries.insert(entries.end(), added.begin(), added.end());
    if (!after_all) {
      std::inplace_merge(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(middle), entries.end(), less);
    }
  }
}

// The same, taking the added values: into an empty list they move whole.
template <class T, class Less>
void apply_merge(std::vector<T>& entries, std::span<const T> removed, std::vector<T>&& added, Less less) {
  if (entries.empty()) {
    // Nothing to drop, and `added` is sorted: it is the result.
    entries = std::move(added);
    return;
  }
  apply_merge<T>(entries, removed, std::span<const T>(added), less);
}

}  // namespace

// ------------------------------------------------------------- time index

TimeIndexDelta time_index_delta(std::span<const TimeIndexEntry> committed, const FrameTable& frames,
                                const SortedIdSet<uint64_t>& dirty_frame_ids) {
  TimeIndexDelta delta;
  for (uint64_t id : dirty_frame_ids) {
    const FrameRow* row = frames.find(id);
    if (row == nullptr) continue;
    const TimeIndexEntry now = entry_of(*row);
    // New frames sort after every committed one unless given an earlier
    // creation time: no search for them.
    const TimeIndexEntry* was = nullptr;
    if (!committed.empty() && !key_less(committed.back(), now)) {
      const size_t at = key_lower_bound(committed, 0, now);
      if (at < committed.size() && same_key(committed[at], now)) was = &committed[at];
    }
    if (was != nullptr && row->is_active() && *was == now) continue;
    if (was != nullptr) delta.removed.push_back(*was);
    if (row->is_active()) delta.added.push_back(now);
  }
  sort_by_key(delta.removed);
  sort_by_key(delta.added);
  return delta;
}

std::vector<std::span<const TimeIndexEntry>> time_index_pieces(std::span<const TimeIndexEntry> committed,
                                                               const TimeIndexDelta& delta) {
  return merged_pieces<TimeIndexEntry>(committed, delta.removed, delta.added, key_less);
}

void apply_time_index_delta(std::vector<TimeIndexEntry>& entries, const TimeIndexDelta& delta) {
  apply_merge<TimeIndexEntry>(entries, delta.removed, delta.added, key_less);
}

void apply_time_index_delta(std::vector<TimeIndexEntry>& entries, TimeIndexDelta&& delta) {
  apply_merge<TimeIndexEntry>(entries, delta.removed, std::move(delta.added), key_less);
}

bool time_index_in_step(std::span<const TimeIndexEntry> entries, const FrameTable& frames) {
  // Usually frame ids and creation times rise together, and one walk in
  // frame-id order settles it.
  size_t i = 0;
  bool same_order = true;
  for (const FrameRow& row : frames.rows()) {
    if (!row.is_active()) continue;
    if (i == entries.size() || entries[i] != entry_of(row)) {
      same_order = false;
      break;
    }
    ++i;
  }
  if (same_order) return i == entries.size();
  std::vector<TimeIndexEntry> rows = active_time_index_rows(frames);
  sort_by_key(rows);
  return std::equal(rows.begin(), rows.end(), entries.begin(), entries.end());
}

// ------------------------------------------------------ collection filters

std::unordered_map<uint32_t, CollectionFilterDelta> collection_filter_deltas(
    const CatalogTables& tables, const SortedIdSet<uint64_t>& dirty_frame_ids,
    const SortedIdSet<uint64_t>& dirty_vector_ids, std::span<const uint32_t> collection_ids) {
  std::unordered_map<uint32_t, CollectionFilterDelta> deltas;
  deltas.reserve(collection_ids.size());
  for (uint32_t c : collection_ids) deltas[c];
  // Changed rows mostly come in runs of one collection: the last lookup is
  // kept (references into the map stay valid, nothing is inserted below).
  uint32_t last_collection = 0;
  CollectionFilterDelta* last = nullptr;
  bool looked_up = false;
  auto delta_of = [&](uint32_t c) -> CollectionFilterDelta* {
    if (!looked_up || c != last_collection) {
      auto it = deltas.find(c);
      last = it != deltas.end() ? &it->second : nullptr;
      last_collection = c;
      looked_up = true;
    }
    return last;
  };
  // Both dirty sets ascend, so each collection's lists do too.
  for (uint64_t id : dirty_frame_ids) {
    const FrameRow* row = tables.frames.find(id);
    if (row == nullptr) continue;
    CollectionFilterDelta* delta = delta_of(row->collection_id);
    if (delta == nullptr) continue;
    delta->removed_frames.push_back(id);
    if (row->status != FrameStatus::Deleted) delta->added_frames.push_back(id);
  }
  for (uint64_t id : dirty_vector_ids) {
    const VectorCatalogEntry* row = tables.vectors.find(id);
    if (row == nullptr) continue;
    CollectionFilterDelta* delta = delta_of(row->collection_id);
    if (delta == nullptr) continue;
    delta->removed_vectors.push_back(id);
    if (row->status != VectorStatus::Deleted) delta->added_vectors.push_back(id);
  }
  return deltas;
}

std::vector<std::span<const uint64_t>> id_list_pieces(std::span<const uint64_t> committed,
                                                      const std::vector<uint64_t>& removed,
                                                      const std::vector<uint64_t>& added) {
  return merged_pieces<uint64_t>(committed, removed, added, std::less<uint64_t>());
}

void apply_collection_filter_delta(CollectionFilter& lists, const CollectionFilterDelta& delta) {
  apply_merge<uint64_t>(lists.frame_ids, delta.removed_frames, delta.added_frames, std::less<uint64_t>());
  apply_merge<uint64_t>(lists.vector_ids, delta.removed_vectors, delta.added_vectors, std::less<uint64_t>());
}

void apply_collection_filter_delta(CollectionFilter& lists, CollectionFilterDelta&& delta) {
  apply_merge<uint64_t>(lists.frame_ids, delta.removed_frames, std::move(delta.added_frames), std::less<uint64_t>());
  apply_merge<uint64_t>(lists.vector_ids, delta.removed_vectors, std::move(delta.added_vectors), std::less<uint64_t>());
}

std::unordered_set<uint32_t> collections_out_of_step(const std::unordered_map<uint32_t, CollectionFilter>& filters,
                                                     const CatalogTables& tables) {
  // One walk per table, each live row checked against the next id of its
  // collection's list.
  struct Walk {
    const CollectionFilter* lists = nullptr;
    size_t frames = 0;
    size_t vectors = 0;
    bool differs = false;
  };
  std::unordered_map<uint32_t, Walk> walks;
  walks.reserve(filters.size());
  for (const auto& [c, lists] : filters) walks[c].lists = &lists;
  uint32_t last_collection = 0;
  Walk* last = nullptr;
  // References into the map stay valid as it grows.
  auto walk_of = [&](uint32_t c) -> Walk& {
    if (last == nullptr || last_collection != c) {
      last = &walks[c];
      last_collection = c;
    }
    return *last;
  };
  auto step = [](Walk& w, const std::vector<uint64_t>* list, size_t& at, uint64_t id) {
    if (w.differs) return;
    if (list == nullptr || at >= list->size() || (*list)[at] != id) {
      w.differs = true;
      return;
    }
    ++at;
  };
  for (const FrameRow& row : tables.frames.rows()) {
    if (row.status == FrameStatus::Deleted) continue;
    Walk& w = walk_of(row.collection_id);
    step(w, w.lists != nullptr ? &w.lists->frame_ids : nullptr, w.frames, row.frame_id);
  }
  for (const VectorCatalogEntry& row : tables.vectors.rows()) {
    if (row.status == VectorStatus::Deleted) continue;
    Walk& w = walk_of(row.collection_id);
    step(w, w.lists != nullptr ? &w.lists->vector_ids : nullptr, w.vectors, row.vector_id);
  }
  std::unordered_set<uint32_t> out;
  for (const auto& [c, w] : walks) {
    const bool whole =
        w.lists == nullptr || (w.frames == w.lists->frame_ids.size() && w.vectors == w.lists->vector_ids.size());
    if (w.differs || !whole) out.insert(c);
  }
  return out;
}

}  // namespace zorbet
