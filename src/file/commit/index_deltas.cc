/*
 * Computes what a commit changes in two derived indexes, and checks them against the catalog
 * tables. For the time index, time_index_delta turns dirty frame ids into sorted removed and added
 * entries. time_index_pieces lays out committed and added entries as spans in merged order without
 * copying, and apply_time_index_delta edits a vector the same way. updated_collection_filters
 * merges dirty ids into each collection's ascending id lists. The two in_step/out_of_step checks
 * recompute the result from the full tables.
 */
#include "file/commit/index_deltas.h"

#include <algorithm>

#include "file/commit/index_writers.h"

namespace zorbet {
namespace {

// Orders by creation time, with frame id breaking ties. Every sorted sequence and search in this
// file uses this order.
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
  // The linear check skips the sort when entries already arrive in key order.
  if (!std::is_sorted(entries.begin(), entries.end(), key_less)) std::sort(entries.begin(), entries.end(), key_less);
}

// One dirty id of a collection and whether its row is live.
struct IdChange {
  uint64_t id = 0;
  bool live = false;
};

// `base` (ascending) without the changed ids, with the live ones.
std::vector<uint64_t> merge_id_changes(std::span<const uint64_t> base, const std::vector<IdChange>& changes) {
  // Example: base [1, 3, 5] with changes {3 dead, 4 live} copies 1, drops 3, adds 4 and copies 5,
  // giving [1, 4, 5]. Each search resumes where the last stopped.
  std::vector<uint64_t> out;
  out.reserve(base.size() + changes.size());
  auto at = base.begin();
  for (const IdChange& change : changes) {  // ascending
    auto stop = std::lower_bound(at, base.end(), change.id);
    out.insert(out.end(), at, stop);
    at = stop;
    // The old copy of the id is dropped either way; a live id is re-added just below, so it
    // appears once.
    if (at != base.end() && *at == change.id) ++at;
    if (change.live) out.push_back(change.id);
  }
  out.insert(out.end(), at, base.end());
  return out;
}

}  // namespace

// ------------------------------------------------------------- time index

TimeIndexDelta time_index_delta(std::span<const TimeIndexEntry> committed, const FrameTable& frames,
                                const std::set<uint64_t>& dirty_frame_ids) {
  TimeIndexDelta delta;
  for (uint64_t id : dirty_frame_ids) {
    const FrameRow* row = frames.find(id);
    if (row == nullptr) continue;
    const TimeIndexEntry now = entry_of(*row);
    // New frames sort after every committed one unless given an earlier
    // creation time: no search for them.
    const TimeIndexEntry* was = nullptr;
    // A committed entry can share the key only if now is not strictly after the last committed
    // key. Committed ending at (20, 2) with now at (30, 5) skips the search.
    if (!committed.empty() && !key_less(committed.back(), now)) {
      const size_t at = key_lower_bound(committed, 0, now);
      if (at < committed.size() && same_key(committed[at], now)) was = &committed[at];
    }
    // A change to any field shows up as a removal and an addition under the same key. An inactive
    // frame is only removed.
    if (was != nullptr && row->is_active() && *was == now) continue;
    if (was != nullptr) delta.removed.push_back(*was);
    if (row->is_active()) delta.added.push_back(now);
  }
  // Dirty ids ascend by frame id, not by key, so both lists are sorted for the searches that
  // consume them.
  sort_by_key(delta.removed);
  sort_by_key(delta.added);
  return delta;
}

std::vector<std::span<const TimeIndexEntry>> time_index_pieces(std::span<const TimeIndexEntry> committed,
                                                               const TimeIndexDelta& delta) {
  // The spans concatenate to committed minus removed plus added, in key order. Committed [A, B, C]
  // with B removed and B' (same key) added yields [A], [B'], [C].
  std::vector<std::span<const TimeIndexEntry>> pieces;
  const std::span<const TimeIndexEntry> added(delta.added);
  size_t from = 0;  // the first committed entry not yet placed
  size_t next_added = 0;
  // Places the committed entries before `to` and, among them, every added
  // entry whose place is before `to` (or at it).
  auto place_until = [&](size_t to) {
    while (next_added < added.size()) {
      const size_t at = key_lower_bound(committed, from, added[next_added]);
      // This added entry belongs past to, so it waits for a later call.
      if (at > to) break;
      if (at > from) pieces.push_back(committed.subspan(from, at - from));
      from = at;
      size_t end = next_added + 1;
      while (end < added.size() && (at == committed.size() || key_less(added[end], committed[at]))) ++end;
      pieces.push_back(added.subspan(next_added, end - next_added));
      next_added = end;
    }
    if (to > from) pieces.push_back(committed.subspan(from, to - from));
    from = to;
  };
  for (const TimeIndexEntry& gone : delta.removed) {
    const size_t at = key_lower_bound(committed, from, gone);
    place_until(at);
    // An added entry with the removed key was already placed at this position, so skipping the old
    // entry lets the new one replace it. A removed entry not found in committed is passed over.
    if (at < committed.size() && same_key(committed[at], gone)) from = at + 1;
  }
  place_until(committed.size());
  return pieces;
}

void apply_time_index_delta(std::vector<TimeIndexEntry>& entries, const TimeIndexDelta& delta) {
  if (!delta.removed.empty()) {
    // Each stretch between two dropped entries moves down once.
    const std::span<const TimeIndexEntry> all(entries);
    // Entries before the first removed key never move, so compaction starts there.
    size_t write = key_lower_bound(all, 0, delta.removed.front());
    size_t read = write;
    for (const TimeIndexEntry& gone : delta.removed) {
      // Searches only from read on, a region no copy has written to, since every write lands below
      // at.
      const size_t at = key_lower_bound(all, read, gone);
      if (at >= entries.size() || !same_key(entries[at], gone)) continue;
      // The destination starts at or before the source, so a forward copy handles the overlap.
      std::copy(entries.begin() + static_cast<std::ptrdiff_t>(read), entries.begin() + static_cast<std::ptrdiff_t>(at),
                entries.begin() + static_cast<std::ptrdiff_t>(write));
      write += at - read;
      read = at + 1;
    }
    std::copy(entries.begin() + static_cast<std::ptrdiff_t>(read), entries.end(),
              entries.begin() + static_cast<std::ptrdiff_t>(write));
    write += entries.size() - read;
    entries.resize(write);
  }
  if (!delta.added.empty()) {
    const size_t middle = entries.size();
    // If the last key is (20, 2) and the first added key is (30, 5), appending keeps order and the
    // merge is skipped.
    const bool after_all = entries.empty() || key_less(entries.back(), delta.added.front());
    entries.insert(entries.end(), delta.added.begin(), delta.added.end());
    if (!after_all) {
      std::inplace_merge(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(middle), entries.end(),
                         key_less);
    }
  }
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
  // A full match also needs every entry consumed. A mismatch alone proves nothing, since the keys
  // may just order differently from ids; the sort below decides.
  if (same_order) return i == entries.size();
  std::vector<TimeIndexEntry> rows = active_time_index_rows(frames);
  sort_by_key(rows);
  return std::equal(rows.begin(), rows.end(), entries.begin(), entries.end());
}

// ------------------------------------------------------ collection filters

std::unordered_map<uint32_t, CollectionFilter> updated_collection_filters(
    const std::unordered_map<uint32_t, CollectionFilter>& committed, const CatalogTables& tables,
    const std::set<uint64_t>& dirty_frame_ids, const std::set<uint64_t>& dirty_vector_ids,
    std::span<const uint32_t> collection_ids) {
  struct Changes {
    std::vector<IdChange> frames;
    std::vector<IdChange> vectors;
  };
  std::unordered_map<uint32_t, Changes> changes;
  changes.reserve(collection_ids.size());
  // Creates an entry for every listed collection, so each appears in the result even without
  // changes.
  for (uint32_t c : collection_ids) changes[c];
  // Both dirty sets ascend, so each collection's changes do too.
  for (uint64_t id : dirty_frame_ids) {
    const FrameRow* row = tables.frames.find(id);
    if (row == nullptr) continue;
    auto it = changes.find(row->collection_id);
    // Rows missing from the table, or in unlisted collections, are skipped. A row is live unless
    // it is Deleted.
    if (it != changes.end()) it->second.frames.push_back(IdChange{id, row->status != FrameStatus::Deleted});
  }
  for (uint64_t id : dirty_vector_ids) {
    const VectorCatalogEntry* row = tables.vectors.find(id);
    if (row == nullptr) continue;
    auto it = changes.find(row->collection_id);
    if (it != changes.end()) it->second.vectors.push_back(IdChange{id, row->status != VectorStatus::Deleted});
  }

  static const CollectionFilter kEmpty;
  std::unordered_map<uint32_t, CollectionFilter> out;
  out.reserve(collection_ids.size());
  for (auto& [c, change] : changes) {
    auto found = committed.find(c);
    const CollectionFilter& base = found != committed.end() ? found->second : kEmpty;
    CollectionFilter& lists = out[c];
    lists.frame_ids = merge_id_changes(base.frame_ids, change.frames);
    lists.vector_ids = merge_id_changes(base.vector_ids, change.vectors);
  }
  return out;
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
    // Caching the last Walk lets a run of rows from one collection share a single hash lookup. The
    // null check covers the first row.
    if (last == nullptr || last_collection != c) {
      last = &walks[c];
      last_collection = c;
    }
    return *last;
  };
  auto step = [](Walk& w, const std::vector<uint64_t>* list, size_t& at, uint64_t id) {
    if (w.differs) return;
    // A collection with no filter has null lists, so its first live row marks it as differing.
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
    // A collection is in step only if its walk never differed and consumed both lists. Leftover
    // ids are listed ids with no live row.
    const bool whole =
        w.lists == nullptr || (w.frames == w.lists->frame_ids.size() && w.vectors == w.lists->vector_ids.size());
    if (w.differs || !whole) out.insert(c);
  }
  return out;
}

}  // namespace zorbet
