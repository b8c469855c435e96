// Vector staging and reads: put_vector stages a vector of one frame in one
// embedding space into the batch of (space, primary codec), encoding every
// full chunk of 4096 rows on the process-wide worker pool (oneTBB) as soon
// as it is complete; the commit writes each batch as one VectorData segment
// (flush_pending_vector_batches, installed as the commit's batch hook).
// read_vector reads one committed vector back, decoded or as stored bytes;
// delete_vector tombstones a committed vector; discard_staged_vectors
// withdraws a frame's vectors that are still staged.
//
// Staged rows are in the vector table at once (live, not yet readable); the
// live-vector map and the search state change only at the refresh after a
// commit.
//
// Locking: put_vector, delete_vector, discard_staged_vectors,
// drain_full_vector_chunks and the batch flush need the engine's write lock;
// read_vector its read lock (it looks the registry up without the registry's
// lock, which only holders of the write lock change, and reads the mapping
// without the fd mutex; a segment a commit wrote but has not mapped yet, while the
// commit syncs without the engine lock, it reads through the descriptor
// under the fd mutex). Encoding spreads over the pool inside the caller's hold; codecs
// are shared and used read-only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "codec/vector_codec.h"
#include "file/engine/api_types.h"
#include "file/engine/commit/commit_report.h"
#include "file/engine/file_engine.h"
#include "file/engine/pending_vector_batch.h"
#include "file/engine/shortened_vectors.h"

namespace zorbet {

// Stages `values` for frame `frame_id` in space `embedding_space_id`; the
// new vector id. Refused first by the mutator guard and on a legacy frame
// catalog; then Format "put_vector: unknown frame_id {}", "put_vector: frame
// {} is not active", "put_vector: unknown embedding_space_id {}",
// "put_vector: dimension mismatch (space dim = {}, input len = {})",
// "put_vector: non-finite input"; Unsupported for the 8-bit float types;
// Integrity for a space without a primary codec or a codec missing from the
// cache. A failing drain, by an error or an exception, withdraws the
// vector (its row Deleted where it lies, as discard_staged_vectors marks
// it): a put_vector that fails leaves no live vector, and one called again
// stages it once.
Result<uint64_t> put_vector(FileEngine& engine, std::span<const float> values, uint64_t frame_id,
                            uint32_t embedding_space_id) REQUIRES(engine.engine_lock);

// Stages a stored record of the space's primary codec as it is (a byte copy
// between stores whose codecs have equal parameters); the new vector id.
// Refused as put_vector refuses its frame, space and codec (messages begin
// "put_vector_record: "), then Format "put_vector_record: record has {}
// bytes, codec {} records have {}"; a refused record stages nothing. Rows
// put as floats and still waiting in the batch are encoded first, so
// ordinals follow put order.
Result<uint64_t> put_vector_record(FileEngine& engine, ByteSpan record, uint64_t frame_id, uint32_t embedding_space_id)
    REQUIRES(engine.engine_lock);

// Encodes the batch's full chunks of 4096 staged rows into its builder.
// Nothing happens below a full chunk or without a batch. On failure the
// batch is as before the call.
Status drain_full_vector_chunks(FileEngine& engine, uint32_t embedding_space_id, uint32_t codec_id)
    REQUIRES(engine.engine_lock);

// One record per row of `values` (`rows` rows of `dim` values), in row order,
// encoded on the worker pool; a codec of directions codes each row at the
// length it was fitted for (codec/direction_length.h). The first failure recorded wins; the other
// pieces stop and no record is returned. With `catalog_rows` (one per row),
// a row whose entry is Deleted is not encoded: its record is zero bytes.
// With `shortened`, its count and least ratio are those of the rows a codec
// that keeps lengths coded shorter than put (codec/kept_length.h).
Result<std::vector<Bytes>> encode_rows_parallel(const VectorCodec& codec, std::span<const float> values, uint32_t dim,
                                                size_t rows, std::span<const VectorCatalogEntry> catalog_rows = {},
                                                ShortenedVectors* shortened = nullptr);
// The same over every whole row of a batch's staged values (the commit's
// remainder).
Result<std::vector<Bytes>> encode_rows_parallel_at_commit(const VectorCodec& codec, const std::vector<float>& staged,
                                                          uint32_t dim);

// One committed live vector: the codec's lossy decode with `decode`, else
// the record's bytes (record_len of them). The first read of a VectorData
// segment by this engine hashes its stored bytes (unless the open did, or
// this engine's commit wrote it);
// bytes that do not match fail the read with Integrity "read_vector:
// VectorData segment {id} at offset {offset} is damaged: payload checksum
// mismatch".
Result<ReadVectorResult> read_vector(const FileEngine& engine, uint64_t vector_id, bool decode)
    REQUIRES_SHARED(engine.engine_lock);

// Tombstones a committed live vector; the next commit writes its row.
Status delete_vector(FileEngine& engine, uint64_t vector_id) REQUIRES(engine.engine_lock);

// Marks every staged vector of `frame_id` Deleted where it lies, in its
// pending batch and in the vector table; ordinals and segment ids stay, so
// the batch is still written whole. The commit writes those rows Deleted,
// with zero bytes in place of any record not yet encoded (values a codec
// refused in a failed drain cannot fail it), and the refresh keeps them out
// of the live vectors. Committed vectors of the frame are left alone; a
// frame without staged vectors, or unknown, changes nothing. Refused only by
// the mutator guard and on a legacy frame catalog.
Status discard_staged_vectors(FileEngine& engine, uint64_t frame_id) REQUIRES(engine.engine_lock);

// discard_staged_vectors for a frame a put staged and now withdraws
// (withdraw_staged_frame): the same marks, with no check and no allocation,
// since the put passed the checks and each row's id is dirty since it was
// staged.
void withdraw_staged_vectors(FileEngine& engine, uint64_t frame_id) noexcept REQUIRES(engine.engine_lock);

// delete_frame's own steps, so no vector outlives its frame whoever put it;
// the caller has passed the mutator checks. prepare_frame_tombstone finds
// the Active vectors of `frame_id`, staged or committed, and marks them
// dirty (what allocates, changing nothing a reader sees);
// tombstone_frame_vectors then marks them Deleted, as discard_staged_vectors
// and delete_vector would, allocating nothing.
std::vector<uint64_t> prepare_frame_tombstone(FileEngine& engine, uint64_t frame_id) REQUIRES(engine.engine_lock);
void tombstone_frame_vectors(FileEngine& engine, std::span<const uint64_t> vector_ids) noexcept
    REQUIRES(engine.engine_lock);

// The vectors encoded shorter than they were put since the last take, per
// space (the engine's tally, shortened_vectors.h), leaving it empty. Puts
// and drains count there; the commit's batch writer moves the tally into
// its report.
ShortenedVectorTally take_shortened_vectors(FileEngine& engine) REQUIRES(engine.engine_lock);

// Writes every pending batch as one VectorData segment under the id it
// reserved, in the map's order, synced as the durability mode asks and
// registered. A batch whose write fails goes back into the map whole (its
// remainder already encoded) and the error is returned; batches not reached
// stay staged. Once all are written, the engine's tally of shortened
// vectors moves into `report`. The commit's batch hook.
Status flush_pending_vector_batches(FileEngine& engine, CommitReport& report) REQUIRES(engine.engine_lock);

}  // namespace zorbet
