#include "file/engine/snapshot_roots.h"

#include <string>

#include "base/open_profile.h"
#include "file/catalog/catalog_table.h"
#include "file/engine/commit/index_deltas.h"
#include "file/store/segment_header.h"
#include "file/store/segment_io.h"

namespace zorbet {

Error invalid_stored_id_error(std::string_view id_space_word, const Error& refusal) {
  return Error::format("invalid " + std::string(id_space_word) + " id in decoded catalog: " + refusal.message())
      .with_cause(ErrorCause::InvalidStoredId);
}

namespace {

// Raises the counters of the ten tables past their loaded ids, table by
// table in IdRaiseOrder and row by row in id order. The frame-status index
// is not visited (frame rows only), and the segment counter is left as
// stored.
Status raise_counters(IdAllocator& ids, const CatalogTables& tables) {
  return for_each_catalog_table(IdRaiseOrder{}, [&]<class T>() -> Status {
    using Table = typename T::Table;
    for (const auto& row : tables.table<typename T::Row>().rows()) {
      Status st = ids.observe(T::id_space, Table::id_of(row));
      if (!st.ok()) return invalid_stored_id_error(id_space_word(T::id_space), st.error());
    }
    return ok_status();
  });
}

// One segment per root entry; older filter segments are never read, since
// each holds a collection's complete lists. A later entry for the same
// collection replaces an earlier one.
Result<CollectionFilterMap> load_collection_filters(int fd, const std::vector<CollectionFilterRoot>& roots) {
  CollectionFilterMap filters;
  for (const CollectionFilterRoot& entry : roots) {
    if (!entry.filter_root) continue;
    ZORBET_ASSIGN_OR_RETURN(SegmentRead seg, read_segment_at(fd, *entry.filter_root, SegmentType::CollectionFilter));
    Result<DecodedCollectionFilter> read = CollectionFilterSegment::decode(seg.payload);
    if (!read.ok()) return payload_decode_error(std::move(read).error(), *entry.filter_root);
    DecodedCollectionFilter& decoded = *read;
    // Keyed by the id inside the payload, not the entry's copy of it.
    filters.insert_or_assign(decoded.collection_id, std::move(decoded.filter));
  }
  return filters;
}

// The first root without a partition; partitioned entries are carried, not
// loaded.
Result<std::vector<TimeIndexEntry>> load_time_index(int fd, const std::vector<TimeIndexRoot>& roots) {
  for (const TimeIndexRoot& entry : roots) {
    if (entry.partition) continue;
    ZORBET_ASSIGN_OR_RETURN(SegmentRead seg, read_segment_at(fd, entry.root, SegmentType::TimeIndex));
    Result<std::vector<TimeIndexEntry>> rows = load_time_index_rows(seg.payload);
    if (!rows.ok()) return payload_decode_error(std::move(rows).error(), entry.root);
    return rows;
  }
  return std::vector<TimeIndexEntry>{};
}

// Payloads, metadata, vector data and codec parameters are read only when
// used, so the load above never sees them. Those of the footer's own commit
// (the segments its registry delta lists: after the older registry segment
// the delta links to) may have been appended without a sync of their own;
// a power cut before the commit's final sync can leave the footer and
// header on disk without them. Their stored bytes are hashed here, so that
// such damage is found at open and sends the open back to the generation
// before, whose data its own final sync made durable. Older commits' data
// segments are not read: each is hashed the first time the engine uses it.
// The ids hashed here are added to `verified`, so that their first use does
// not hash them again.
Status verify_newest_data_segments(int fd, const std::vector<SegmentCatalogEntry>& rows,
                                   const std::optional<SegmentRef>& older_registry, std::vector<uint64_t>& verified) {
  for (const SegmentCatalogEntry& row : rows) {
    const SegmentType type = row.segment_type;
    if (type != SegmentType::Payload && type != SegmentType::Metadata && type != SegmentType::VectorData &&
        type != SegmentType::CodecParams) {
      continue;
    }
    if (older_registry && row.root.offset < older_registry->offset) continue;
    ZORBET_TRY(verify_segment_at(fd, row.root, type));
    verified.push_back(row.segment_id);
  }
  return ok_status();
}

}  // namespace

VectorByIdMap build_vector_by_id_map(const std::vector<VectorCatalogEntry>& vectors) {
  VectorByIdMap map;
  map.reserve(vectors.size());
  for (const VectorCatalogEntry& v : vectors)
    if (v.status == VectorStatus::Active) map.emplace(v.vector_id, v);
  return map;
}

Result<LoadedSnapshot> load_snapshot_roots(int fd, const TocFooterBody& body) {
  const bool profile = open_profile_enabled();
  PhaseTimer timer;
  LoadedSnapshot snap;

  ZORBET_ASSIGN_OR_RETURN(CatalogSnapshot catalog, load_catalog_snapshot(fd, body));
  report_open_phase(profile, "catalog_snapshot", timer);
  snap.catalog.tables = std::move(catalog.tables);
  snap.catalog.frame_locators = std::move(catalog.frame_locators);
  snap.catalog.frame_form = catalog.frame_form;
  const CatalogTables& tables = snap.catalog.tables;

  snap.catalog.ids = body.id_allocator;
  ZORBET_TRY(raise_counters(snap.catalog.ids, tables));
  snap.catalog.deleted_frame_count = count_deleted_frames(tables);
  timer.restart();  // id raising and counting belong to no phase

  ZORBET_ASSIGN_OR_RETURN(snap.caches.codec_cache, build_codec_cache(fd, tables.codecs.rows()));
  report_open_phase(profile, "codec_cache", timer);

  ZORBET_ASSIGN_OR_RETURN(snap.caches.analyzer_cache,
                          build_analyzer_cache(tables.text_spaces.rows(), tables.analyzers.rows()));
  report_open_phase(profile, "analyzer_cache", timer);

  ZORBET_ASSIGN_OR_RETURN(
      snap.caches.text_space_states,
      build_text_space_states(fd, tables.text_spaces.rows(), body.text_index_roots, snap.catalog.ids.frame));
  report_open_phase(profile, "text_space_states", timer);

  ZORBET_ASSIGN_OR_RETURN(snap.caches.collection_filters, load_collection_filters(fd, body.collection_filter_roots));
  // The same question for each collection's lists.
  snap.caches.collection_filters_out_of_step = collections_out_of_step(snap.caches.collection_filters, tables);
  report_open_phase(profile, "collection_filter", timer);

  ZORBET_ASSIGN_OR_RETURN(snap.caches.time_index, load_time_index(fd, body.time_index_roots));
  // Whether the commits can update it in step rather than rebuild it.
  snap.caches.time_index_in_step = time_index_in_step(snap.caches.time_index, tables.frames);
  report_open_phase(profile, "time_index", timer);

  snap.caches.vector_by_id = build_vector_by_id_map(tables.vectors.rows());
  report_open_phase(profile, "vector_by_id_cache", timer);

  std::optional<SegmentRef> older_registry;
  ZORBET_ASSIGN_OR_RETURN(std::vector<SegmentCatalogEntry> registry_rows,
                          load_segment_registry(fd, body, &older_registry));
  ZORBET_TRY(verify_newest_data_segments(fd, registry_rows, older_registry, snap.verified_segment_ids));
  snap.segment_registry.assign_loaded(std::move(registry_rows));
  return snap;
}

}  // namespace zorbet
