// The commit's writers of the derived per-commit segments: the collection
// filters of the collections the commit touched, and the time index. Each
// builds its payload before anything is written, from the catalog tables in
// full or from what the commit worked out in step with the committed ones
// (index_deltas.h), appends it with append_segment, and only then points the
// footer body under construction at the new segment; a failure leaves the
// body as it was (the appended bytes of a failed write stay in the file
// unreferenced).
//
// Called on the committing thread under the engine's write lock and the fd
// mutex; no locks of their own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "file/catalog/catalog_tables.h"
#include "file/catalog/segment_registry.h"
#include "file/store/toc_footer.h"
#include "format/collection_filter_segment.h"
#include "format/time_index_segment.h"

namespace zorbet {

// ------------------------------------------------------------- time index

// One entry per Active frame row, in frame-id order.
std::vector<TimeIndexEntry> active_time_index_rows(const FrameTable& frames);

// Writes the complete time index of `frames` as a TimeIndex segment linked to
// the body's first partition-less time-index root, then makes it that root
// (appending a partition-less entry when there is none).
Status write_time_index_segment(SegmentAppendContext& ctx, TocFooterBody& footer_body, const FrameTable& frames);

// The same for the index `rows` (by (created_at, frame id)) that holds the
// Active rows of `frames`: encoded as given in one pass, or, when their order
// is not one the format can store, rebuilt from `frames` in frame-id order.
Status write_time_index_segment(SegmentAppendContext& ctx, TocFooterBody& footer_body, TimeIndexPieces rows,
                                const FrameTable& frames);

// ------------------------------------------------------ collection filters

// The collections of the changed frames and vectors that still have rows,
// distinct and ascending. `frame_ids` and `vector_ids` are any ranges of u64.
template <class FrameIds, class VectorIds>
std::vector<uint32_t> touched_collections(const CatalogTables& tables, const FrameIds& frame_ids,
                                          const VectorIds& vector_ids) {
  std::vector<uint32_t> out;
  // Changed rows mostly come in runs of one collection: a repeat of the last
  // one is not kept.
  auto add = [&out](uint32_t c) {
    if (out.empty() || out.back() != c) out.push_back(c);
  };
  for (uint64_t id : frame_ids) {
    if (const FrameRow* row = tables.frames.find(id)) add(row->collection_id);
  }
  for (uint64_t id : vector_ids) {
    if (const VectorCatalogEntry* row = tables.vectors.find(id)) add(row->collection_id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The live frame ids and live vector ids of each of `collection_ids`, from
// one pass over the frame table and one over the vector table. Every
// requested collection has an entry, empty lists included.
std::unordered_map<uint32_t, CollectionFilter> build_collection_filters(const CatalogTables& tables,
                                                                        std::span<const uint32_t> collection_ids);

// For each of `collection_ids` in ascending order: encodes the collection's
// filter linked to the body's previous filter root for it, appends it as a
// CollectionFilter segment and points the body's entry for the collection at
// it (both references), appending an entry when there is none. The lists
// come from one bucketing pass, not one table scan per collection. Returns
// the lists written, by collection (each requested collection once), so the
// commit installs them in memory without building them again. The first
// error ends the loop; filters already written stay referenced by the body.
Result<std::unordered_map<uint32_t, CollectionFilter>> write_collection_filter_segments(
    SegmentAppendContext& ctx, TocFooterBody& footer_body, const CatalogTables& tables,
    std::span<const uint32_t> collection_ids);

// The lists of one collection as pieces (see CollectionFilterSegment).
struct CollectionFilterPieces {
  std::vector<std::span<const uint64_t>> frame_ids;
  std::vector<std::span<const uint64_t>> vector_ids;
};

// The same for lists already worked out, one entry per collection to write,
// written in ascending collection order.
Status write_collection_filter_segments(SegmentAppendContext& ctx, TocFooterBody& footer_body,
                                        const std::map<uint32_t, CollectionFilterPieces>& lists);

// The same for one collection; returns its lists.
Result<CollectionFilter> write_collection_filter_segment(SegmentAppendContext& ctx, TocFooterBody& footer_body,
                                                         const CatalogTables& tables, uint32_t collection_id);

}  // namespace zorbet
