/*
 * Implements the read-only catalog views by reading the engine's catalog tables, caches, staging
 * set and I/O settings directly. Frame walks and counts branch on the frame catalog's form. The
 * legacy form keeps only stubs in memory, so full rows come one by one through frame_full and can
 * fail. Other forms hold FrameRow entries and convert them with to_desc. Counts that need no
 * collection use the stubs in either form, and newest_named serves both newest-space lookups by
 * scanning rows from the end.
 */
#include "file/engine/catalog_views.h"

#include <algorithm>
#include <unordered_map>

#include "file/engine/file_engine.h"
#include "file/engine/frame_ops.h"

namespace zorbet {
namespace {

// `also` adds a test beyond the name, such as the producer match for embedding spaces; the first
// match found from the end has the highest id.
template <class Row>
const Row* newest_named(std::span<const Row> rows, std::string_view name, auto&& also) {
  // Ascending ids: the last match is the newest.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    if (it->name == name && also(*it)) return &*it;
  return nullptr;
}

// True only for the legacy record form, whose frame rows must be read through frame_full rather
// than from memory.
bool legacy_frames(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock) {
  return engine.catalog.frame_form == FrameCatalogForm::Legacy;
}

}  // namespace

const CollectionDesc* live_collection(const FileEngine& engine, std::string_view name) {
  return engine.catalog.tables.find_live_collection(name);
}

std::span<const CollectionDesc> collection_rows(const FileEngine& engine) {
  return engine.catalog.tables.collections.rows();
}
std::span<const TextSpaceDesc> text_space_rows(const FileEngine& engine) {
  return engine.catalog.tables.text_spaces.rows();
}
std::span<const EmbeddingSpaceDesc> embedding_space_rows(const FileEngine& engine) {
  return engine.catalog.tables.embedding_spaces.rows();
}
std::span<const CodecDesc> codec_rows(const FileEngine& engine) { return engine.catalog.tables.codecs.rows(); }
std::span<const AnalyzerDesc> analyzer_rows(const FileEngine& engine) { return engine.catalog.tables.analyzers.rows(); }
std::span<const FieldSchemaDesc> field_schema_rows(const FileEngine& engine) {
  return engine.catalog.tables.field_schemas.rows();
}
std::span<const RetrievalProfileDesc> retrieval_profile_rows(const FileEngine& engine) {
  return engine.catalog.tables.retrieval_profiles.rows();
}

const TextSpaceDesc* text_space_row(const FileEngine& engine, uint32_t text_space_id) {
  return engine.catalog.tables.text_spaces.find(text_space_id);
}
const EmbeddingSpaceDesc* embedding_space_row(const FileEngine& engine, uint32_t embedding_space_id) {
  return engine.catalog.tables.embedding_spaces.find(embedding_space_id);
}

const TextSpaceDesc* newest_text_space(const FileEngine& engine, std::string_view name) {
  // Any row with the name qualifies; text spaces have no producer to match.
  return newest_named(text_space_rows(engine), name, [](const TextSpaceDesc&) { return true; });
}

const EmbeddingSpaceDesc* newest_embedding_space(const FileEngine& engine, std::string_view name,
                                                 std::string_view producer) {
  return newest_named(embedding_space_rows(engine), name,
                      [producer](const EmbeddingSpaceDesc& row) { return row.producer == producer; });
}

Status for_each_frame(const FileEngine& engine, const FrameRowVisitor& visit, bool active_only) {
  const FrameTable& frames = engine.catalog.tables.frames;
  // Legacy path: walks the status-only stubs and reads each qualifying row through frame_full.
  // Stubs skipped by active_only are never read, and a read error returns before any visit.
  if (legacy_frames(engine)) {
    for (const FrameStub& stub : frames.stubs()) {
      if (active_only && stub.status != FrameStatus::Active) continue;
      ZORBET_ASSIGN_OR_RETURN(const FrameDesc row, frame_full(engine, stub.frame_id));
      // A false from the visitor ends the walk early, and the walk still returns ok.
      if (!visit(row)) break;
    }
    return ok_status();
  }
  // Rows are in memory here and to_desc builds the FrameDesc the visitor sees, so this path cannot
  // fail.
  for (const FrameRow& row : frames.rows()) {
    if (active_only && !row.is_active()) continue;
    if (!visit(frames.to_desc(row))) break;
  }
  return ok_status();
}

void for_each_vector(const FileEngine& engine, const VectorRowVisitor& visit) {
  for (const VectorCatalogEntry& row : engine.catalog.tables.vectors.rows())
    if (!visit(row)) break;
}

Result<RowCounts> count_frames(const FileEngine& engine, std::optional<uint32_t> without) {
  RowCounts counts;
  const FrameTable& frames = engine.catalog.tables.frames;
  if (!without) {
    // The status index covers both forms.
    for (const FrameStub& stub : frames.stubs()) {
      ++counts.total;
      // The bool adds as 0 or 1.
      counts.active += stub.status == FrameStatus::Active;
    }
    return counts;
  }
  // Excluding a collection needs each row's collection_id; on a legacy catalog that means reading
  // every row of any status through frame_full.
  if (legacy_frames(engine)) {
    ZORBET_TRY(for_each_frame(engine, [&](const FrameDesc& row) {
      // Rows of the excluded collection are still read before being skipped.
      if (row.collection_id != *without) {
        ++counts.total;
        counts.active += row.status == FrameStatus::Active;
      }
      return true;
    }));
    return counts;
  }
  for (const FrameRow& row : frames.rows()) {
    if (row.collection_id == *without) continue;
    ++counts.total;
    counts.active += row.is_active();
  }
  return counts;
}

Result<ActiveFrames> active_frames(const FileEngine& engine) {
  ActiveFrames out;
  // Frames come in runs of one collection: a run's count is added to the
  // collection's total when the run ends.
  std::unordered_map<uint32_t, uint64_t> counts;
  uint32_t run_collection = 0;
  uint64_t run = 0;
  // Example: Active frames 10, 11, 12 and 13 in collections 1, 1, 2 and 1 make runs of 2, 1 and 1.
  // The result is counts {1: 3, 2: 1}, total 4, first_id 10 and last_id 13.
  auto count = [&](uint64_t frame_id, uint32_t collection_id) {
    if (run > 0 && collection_id != run_collection) {
      counts[run_collection] += run;
      run = 0;
    }
    run_collection = collection_id;
    ++run;
    // Post-increment: first_id is set only on the first counted frame, and last_id follows each
    // one.
    if (out.total++ == 0) out.first_id = frame_id;
    out.last_id = frame_id;
  };
  if (legacy_frames(engine)) {
    ZORBET_TRY(for_each_frame(
        engine,
        [&](const FrameDesc& row) {
          count(row.frame_id, row.collection_id);
          return true;
        },
        /*active_only=*/true));
  } else {
    for (const FrameRow& row : engine.catalog.tables.frames.rows()) {
      if (row.is_active()) count(row.frame_id, row.collection_id);
    }
  }
  // Flushes the final run, which no change of collection closed.
  if (run > 0) counts[run_collection] += run;
  out.per_collection.assign(counts.begin(), counts.end());
  // The hash map has no order, so the pairs are sorted, which puts them ascending by collection
  // id; ids are unique, so the counts never decide the order.
  std::sort(out.per_collection.begin(), out.per_collection.end());
  return out;
}

RowCounts count_vectors(const FileEngine& engine) {
  RowCounts counts;
  // Tombstoned rows add to total only; only Active rows add to active.
  for (const VectorCatalogEntry& row : engine.catalog.tables.vectors.rows()) {
    ++counts.total;
    counts.active += row.status == VectorStatus::Active;
  }
  return counts;
}

const CollectionFilter& committed_members(const FileEngine& engine, uint32_t collection_id) {
  // A static empty filter lets a collection with no entry still get a reference that outlives the
  // call.
  static const CollectionFilter kNone;
  auto it = engine.caches.collection_filters.find(collection_id);
  return it == engine.caches.collection_filters.end() ? kNone : it->second;
}

uint64_t next_frame_id(const FileEngine& engine) { return engine.catalog.ids.frame; }

bool frame_staged(const FileEngine& engine, uint64_t frame_id) {
  // Membership in staging's dirty frame set, which holds frames put or deleted since the last
  // commit.
  return engine.staging.dirty_frame_ids.contains(frame_id);
}

bool frames_staged(const FileEngine& engine) { return !engine.staging.dirty_frame_ids.empty(); }

uint32_t contract_max_dim(const FileEngine& engine) { return engine.io.contract.max_dim; }
const std::string& store_path(const FileEngine& engine) { return engine.path; }
Durability durability(const FileEngine& engine) { return engine.io.durability; }
// Only stores the mode in engine.io, where durability() reads it back.
void set_durability(FileEngine& engine, Durability mode) { engine.io.durability = mode; }

}  // namespace zorbet
