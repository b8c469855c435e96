/*
 * Builds and appends the derived per-commit segments: the time index from the Active frame rows or
 * from pieces worked out in step with the committed index, and the collection filters from one
 * bucketing pass over both catalog tables. Each writer encodes its payload linked to the footer
 * body's previous root, appends it through append_segment, and only once the append succeeded
 * points the body at the new reference. The time-index writer falls back to a full rebuild from
 * the frame table when the given pieces cannot be encoded in time order.
 */
#include "file/engine/commit/index_writers.h"

namespace zorbet {

// Reserves room for every row, Active or not, so the loop never reallocates; entries keep the
// table's row order.
std::vector<TimeIndexEntry> active_time_index_rows(const FrameTable& frames) {
  std::vector<TimeIndexEntry> rows;
  rows.reserve(frames.size());
  for (const FrameRow& f : frames.rows()) {
    if (f.is_active()) rows.push_back(TimeIndexEntry{f.frame_id, f.created_at, f.updated_at, f.collection_id});
  }
  return rows;
}

namespace {

// Appends the payload and makes it the body's first partition-less
// time-index root.
Status append_time_index(SegmentAppendContext& ctx, TocFooterBody& footer_body,
                         std::vector<TimeIndexRoot>::iterator entry, const Bytes& payload, size_t rows) {
  // The encoder refused more than 2^32 - 1 rows, so the count fits.
  ZORBET_ASSIGN_OR_RETURN(SegmentRef ref,
                          append_segment(ctx, SegmentType::TimeIndex, static_cast<uint32_t>(rows), payload));
  // An existing partition-less root is updated in place; otherwise one new entry with no partition
  // is appended.
  if (entry != footer_body.time_index_roots.end()) {
    entry->root = ref;
  } else {
    footer_body.time_index_roots.push_back(TimeIndexRoot{std::nullopt, ref});
  }
  return ok_status();
}

// Only the first entry without a partition counts; entries with a partition are never touched by
// these writers.
std::vector<TimeIndexRoot>::iterator unpartitioned_root(TocFooterBody& footer_body) {
  return std::find_if(footer_body.time_index_roots.begin(), footer_body.time_index_roots.end(),
                      [](const TimeIndexRoot& r) { return !r.partition.has_value(); });
}

// The root the new segment links back to, or none when the body has no partition-less entry yet.
std::optional<SegmentRef> previous_root(TocFooterBody& footer_body, std::vector<TimeIndexRoot>::iterator entry) {
  if (entry == footer_body.time_index_roots.end()) return std::nullopt;
  return entry->root;
}

}  // namespace

// Full rebuild: the iterator found once serves both the link to the previous root and the later
// update, so the roots must not change in between.
Status write_time_index_segment(SegmentAppendContext& ctx, TocFooterBody& footer_body, const FrameTable& frames) {
  std::vector<TimeIndexEntry> rows = time_index_storage_order(active_time_index_rows(frames));
  auto entry = unpartitioned_root(footer_body);
  ZORBET_ASSIGN_OR_RETURN(Bytes payload, TimeIndexSegment::encode(previous_root(footer_body, entry), rows));
  return append_time_index(ctx, footer_body, entry, payload, rows.size());
}

Status write_time_index_segment(SegmentAppendContext& ctx, TocFooterBody& footer_body, TimeIndexPieces rows,
                                const FrameTable& frames) {
  auto entry = unpartitioned_root(footer_body);
  ZORBET_ASSIGN_OR_RETURN(std::optional<Bytes> payload,
                          TimeIndexSegment::encode_time_ordered(previous_root(footer_body, entry), rows));
  // No payload means the pieces' order is not one the format can store; the rebuild then reads
  // `frames` instead, and nothing has been appended yet.
  if (!payload) return write_time_index_segment(ctx, footer_body, frames);
  // The row count is the sum of the piece lengths: pieces of 3 and 5 entries give 8.
  size_t count = 0;
  for (std::span<const TimeIndexEntry> piece : rows) count += piece.size();
  return append_time_index(ctx, footer_body, entry, *payload, count);
}

std::unordered_map<uint32_t, CollectionFilter> build_collection_filters(const CatalogTables& tables,
                                                                        std::span<const uint32_t> collection_ids) {
  std::unordered_map<uint32_t, CollectionFilter> filters;
  // No collections asked: both table scans are skipped.
  if (collection_ids.empty()) return filters;
  filters.reserve(collection_ids.size());
  // operator[] creates an empty filter per requested id, so a collection with no live rows still
  // gets an entry and a repeated id collapses to one.
  for (uint32_t c : collection_ids) filters[c];
  // Both tables are ascending by id, so each bucket fills in ascending order.
  for (const FrameRow& f : tables.frames.rows()) {
    // Only Deleted rows are skipped; rows of collections not requested are dropped by the find
    // below.
    if (f.status == FrameStatus::Deleted) continue;
    auto it = filters.find(f.collection_id);
    if (it != filters.end()) it->second.frame_ids.push_back(f.frame_id);
  }
  for (const VectorCatalogEntry& v : tables.vectors.rows()) {
    if (v.status == VectorStatus::Deleted) continue;
    auto it = filters.find(v.collection_id);
    if (it != filters.end()) it->second.vector_ids.push_back(v.vector_id);
  }
  return filters;
}

Result<std::unordered_map<uint32_t, CollectionFilter>> write_collection_filter_segments(
    SegmentAppendContext& ctx, TocFooterBody& footer_body, const CatalogTables& tables,
    std::span<const uint32_t> collection_ids) {
  std::unordered_map<uint32_t, CollectionFilter> filters = build_collection_filters(tables, collection_ids);
  // std::map orders collections ascending, which fixes the segment write order; the spans borrow
  // the vectors in `filters`, which outlive the write.
  std::map<uint32_t, CollectionFilterPieces> lists;
  for (const auto& [c, filter] : filters) {
    lists[c] = CollectionFilterPieces{{std::span<const uint64_t>(filter.frame_ids)},
                                      {std::span<const uint64_t>(filter.vector_ids)}};
  }
  // On error the built filters are dropped, while segments appended for earlier collections stay
  // referenced by the body.
  ZORBET_TRY(write_collection_filter_segments(ctx, footer_body, lists));
  return filters;
}

Status write_collection_filter_segments(SegmentAppendContext& ctx, TocFooterBody& footer_body,
                                        const std::map<uint32_t, CollectionFilterPieces>& lists) {
  for (const auto& [c, filter] : lists) {
    auto& roots = footer_body.collection_filter_roots;
    // A named copy: clang 14 cannot capture a structured binding.
    const uint32_t collection_id = c;
    auto entry = std::find_if(roots.begin(), roots.end(), [collection_id](const CollectionFilterRoot& r) {
      return r.collection_id == collection_id;
    });
    // A collection without an entry has no previous root, so its first filter links to nothing.
    std::optional<SegmentRef> previous;
    if (entry != roots.end()) previous = entry->filter_root;
    ZORBET_ASSIGN_OR_RETURN(Bytes payload,
                            CollectionFilterSegment::encode_pieces(previous, c, filter.frame_ids, filter.vector_ids));
    // Both counts fit in u32 (the encoder checked); their sum is taken in
    // u32 arithmetic as the header's item count.
    size_t frames = 0, vectors = 0;
    for (std::span<const uint64_t> piece : filter.frame_ids) frames += piece.size();
    for (std::span<const uint64_t> piece : filter.vector_ids) vectors += piece.size();
    uint32_t items = static_cast<uint32_t>(frames) + static_cast<uint32_t>(vectors);
    ZORBET_ASSIGN_OR_RETURN(SegmentRef ref, append_segment(ctx, SegmentType::CollectionFilter, items, payload));
    // Both references of an existing entry move to the new segment; a new entry gets the same
    // reference twice.
    if (entry != roots.end()) {
      entry->filter_root = ref;
      entry->filter_root_copy = ref;
    } else {
      roots.push_back(CollectionFilterRoot{c, ref, ref});
    }
  }
  return ok_status();
}

Result<CollectionFilter> write_collection_filter_segment(SegmentAppendContext& ctx, TocFooterBody& footer_body,
                                                         const CatalogTables& tables, uint32_t collection_id) {
  // A one-element span over the argument itself, used only before this function returns.
  ZORBET_ASSIGN_OR_RETURN(auto filters, write_collection_filter_segments(ctx, footer_body, tables,
                                                                         std::span<const uint32_t>(&collection_id, 1)));
  // The builder creates an entry for each requested id, so this lookup finds the written lists and
  // moves them out.
  return std::move(filters[collection_id]);
}

}  // namespace zorbet
