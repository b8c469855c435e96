/*
 * Builds the next generation's footer body for the writing half of a commit. It appends, in order,
 * the text index segments, the catalog table deltas, the collection filter segments, a time index
 * segment and the segment registry, taking the fd mutex around each append. Each new segment's
 * reference replaces the matching root in a copy of the current footer body. Work the refresh
 * needs later goes into CommitDerived: the taken texts with their deltas, the filter and time
 * index updates, and the written vector rows. install_text_deltas consumes the texts at the
 * refresh, and restore_text_docs merges them back into staging on a failure.
 */
#include "file/engine/commit/catalog_and_indexes.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "file/catalog/catalog_table.h"
#include "file/engine/commit/index_writers.h"
#include "file/engine/file_engine.h"
#include "file/text/text_indexer.h"
#include "format/frame_catalog_encoder.h"

namespace zorbet {
namespace {

// Bundles what append_segment needs from the engine; it requires the fd mutex, so every caller
// takes MutexLock first and keeps it for the whole context's use.
SegmentAppendContext append_context(FileEngine& engine) REQUIRES(engine.engine_lock, engine.fd_mutex) {
  return SegmentAppendContext{engine.fd, engine.owner, engine.catalog.ids, engine.segment_registry.registry(),
                              engine.staging.dirty_segment_ids};
}

// For each text space with pending docs, takes the docs out of staging, indexes them against the
// space's current state and the previous roots, appends three segments and points the body's roots
// at them.
Status write_text_indexes(FileEngine& engine, TocFooterBody& body, CommitReport& report, CommitDerived& derived)
    REQUIRES(engine.engine_lock) {
  PhaseClock total(report.text_total);
  PendingTextDocs& pending = engine.staging.pending_text_docs;
  // The keys are listed before any extract, because extracting from the map while iterating over
  // it would invalidate the loop's iterator.
  std::vector<uint32_t> ids;
  ids.reserve(pending.size());
  for (const auto& entry : pending) ids.push_back(entry.first);
  for (uint32_t id : ids) {
    auto node = pending.extract(id);
    ZORBET_CHECK(!node.empty(), "pending text index disappeared between key listing and removal");
    // An empty set is removed from staging and not recorded, so a later failure has nothing of it
    // to restore.
    if (node.mapped().empty()) continue;
    // Kept by the outcome until the refresh, merged back on a failure.
    derived.texts.push_back(CommitDerived::TextCommit{id, std::move(node.mapped()), std::nullopt});
    CommitDerived::TextCommit& taken = derived.texts.back();
    TextIndexRoot& root = text_index_root_mut(body.text_index_roots, id);
    // The heads before this commit, passed to the indexer alongside the state that describes them.
    const TextIndexHeads previous{root.term_dictionary_root, root.postings_root, root.doc_stats_root};
    // A space without a state yet indexes against an empty one; the refresh
    // creates it.
    static const TextSpaceState kEmpty;
    // The cached state is only read here; it changes only when the refresh applies the delta.
    auto state = engine.caches.text_space_states.find(id);
    Result<TextIndexBuild> built = [&] {
      engine.engine_lock.assert_held();  // runs inside this call
      PhaseClock build(report.text_build);
      return index_commit_texts(id, taken.docs, state != engine.caches.text_space_states.end() ? state->second : kEmpty,
                                previous, report.text_phases);
    }();
    // Roots already updated for earlier spaces are in this body only, which the caller drops on
    // error.
    if (!built.ok()) return std::move(built).error();
    PhaseClock writes(report.text_writes);
    MutexLock fd_lock(engine.fd_mutex);
    SegmentAppendContext ctx = append_context(engine);
    ZORBET_ASSIGN_OR_RETURN(const SegmentRef dict,
                            append_segment(ctx, SegmentType::TermDictionary, built->term_dictionary.item_count,
                                           built->term_dictionary.bytes));
    ZORBET_ASSIGN_OR_RETURN(
        const SegmentRef postings,
        append_segment(ctx, SegmentType::Postings, built->postings.item_count, built->postings.bytes));
    ZORBET_ASSIGN_OR_RETURN(
        const SegmentRef stats,
        append_segment(ctx, SegmentType::DocStats, built->doc_stats.item_count, built->doc_stats.bytes));
    // The roots change only after all three appends succeeded, so a failed append leaves the
    // previous heads in the body.
    root.term_dictionary_root = dict;
    root.postings_root = postings;
    root.doc_stats_root = stats;
    // Kept until the refresh installs it through install_text_deltas.
    taken.delta = std::move(built->delta);
  }
  return ok_status();
}

// The dirty id set of a catalog table.
template <class Row>
auto& dirty_ids_of(StagingState& st) {
  // Maps each catalog row type to its dirty id set in the staging, chosen at compile time.
  if constexpr (std::is_same_v<Row, CollectionDesc>) return st.dirty_collection_ids;
  if constexpr (std::is_same_v<Row, FrameDesc>) return st.dirty_frame_ids;
  if constexpr (std::is_same_v<Row, TextSpaceDesc>) return st.dirty_text_space_ids;
  if constexpr (std::is_same_v<Row, AnalyzerDesc>) return st.dirty_analyzer_ids;
  if constexpr (std::is_same_v<Row, FieldSchemaDesc>) return st.dirty_field_schema_ids;
  if constexpr (std::is_same_v<Row, RetrievalProfileDesc>) return st.dirty_retrieval_profile_ids;
  if constexpr (std::is_same_v<Row, EmbeddingSpaceDesc>) return st.dirty_embedding_space_ids;
  if constexpr (std::is_same_v<Row, CodecDesc>) return st.dirty_codec_ids;
  if constexpr (std::is_same_v<Row, VectorCatalogEntry>) return st.dirty_vector_ids;
  if constexpr (std::is_same_v<Row, FusionProfileDesc>) return st.dirty_fusion_profile_ids;
}

// The changed frame rows as the frame catalog encoder reads them, straight
// from the table's compact rows: a FrameDesc per row would be several times
// their size, and every column is a pass over them.
class ChangedFrameRows {
 public:
  // Holds a reference to the table, so it must not outlive it; here it lives only for the encode
  // call that consumes it.
  ChangedFrameRows(const FrameTable& table, std::vector<const FrameRow*> rows)
      : table_(table), rows_(std::move(rows)) {}
  size_t size() const { return rows_.size(); }
  uint64_t frame_id(size_t i) const { return rows_[i]->frame_id; }
  uint32_t collection_id(size_t i) const { return rows_[i]->collection_id; }
  FrameRole role(size_t i) const { return rows_[i]->role; }
  FrameStatus status(size_t i) const { return rows_[i]->status; }
  PayloadEncoding payload_encoding(size_t i) const { return rows_[i]->payload_encoding; }
  int64_t created_at(size_t i) const { return rows_[i]->created_at; }
  int64_t updated_at(size_t i) const { return rows_[i]->updated_at; }
  std::optional<PayloadRef> payload_ref(size_t i) const { return rows_[i]->payload_ref(); }
  std::optional<MetadataRef> metadata_ref(size_t i) const { return table_.metadata_ref(*rows_[i]); }
  std::optional<MetadataRef> reserved_ref_1(size_t i) const { return reserved(i, &FrameDesc::reserved_ref_1); }
  std::optional<MetadataRef> reserved_ref_2(size_t i) const { return reserved(i, &FrameDesc::reserved_ref_2); }
  std::optional<MetadataRef> reserved_ref_3(size_t i) const { return reserved(i, &FrameDesc::reserved_ref_3); }
  std::optional<uint64_t> parent_frame_id(size_t i) const { return rows_[i]->parent(); }
  std::optional<uint32_t> reserved_u32_1(size_t i) const { return reserved(i, &FrameDesc::reserved_u32_1); }
  std::optional<uint32_t> reserved_u32_2(size_t i) const { return reserved(i, &FrameDesc::reserved_u32_2); }

 private:
  // The reserved fields live out of line and are absent from every row this
  // system makes: the whole row is converted only when it has some.
  template <class T>
  std::optional<T> reserved(size_t i, std::optional<T> FrameDesc::*field) const {
    // A row without a reserved slot answers nullopt with no conversion; only rows with a slot go
    // through to_desc.
    if (rows_[i]->reserved_slot == FrameRow::kNoSlot) return std::nullopt;
    return table_.to_desc(*rows_[i]).*field;
  }

  const FrameTable& table_;
  std::vector<const FrameRow*> rows_;
};

template <class Row, class Id>
std::optional<Row> row_copy(const CatalogTables& tables, Id id) {
  // A copy, because the rows are encoded from a contiguous span and the vector rows are later
  // moved into derived.
  const Row* row = tables.table<Row>().find(id);
  return row != nullptr ? std::optional<Row>(*row) : std::nullopt;
}

Status write_catalog_tables(FileEngine& engine, TocFooterBody& body, CommitDerived& derived)
    REQUIRES(engine.engine_lock) {
  // Visits every catalog table; a table whose dirty set is empty keeps its root from the previous
  // footer.
  return for_each_catalog_table([&]<class T>() -> Status {
    engine.engine_lock.assert_held();  // runs inside this call
    using Row = typename T::Row;
    const auto& dirty = dirty_ids_of<Row>(engine.staging);
    if (dirty.empty()) return ok_status();
    std::optional<SegmentRef>& root = T::root(body);
    Bytes payload;
    size_t row_count = 0;
    std::vector<Row> rows;
    if constexpr (std::is_same_v<Row, FrameDesc>) {
      const FrameTable& frames = engine.catalog.tables.frames;
      std::vector<const FrameRow*> changed;
      changed.reserve(dirty.size());
      for (uint64_t id : dirty) {  // ascending
        // Dirty ids whose row is no longer in the table are skipped: dirty {3, 5, 9} with 5 gone
        // encodes two rows.
        if (const FrameRow* row = frames.find(id)) changed.push_back(row);
      }
      row_count = changed.size();
      // The previous root goes to the encoder, so the delta is written relative to the committed
      // table.
      ZORBET_ASSIGN_OR_RETURN(payload, encode_frame_catalog_rows(root, ChangedFrameRows(frames, std::move(changed))));
    } else {
      rows.reserve(dirty.size());
      for (auto id : dirty) {  // ascending
        if (std::optional<Row> row = row_copy<Row>(engine.catalog.tables, id)) rows.push_back(std::move(*row));
      }
      row_count = rows.size();
      ZORBET_ASSIGN_OR_RETURN(payload, T::encode(root, std::span<const Row>(rows)));
    }
    // append_segment takes the row count as uint32_t; a larger count is refused rather than
    // truncated.
    if (row_count > std::numeric_limits<uint32_t>::max()) {
      return Error::format(std::string(T::name()) + "Catalog delta count overflow");
    }
    MutexLock fd_lock(engine.fd_mutex);
    SegmentAppendContext ctx = append_context(engine);
    // Assigning through root replaces the table's root in the body only once the append succeeded.
    ZORBET_ASSIGN_OR_RETURN(root, append_segment(ctx, T::segment_type, static_cast<uint32_t>(row_count), payload));
    // Only the vector table's rows are kept, for the refresh to update the live-vector cache; the
    // frame branch leaves rows empty.
    if constexpr (std::is_same_v<Row, VectorCatalogEntry>) derived.vector_rows = std::move(rows);
    return ok_status();
  });
}

}  // namespace

// Puts taken texts back after a failed write; merge_older keeps a text staged for the same frame
// meanwhile, and the engine is marked dirty again so the next commit retries.
void restore_text_docs(FileEngine& engine, CommitDerived& derived) {
  for (CommitDerived::TextCommit& taken : derived.texts) {
    // A text staged for the frame since it was taken is newer: it stays.
    engine.staging.pending_text_docs[taken.text_space_id].merge_older(std::move(taken.docs));
    engine.staging.dirty = true;
  }
  derived.texts.clear();
}

// Applies each indexer delta to the space's state, creating a state for a space that had none. It
// carries on past a failure and returns the first error.
Status install_text_deltas(FileEngine& engine, CommitDerived& derived) {
  Status result = ok_status();
  for (CommitDerived::TextCommit& taken : derived.texts) {
    // A taken text with no delta is skipped.
    if (!taken.delta) continue;
    Status applied =
        apply_text_index_delta(engine.caches.text_space_states[taken.text_space_id], std::move(*taken.delta));
    if (result.ok() && !applied.ok()) result = std::move(applied);
  }
  derived.texts.clear();
  return result;
}

Result<TocFooterBody> write_catalog_and_indexes(FileEngine& engine, uint64_t generation, CommitReport& report,
                                                CommitDerived& derived) {
  // Starts from the committed body, so every root this commit does not rewrite carries over
  // unchanged.
  TocFooterBody body = engine.io.footer.body;
  body.generation = generation;
  body.id_allocator = engine.catalog.ids;

  ZORBET_TRY(write_text_indexes(engine, body, report, derived));
  {
    PhaseClock clock(report.catalog_tables);
    ZORBET_TRY(write_catalog_tables(engine, body, derived));
  }
  StagingState& st = engine.staging;
  const CatalogTables& tables = engine.catalog.tables;
  {
    PhaseClock clock(report.collection_filters);
    // Collections whose cached filter lists are in step get a delta against the cache. Those
    // marked out of step are rebuilt whole from the tables.
    const std::vector<uint32_t> touched = touched_collections(tables, st.dirty_frame_ids, st.dirty_vector_ids);
    if (!touched.empty()) {
      std::vector<uint32_t> in_step, rebuilt;
      for (uint32_t c : touched)
        (engine.caches.collection_filters_out_of_step.contains(c) ? rebuilt : in_step).push_back(c);
      auto& updates = derived.collection_filters;
      for (auto& [c, delta] : collection_filter_deltas(tables, st.dirty_frame_ids, st.dirty_vector_ids, in_step)) {
        updates[c].delta = std::move(delta);
      }
      for (auto& [c, lists] : build_collection_filters(tables, rebuilt)) updates[c].rebuilt = std::move(lists);
      // The pieces borrow the committed lists and the updates, which stay put
      // until the refresh.
      static const CollectionFilter kNone;
      // The pieces hold spans into the cached lists and into updates, so neither may move or
      // change until the segments are written.
      std::map<uint32_t, CollectionFilterPieces> pieces;
      for (const auto& [c, update] : updates) {
        CollectionFilterPieces& p = pieces[c];
        if (update.rebuilt) {
          p.frame_ids = {std::span<const uint64_t>(update.rebuilt->frame_ids)};
          p.vector_ids = {std::span<const uint64_t>(update.rebuilt->vector_ids)};
          continue;
        }
        auto found = engine.caches.collection_filters.find(c);
        const CollectionFilter& base = found != engine.caches.collection_filters.end() ? found->second : kNone;
        p.frame_ids = id_list_pieces(base.frame_ids, update.delta.removed_frames, update.delta.added_frames);
        p.vector_ids = id_list_pieces(base.vector_ids, update.delta.removed_vectors, update.delta.added_vectors);
      }
      MutexLock fd_lock(engine.fd_mutex);
      SegmentAppendContext ctx = append_context(engine);
      ZORBET_TRY(write_collection_filter_segments(ctx, body, pieces));
    }
  }
  if (!st.dirty_frame_ids.empty()) {
    PhaseClock clock(report.time_index);
    CommitDerived::TimeIndexUpdate update;
    // With the cache in step, only the delta pieces over the cached index are written. Otherwise
    // the segment is written from the frame table, and the sorted active rows become the refresh's
    // replacement cache.
    if (engine.caches.time_index_in_step) {
      update.delta = time_index_delta(engine.caches.time_index, tables.frames, st.dirty_frame_ids);
      const std::vector<std::span<const TimeIndexEntry>> pieces =
          time_index_pieces(engine.caches.time_index, update.delta);
      MutexLock fd_lock(engine.fd_mutex);
      SegmentAppendContext ctx = append_context(engine);
      ZORBET_TRY(write_time_index_segment(ctx, body, pieces, tables.frames));
    } else {
      {
        MutexLock fd_lock(engine.fd_mutex);
        SegmentAppendContext ctx = append_context(engine);
        ZORBET_TRY(write_time_index_segment(ctx, body, tables.frames));
      }
      std::vector<TimeIndexEntry> rows = active_time_index_rows(tables.frames);
      sort_time_index_rows(rows);
      update.rebuilt = std::move(rows);
    }
    derived.time_index = std::move(update);
  }
  {
    PhaseClock clock(report.segment_registry);
    // Comes last, after every other segment of this generation has been appended with the dirty
    // segment id set passed in its context.
    MutexLock fd_lock(engine.fd_mutex);
    ZORBET_TRY(write_segment_registry_segment(engine.fd, engine.owner, engine.catalog.ids,
                                              engine.segment_registry.registry(), st.dirty_segment_ids, body));
  }
  // Taken again after every append, so the footer holds the id allocator as it stands after this
  // commit's writes.
  body.id_allocator = engine.catalog.ids;
  return body;
}

}  // namespace zorbet
