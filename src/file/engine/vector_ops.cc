#include "file/engine/vector_ops.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/vector_room.h"
#include "base/worker_pool.h"
#include "base/write_fault_point.h"
#include "codec/direction_length.h"
#include "codec/kept_length.h"
#include "file/engine/file_engine.h"
#include "file/engine/mutator_guard.h"
#include "file/store/durability.h"
#include "file/store/segment_io.h"

namespace zorbet {
namespace {

std::string num(uint64_t v) { return std::to_string(v); }

Status ensure_registry(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock) {
  return ensure_segment_catalog_loaded(engine.segment_registry, engine.fd, engine.io.footer.body);
}

// Whether a vector is still in a pending batch (encoded or not).
bool is_staged(const StagingState& staging, uint64_t vector_id) {
  for (const auto& [key, batch] : staging.pending_vector_batches) {
    const auto& rows = batch.rows;
    auto it = std::lower_bound(rows.begin(), rows.end(), vector_id,
                               [](const VectorCatalogEntry& r, uint64_t id) { return r.vector_id < id; });
    if (it != rows.end() && it->vector_id == vector_id) return true;
  }
  return false;
}

// Appends `records` for rows[k, k + n) of the batch, all or nothing: every
// check an append makes is done first.
Status append_records(PendingVectorBatch& batch, std::vector<Bytes>& records, const char* where) {
  const size_t k = batch.builder.size();
  const VectorDataLimits limits;
  if (k + records.size() > batch.rows.size()) {
    return Error::integrity(std::string(where) + ": more records than staged rows");
  }
  for (const Bytes& r : records) {
    if (r.size() != batch.record_len) {
      return Error::format("VectorDataSegment append: base length mismatch (expected " + num(batch.record_len) +
                           ", got " + num(r.size()) + ")");
    }
  }
  if (k + records.size() > limits.count_max + 1) return Error::format("VectorDataSegment item_count overflow");
  // Room first: an allocation that fails leaves the builder as it was.
  batch.builder.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    ZORBET_ASSIGN_OR_RETURN(const uint32_t ordinal,
                            batch.builder.append(batch.rows[k + i].vector_id, records[i], limits));
    (void)ordinal;
  }
  return ok_status();
}

// Records for the first `rows` rows waiting in the batch's `staged` values,
// discarded rows as zero bytes; those coded shorter than put are counted in
// the engine's tally.
Result<std::vector<Bytes>> encode_staged_rows(FileEngine& engine, const VectorCodec& codec,
                                              const PendingVectorBatch& batch, size_t rows)
    REQUIRES(engine.engine_lock) {
  const std::span<const VectorCatalogEntry> waiting =
      std::span<const VectorCatalogEntry>(batch.rows).subspan(batch.builder.size());
  ShortenedVectors shortened;
  ZORBET_ASSIGN_OR_RETURN(std::vector<Bytes> records,
                          encode_rows_parallel(codec, batch.staged, batch.dim, rows, waiting, &shortened));
  if (shortened.count > 0) {
    const EmbeddingSpaceDesc* space = engine.catalog.tables.embedding_spaces.find(batch.embedding_space_id);
    engine.staging.shortened_vectors.add(batch.embedding_space_id, space != nullptr ? space->name : std::string(),
                                         shortened.count, shortened.least_ratio);
  }
  return records;
}

Status sync_per_mode(FileEngine& engine) REQUIRES_SHARED(engine.engine_lock) {
  MutexLock fd_lock(engine.fd_mutex);
  return sync_file(engine.fd, engine.owner, engine.io.durability, engine.sync_latch);
}

// Writes one batch. Encodes its remainder into its builder first (the
// batch stays whole: rows moved from `staged` to the builder), then appends,
// syncs and registers the segment.
Status flush_pending_batch(FileEngine& engine, PendingVectorBatch& batch) REQUIRES(engine.engine_lock) {
  if (batch.rows.empty()) return ok_status();
  if (batch.rows.size() > std::numeric_limits<uint32_t>::max()) {
    return Error::format("pending vector batch overflow: " + num(batch.rows.size()) + " vectors");
  }
  if (batch.staged_rows() > 0) {
    auto codec = engine.caches.codec_cache.find(batch.codec_id);
    if (codec == engine.caches.codec_cache.end()) {
      return Error::integrity("flush_pending_batch: codec " + num(batch.codec_id) + " missing from cache");
    }
    ZORBET_ASSIGN_OR_RETURN(std::vector<Bytes> records,
                            encode_staged_rows(engine, *codec->second, batch, batch.staged_rows()));
    ZORBET_TRY(append_records(batch, records, "flush_pending_batch"));
    batch.staged.erase(batch.staged.begin(),
                       batch.staged.begin() + static_cast<std::ptrdiff_t>(records.size() * batch.dim));
  }
  ZORBET_ASSIGN_OR_RETURN(const Bytes payload, batch.builder.write(batch.embedding_space_id, batch.codec_id));
  const auto count = static_cast<uint32_t>(batch.rows.size());
  SegmentCatalogEntry row;
  {
    MutexLock fd_lock(engine.fd_mutex);
    ZORBET_ASSIGN_OR_RETURN(
        row, write_plain_segment_row(engine.fd, batch.segment_id, SegmentType::VectorData, count, payload));
  }
  ZORBET_TRY(sync_per_mode(engine));
  write_fault_point(WritePoint::VectorBatchWritten);
  // The checksum was made from the bytes just written: the rebuild of the
  // search state after the commit does not hash them again.
  engine.verified_segments->insert(batch.segment_id);
  WriterLock lock(engine.segment_registry.mutex());
  engine.segment_registry.registry().insert(std::move(row), engine.staging.dirty_segment_ids);
  return ok_status();
}

}  // namespace

// ------------------------------------------------------------------ encoding

Result<std::vector<Bytes>> encode_rows_parallel(const VectorCodec& codec, std::span<const float> values, uint32_t dim,
                                                size_t rows, std::span<const VectorCatalogEntry> catalog_rows,
                                                ShortenedVectors* shortened) {
  std::vector<Bytes> out(rows);
  if (rows == 0) return out;
  if (dim == 0 || values.size() / dim < rows) return Error::integrity("encode_rows_parallel: fewer values than rows");
  if (!catalog_rows.empty() && catalog_rows.size() < rows) {
    return Error::integrity("encode_rows_parallel: fewer catalog rows than rows");
  }
  // A codec of directions codes every vector at the length it was fitted
  // for, whatever length the vector was put at; one that keeps lengths
  // measures what it keeps.
  const std::optional<double> length = direction_length(codec);
  const std::optional<LengthKeepingEncoder> keeping = LengthKeepingEncoder::of(codec);
  std::atomic<bool> stop{false};
  std::mutex first_mu;
  std::optional<Error> first;
  uint64_t short_count = 0;
  float least_ratio = 1.0f;
  pool::parallel_for(0, rows, 1, [&](size_t lo, size_t hi) {
    uint64_t piece_count = 0;
    float piece_least = 1.0f;
    for (size_t i = lo; i != hi; ++i) {
      if (stop.load(std::memory_order_relaxed)) return;
      if (!catalog_rows.empty() && catalog_rows[i].status == VectorStatus::Deleted) {
        // Never read: a discarded row is kept only for its ordinal.
        out[i] = Bytes(codec.record_len(), 0);
        continue;
      }
      const std::span<const float> row = values.subspan(i * dim, dim);
      float ratio = 1.0f;
      Result<Bytes> record = keeping ? keeping->encode(row, ratio) : encode_direction(codec, length, row);
      if (!record.ok()) {
        std::lock_guard<std::mutex> lock(first_mu);
        if (!first) first = std::move(record).error();
        stop.store(true, std::memory_order_relaxed);
        return;
      }
      out[i] = std::move(record).value();
      if (ratio < kShortenedLengthRatio) {
        ++piece_count;
        piece_least = std::min(piece_least, ratio);
      }
    }
    if (piece_count > 0) {
      std::lock_guard<std::mutex> lock(first_mu);
      short_count += piece_count;
      least_ratio = std::min(least_ratio, piece_least);
    }
  });
  if (first) return *std::move(first);
  if (shortened != nullptr) {
    shortened->count = short_count;
    shortened->least_ratio = least_ratio;
  }
  return out;
}

Result<std::vector<Bytes>> encode_rows_parallel_at_commit(const VectorCodec& codec, const std::vector<float>& staged,
                                                          uint32_t dim) {
  const size_t rows = dim == 0 ? 0 : staged.size() / dim;
  return encode_rows_parallel(codec, staged, dim, rows);
}

// ------------------------------------------------------------------- staging

namespace {

// The frame and space a vector put names, checked in that order; messages
// begin with `op`.
struct PutTarget {
  uint32_t collection_id = 0;
  const EmbeddingSpaceDesc* space = nullptr;
};

Result<PutTarget> check_put_target(FileEngine& engine, const char* op, uint64_t frame_id, uint32_t embedding_space_id)
    REQUIRES(engine.engine_lock) {
  ZORBET_TRY(check_mutable(engine));
  ZORBET_TRY(check_frames_changeable(engine));
  ZORBET_TRY(ensure_registry(engine));
  const CatalogTables& tables = engine.catalog.tables;
  const FrameRow* frame = tables.frames.find(frame_id);
  const std::string prefix = std::string(op) + ": ";
  if (frame == nullptr) return Error::format(prefix + "unknown frame_id " + num(frame_id));
  if (!frame->is_active()) return Error::format(prefix + "frame " + num(frame_id) + " is not active");
  const EmbeddingSpaceDesc* space = tables.embedding_spaces.find(embedding_space_id);
  if (space == nullptr) return Error::format(prefix + "unknown embedding_space_id " + num(embedding_space_id));
  return PutTarget{frame->collection_id, space};
}

// The space's primary codec, as a put encodes with it.
Result<const VectorCodec*> check_put_codec(FileEngine& engine, const char* op, const EmbeddingSpaceDesc& space)
    REQUIRES(engine.engine_lock) {
  const std::string prefix = std::string(op) + ": ";
  if (dtype_is_8bit(space.dtype)) return Error::unsupported(prefix + "f8 ingest deferred to a follow-up phase");
  if (!space.primary_codec_id) {
    return Error::integrity(prefix + "non-f8 space has no primary_codec_id (validation should have caught this)");
  }
  auto cached = engine.caches.codec_cache.find(*space.primary_codec_id);
  if (cached == engine.caches.codec_cache.end()) {
    return Error::integrity(prefix + "codec " + num(*space.primary_codec_id) + " not in cache");
  }
  return cached->second.get();
}

// The pending batch of (space, codec), made (drawing its segment id) on the
// first put.
Result<PendingVectorBatch*> batch_for(FileEngine& engine, uint32_t embedding_space_id, uint32_t codec_id,
                                      const VectorCodec& codec) REQUIRES(engine.engine_lock) {
  PendingVectorBatches& pending = engine.staging.pending_vector_batches;
  const PendingVectorBatchKey key{embedding_space_id, codec_id};
  auto it = pending.find(key);
  if (it == pending.end()) {
    ZORBET_ASSIGN_OR_RETURN(const uint64_t segment_id, engine.catalog.ids.next_segment_id());
    it = pending
             .try_emplace(key, segment_id, embedding_space_id, codec_id, codec.dim(),
                          static_cast<uint32_t>(codec.record_len()))
             .first;
  }
  return &it->second;
}

// Makes room for the row of the next vector of `batch` and its `floats`
// staged values, and marks `vector_id` dirty and the frame's index pair:
// after it, enter_row allocates nothing (a dirty id, or an index pair,
// without a row is passed over).
void prepare_row(FileEngine& engine, PendingVectorBatch& batch, size_t floats, uint64_t vector_id, uint64_t frame_id)
    REQUIRES(engine.engine_lock) {
  engine.staging.dirty_vector_ids.insert(vector_id);
  engine.frame_vectors.add(frame_id, vector_id);
  reserve_room(batch.rows, 1);
  reserve_room(batch.staged, floats);
  engine.catalog.tables.vectors.reserve_room(1);
}

// Enters the row of a vector added to `batch` under `vector_id`, with
// `values` (none for a record appended already): the next ordinal, in the
// batch and in the vector table. Within the room prepare_row made, and the
// id above every row's: nothing here allocates.
void enter_row(FileEngine& engine, PendingVectorBatch& batch, std::span<const float> values, uint64_t vector_id,
               uint64_t frame_id, uint32_t collection_id) noexcept REQUIRES(engine.engine_lock) {
  VectorCatalogEntry row;
  row.vector_id = vector_id;
  row.frame_id = frame_id;
  row.collection_id = collection_id;
  row.embedding_space_id = batch.embedding_space_id;
  row.segment_id = batch.segment_id;
  row.ordinal = static_cast<uint32_t>(batch.rows.size());
  row.status = VectorStatus::Active;
  engine.catalog.tables.vectors.upsert(row);
  batch.rows.push_back(row);
  batch.staged.insert(batch.staged.end(), values.begin(), values.end());
  engine.staging.dirty = true;
}

// Withdraws the row enter_row entered last, as discard_staged_vectors
// would: Deleted where it lies, its values left for their ordinal. Changes
// statuses alone (the id is dirty since it was staged).
void drop_last_row(FileEngine& engine, PendingVectorBatch& batch) noexcept REQUIRES(engine.engine_lock) {
  VectorCatalogEntry& row = batch.rows.back();
  row.status = VectorStatus::Deleted;
  if (VectorCatalogEntry* table_row = engine.catalog.tables.vectors.find_mut(row.vector_id)) {
    table_row->status = VectorStatus::Deleted;
  }
}

}  // namespace

Result<uint64_t> put_vector(FileEngine& engine, std::span<const float> values, uint64_t frame_id,
                            uint32_t embedding_space_id) {
  ZORBET_ASSIGN_OR_RETURN(const PutTarget target, check_put_target(engine, "put_vector", frame_id, embedding_space_id));
  const EmbeddingSpaceDesc& space = *target.space;
  if (values.size() != space.dim) {
    return Error::format("put_vector: dimension mismatch (space dim = " + num(space.dim) +
                         ", input len = " + num(values.size()) + ")");
  }
  // A codec refuses such input only once the chunk is encoded, long after
  // the put returned.
  for (float v : values) {
    if (!std::isfinite(v)) return Error::format("put_vector: non-finite input");
  }
  ZORBET_ASSIGN_OR_RETURN(const VectorCodec* codec, check_put_codec(engine, "put_vector", space));
  const uint32_t codec_id = *space.primary_codec_id;
  ZORBET_ASSIGN_OR_RETURN(PendingVectorBatch * batch, batch_for(engine, embedding_space_id, codec_id, *codec));
  ZORBET_ASSIGN_OR_RETURN(const uint64_t vector_id, engine.catalog.ids.next_vector_id());
  prepare_row(engine, *batch, values.size(), vector_id, frame_id);
  enter_row(engine, *batch, values, vector_id, frame_id, target.collection_id);
  // A drain that fails, by an error or an exception, takes the row with it:
  // a caller that puts the vector again stages it once.
  Status drained = ok_status();
  try {
    write_fault_point(WritePoint::VectorRowStaged);
    drained = drain_full_vector_chunks(engine, embedding_space_id, codec_id);
  } catch (...) {
    drop_last_row(engine, *batch);
    throw;
  }
  if (!drained.ok()) {
    drop_last_row(engine, *batch);
    return std::move(drained).error();
  }
  return vector_id;
}

Result<uint64_t> put_vector_record(FileEngine& engine, ByteSpan record, uint64_t frame_id,
                                   uint32_t embedding_space_id) {
  ZORBET_ASSIGN_OR_RETURN(const PutTarget target,
                          check_put_target(engine, "put_vector_record", frame_id, embedding_space_id));
  const EmbeddingSpaceDesc& space = *target.space;
  ZORBET_ASSIGN_OR_RETURN(const VectorCodec* codec, check_put_codec(engine, "put_vector_record", space));
  const uint32_t codec_id = *space.primary_codec_id;
  if (record.size() != codec->record_len()) {
    return Error::format("put_vector_record: record has " + num(record.size()) + " bytes, codec " + num(codec_id) +
                         " records have " + num(codec->record_len()));
  }
  ZORBET_ASSIGN_OR_RETURN(PendingVectorBatch * batch, batch_for(engine, embedding_space_id, codec_id, *codec));
  // Rows put as floats before this one take their ordinals first.
  if (batch->staged_rows() > 0) {
    const size_t waiting = batch->staged_rows();
    ZORBET_ASSIGN_OR_RETURN(std::vector<Bytes> records, encode_staged_rows(engine, *codec, *batch, waiting));
    ZORBET_TRY(append_records(*batch, records, "put_vector_record"));
    batch->staged.erase(batch->staged.begin(),
                        batch->staged.begin() + static_cast<std::ptrdiff_t>(waiting * batch->dim));
  }
  ZORBET_ASSIGN_OR_RETURN(const uint64_t vector_id, engine.catalog.ids.next_vector_id());
  // Room for the record and its row first, so that they go in together or
  // not at all.
  batch->builder.reserve(1);
  prepare_row(engine, *batch, 0, vector_id, frame_id);
  ZORBET_ASSIGN_OR_RETURN(const uint32_t ordinal, batch->builder.append(vector_id, record));
  (void)ordinal;
  enter_row(engine, *batch, {}, vector_id, frame_id, target.collection_id);
  return vector_id;
}

Status drain_full_vector_chunks(FileEngine& engine, uint32_t embedding_space_id, uint32_t codec_id) {
  auto it = engine.staging.pending_vector_batches.find({embedding_space_id, codec_id});
  if (it == engine.staging.pending_vector_batches.end()) return ok_status();
  PendingVectorBatch& batch = it->second;
  const size_t n = batch.staged_rows();
  if (n < kVectorEncodeChunkRows) return ok_status();
  const size_t take = n / kVectorEncodeChunkRows * kVectorEncodeChunkRows;
  auto codec = engine.caches.codec_cache.find(codec_id);
  if (codec == engine.caches.codec_cache.end()) {
    return Error::integrity("drain_full_vector_chunks: codec " + num(codec_id) + " missing from cache");
  }
  // The values leave `staged` only once their records are in the builder,
  // so a failure leaves the batch as it was.
  ZORBET_ASSIGN_OR_RETURN(std::vector<Bytes> records, encode_staged_rows(engine, *codec->second, batch, take));
  ZORBET_TRY(append_records(batch, records, "drain_full_vector_chunks"));
  batch.staged.erase(batch.staged.begin(), batch.staged.begin() + static_cast<std::ptrdiff_t>(take * batch.dim));
  return ok_status();
}

// --------------------------------------------------------------------- reads

Result<ReadVectorResult> read_vector(const FileEngine& engine, uint64_t vector_id, bool decode) {
  ZORBET_TRY(ensure_registry(engine));
  if (is_staged(engine.staging, vector_id)) {
    return Error::format("read_vector: vector " + num(vector_id) + " not yet committed");
  }
  const CatalogTables& tables = engine.catalog.tables;
  const VectorCatalogEntry* row = tables.vectors.find(vector_id);
  if (row == nullptr) return Error::format("read_vector: unknown vector_id " + num(vector_id));
  if (row->status != VectorStatus::Active)
    return Error::format("read_vector: vector " + num(vector_id) + " is tombstoned");
  const EmbeddingSpaceDesc* space = tables.embedding_spaces.find(row->embedding_space_id);
  if (space == nullptr) {
    return Error::integrity("read_vector: unknown embedding_space_id " + num(row->embedding_space_id));
  }
  if (!space->primary_codec_id) {
    return Error::unsupported("read_vector: f8 spaces lack a primary codec; raw read lands in Phase 4");
  }
  // Loaded above, and changed only under the engine's exclusive lock: looked
  // up without the registry's own lock.
  const std::optional<SegmentRef> ref = std::as_const(engine.segment_registry).registry().find(row->segment_id);
  if (!ref) return Error::integrity("read_vector: data segment " + num(row->segment_id) + " not in registry");
  auto cached = engine.caches.codec_cache.find(*space->primary_codec_id);
  if (cached == engine.caches.codec_cache.end()) {
    return Error::integrity("read_vector: codec " + num(*space->primary_codec_id) + " not in cache");
  }
  const VectorCodec& codec = *cached->second;
  if (!engine.io.mapping) return Error::integrity("read_vector: file mmap is not initialized");
  // A commit writes its VectorData segments and releases the engine lock for
  // its sync before it maps the grown file: a vector it wrote is no longer
  // staged yet lies past the mapping, and is read through the descriptor.
  uint64_t ref_end = 0;
  Bytes owned;
  ByteSpan payload;
  if (checked_add(ref->offset, ref->length, ref_end) && ref_end > engine.io.mapping->size()) {
    MutexLock fd_lock(engine.fd_mutex);
    ZORBET_ASSIGN_OR_RETURN(SegmentRead read, read_segment_at(engine.fd, *ref, SegmentType::VectorData));
    owned = std::move(read.payload);
    payload = ByteSpan(owned);
  } else {
    // Hashed the first time this engine uses the segment: a record is never
    // served from bytes whose checksum did not hold.
    ZORBET_ASSIGN_OR_RETURN(payload,
                            mmap_verified_segment_payload(engine.io.mapping->bytes(), *ref, SegmentType::VectorData,
                                                          *engine.verified_segments, "read_vector"));
  }
  ZORBET_ASSIGN_OR_RETURN(const VectorDataSegment segment,
                          VectorDataSegment::parse(payload, static_cast<uint32_t>(codec.record_len())));
  ZORBET_ASSIGN_OR_RETURN(const uint64_t stored_id, segment.vector_id(row->ordinal));
  if (stored_id != vector_id) {
    return Error::integrity("read_vector: ordinal " + num(row->ordinal) + " maps to vector " + num(stored_id) +
                            " but catalog says " + num(vector_id));
  }
  ZORBET_ASSIGN_OR_RETURN(const ByteSpan record, segment.record(row->ordinal));
  if (!decode) return ReadVectorResult::stored_bytes(Bytes(record.begin(), record.end()));
  ZORBET_ASSIGN_OR_RETURN(std::vector<float> values, codec.decode_lossy(record));
  return ReadVectorResult::f32_vector(std::move(values));
}

Status delete_vector(FileEngine& engine, uint64_t vector_id) {
  ZORBET_TRY(check_mutable(engine));
  ZORBET_TRY(check_frames_changeable(engine));
  ZORBET_TRY(ensure_registry(engine));
  if (is_staged(engine.staging, vector_id)) {
    return Error::format("delete_vector: vector " + num(vector_id) + " is uncommitted; call commit() first");
  }
  VectorCatalogEntry* row = engine.catalog.tables.vectors.find_mut(vector_id);
  if (row == nullptr || row->status != VectorStatus::Active) {
    return Error::format("delete_vector: unknown active vector_id " + num(vector_id));
  }
  row->status = VectorStatus::Deleted;
  engine.staging.dirty_vector_ids.insert(vector_id);
  engine.staging.dirty = true;
  return ok_status();
}

namespace {

// Marks every Active staged row of `frame_id` Deleted, in its batch and in
// the vector table, and hands its id to `deleted`.
template <class Deleted>
void discard_rows(FileEngine& engine, uint64_t frame_id, Deleted deleted) REQUIRES(engine.engine_lock) {
  for (auto& [key, batch] : engine.staging.pending_vector_batches) {
    for (VectorCatalogEntry& row : batch.rows) {
      if (row.frame_id != frame_id || row.status == VectorStatus::Deleted) continue;
      row.status = VectorStatus::Deleted;
      if (VectorCatalogEntry* table_row = engine.catalog.tables.vectors.find_mut(row.vector_id)) {
        table_row->status = VectorStatus::Deleted;
      }
      deleted(row.vector_id);
      engine.staging.dirty = true;
    }
  }
}

}  // namespace

Status discard_staged_vectors(FileEngine& engine, uint64_t frame_id) {
  ZORBET_TRY(check_mutable(engine));
  ZORBET_TRY(check_frames_changeable(engine));
  discard_rows(engine, frame_id, [&](uint64_t vector_id) {
    engine.engine_lock.assert_held();  // runs inside this call
    engine.staging.dirty_vector_ids.insert(vector_id);
  });
  return ok_status();
}

void withdraw_staged_vectors(FileEngine& engine, uint64_t frame_id) noexcept {
  // Each row's id is dirty since it was staged.
  discard_rows(engine, frame_id, [](uint64_t) {});
}

std::vector<uint64_t> prepare_frame_tombstone(FileEngine& engine, uint64_t frame_id) {
  if (!engine.frame_vectors.built()) engine.frame_vectors.build(engine.catalog.tables.vectors.rows());
  std::vector<uint64_t> ids = engine.frame_vectors.vectors_of(frame_id);
  std::erase_if(ids, [&](uint64_t vector_id) {
    engine.engine_lock.assert_held();  // runs inside this call
    const VectorCatalogEntry* row = engine.catalog.tables.vectors.find(vector_id);
    return row == nullptr || row->status != VectorStatus::Active || row->frame_id != frame_id;
  });
  for (const uint64_t vector_id : ids) engine.staging.dirty_vector_ids.insert(vector_id);
  return ids;
}

void tombstone_frame_vectors(FileEngine& engine, std::span<const uint64_t> vector_ids) noexcept {
  StagingState& st = engine.staging;
  for (const uint64_t vector_id : vector_ids) {
    VectorCatalogEntry* row = engine.catalog.tables.vectors.find_mut(vector_id);
    if (row == nullptr) continue;
    row->status = VectorStatus::Deleted;
    // A staged one is marked where it lies in its batch too, as
    // discard_staged_vectors does.
    for (auto& [key, batch] : st.pending_vector_batches) {
      if (batch.segment_id != row->segment_id || row->ordinal >= batch.rows.size()) continue;
      VectorCatalogEntry& staged = batch.rows[row->ordinal];
      if (staged.vector_id == vector_id) staged.status = VectorStatus::Deleted;
    }
    st.dirty = true;
  }
}

// -------------------------------------------------------------------- commit

ShortenedVectorTally take_shortened_vectors(FileEngine& engine) { return engine.staging.shortened_vectors.take(); }

Status flush_pending_vector_batches(FileEngine& engine, CommitReport& report) {
  PendingVectorBatches& pending = engine.staging.pending_vector_batches;
  std::vector<PendingVectorBatchKey> keys;
  keys.reserve(pending.size());
  for (const auto& [key, batch] : pending) keys.push_back(key);
  for (const PendingVectorBatchKey& key : keys) {
    auto node = pending.extract(key);
    if (node.empty()) return Error::bug("pending batch disappeared between key listing and removal");
    // Back whole, under its reserved segment id, for the next commit,
    // whatever ends the write: an error or an exception (the node goes back
    // without allocating).
    Status written = ok_status();
    try {
      written = flush_pending_batch(engine, node.mapped());
    } catch (...) {
      pending.insert(std::move(node));
      throw;
    }
    if (!written.ok()) {
      pending.insert(std::move(node));
      return written;
    }
  }
  report.shortened_vectors.add(take_shortened_vectors(engine));
  return ok_status();
}

}  // namespace zorbet
