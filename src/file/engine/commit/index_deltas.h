// The commit's derived indexes kept in step instead of rebuilt: what one
// commit changes in the engine's time index and collection filters, worked
// out from the committed ones and the commit's dirty ids, so that producing
// them costs what the commit changed plus the bytes the formats make it
// write, not a walk over every row of the store.
//
// The model. The committed time index and the lists of a collection are a
// valid base only while they hold exactly what the committed frame and
// vector rows give (a collection without lists having no live row). The open
// checks the loaded ones against the tables (time_index_in_step,
// collections_out_of_step; CacheState keeps the answers) and every refresh
// keeps a valid base valid; a commit rebuilds from the tables whatever is
// not. Rows are never removed, and a row's creation time and collection never
// change once staged, so a dirty id's committed entry is found under the key
// of its current row.
//
// Pure functions over values the caller holds under the engine's write lock;
// the pieces borrow the vectors they are made from.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/sorted_id_set.h"
#include "file/catalog/catalog_tables.h"
#include "format/collection_filter_segment.h"
#include "format/time_index_segment.h"

namespace zorbet {

// ------------------------------------------------------------- time index

// What one commit changes in the time index, both lists by (created_at,
// frame id): the committed entries it drops and the entries it inserts. A
// changed Active frame is in both.
struct TimeIndexDelta {
  std::vector<TimeIndexEntry> removed;
  std::vector<TimeIndexEntry> added;

  bool operator==(const TimeIndexDelta&) const = default;
};

// The delta that takes `committed` (a valid base, by (created_at, frame id))
// to the Active rows of `frames`, given the ids of every row changed since.
// An id without a row is skipped; a row whose entry is unchanged is left out.
TimeIndexDelta time_index_delta(std::span<const TimeIndexEntry> committed, const FrameTable& frames,
                                const SortedIdSet<uint64_t>& dirty_frame_ids);

// `committed` with `delta` applied, as consecutive stretches of `committed`
// and of `delta.added` in (created_at, frame id) order.
std::vector<std::span<const TimeIndexEntry>> time_index_pieces(std::span<const TimeIndexEntry> committed,
                                                               const TimeIndexDelta& delta);

// Applies `delta` to `entries` in place (what the refresh installs). Cheap
// when the commit only inserted frames created after every committed one;
// one pass over the entries otherwise.
void apply_time_index_delta(std::vector<TimeIndexEntry>& entries, const TimeIndexDelta& delta);
// The same, taking the delta's values (moved whole into an empty index).
void apply_time_index_delta(std::vector<TimeIndexEntry>& entries, TimeIndexDelta&& delta);

// Whether `entries`, by (created_at, frame id), hold exactly one equal entry
// per Active row of `frames` and nothing else.
bool time_index_in_step(std::span<const TimeIndexEntry> entries, const FrameTable& frames);

// ------------------------------------------------------ collection filters

// What one commit changes in the lists of one collection, each list
// ascending: the ids of its changed rows, dropped from the committed lists
// where present, and of those still live, inserted.
struct CollectionFilterDelta {
  std::vector<uint64_t> removed_frames;
  std::vector<uint64_t> added_frames;
  std::vector<uint64_t> removed_vectors;
  std::vector<uint64_t> added_vectors;

  bool operator==(const CollectionFilterDelta&) const = default;
};

// The delta of each of `collection_ids` (distinct), from the rows of the
// dirty ids; every requested collection has an entry.
std::unordered_map<uint32_t, CollectionFilterDelta> collection_filter_deltas(
    const CatalogTables& tables, const SortedIdSet<uint64_t>& dirty_frame_ids,
    const SortedIdSet<uint64_t>& dirty_vector_ids, std::span<const uint32_t> collection_ids);

// `committed` (ascending) with `removed` dropped and `added` inserted, as
// consecutive stretches of `committed` and `added`.
std::vector<std::span<const uint64_t>> id_list_pieces(std::span<const uint64_t> committed,
                                                      const std::vector<uint64_t>& removed,
                                                      const std::vector<uint64_t>& added);

// Applies `delta` to a collection's lists in place (what the refresh
// installs); cheap when the commit only added ids above the committed ones.
void apply_collection_filter_delta(CollectionFilter& lists, const CollectionFilterDelta& delta);
// The same, taking the delta's values (moved whole into an empty list).
void apply_collection_filter_delta(CollectionFilter& lists, CollectionFilterDelta&& delta);

// The collections whose lists in `filters` differ from the live frame and
// vector rows of `tables` (a collection with live rows and no lists
// included).
std::unordered_set<uint32_t> collections_out_of_step(const std::unordered_map<uint32_t, CollectionFilter>& filters,
                                                     const CatalogTables& tables);

}  // namespace zorbet
