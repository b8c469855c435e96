// Frames: staging new frames with their payloads and metadata, writing the
// staged values to the file, tombstoning frames, and reading payloads,
// metadata and whole frame rows back, including the rows of stores whose
// frame catalog is still in the legacy record form.
//
// Model. put_frame stages a frame at once: its row enters the frame table
// (visible to every read below), its payload and metadata are appended to
// the engine's pending buffers (staging_state.h), and its id joins the dirty
// frames. flush_pending_payloads moves the pending values to the file as
// zstd Payload segments of whole payloads, each one stream at level 3 of at
// most kPayloadSegmentBytes (16 KiB) before compression (a longer payload
// alone in one), compressed on the worker pool, so that reading a payload
// back decodes its own segment, not the whole flush; and, when any metadata
// is staged, one plain Metadata segment. Only after all are written and
// synced does it register them and give each staged frame its PayloadRef and
// MetadataRef, so a failure at any step leaves every staged frame as it was
// (segments already appended stay in the file, unreferenced). put_frame
// flushes early once 4 MiB of payload are pending; the commit flushes first
// thing. The segments join a durable generation only when a commit seals a
// footer. A frame is never removed: delete_frame only marks it (and its
// vectors).
//
// Payload reads of flushed frames go through the engine's payload cache
// (file/store/payload_cache.h): a segment's payload is decoded once and
// served from memory while it stays within the cache's budget, and a flush
// puts what it wrote there, so frames just flushed are never decoded. A
// segment longer than kPayloadDecodeWholeBytes (one 4 MiB stream, as earlier
// versions wrote a flush) is decoded only up to the end of the payload read,
// and the cache keeps that much of it.
//
// Every mutator first passes check_mutable (mutator_guard.h). Appends take
// the writer slot hold (writer_slot_hold.h), so that another process's
// commit cannot append at the same offset, and every sync goes through the
// engine's sync latch. On a store whose frame catalog is in the legacy record
// form, frames cannot be put or deleted (a columnar delta over a legacy chain
// would make the store unreadable); reads still work.
//
// Locking. put_frame, flush_pending_payloads and delete_frame need the engine
// lock exclusively; they touch the file only under the fd mutex, taken apart
// for each write and each sync. The reads need it shared and may run on many
// threads at once: once the segment registry is loaded they look it up
// without its lock (it changes only under the engine's write lock), look the
// verified set up without a lock, take the payload cache's read-mostly lock
// shared, and read through the descriptor positioned, without the fd mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "file/engine/file_engine.h"
#include "format/frame_catalog_segment.h"
#include "format/frame_time.h"

namespace zorbet {

// What put_frame stages. The byte views must stay valid for the call only.
struct FrameSpec {
  // Absent: the clock's reading.
  std::optional<int64_t> created_at;
  std::optional<int64_t> updated_at;
  std::optional<uint64_t> parent_frame_id;
  // Stored and carried, never interpreted.
  std::optional<uint32_t> reserved_u32_1;
  std::optional<uint32_t> reserved_u32_2;
  ByteSpan payload;  // may be empty
  std::optional<ByteSpan> metadata;
  uint32_t collection_id = 0;
  // Child exactly when a parent is given; Standalone otherwise.
  FrameRole role = FrameRole::Standalone;
};

// put_frame flushes once the pending payloads reach this many bytes (4 MiB).
inline constexpr uint64_t kPendingPayloadFlushBytes = 4194304;
// Creation and update times are kept within kFrameTimeLimit (+-2^60 seconds,
// format/frame_time.h), so that no delta, nor delta of deltas, of the frame
// catalog or time index leaves 64 bits.

// Stages a new frame and returns its id. Refusals, in order: check_mutable;
// a legacy frame catalog (Unsupported); the registry load's error; an
// unknown collection (Format "unknown collection id: {}"); the clock's
// error; a creation or update time beyond kFrameTimeLimit (Format); the
// frame counter's refusals. The frame is staged whole or not at all: an
// allocation that fails while it is staged (std::bad_alloc) leaves nothing
// of it. Once it is staged, the early flush that follows may fail, by its
// error (returned) or by an exception; the frame stays staged then under
// the id drawn (next_frame_id moved past it), for the caller to withdraw
// (withdraw_staged_frame).
Result<uint64_t> put_frame(FileEngine& engine, const FrameSpec& spec) REQUIRES(engine.engine_lock);

// Writes every pending payload and metadata value (nothing when none is
// pending). A failure, by an error or an exception, leaves the pending
// buffers and the frame rows as they were (a segment written may stay
// registered, named by no frame); ids drawn stay spent.
Status flush_pending_payloads(FileEngine& engine) REQUIRES(engine.engine_lock);

// Marks an Active frame Deleted (role Tombstone, update time now), and every
// Active vector of it, staged or committed, with it (tombstone_frame_vectors).
// Refusals, before anything changes: check_mutable; a legacy frame catalog;
// the registry load's error; a frame without an Active row (Format "unknown
// active frame id: {}"); the clock's error. Its payload and metadata stay
// readable.
Status delete_frame(FileEngine& engine, uint64_t frame_id) REQUIRES(engine.engine_lock);

// Withdraws a frame a put staged, when the put fails after put_frame: its
// staged vectors marked Deleted where they lie (withdraw_staged_vectors),
// then its row Deleted as delete_frame marks it; the text staged for it is
// left out of searches as every tombstoned frame's. Allocates nothing and
// cannot fail, so a put may withdraw when memory has run out: every id it
// touches was marked dirty when it was staged. An id without an Active row
// changes nothing but its staged vectors.
void withdraw_staged_frame(FileEngine& engine, uint64_t frame_id) noexcept REQUIRES(engine.engine_lock);

// A copy of the frame's payload: from the pending buffer while staged, else
// through its PayloadRef. The first read of a Payload segment by this engine
// hashes its stored bytes (unless the open did); bytes that do not match
// fail the read with Integrity "frame_payload: Payload segment {id} at
// offset {offset} is damaged: payload checksum mismatch".
Result<Bytes> frame_payload(const FileEngine& engine, uint64_t frame_id) REQUIRES_SHARED(engine.engine_lock);

// Sets the byte budget of the engine's payload cache (64 MiB when the engine
// is made; 0 keeps no payload), evicting what no longer fits. Needs no
// engine lock.
void set_payload_cache_budget(const FileEngine& engine, uint64_t budget_bytes);

// A copy of the frame's full row: the frame table, else the legacy record
// its locator names (read and decoded on every call, not cached).
Result<FrameDesc> frame_full(const FileEngine& engine, uint64_t frame_id) REQUIRES_SHARED(engine.engine_lock);

// What a record's read needs of its frame besides the payload: its status and
// creation time, from the frame table without building the full row (whose
// metadata reference sits in other arrays), else as frame_full gives them.
// Errors: frame_full's.
struct FrameState {
  FrameStatus status = FrameStatus::Active;
  int64_t created_at = 0;
};
Result<FrameState> frame_state(const FileEngine& engine, uint64_t frame_id) REQUIRES_SHARED(engine.engine_lock);

// A copy of the frame's metadata, absent when it has none: from the pending
// buffer while staged, else through its MetadataRef, hashed on every read.
// Bytes that do not match are Integrity "read_metadata_ref: Metadata segment
// {id} at offset {offset} is damaged: metadata checksum mismatch".
Result<std::optional<Bytes>> read_metadata_ref(const FileEngine& engine, uint64_t frame_id)
    REQUIRES_SHARED(engine.engine_lock);

// One frame as for_each_frame_metadata shows it. `metadata` views bytes that
// stay valid during the visit only; none when the frame has no metadata.
struct FrameMetadata {
  uint64_t frame_id = 0;
  uint32_t collection_id = 0;
  FrameStatus status = FrameStatus::Active;
  std::optional<ByteSpan> metadata;
};
// Returning false stops the walk.
using FrameMetadataVisitor = std::function<bool(const FrameMetadata&)>;

// Every frame (with `active_only`, the Active ones) in ascending id with its
// metadata, as read_metadata_ref gives it frame by frame: staged values from
// the pending buffer, flushed and committed ones through their MetadataRef,
// legacy rows through frame_full. Unlike read_metadata_ref, each Metadata
// segment is verified against its stored checksum once per engine, the first
// time a walk needs it (a large one hashed on the worker pool; one that
// fails is hashed again by every walk), its id then kept in the engine's
// verified set, and each value only range-checked, not hashed. The frames come from the frame
// table's walk column, so the walk reads 24 bytes a frame besides the
// values.
// Errors end the walk, after the frames before were visited:
//   Integrity "read_metadata_ref: segment {} missing from registry"
//   Integrity "read_metadata_ref: Metadata segment {id} at offset {offset}
//     is damaged: metadata checksum mismatch" (naming the segment, in the
//     text and as Error::segment()) for a mapped segment whose bytes do not
//     hash to its checksum; a segment beyond the mapping (flushed since the
//     last commit) is read through the descriptor, whose checks name it too
//   Integrity "read_metadata_ref: range overflow"
//   Integrity "read_metadata_ref: range {}..{} out of segment payload len {}"
//   the registry load's, the segment read's and frame_full's errors.
Status for_each_frame_metadata(const FileEngine& engine, const FrameMetadataVisitor& visit, bool active_only)
    REQUIRES_SHARED(engine.engine_lock);

struct TimeRangeFilter {
  std::optional<uint32_t> collection_id;  // absent: every collection
  int64_t from = 0;                       // inclusive
  int64_t to = 0;                         // inclusive
};

// The frames of the last commit's time index created within the range (of
// the given collection), by creation time then frame id. Frames put or
// deleted since that commit are not reflected.
std::vector<uint64_t> frames_in_time_range(const FileEngine& engine, const TimeRangeFilter& filter)
    REQUIRES_SHARED(engine.engine_lock);

// (frame id, created_at) for each id in order, deleted frames included. The
// first id without a frame row fails the call with Format
// "frame_created_at: unknown frame_id {}".
Result<std::vector<std::pair<uint64_t, int64_t>>> frame_created_at(const FileEngine& engine,
                                                                   std::span<const uint64_t> frame_ids)
    REQUIRES_SHARED(engine.engine_lock);

}  // namespace zorbet
