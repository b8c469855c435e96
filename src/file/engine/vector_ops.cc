#include "file/engine/vector_ops.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "file/engine/file_engine.h"
#include "file/engine/mutator_guard.h"
#include "file/store/durability.h"
#include "file/store/segment_io.h"

namespace zorbet {
namespace {

std::string num(uint64_t v) { return std::to_string(v); }

Status ensure_registry(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock) {
  return ensure_segment_catalog_loaded(engine.segment_registry, engine.fd_mutex, engine.fd, engine.io.footer.body);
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
  for (size_t i = 0; i < records.size(); ++i) {
    ZORBET_ASSIGN_OR_RETURN(const uint32_t ordinal,
                            batch.builder.append(batch.rows[k + i].vector_id, records[i], limits));
    (void)ordinal;
  }
  return ok_status();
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
                            encode_rows_parallel_at_commit(*codec->second, batch.staged, batch.dim));
    ZORBET_TRY(append_records(batch, records, "flush_pending_batch"));
    batch.staged.erase(batch.staged.begin(),
                       batch.staged.begin() + static_cast<std::ptrdiff_t>(records.size() * batch.dim));
  }
  ZORBET_ASSIGN_OR_RETURN(const Bytes payload, batch.builder.write(batch.embedding_space_id, batch.codec_id));
  const auto count = static_cast<uint32_t>(batch.rows.size());
  SegmentRef ref;
  {
    MutexLock fd_lock(engine.fd_mutex);
    ZORBET_ASSIGN_OR_RETURN(ref,
                            write_segment_bytes(engine.fd, batch.segment_id, SegmentType::VectorData, count, payload));
  }
  ZORBET_TRY(sync_per_mode(engine));
  ZORBET_ASSIGN_OR_RETURN(SegmentCatalogEntry row, SegmentCatalogEntry::for_plain(
                                                       batch.segment_id, SegmentType::VectorData, count, payload, ref));
  WriterLock lock(engine.segment_registry.mutex());
  engine.segment_registry.registry().insert(std::move(row), engine.staging.dirty_segment_ids);
  return ok_status();
}

}  // namespace

// ------------------------------------------------------------------ encoding

Result<std::vector<Bytes>> encode_rows_parallel(const VectorCodec& codec, std::span<const float> values, uint32_t dim,
                                                size_t rows) {
  std::vector<Bytes> out(rows);
  if (rows == 0) return out;
  if (dim == 0 || values.size() / dim < rows) return Error::integrity("encode_rows_parallel: fewer values than rows");
  std::atomic<bool> stop{false};
  std::mutex first_mu;
  std::optional<Error> first;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, 1), [&](const tbb::blocked_range<size_t>& part) {
    for (size_t i = part.begin(); i != part.end(); ++i) {
      if (stop.load(std::memory_order_relaxed)) return;
      Result<Bytes> record = codec.encode(values.subspan(i * dim, dim));
      if (!record.ok()) {
        std::lock_guard<std::mutex> lock(first_mu);
        if (!first) first = std::move(record).error();
        stop.store(true, std::memory_order_relaxed);
        return;
      }
      out[i] = std::move(record).value();
    }
  });
  if (first) return *std::move(first);
  return out;
}

Result<std::vector<Bytes>> encode_rows_parallel_at_commit(const VectorCodec& codec, const std::vector<float>& staged,
                                                          uint32_t dim) {
  const size_t rows = dim == 0 ? 0 : staged.size() / dim;
  return encode_rows_parallel(codec, staged, dim, rows);
}

// ------------------------------------------------------------------- staging

Result<uint64_t> put_vector(FileEngine& engine, std::span<const float> values, uint64_t frame_id,
                            uint32_t embedding_space_id) {
  ZORBET_TRY(check_mutable(engine));
  ZORBET_TRY(check_frames_changeable(engine));
  ZORBET_TRY(ensure_registry(engine));
  CatalogTables& tables = engine.catalog.tables;
  const FrameRow* frame = tables.frames.find(frame_id);
  if (frame == nullptr) return Error::format("put_vector: unknown frame_id " + num(frame_id));
  if (!frame->is_active()) return Error::format("put_vector: frame " + num(frame_id) + " is not active");
  const uint32_t collection_id = frame->collection_id;
  const EmbeddingSpaceDesc* space = tables.embedding_spaces.find(embedding_space_id);
  if (space == nullptr) return Error::format("put_vector: unknown embedding_space_id " + num(embedding_space_id));
  if (values.size() != space->dim) {
    return Error::format("put_vector: dimension mismatch (space dim = " + num(space->dim) +
                         ", input len = " + num(values.size()) + ")");
  }
  // A codec refuses such input only once the chunk is encoded, long after
  // the put returned.
  for (float v : values) {
    if (!std::isfinite(v)) return Error::format("put_vector: non-finite input");
  }
  if (dtype_is_8bit(space->dtype)) return Error::unsupported("put_vector: f8 ingest deferred to a follow-up phase");
  if (!space->primary_codec_id) {
    return Error::integrity("put_vector: non-f8 space has no primary_codec_id (validation should have caught this)");
  }
  const uint32_t codec_id = *space->primary_codec_id;
  auto cached = engine.caches.codec_cache.find(codec_id);
  if (cached == engine.caches.codec_cache.end()) {
    return Error::integrity("put_vector: codec " + num(codec_id) + " not in cache");
  }
  const VectorCodec& codec = *cached->second;

  StagingState& st = engine.staging;
  const PendingVectorBatchKey key{embedding_space_id, codec_id};
  auto it = st.pending_vector_batches.find(key);
  if (it == st.pending_vector_batches.end()) {
    ZORBET_ASSIGN_OR_RETURN(const uint64_t segment_id, engine.catalog.ids.next_segment_id());
    it = st.pending_vector_batches
             .try_emplace(key, segment_id, embedding_space_id, codec_id, codec.dim(),
                          static_cast<uint32_t>(codec.record_len()))
             .first;
  }
  PendingVectorBatch& batch = it->second;
  ZORBET_ASSIGN_OR_RETURN(const uint64_t vector_id, engine.catalog.ids.next_vector_id());

  batch.staged.insert(batch.staged.end(), values.begin(), values.end());
  VectorCatalogEntry row;
  row.vector_id = vector_id;
  row.frame_id = frame_id;
  row.collection_id = collection_id;
  row.embedding_space_id = embedding_space_id;
  row.segment_id = batch.segment_id;
  row.ordinal = static_cast<uint32_t>(batch.rows.size());
  row.status = VectorStatus::Active;
  batch.rows.push_back(row);
  tables.vectors.upsert(row);
  st.dirty_vector_ids.insert(vector_id);
  st.dirty = true;

  ZORBET_TRY(drain_full_vector_chunks(engine, embedding_space_id, codec_id));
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
  ZORBET_ASSIGN_OR_RETURN(std::vector<Bytes> records,
                          encode_rows_parallel(*codec->second, batch.staged, batch.dim, take));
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
  const std::optional<SegmentRef> ref = engine.segment_registry.find(row->segment_id);
  if (!ref) return Error::integrity("read_vector: data segment " + num(row->segment_id) + " not in registry");
  auto cached = engine.caches.codec_cache.find(*space->primary_codec_id);
  if (cached == engine.caches.codec_cache.end()) {
    return Error::integrity("read_vector: codec " + num(*space->primary_codec_id) + " not in cache");
  }
  const VectorCodec& codec = *cached->second;
  if (!engine.io.mapping) return Error::integrity("read_vector: file mmap is not initialized");
  ZORBET_ASSIGN_OR_RETURN(const ByteSpan payload,
                          mmap_segment_payload(engine.io.mapping->bytes(), *ref, SegmentType::VectorData));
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

// -------------------------------------------------------------------- commit

Status flush_pending_vector_batches(FileEngine& engine, CommitReport&) {
  PendingVectorBatches& pending = engine.staging.pending_vector_batches;
  std::vector<PendingVectorBatchKey> keys;
  keys.reserve(pending.size());
  for (const auto& [key, batch] : pending) keys.push_back(key);
  for (const PendingVectorBatchKey& key : keys) {
    auto node = pending.extract(key);
    if (node.empty()) return Error::bug("pending batch disappeared between key listing and removal");
    Status written = flush_pending_batch(engine, node.mapped());
    if (!written.ok()) {
      // Back whole, under its reserved segment id, for the next commit.
      pending.insert(std::move(node));
      return written;
    }
  }
  return ok_status();
}

}  // namespace zorbet
