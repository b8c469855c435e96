#include "file/catalog/catalog_load.h"

#include <cstdio>
#include <string>
#include <unordered_set>

#include "base/bytes.h"
#include "format/compact_record.h"
#include "file/catalog/catalog_record_decoders.h"
#include "file/store/segment_header.h"
#include "file/store/segment_io.h"

namespace zorbet {

namespace {

constexpr SegmentType kFrameSegmentType = SegmentType::FrameCatalog;

std::string seconds3(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", seconds);
  return buf;
}

void print_profile_line(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

Result<Bytes> read_payload(int fd, const SegmentRef& ref, SegmentType type) {
  ZORBET_ASSIGN_OR_RETURN(SegmentRead read, read_segment_at(fd, ref, type));
  return std::move(read.payload);
}

// Installs loaded rows. A single-segment load keeps a key that a segment
// repeats twice, in record order; the later record wins here, as it would
// in a fold, so the table stays strictly ascending.
template <class Table, class Row>
Status install_rows(Table& table, std::vector<Row> rows) {
  size_t out = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (out > 0 && Table::id_of(rows[out - 1]) == Table::id_of(rows[i])) {
      rows[out - 1] = std::move(rows[i]);
    } else {
      if (out != i) rows[out] = std::move(rows[i]);
      ++out;
    }
  }
  rows.resize(out);
  return table.assign_sorted(std::move(rows));
}

// ---------------------------------------------------------------- frames

// One legacy record as the open keeps it.
struct LegacyFrameEntry {
  FrameStatus status;
  FrameLocator locator;
};

// Walks the records of one legacy frame segment, calling `visit(stub,
// locator)` for each in stored order; returns the segment's record count.
template <class Visit>
Result<uint32_t> walk_legacy_frame_segment(const SegmentRef& ref, ByteSpan payload, Visit&& visit) {
  // The head's magic and kind were tested by the chain walk; only the count
  // is read here.
  ByteCursor head(payload);
  ByteSpan skipped;
  uint32_t count = 0;
  if (!head.take_span(8, skipped) || !head.take_le32(count)) return Error::format("frame catalog truncated");
  size_t pos = kCatalogSegmentHeaderLen;
  for (uint32_t i = 0; i < count; ++i) {
    ZORBET_ASSIGN_OR_RETURN(CatalogRecordView rec, decode_catalog_record_header(payload.subspan(pos)));
    ZORBET_ASSIGN_OR_RETURN(FrameStub stub, SlimFrameRecord::read_ends(rec.body));
    visit(stub, FrameLocator{ref, pos + kCatalogRecordHeaderLen, rec.body.size()});
    pos += rec.size;
  }
  return count;
}

// The frames of a legacy store: stubs (sorted, one per id, the later record
// winning) and their locators.
Status load_legacy_frames(int fd, const std::optional<SegmentRef>& root, bool profile,
                          const PhaseTimer& timer, CatalogSnapshot& snap) {
  ZORBET_ASSIGN_OR_RETURN(std::vector<SegmentRef> refs,
                          read_catalog_chain(fd, root, CatalogTableKind::Frame));
  if (refs.size() == 1) {
    ZORBET_ASSIGN_OR_RETURN(Bytes payload, read_payload(fd, refs[0], kFrameSegmentType));
    std::vector<FrameStub> stubs;
    FrameLocatorMap locators;
    // The stored count is only a claim: a record takes at least its head.
    const size_t room = payload.size() < kCatalogSegmentHeaderLen
                            ? 0
                            : (payload.size() - kCatalogSegmentHeaderLen) / kCatalogRecordHeaderLen;
    stubs.reserve(room);
    locators.reserve(room);
    ZORBET_ASSIGN_OR_RETURN(
        uint32_t count, walk_legacy_frame_segment(refs[0], payload, [&](FrameStub stub, FrameLocator loc) {
          stubs.push_back(stub);
          locators.insert_or_assign(stub.frame_id, std::move(loc));
        }));
    if (profile)
      print_profile_line("      [slim_frame/single] records=" + std::to_string(count) +
                         " total=" + seconds3(timer.elapsed_seconds()) + "s\n");
    // Sorts and merges out-of-order or repeated records (the later wins),
    // matching the locators above.
    snap.tables.frames.assign_stubs_only(std::move(stubs));
    snap.frame_locators = std::move(locators);
    return ok_status();
  }

  std::unordered_map<uint64_t, LegacyFrameEntry> fold;
  for (const SegmentRef& ref : refs) {
    ZORBET_ASSIGN_OR_RETURN(Bytes payload, read_payload(fd, ref, kFrameSegmentType));
    ZORBET_TRY(walk_legacy_frame_segment(ref, payload, [&](FrameStub stub, FrameLocator loc) {
      fold.insert_or_assign(stub.frame_id, LegacyFrameEntry{stub.status, std::move(loc)});
    }));
  }
  std::vector<FrameStub> stubs;
  stubs.reserve(fold.size());
  for (const auto& [id, entry] : fold) stubs.push_back(FrameStub{id, entry.status});
  std::sort(stubs.begin(), stubs.end(),
            [](const FrameStub& a, const FrameStub& b) { return a.frame_id < b.frame_id; });
  FrameLocatorMap locators;
  locators.reserve(fold.size());
  for (auto& [id, entry] : fold) locators.emplace(id, std::move(entry.locator));
  if (profile)
    print_profile_line("      [slim_frame/multi] records=" + std::to_string(stubs.size()) +
                       " total=" + seconds3(timer.elapsed_seconds()) + "s\n");
  snap.tables.frames.assign_stubs_only(std::move(stubs));
  snap.frame_locators = std::move(locators);
  return ok_status();
}

// The frames of a current store: the "ZBF2" chain from `root_payload` back,
// each frame keeping the row of the newest segment that holds it.
Status load_v2_frames(int fd, ByteSpan root_payload, bool profile, const PhaseTimer& timer,
                      CatalogSnapshot& snap) {
  std::unordered_map<uint64_t, FrameDesc> by_id;
  ZORBET_ASSIGN_OR_RETURN(DecodedFrameCatalog decoded, decode_frame_catalog(root_payload));
  for (FrameDesc& row : decoded.rows) {
    uint64_t id = row.frame_id;
    by_id.insert_or_assign(id, std::move(row));
  }
  std::optional<SegmentRef> previous = decoded.previous_root;
  // Offsets, not ids: a hostile file may repeat an id but two segments
  // cannot share an offset. Without this a loop would never end.
  std::unordered_set<uint64_t> visited;
  while (previous) {
    const SegmentRef ref = *previous;
    if (!visited.insert(ref.offset).second)
      return Error::format("FrameCatalog chain loops back to segment " + std::to_string(ref.segment_id));
    ZORBET_ASSIGN_OR_RETURN(Bytes payload, read_payload(fd, ref, kFrameSegmentType));
    if (!is_frame_catalog_v2(payload))
      return Error::format("FrameCatalog chain mixes v2 and v1 wire formats; rebuild required");
    ZORBET_ASSIGN_OR_RETURN(DecodedFrameCatalog older, decode_frame_catalog(payload));
    for (FrameDesc& row : older.rows) {
      uint64_t id = row.frame_id;
      by_id.try_emplace(id, std::move(row));
    }
    previous = older.previous_root;
  }
  std::vector<FrameDesc> rows;
  rows.reserve(by_id.size());
  for (auto& entry : by_id) rows.push_back(std::move(entry.second));
  std::sort(rows.begin(), rows.end(),
            [](const FrameDesc& a, const FrameDesc& b) { return a.frame_id < b.frame_id; });
  if (profile)
    print_profile_line("      [slim_frame/v2] records=" + std::to_string(rows.size()) +
                       " total=" + seconds3(timer.elapsed_seconds()) + "s\n");
  return snap.tables.frames.assign_sorted(rows);
}

Status load_frames(int fd, const std::optional<SegmentRef>& root, CatalogSnapshot& snap) {
  const bool profile = open_profile_enabled();
  PhaseTimer timer;
  if (root) {
    ZORBET_ASSIGN_OR_RETURN(Bytes payload, read_payload(fd, *root, kFrameSegmentType));
    if (is_frame_catalog_v2(payload)) {
      ZORBET_TRY(load_v2_frames(fd, payload, profile, timer, snap));
    } else {
      ZORBET_TRY(load_legacy_frames(fd, root, profile, timer, snap));
    }
  } else {
    ZORBET_TRY(load_legacy_frames(fd, root, profile, timer, snap));
  }
  if (profile)
    print_profile_line("    [open] catalog.frame_stubs:    " + seconds3(timer.elapsed_seconds()) + "s (" +
                       std::to_string(snap.tables.frames.stubs().size()) + ")\n");
  return ok_status();
}

const std::optional<SegmentRef>& root_of(const TocFooterBody& body, CatalogTableKind kind) {
  // Every kind loaded here has a slot.
  return body.catalog_roots[*TocFooterBody::catalog_root_slot(static_cast<uint16_t>(kind))];
}

}  // namespace

// ---------------------------------------------------------------- public

void report_catalog_table_load(bool profile, CatalogTableKind kind, std::string_view path, size_t records,
                               const PhaseTimer& timer) {
  if (!profile) return;
  double seconds = timer.elapsed_seconds();
  if (seconds < 0.001) return;
  print_profile_line("      [catalog/" + std::string(catalog_table_kind_name(kind)) + "/" + std::string(path) +
                     "] records=" + std::to_string(records) + " total=" + seconds3(seconds) + "s\n");
}

Result<FrameStub> SlimFrameRecord::read_ends(ByteSpan body) {
  if (body.empty()) return Error::format("frame catalog record empty");
  size_t consumed = 0;
  ZORBET_ASSIGN_OR_RETURN(uint64_t frame_id, rc::decode_prefix<uint64_t>(body, consumed));
  const uint8_t last = body.back();
  if (last >= 2) return Error::format("frame catalog: unknown FrameStatus discriminant " + std::to_string(last));
  return FrameStub{frame_id, static_cast<FrameStatus>(last)};
}

Result<FrameDesc> SlimFrameRecord::decode(ByteSpan body) { return rc::decode<FrameDesc>(body); }

Result<std::vector<RetrievalProfileDesc>> load_retrieval_profile_catalog(int fd,
                                                                        const std::optional<SegmentRef>& root) {
  constexpr auto kind = CatalogTableKind::RetrievalProfile;
  return load_catalog_table<&RetrievalProfileDesc::id>(fd, root, kind,
                                                       decode_retrieval_profile_catalog_segment);
}

Result<std::vector<EmbeddingSpaceDesc>> load_embedding_space_catalog(int fd,
                                                                    const std::optional<SegmentRef>& root) {
  constexpr auto kind = CatalogTableKind::EmbeddingSpace;
  return load_catalog_table<&EmbeddingSpaceDesc::id>(fd, root, kind,
                                                     decode_embedding_space_catalog_segment);
}

Result<std::vector<CodecDesc>> load_codec_catalog(int fd, const std::optional<SegmentRef>& root) {
  constexpr auto kind = CatalogTableKind::Codec;
  return load_catalog_table<&CodecDesc::id>(fd, root, kind, decode_codec_catalog_segment);
}

Result<std::vector<VectorCatalogEntry>> load_vector_catalog(int fd, const std::optional<SegmentRef>& root) {
  constexpr auto kind = CatalogTableKind::Vector;
  return load_catalog_table<&VectorCatalogEntry::vector_id>(fd, root, kind,
                                                            decode_vector_catalog_segment);
}

Result<std::vector<FusionProfileDesc>> load_fusion_profile_catalog(int fd,
                                                                  const std::optional<SegmentRef>& root) {
  constexpr auto kind = CatalogTableKind::FusionProfile;
  return load_catalog_table<&FusionProfileDesc::id>(fd, root, kind,
                                                    decode_fusion_profile_catalog_segment);
}

Result<CatalogSnapshot> load_catalog_snapshot(int fd, const TocFooterBody& body) {
  const bool profile = open_profile_enabled();
  CatalogSnapshot snap;

  // Collections fold straight into their sorted list, record by record.
  PhaseTimer timer;
  {
    constexpr auto kind = CatalogTableKind::Collection;
    ZORBET_ASSIGN_OR_RETURN(std::vector<SegmentRef> refs, read_catalog_chain(fd, root_of(body, kind), kind));
    for (const SegmentRef& ref : refs) {
      ZORBET_ASSIGN_OR_RETURN(std::vector<CollectionDesc> rows, decode_collection_catalog_segment(fd, ref, kind));
      for (CollectionDesc& row : rows) snap.tables.upsert_collection(std::move(row));
    }
  }
  if (profile)
    print_profile_line("    [open] catalog.collections:    " + seconds3(timer.elapsed_seconds()) + "s\n");

  ZORBET_TRY(load_frames(fd, root_of(body, CatalogTableKind::Frame), snap));

  PhaseTimer misc;
  {
    constexpr auto kind = CatalogTableKind::TextSpace;
    ZORBET_ASSIGN_OR_RETURN(auto rows, load_catalog_table<&TextSpaceDesc::id>(
                                           fd, root_of(body, kind), kind, decode_text_space_catalog_segment));
    ZORBET_TRY(install_rows(snap.tables.text_spaces, std::move(rows)));
  }
  {
    constexpr auto kind = CatalogTableKind::Analyzer;
    ZORBET_ASSIGN_OR_RETURN(auto rows, load_catalog_table<&AnalyzerDesc::id>(
                                           fd, root_of(body, kind), kind, decode_analyzer_catalog_segment));
    ZORBET_TRY(install_rows(snap.tables.analyzers, std::move(rows)));
  }
  {
    constexpr auto kind = CatalogTableKind::FieldSchema;
    ZORBET_ASSIGN_OR_RETURN(auto rows, load_catalog_table<&FieldSchemaDesc::id>(
                                           fd, root_of(body, kind), kind, decode_field_schema_catalog_segment));
    ZORBET_TRY(install_rows(snap.tables.field_schemas, std::move(rows)));
  }
  {
    ZORBET_ASSIGN_OR_RETURN(auto rows,
                            load_retrieval_profile_catalog(fd, root_of(body, CatalogTableKind::RetrievalProfile)));
    ZORBET_TRY(install_rows(snap.tables.retrieval_profiles, std::move(rows)));
  }
  {
    ZORBET_ASSIGN_OR_RETURN(auto rows,
                            load_embedding_space_catalog(fd, root_of(body, CatalogTableKind::EmbeddingSpace)));
    ZORBET_TRY(install_rows(snap.tables.embedding_spaces, std::move(rows)));
  }
  {
    ZORBET_ASSIGN_OR_RETURN(auto rows, load_codec_catalog(fd, root_of(body, CatalogTableKind::Codec)));
    ZORBET_TRY(install_rows(snap.tables.codecs, std::move(rows)));
  }
  {
    ZORBET_ASSIGN_OR_RETURN(auto rows, load_vector_catalog(fd, root_of(body, CatalogTableKind::Vector)));
    ZORBET_TRY(install_rows(snap.tables.vectors, std::move(rows)));
  }
  {
    ZORBET_ASSIGN_OR_RETURN(auto rows,
                            load_fusion_profile_catalog(fd, root_of(body, CatalogTableKind::FusionProfile)));
    ZORBET_TRY(install_rows(snap.tables.fusion_profiles, std::move(rows)));
  }
  if (profile)
    print_profile_line("    [open] catalog.misc_tables:    " + seconds3(misc.elapsed_seconds()) + "s\n");
  return snap;
}

}  // namespace zorbet
