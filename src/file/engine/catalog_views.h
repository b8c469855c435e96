// Read-only views of an engine's catalog for the layers above: the rows they
// look up or list (collections, text and embedding spaces, codecs and the
// rows compaction copies whole), walks over the frame and vector tables, the
// counts statistics report, the committed members of a collection, and the
// few engine values they need (next frame id, the contract's dimension
// limit, the store path, the durability mode).
//
// Every view reads the state as it is, staged rows included (registrations,
// puts and deletes change the tables at once), except committed_members,
// which is the last commit's. Pointers and spans point into the engine and
// stay valid while the caller keeps the engine lock it read them under.
//
// A store whose frame catalog is in the legacy record form keeps no frame
// rows in memory, only their status; the frame walk and the counts that need
// a row's collection read each row through frame_full, and so can fail with
// its errors. Everything else here cannot fail.
//
// Locking: the engine lock shared (set_durability: exclusive).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "file/engine/file_engine.h"
#include "file/store/durability.h"
#include "format/catalog_records.h"
#include "format/collection_filter_segment.h"
#include "format/frame_catalog_segment.h"
#include "format/profile_records.h"
#include "format/vector_records.h"

namespace zorbet {

// ------------------------------------------------------------- catalog rows

// The live collection (flags bit 0 clear) named `name`, or none.
const CollectionDesc* live_collection(const FileEngine& engine, std::string_view name)
    REQUIRES_SHARED(engine.engine_lock);

// Whole tables, ascending by id.
std::span<const CollectionDesc> collection_rows(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);
std::span<const TextSpaceDesc> text_space_rows(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);
std::span<const EmbeddingSpaceDesc> embedding_space_rows(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);
std::span<const CodecDesc> codec_rows(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);
std::span<const AnalyzerDesc> analyzer_rows(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);
std::span<const FieldSchemaDesc> field_schema_rows(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);
std::span<const RetrievalProfileDesc> retrieval_profile_rows(const FileEngine& engine)
    REQUIRES_SHARED(engine.engine_lock);

// Single rows by id, or none.
const TextSpaceDesc* text_space_row(const FileEngine& engine, uint32_t text_space_id)
    REQUIRES_SHARED(engine.engine_lock);
const EmbeddingSpaceDesc* embedding_space_row(const FileEngine& engine, uint32_t embedding_space_id)
    REQUIRES_SHARED(engine.engine_lock);

// The text space of that name with the highest id (a later registration of
// a name stands for it), or none.
const TextSpaceDesc* newest_text_space(const FileEngine& engine, std::string_view name)
    REQUIRES_SHARED(engine.engine_lock);
// The embedding space of that name and producer with the highest id, or none.
const EmbeddingSpaceDesc* newest_embedding_space(const FileEngine& engine, std::string_view name,
                                                 std::string_view producer) REQUIRES_SHARED(engine.engine_lock);

// ------------------------------------------------------------------- walks

// Called with each row in ascending id; returning false stops the walk.
using FrameRowVisitor = std::function<bool(const FrameDesc&)>;
using VectorRowVisitor = std::function<bool(const VectorCatalogEntry&)>;

// Every frame row (with `active_only`, the Active ones), ascending by id. On
// a legacy frame catalog each row is read through frame_full, whose first
// error ends the walk and is returned.
Status for_each_frame(const FileEngine& engine, const FrameRowVisitor& visit, bool active_only = false)
    REQUIRES_SHARED(engine.engine_lock);

// Every vector row, tombstoned ones included, ascending by vector id.
void for_each_vector(const FileEngine& engine, const VectorRowVisitor& visit) REQUIRES_SHARED(engine.engine_lock);

// ------------------------------------------------------------------ counts

struct RowCounts {
  uint64_t total = 0;
  uint64_t active = 0;
  bool operator==(const RowCounts&) const = default;
};

// Frame rows and the Active ones among them, leaving out the frames of
// collection `without` when given. Only a legacy frame catalog with
// `without` given reads rows (frame_full) and can fail.
Result<RowCounts> count_frames(const FileEngine& engine, std::optional<uint32_t> without = std::nullopt)
    REQUIRES_SHARED(engine.engine_lock);
// The Active frames: how many each collection holds (the collections that
// hold any, ascending by id) and the smallest and largest Active frame id
// (both 0 when there is none). Only a legacy frame catalog reads rows
// (frame_full) and can fail.
struct ActiveFrames {
  std::vector<std::pair<uint32_t, uint64_t>> per_collection;
  uint64_t total = 0;
  uint64_t first_id = 0;
  uint64_t last_id = 0;
};
Result<ActiveFrames> active_frames(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);
// Vector rows and the live ones among them.
RowCounts count_vectors(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);

// ------------------------------------------------------------ other values

// The frame and vector ids of the collection's rows that were not deleted,
// as of the last commit that touched the collection (ascending); empty lists
// for a collection without any.
const CollectionFilter& committed_members(const FileEngine& engine, uint32_t collection_id)
    REQUIRES_SHARED(engine.engine_lock);

// The id the next put_frame will draw.
uint64_t next_frame_id(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);
// Whether the frame was put or deleted since the last commit (its row waits
// for the next one). An Active frame for which this is false is in the file.
bool frame_staged(const FileEngine& engine, uint64_t frame_id) REQUIRES_SHARED(engine.engine_lock);
// Whether any frame was put or deleted since the last commit.
bool frames_staged(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);
// The create contract's largest embedding dimension.
uint32_t contract_max_dim(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);
// The path the engine was opened or created with.
const std::string& store_path(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);
// The mode of the engine's per-segment syncs.
Durability durability(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock);
// REQUIRES: the engine lock exclusively.
void set_durability(FileEngine& engine, Durability mode) REQUIRES(engine.engine_lock);

}  // namespace zorbet
