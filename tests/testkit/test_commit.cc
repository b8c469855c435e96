/*
 * Writes one commit onto an existing store file through a plain descriptor, in the engine's
 * layout. append_test_commit reads the header and the footer it names, copies that footer's body
 * and bumps its generation. It then appends segments, drawing ids from the copied body's allocator
 * and collecting a registry row for each. Each table segment written replaces its catalog root in
 * the body. The sealed footer is appended last, then the coordination words, then the rewritten
 * header, so the header only ever names a footer already in the file.
 */
#include "testkit/test_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <utility>

#include "base/blake3/blake3.h"
#include "base/sys_io.h"
#include "file/catalog/catalog_load.h"
#include "file/catalog/catalog_table.h"
#include "file/catalog/segment_registry.h"
#include "file/engine/commit/index_writers.h"
#include "file/store/durability.h"
#include "file/store/id_allocator.h"
#include "file/store/segment_io.h"
#include "file/store/segment_zstd.h"
#include "file/store/toc_footer.h"
#include "file/store/toc_io.h"
#include "format/catalog_segment.h"

namespace zorbet::test {

Result<FileHeader> read_header(int fd, FileHeaderImage* image_out) {
  FileHeaderImage image{};
  // The seek makes the read start at offset 0 whatever position the descriptor was left at.
  ZORBET_TRY(sys::seek_to(fd, 0));
  ZORBET_TRY(sys::read_exact(fd, image));
  if (image_out != nullptr) *image_out = image;
  return FileHeader::decode(image);
}

Result<AppendedCommit> append_test_commit(int fd, const CommitPlan& plan) {
  FileHeaderImage image{};
  ZORBET_ASSIGN_OR_RETURN(FileHeader header, read_header(fd, &image));
  ZORBET_ASSIGN_OR_RETURN(TocFooter current, read_toc_footer_at(fd, header.footer_offset));
  // The body is a copy, so current.body still describes the catalog before this commit when
  // load_catalog_snapshot reads it below.
  TocFooterBody body = current.body;
  body.generation += 1;

  AppendedCommit out;
  out.generation = body.generation;
  ZORBET_ASSIGN_OR_RETURN(out.start_offset, sys::file_size(fd));

  std::vector<SegmentCatalogEntry> rows = plan.segments;
  // Their ids are spent: this commit's segments come after them.
  for (const SegmentCatalogEntry& row : rows) ZORBET_TRY(body.id_allocator.observe(IdSpace::Segment, row.segment_id));
  // Segments written through this lambda get a fresh id and a plain registry row; the payload and
  // registry segments are written outside it.
  auto append = [&](SegmentType type, uint32_t items, const Bytes& payload) -> Result<SegmentRef> {
    ZORBET_ASSIGN_OR_RETURN(uint64_t id, body.id_allocator.next_segment_id());
    ZORBET_ASSIGN_OR_RETURN(SegmentRef ref, write_segment_bytes(fd, id, type, items, payload));
    ZORBET_ASSIGN_OR_RETURN(SegmentCatalogEntry row, SegmentCatalogEntry::for_plain(id, type, items, payload, ref));
    rows.push_back(row);
    return ref;
  };

  std::vector<FrameDesc> frames = plan.frames;
  if (!plan.metadata.empty()) {
    ZORBET_ASSIGN_OR_RETURN(SegmentRef meta, append(SegmentType::Metadata, 1, plan.metadata));
    out.metadata_segment = meta;
    if (plan.frames_reference_metadata && !frames.empty()) {
      // Example: 10 bytes over 3 frames gives slice 3, so the frames get 0..3, 3..6 and 6..10.
      // With 2 bytes over 3 frames, the first two get empty slices at 0 and the last gets both
      // bytes.
      const uint64_t slice = plan.metadata.size() / frames.size();
      for (size_t i = 0; i < frames.size(); ++i) {
        const uint64_t begin = i * slice;
        const uint64_t len = i + 1 == frames.size() ? plan.metadata.size() - begin : slice;
        ByteSpan bytes = ByteSpan(plan.metadata).subspan(static_cast<size_t>(begin), static_cast<size_t>(len));
        frames[i].metadata_ref = MetadataRef{meta.segment_id, begin, len, blake3(bytes)};
      }
    }
  }
  if (!plan.payloads.empty()) {
    ZORBET_ASSIGN_OR_RETURN(uint64_t id, body.id_allocator.next_segment_id());
    // The payload segment bypasses append because it is stored compressed:
    // write_compressed_segment_bytes also takes the uncompressed size and returns the registry
    // row, whose root is the reference reported back.
    ZORBET_ASSIGN_OR_RETURN(Bytes stored, zstd_encode(plan.payloads, kPayloadZstdLevel));
    ZORBET_ASSIGN_OR_RETURN(
        SegmentCatalogEntry row,
        write_compressed_segment_bytes(fd, id, SegmentType::Payload, plan.payload_count, stored, plan.payloads.size()));
    rows.push_back(row);
    out.payload_segment = row.root;
  }

  // The catalog after this commit, for deletes, filters and the time index.
  CatalogTables tables;
  const bool needs_catalog = !plan.deletes.empty() || plan.collection_filters || plan.time_index;
  if (needs_catalog) {
    // The snapshot is the state before the commit, so this commit's collections and frames are
    // upserted onto it.
    ZORBET_ASSIGN_OR_RETURN(CatalogSnapshot snap, load_catalog_snapshot(fd, current.body));
    tables = std::move(snap.tables);
    for (const CollectionDesc& c : plan.collections) tables.upsert_collection(c);
    for (const FrameDesc& f : frames) tables.upsert_frame(f);
    for (uint64_t id : plan.deletes) {
      std::optional<FrameDesc> row = tables.frames.get(id);
      // An unknown or already deleted frame fails the call; segments appended so far stay in the
      // file, but no footer names them.
      if (!row || row->status != FrameStatus::Active) {
        return Error::other("test commit: no active frame " + std::to_string(id));
      }
      ZORBET_CHECK(tables.frames.mark_deleted(id, row->created_at + 1), "test commit: delete of a listed frame");
      // The deleted row, with its new status and update time, joins the frames written to the
      // frame catalog below.
      frames.push_back(*tables.frames.get(id));
    }
    // Sorting restores ascending ids after the deleted rows were added at the end. Without this
    // branch, frames keep the plan's order.
    std::sort(frames.begin(), frames.end(),
              [](const FrameDesc& a, const FrameDesc& b) { return a.frame_id < b.frame_id; });
  }

  if (!plan.collections.empty()) {
    std::optional<SegmentRef>& root = body.catalog_root(CatalogTableKind::Collection);
    // Encoding against the current root links the new segment to the previous one; the assignment
    // below then makes the new segment the root.
    ZORBET_ASSIGN_OR_RETURN(Bytes payload, CatalogTable<CollectionDesc>::encode(root, plan.collections));
    ZORBET_ASSIGN_OR_RETURN(
        root, append(SegmentType::CollectionCatalog, static_cast<uint32_t>(plan.collections.size()), payload));
    for (const CollectionDesc& c : plan.collections) ZORBET_TRY(body.id_allocator.observe(IdSpace::Collection, c.id));
  }
  if (!frames.empty()) {
    std::optional<SegmentRef>& root = body.catalog_root(CatalogTableKind::Frame);
    // The link is read before root is overwritten by the new segment.
    const std::optional<SegmentRef> previous = plan.frames_start_chain ? std::nullopt : root;
    Bytes payload;
    if (plan.legacy_frames) {
      // The legacy payload is a head carrying the row count, one record per frame, then the
      // previous root.
      payload = encode_catalog_segment_head(CatalogTableKind::Frame, static_cast<uint32_t>(frames.size()));
      for (const FrameDesc& f : frames)
        ZORBET_TRY(append_catalog_record(payload, CatalogTableKind::Frame, rc::encode(f)));
      ZORBET_TRY(append_catalog_previous_root(payload, previous));
    } else {
      ZORBET_ASSIGN_OR_RETURN(payload, encode_frame_catalog_v2(previous, frames));
    }
    ZORBET_ASSIGN_OR_RETURN(root, append(SegmentType::FrameCatalog, static_cast<uint32_t>(frames.size()), payload));
    for (const FrameDesc& f : frames) ZORBET_TRY(body.id_allocator.observe(IdSpace::Frame, f.frame_id));
  }
  // The registration tables, in the commit's table order.
  auto put_table = [&]<class Row>(const std::vector<Row>& table) -> Status {
    if (table.empty()) return ok_status();
    using T = CatalogTable<Row>;
    std::optional<SegmentRef>& root = T::root(body);
    ZORBET_ASSIGN_OR_RETURN(Bytes payload, T::encode(root, std::span<const Row>(table)));
    ZORBET_ASSIGN_OR_RETURN(root, append(T::segment_type, static_cast<uint32_t>(table.size()), payload));
    for (const Row& row : table) ZORBET_TRY(body.id_allocator.observe(T::id_space, T::id_of(row)));
    return ok_status();
  };
  ZORBET_TRY(put_table(plan.text_spaces));
  ZORBET_TRY(put_table(plan.analyzers));
  ZORBET_TRY(put_table(plan.field_schemas));
  ZORBET_TRY(put_table(plan.retrieval_profiles));
  ZORBET_TRY(put_table(plan.embedding_spaces));
  ZORBET_TRY(put_table(plan.codecs));
  // What the catalog rows derive: the filters and the time index.
  if (plan.collection_filters) {
    std::vector<uint32_t> touched;
    // Collections of frames deleted here are counted too, because those rows were added to frames
    // above.
    for (const FrameDesc& f : frames) touched.push_back(f.collection_id);
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    std::unordered_map<uint32_t, CollectionFilter> filters = build_collection_filters(tables, touched);
    for (uint32_t c : touched) {
      auto& roots = body.collection_filter_roots;
      auto entry =
          std::find_if(roots.begin(), roots.end(), [c](const CollectionFilterRoot& r) { return r.collection_id == c; });
      std::optional<SegmentRef> previous;
      if (entry != roots.end()) previous = entry->filter_root;
      // operator[] gives an empty filter for a collection the map lacks.
      const CollectionFilter& filter = filters[c];
      ZORBET_ASSIGN_OR_RETURN(Bytes payload,
                              CollectionFilterSegment::encode(previous, c, filter.frame_ids, filter.vector_ids));
      ZORBET_ASSIGN_OR_RETURN(
          SegmentRef ref, append(SegmentType::CollectionFilter,
                                 static_cast<uint32_t>(filter.frame_ids.size() + filter.vector_ids.size()), payload));
      if (entry != roots.end()) {
        // The root and its copy both move to the new segment; a new entry starts with the same
        // pair.
        entry->filter_root = entry->filter_root_copy = ref;
      } else {
        roots.push_back(CollectionFilterRoot{c, ref, ref});
      }
    }
  }
  if (plan.time_index) {
    // tables is loaded only when needs_catalog holds, which time_index implies.
    std::vector<TimeIndexEntry> times = time_index_storage_order(active_time_index_rows(tables.frames));
    auto entry = std::find_if(body.time_index_roots.begin(), body.time_index_roots.end(),
                              [](const TimeIndexRoot& r) { return !r.partition.has_value(); });
    std::optional<SegmentRef> previous;
    if (entry != body.time_index_roots.end()) previous = entry->root;
    ZORBET_ASSIGN_OR_RETURN(Bytes payload, TimeIndexSegment::encode(previous, times));
    ZORBET_ASSIGN_OR_RETURN(SegmentRef ref,
                            append(SegmentType::TimeIndex, static_cast<uint32_t>(times.size()), payload));
    if (entry != body.time_index_roots.end()) {
      entry->root = ref;
    } else {
      body.time_index_roots.push_back(TimeIndexRoot{std::nullopt, ref});
    }
  }
  // The registry segment draws an id but adds no row of its own. With registry off, the previous
  // registry root stays.
  if (plan.registry && !rows.empty()) {
    std::optional<SegmentRef>& root = body.catalog_root(CatalogTableKind::Segment);
    ZORBET_ASSIGN_OR_RETURN(Bytes payload, encode_segment_registry_segment(root, rows));
    ZORBET_ASSIGN_OR_RETURN(uint64_t id, body.id_allocator.next_segment_id());
    ZORBET_ASSIGN_OR_RETURN(
        root, write_segment_bytes(fd, id, SegmentType::SegmentRegistry, static_cast<uint32_t>(rows.size()), payload));
  }

  const TocFooter sealed = TocFooter::seal(std::move(body));
  // The footer starts where the file ends before it is appended.
  ZORBET_ASSIGN_OR_RETURN(out.footer_offset, sys::file_size(fd));
  ZORBET_TRY(append_toc_footer(fd, OwnerProcess::current(), sealed));
  // The coordination words are written only when the header image shows that region.
  if (coordination_region_present(image)) {
    Bytes word(8);
    store_le64(word.data(), out.footer_offset);
    ZORBET_TRY(sys::pwrite_all(fd, word, kCoordinationFooterOffsetOffset));
    store_le64(word.data(), out.generation);
    ZORBET_TRY(sys::pwrite_all(fd, word, kCoordinationGenerationOffset));
  }
  header.footer_offset = out.footer_offset;
  header.generation = out.generation;
  // The header is rewritten last, after the footer it now names is in the file.
  ZORBET_TRY(rewrite_file_header(fd, OwnerProcess::current(), header));
  if (plan.sync) ZORBET_TRY(sync_file(fd, Durability::FullSync));
  ZORBET_ASSIGN_OR_RETURN(out.end_offset, sys::file_size(fd));
  return out;
}

Result<AppendedCommit> append_test_commit(const std::string& path, const CommitPlan& plan) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error::io(errno);
  Result<AppendedCommit> out = append_test_commit(fd, plan);
  ::close(fd);
  return out;
}

// created_at is 1700000000 plus the id, so id 3 gives 1700000003 and distinct ids give distinct
// times.
CollectionDesc test_collection(uint32_t id, std::string name) {
  CollectionDesc c;
  c.id = id;
  c.name = std::move(name);
  c.created_at = 1700000000 + id;
  return c;
}

FrameDesc test_frame(uint64_t frame_id, uint32_t collection_id) {
  FrameDesc f;
  f.frame_id = frame_id;
  f.collection_id = collection_id;
  f.created_at = 1700000000 + static_cast<int64_t>(frame_id);
  f.updated_at = f.created_at;
  // Segment id 1 is fixed whatever the store holds; frame 5 points at bytes 80 to 95.
  f.payload_ref = PayloadRef{1, frame_id * 16, 16};
  return f;
}

}  // namespace zorbet::test
