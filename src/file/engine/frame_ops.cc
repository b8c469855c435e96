#include "file/engine/frame_ops.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "base/blake3/blake3.h"
#include "base/clock.h"
#include "base/thread_scratch.h"
#include "base/vector_room.h"
#include "base/worker_pool.h"
#include "base/write_fault_point.h"
#include "file/engine/file_engine.h"
#include "file/engine/mutator_guard.h"
#include "file/engine/vector_ops.h"
#include "file/engine/writer_slot_hold.h"
#include "file/store/segment_zstd.h"

namespace zorbet {
namespace {

Status ensure_registry(const FileEngine& engine) REQUIRES_SHARED(engine.engine_lock) {
  return ensure_segment_catalog_loaded(engine.segment_registry, engine.fd, engine.io.footer.body);
}

// The same for a caller holding the engine lock exclusively, which no
// registry reader runs beside: a loaded registry is seen without its lock.
Status ensure_registry_exclusive(FileEngine& engine) REQUIRES(engine.engine_lock) {
  if (engine.segment_registry.registry().loaded()) return ok_status();
  return ensure_registry(engine);
}

Status check_frame_time(const char* field, int64_t t) {
  if (frame_time_within_limit(t)) return ok_status();
  return Error::format(std::string("put_frame: ") + field + " " + std::to_string(t) +
                       " is outside the supported range of -2^60..=2^60 seconds");
}

// Room beyond the flush threshold in the pending payload buffer, for the
// put that crosses it.
constexpr uint64_t kPendingPayloadSlack = 65536;

Bytes copy_range(const Bytes& buffer, const PendingPayload& p) {
  auto first = buffer.begin() + static_cast<std::ptrdiff_t>(p.offset);
  return Bytes(first, first + static_cast<std::ptrdiff_t>(p.length));
}

// The staged value of a frame in `list`, which is ascending by frame id.
const PendingPayload* find_pending(const std::vector<PendingPayload>& list, uint64_t frame_id) {
  if (list.empty()) return nullptr;
  // Usually the frame just put, or one of a run of consecutive ids.
  if (list.back().frame_id == frame_id) return &list.back();
  const uint64_t at = frame_id - list.front().frame_id;
  if (frame_id >= list.front().frame_id && at < list.size() && list[at].frame_id == frame_id) return &list[at];
  auto it = std::lower_bound(list.begin(), list.end(), frame_id,
                             [](const PendingPayload& p, uint64_t id) { return p.frame_id < id; });
  return it != list.end() && it->frame_id == frame_id ? &*it : nullptr;
}

// Whether the engine's mapping holds the whole segment `ref` names.
bool mapping_covers(const FileEngine& engine, const SegmentRef& ref) REQUIRES_SHARED(engine.engine_lock) {
  if (!engine.io.mapping) return false;
  uint64_t end;
  return checked_add(ref.offset, ref.length, end) && end <= engine.io.mapping->size();
}

// The payload of a plain segment: borrowed from the mapping when it covers
// the segment, else read (and hashed) through the descriptor into `owned`.
Result<ByteSpan> plain_segment_payload(const FileEngine& engine, const SegmentRef& ref, SegmentType type, Bytes& owned)
    REQUIRES_SHARED(engine.engine_lock) {
  if (mapping_covers(engine, ref)) return mmap_segment_payload(engine.io.mapping->bytes(), ref, type);
  ZORBET_ASSIGN_OR_RETURN(SegmentRead read, read_segment_at(engine.fd, ref, type));
  owned = std::move(read.payload);
  return ByteSpan(owned);
}

// Metadata bytes that do not hash to their checksum (a value's, or the
// whole segment's).
Error metadata_damage(const SegmentRef& ref) {
  return damaged_segment_error("read_metadata_ref", SegmentType::Metadata, ref, "metadata checksum mismatch");
}

// A metadata value's bytes inside its segment's payload.
Result<ByteSpan> metadata_bytes(ByteSpan payload, uint64_t offset, uint64_t length) {
  uint64_t end;
  if (!checked_add(offset, length, end)) return Error::integrity("read_metadata_ref: range overflow");
  if (end > payload.size()) {
    return Error::integrity("read_metadata_ref: range " + std::to_string(offset) + ".." + std::to_string(end) +
                            " out of segment payload len " + std::to_string(payload.size()));
  }
  return payload.subspan(offset, length);
}

Status sync_per_mode(FileEngine& engine) REQUIRES_SHARED(engine.engine_lock) {
  MutexLock fd_lock(engine.fd_mutex);
  return sync_file(engine.fd, engine.owner, engine.io.durability, engine.sync_latch);
}

// The header of the zstd segment `row` describes, as its writer wrote it.
SegmentHeader written_header(const SegmentCatalogEntry& row) {
  SegmentHeader h;
  h.segment_type = row.segment_type;
  h.segment_id = row.segment_id;
  h.item_count = row.item_count;
  h.compression = row.compression;
  h.uncompressed_length = row.uncompressed_length;
  h.payload_length = row.payload_length;
  h.checksum = row.root.checksum;
  return h;
}

// One Payload segment of a flush: the pending payloads [first, last), the
// bytes they span in the pending buffer, a copy of those for the payload
// cache and the same compressed.
struct PayloadPiece {
  size_t first = 0;
  size_t last = 0;
  uint64_t begin = 0;  // in the pending buffer
  uint64_t end = 0;
  Bytes plain;
  Result<Bytes> stored = Bytes();
};

// The pending payloads cut into pieces of at most `bound` bytes, whole
// payloads each: a payload longer than the bound is a piece alone, and an
// empty one joins the piece before it.
std::vector<PayloadPiece> cut_pending_payloads(const std::vector<PendingPayload>& pending, uint64_t bound) {
  std::vector<PayloadPiece> pieces;
  for (size_t i = 0; i < pending.size(); ++i) {
    const PendingPayload& p = pending[i];
    const bool full = !pieces.empty() && pieces.back().end > pieces.back().begin && p.length > 0 &&
                      p.offset + p.length - pieces.back().begin > bound;
    if (pieces.empty() || full) {
      pieces.push_back(PayloadPiece{i, i, p.offset, p.offset, Bytes(), Bytes()});
    }
    pieces.back().last = i + 1;
    pieces.back().end = p.offset + p.length;
  }
  return pieces;
}

// The segments one flush wrote, before anything refers to them.
struct FlushedSegments {
  std::vector<PayloadPiece> pieces;
  std::vector<SegmentCatalogEntry> payloads;  // one per piece
  std::optional<SegmentCatalogEntry> metadata;
};

// Compresses, appends and syncs the pending values under the writer slot
// hold, and builds the registry rows of what it wrote: the payloads as
// Payload segments of at most the staging's bound each, compressed on the
// worker pool, then appended one after another and synced once. Changes
// nothing in the engine but the id counter.
Result<FlushedSegments> write_pending_segments(FileEngine& engine) REQUIRES(engine.engine_lock) {
  StagingState& st = engine.staging;
  FlushedSegments out;
  out.pieces = cut_pending_payloads(st.pending_payloads, st.payload_segment_bytes);
  std::vector<uint64_t> payload_ids;
  payload_ids.reserve(out.pieces.size());
  for (size_t i = 0; i < out.pieces.size(); ++i) {
    ZORBET_ASSIGN_OR_RETURN(const uint64_t id, engine.catalog.ids.next_segment_id());
    payload_ids.push_back(id);
  }
  if (st.pending_payloads.size() > std::numeric_limits<uint32_t>::max())
    return Error::format("payload batch too large for u32 item_count");
  const ByteSpan pending(st.pending_payload_bytes);
  pool::parallel_for(0, out.pieces.size(), 1, [&](size_t first, size_t last) {
    ThreadScratch<ZstdEncoder> encoder;
    for (size_t i = first; i < last; ++i) {
      PayloadPiece& piece = out.pieces[i];
      const ByteSpan plain = pending.subspan(piece.begin, piece.end - piece.begin);
      piece.plain.assign(plain.begin(), plain.end());
      Result<ByteSpan> compressed = encoder->encode(plain, kPayloadZstdLevel);
      if (compressed.ok()) {
        piece.stored = Bytes(compressed->begin(), compressed->end());
      } else {
        piece.stored = std::move(compressed).error();
      }
    }
  });
  for (PayloadPiece& piece : out.pieces) {
    if (piece.stored.ok()) continue;
    // zstd without memory is no refusal of the texts.
    if (piece.stored.error().kind() == ErrorKind::OutOfMemory) return std::move(piece.stored).error();
    return Error::format(piece.stored.error().message());
  }

  ZORBET_ASSIGN_OR_RETURN(WriterSlotHold hold, WriterSlotHold::acquire(engine));
  out.payloads.reserve(out.pieces.size());
  for (size_t i = 0; i < out.pieces.size(); ++i) {
    const PayloadPiece& piece = out.pieces[i];
    MutexLock fd_lock(engine.fd_mutex);
    ZORBET_ASSIGN_OR_RETURN(SegmentCatalogEntry row,
                            write_compressed_segment_bytes(engine.fd, payload_ids[i], SegmentType::Payload,
                                                           static_cast<uint32_t>(piece.last - piece.first),
                                                           *piece.stored, piece.end - piece.begin));
    out.payloads.push_back(std::move(row));
  }
  ZORBET_TRY(sync_per_mode(engine));
  if (st.pending_metadata.empty()) {
    ZORBET_TRY(hold.release());
    return out;
  }

  ZORBET_ASSIGN_OR_RETURN(const uint64_t metadata_id, engine.catalog.ids.next_segment_id());
  if (st.pending_metadata.size() > std::numeric_limits<uint32_t>::max())
    return Error::format("uri batch too large for u32 item_count");
  const auto metadata_count = static_cast<uint32_t>(st.pending_metadata.size());
  {
    MutexLock fd_lock(engine.fd_mutex);
    ZORBET_ASSIGN_OR_RETURN(out.metadata, write_plain_segment_row(engine.fd, metadata_id, SegmentType::Metadata,
                                                                  metadata_count, st.pending_metadata_bytes));
  }
  ZORBET_TRY(sync_per_mode(engine));
  ZORBET_TRY(hold.release());
  return out;
}

}  // namespace

// ------------------------------------------------------------------ staging

Result<uint64_t> put_frame(FileEngine& engine, const FrameSpec& spec) {
  const bool profiling = engine.io.profiling;
  IngestTimer whole(profiling, engine.ingest_profile.put_frame);
  ZORBET_TRY(check_mutable(engine));
  ZORBET_TRY(check_frames_changeable(engine));
  ZORBET_TRY(ensure_registry_exclusive(engine));
  CatalogTables& tables = engine.catalog.tables;
  if (tables.collections.find(spec.collection_id) == nullptr)
    return Error::format("unknown collection id: " + std::to_string(spec.collection_id));
  ZORBET_ASSIGN_OR_RETURN(const int64_t now, now_unix_secs());
  const int64_t created_at = spec.created_at.value_or(now);
  const int64_t updated_at = spec.updated_at.value_or(now);
  ZORBET_TRY(check_frame_time("created_at", created_at));
  ZORBET_TRY(check_frame_time("updated_at", updated_at));
  ZORBET_ASSIGN_OR_RETURN(const uint64_t frame_id, engine.catalog.ids.next_frame_id());

  StagingState& st = engine.staging;
  {
    IngestTimer stage(profiling, engine.ingest_profile.put_frame_stage);
    // The buffer fills up to the flush threshold: room for that is made at
    // once rather than by doubling.
    if (st.pending_payload_bytes.capacity() < kPendingPayloadFlushBytes)
      st.pending_payload_bytes.reserve(kPendingPayloadFlushBytes + kPendingPayloadSlack);
    // The frame is staged whole or not at all: room in every list first,
    // the id marked dirty (a dirty id without a row is passed over), then
    // the row, the one change that allocates, and then what cannot fail.
    reserve_room(st.pending_payload_bytes, spec.payload.size());
    reserve_room(st.pending_payloads, 1);
    if (spec.metadata) {
      reserve_room(st.pending_metadata_bytes, spec.metadata->size());
      reserve_room(st.pending_metadata, 1);
    }
    st.dirty_frame_ids.insert(frame_id);

    FrameDesc row;
    row.frame_id = frame_id;
    row.collection_id = spec.collection_id;
    row.role = spec.role;
    row.created_at = created_at;
    row.updated_at = updated_at;
    row.payload_encoding = PayloadEncoding::Raw;
    row.parent_frame_id = spec.parent_frame_id;
    row.reserved_u32_1 = spec.reserved_u32_1;
    row.reserved_u32_2 = spec.reserved_u32_2;
    row.status = FrameStatus::Active;
    tables.frames.upsert(row);

    const PendingPayload payload{frame_id, st.pending_payload_bytes.size(), spec.payload.size()};
    st.pending_payload_bytes.insert(st.pending_payload_bytes.end(), spec.payload.begin(), spec.payload.end());
    st.pending_payloads.push_back(payload);
    if (spec.metadata) {
      const PendingPayload metadata{frame_id, st.pending_metadata_bytes.size(), spec.metadata->size()};
      st.pending_metadata_bytes.insert(st.pending_metadata_bytes.end(), spec.metadata->begin(), spec.metadata->end());
      st.pending_metadata.push_back(metadata);
    }
    st.dirty = true;
  }
  write_fault_point(WritePoint::FrameStaged);

  if (st.pending_payload_bytes.size() >= kPendingPayloadFlushBytes) {
    IngestTimer flush(profiling, engine.ingest_profile.put_frame_flush);
    ZORBET_TRY(flush_pending_payloads(engine));
  }
  return frame_id;
}

Status flush_pending_payloads(FileEngine& engine) {
  StagingState& st = engine.staging;
  if (st.pending_payloads.empty()) return ok_status();
  ZORBET_TRY(check_mutable(engine));
  // Inserts below need the registry loaded: a later load would replace them.
  ZORBET_TRY(ensure_registry(engine));
  // Every staged frame has its row (rows are never removed); checked before
  // anything is written, so that nothing after the writes can fail.
  FrameTable& frames = engine.catalog.tables.frames;
  size_t matched = 0;
  for (const PendingPayload& p : st.pending_payloads) matched += frames.find(p.frame_id) != nullptr;
  if (matched != st.pending_payloads.size()) {
    return Error::integrity("flush_pending_payloads: matched " + std::to_string(matched) + "/" +
                            std::to_string(st.pending_payloads.size()) + " pending frames in catalog");
  }

  // What the installation below needs is made first, so that it cannot
  // fail once the segments are written: the flushed frames marked dirty
  // (put_frame did; ids missing are added here, changing nothing a reader
  // sees) and room for their metadata references.
  {
    std::vector<uint64_t> flushed_ids;
    flushed_ids.reserve(st.pending_payloads.size());
    for (const PendingPayload& p : st.pending_payloads) flushed_ids.push_back(p.frame_id);
    // The pending ids ascend: one walk.
    st.dirty_frame_ids.insert_ascending(flushed_ids);
  }
  frames.reserve_metadata(st.pending_metadata.size());

  ZORBET_ASSIGN_OR_RETURN(FlushedSegments written, write_pending_segments(engine));

  // Every segment is written and synced. Each registration is whole or
  // nothing; a failure of any leaves every frame staged as it was (a
  // registered segment no frame names is written in the registry, like the
  // segments of a commit that failed), and the next flush writes them again.
  SegmentRegistry& registry = engine.segment_registry.registry();
  for (SegmentCatalogEntry& row : written.payloads) registry.insert(row, st.dirty_segment_ids);
  write_fault_point(WritePoint::PayloadFlushInstall);
  if (written.metadata) registry.insert(*written.metadata, st.dirty_segment_ids);

  // From here nothing allocates.
  for (size_t i = 0; i < written.pieces.size(); ++i) {
    const PayloadPiece& piece = written.pieces[i];
    const uint64_t payload_id = written.payloads[i].segment_id;
    for (size_t k = piece.first; k < piece.last; ++k) {
      const PendingPayload& p = st.pending_payloads[k];
      frames.set_payload_ref(p.frame_id, PayloadRef{payload_id, p.offset - piece.begin, p.length});
    }
  }
  if (written.metadata) {
    const uint64_t metadata_id = written.metadata->segment_id;
    for (const PendingPayload& m : st.pending_metadata) {
      const ByteSpan bytes = ByteSpan(st.pending_metadata_bytes).subspan(m.offset, m.length);
      frames.set_metadata_ref(m.frame_id, MetadataRef{metadata_id, m.offset, m.length, blake3(bytes)});
    }
  }
  st.pending_payload_bytes.clear();
  st.pending_payloads.clear();
  st.pending_metadata_bytes.clear();
  st.pending_metadata.clear();
  // Frames just flushed are read back from the bytes the flush wrote; a
  // cache that cannot take them for want of memory reads the segments.
  try {
    for (size_t i = 0; i < written.pieces.size(); ++i) {
      engine.payload_cache->insert(written_header(written.payloads[i]), std::move(written.pieces[i].plain));
    }
  } catch (const std::bad_alloc&) {
  }
  return ok_status();
}

Status delete_frame(FileEngine& engine, uint64_t frame_id) {
  ZORBET_TRY(check_mutable(engine));
  ZORBET_TRY(check_frames_changeable(engine));
  ZORBET_TRY(ensure_registry(engine));
  FrameTable& frames = engine.catalog.tables.frames;
  const FrameRow* row = frames.find(frame_id);
  if (row == nullptr || !row->is_active()) return Error::format("unknown active frame id: " + std::to_string(frame_id));
  ZORBET_ASSIGN_OR_RETURN(const int64_t now, now_unix_secs());
  // What allocates comes first and only marks ids dirty: an allocation
  // that fails leaves the frame and its vectors live.
  const std::vector<uint64_t> vectors = prepare_frame_tombstone(engine, frame_id);
  engine.staging.dirty_frame_ids.insert(frame_id);
  if (frames.mark_deleted(frame_id, now)) ++engine.catalog.deleted_frame_count;
  tombstone_frame_vectors(engine, vectors);
  engine.staging.dirty = true;
  return ok_status();
}

void withdraw_staged_frame(FileEngine& engine, uint64_t frame_id) noexcept {
  withdraw_staged_vectors(engine, frame_id);
  FrameTable& frames = engine.catalog.tables.frames;
  const FrameRow* row = frames.find(frame_id);
  if (row == nullptr) return;
  // Dirty since put_frame staged it; its update time is the put's.
  if (frames.mark_deleted(frame_id, row->updated_at)) ++engine.catalog.deleted_frame_count;
  engine.staging.dirty = true;
}

// -------------------------------------------------------------------- reads

namespace {

// What a payload read needs of a frame's row: from the frame table without
// copying the row, else from the legacy record.
struct PayloadFields {
  PayloadEncoding encoding = PayloadEncoding::Raw;
  std::optional<PayloadRef> ref;
};

Result<PayloadFields> payload_fields(const FileEngine& engine, uint64_t frame_id) REQUIRES_SHARED(engine.engine_lock) {
  if (const FrameRow* row = engine.catalog.tables.frames.find(frame_id))
    return PayloadFields{row->payload_encoding, row->payload_ref()};
  ZORBET_ASSIGN_OR_RETURN(const FrameDesc desc, frame_full(engine, frame_id));
  return PayloadFields{desc.payload_encoding, desc.payload_ref};
}

// A frame's metadata reference, the same way.
Result<std::optional<MetadataRef>> metadata_ref_of(const FileEngine& engine, uint64_t frame_id)
    REQUIRES_SHARED(engine.engine_lock) {
  const FrameTable& frames = engine.catalog.tables.frames;
  if (const FrameRow* row = frames.find(frame_id)) return frames.metadata_ref(*row);
  ZORBET_ASSIGN_OR_RETURN(FrameDesc desc, frame_full(engine, frame_id));
  return std::move(desc.metadata_ref);
}

// A payload read's error: stored bytes whose checksum failed are reported
// naming the segment, as the other readers of mapped segments report them;
// any other error as it is.
Error named_payload_damage(Error error, const SegmentRef& ref) {
  if (error.kind() != ErrorKind::Integrity || error.cause() != ErrorCause::UnverifiedBytes) return error;
  return damaged_segment_error("frame_payload", SegmentType::Payload, ref);
}

// The registry row of `segment_id`, loading the registry first; none when
// it has no such row. Valid while the engine lock is held.
Result<const SegmentCatalogEntry*> registry_entry(const FileEngine& engine, uint64_t segment_id)
    REQUIRES_SHARED(engine.engine_lock) {
  ZORBET_TRY(ensure_registry(engine));
  return engine.segment_registry.find_entry_loaded(segment_id);
}

}  // namespace

Result<Bytes> frame_payload(const FileEngine& engine, uint64_t frame_id) {
  if (const PendingPayload* p = find_pending(engine.staging.pending_payloads, frame_id))
    return copy_range(engine.staging.pending_payload_bytes, *p);

  ZORBET_ASSIGN_OR_RETURN(const PayloadFields row, payload_fields(engine, frame_id));
  if (row.encoding != PayloadEncoding::Raw)
    return Error::unsupported("compressed frame payloads are not implemented in v0.1-alpha");
  if (!row.ref) return Error::format("frame has no materialized payload");
  const PayloadRef& pref = *row.ref;
  ZORBET_ASSIGN_OR_RETURN(const SegmentCatalogEntry* const entry, registry_entry(engine, pref.segment_id));
  if (entry == nullptr)
    return Error::integrity("frame_payload: segment " + std::to_string(pref.segment_id) + " missing from registry");

  if (entry->compression == SegmentCompression::None && mapping_covers(engine, entry->root)) {
    ZORBET_ASSIGN_OR_RETURN(const ByteSpan stored,
                            mmap_segment_payload(engine.io.mapping->bytes(), entry->root, SegmentType::Payload));
    Status verified =
        verify_payload_segment_once(entry->segment_id, entry->root.checksum, stored, *engine.verified_segments);
    if (!verified.ok()) return named_payload_damage(std::move(verified).error(), entry->root);
    uint64_t end;
    if (!checked_add(pref.offset, pref.length, end)) return Error::format("payload ref range overflow");
    if (end > stored.size()) return Error::integrity("payload ref exceeds segment length");
    const ByteSpan range = stored.subspan(pref.offset, pref.length);
    return Bytes(range.begin(), range.end());
  }
  const ByteSpan map = engine.io.mapping ? engine.io.mapping->bytes() : ByteSpan();
  Result<Bytes> read =
      read_payload_ref(engine.fd, entry->root, pref, *engine.verified_segments, engine.payload_cache.get(), map);
  if (!read.ok()) return named_payload_damage(std::move(read).error(), entry->root);
  return read;
}

void set_payload_cache_budget(const FileEngine& engine, uint64_t budget_bytes) {
  engine.payload_cache->set_budget(budget_bytes);
}

Result<FrameDesc> frame_full(const FileEngine& engine, uint64_t frame_id) {
  if (std::optional<FrameDesc> row = engine.catalog.tables.frames.get(frame_id)) return *std::move(row);
  auto found = engine.catalog.frame_locators.find(frame_id);
  if (found == engine.catalog.frame_locators.end())
    return Error::format("frame_full: unknown frame_id " + std::to_string(frame_id));
  const FrameLocator& loc = found->second;

  Bytes owned;
  ZORBET_ASSIGN_OR_RETURN(const ByteSpan payload,
                          plain_segment_payload(engine, loc.segment, SegmentType::FrameCatalog, owned));
  uint64_t end;
  if (!checked_add(loc.offset, loc.length, end)) return Error::integrity("frame_full: locator offset overflow");
  if (end > payload.size()) {
    return Error::integrity("frame_full: locator out of range (payload len " + std::to_string(payload.size()) +
                            ", locator end " + std::to_string(end) + ")");
  }
  size_t consumed = 0;
  // Bytes after the record are not looked at.
  ZORBET_ASSIGN_OR_RETURN(FrameDesc row, rc::decode_prefix<FrameDesc>(payload.subspan(loc.offset), consumed));
  if (row.frame_id != frame_id) {
    return Error::integrity("frame_full: locator pointed at frame_id " + std::to_string(row.frame_id) +
                            " but expected " + std::to_string(frame_id));
  }
  return row;
}

Result<FrameState> frame_state(const FileEngine& engine, uint64_t frame_id) {
  if (const FrameRow* row = engine.catalog.tables.frames.find(frame_id))
    return FrameState{row->status, row->created_at};
  ZORBET_ASSIGN_OR_RETURN(const FrameDesc desc, frame_full(engine, frame_id));
  return FrameState{desc.status, desc.created_at};
}

Result<std::optional<Bytes>> read_metadata_ref(const FileEngine& engine, uint64_t frame_id) {
  ZORBET_ASSIGN_OR_RETURN(const std::optional<MetadataRef> ref, metadata_ref_of(engine, frame_id));
  if (!ref) {
    // Staged metadata reads back like staged payloads do.
    if (const PendingPayload* m = find_pending(engine.staging.pending_metadata, frame_id))
      return std::optional<Bytes>(copy_range(engine.staging.pending_metadata_bytes, *m));
    return std::optional<Bytes>();
  }
  const MetadataRef& mref = *ref;
  ZORBET_ASSIGN_OR_RETURN(const SegmentCatalogEntry* const entry, registry_entry(engine, mref.segment_id));
  if (entry == nullptr) {
    return Error::integrity("read_metadata_ref: segment " + std::to_string(mref.segment_id) + " missing from registry");
  }
  Bytes owned;
  ZORBET_ASSIGN_OR_RETURN(const ByteSpan payload,
                          plain_segment_payload(engine, entry->root, SegmentType::Metadata, owned));
  ZORBET_ASSIGN_OR_RETURN(const ByteSpan range, metadata_bytes(payload, mref.offset, mref.length));
  if (blake3(range) != mref.checksum) return metadata_damage(entry->root);
  return std::optional<Bytes>(Bytes(range.begin(), range.end()));
}

namespace {

// The Metadata segments one walk has verified, by id, with their payloads.
class WalkSegments {
 public:
  Result<ByteSpan> payload(const FileEngine& engine, uint64_t segment_id) REQUIRES_SHARED(engine.engine_lock) {
    if (last_ && last_->first == segment_id) return last_->second;
    auto it = seen_.find(segment_id);
    if (it == seen_.end()) {
      ZORBET_ASSIGN_OR_RETURN(const ByteSpan bytes, load(engine, segment_id));
      it = seen_.emplace(segment_id, bytes).first;
    }
    last_ = *it;
    return it->second;
  }

 private:
  Result<ByteSpan> load(const FileEngine& engine, uint64_t segment_id) REQUIRES_SHARED(engine.engine_lock) {
    if (!registry_loaded_) {
      ZORBET_TRY(ensure_registry(engine));
      registry_loaded_ = true;
    }
    const SegmentCatalogEntry* entry = engine.segment_registry.find_entry_loaded(segment_id);
    if (entry == nullptr) {
      return Error::integrity("read_metadata_ref: segment " + std::to_string(segment_id) + " missing from registry");
    }
    const SegmentRef& ref = entry->root;
    if (mapping_covers(engine, ref)) {
      ZORBET_ASSIGN_OR_RETURN(const ByteSpan stored,
                              mmap_segment_payload(engine.io.mapping->bytes(), ref, SegmentType::Metadata));
      // Hashed once per engine, a large segment on the worker pool; the id is
      // kept only once the bytes match, so a damaged segment fails every walk.
      if (ref.checksum_unrecorded() || engine.verified_segments->contains(segment_id)) return stored;
      if (blake3_parallel(stored) != ref.checksum) return metadata_damage(ref);
      engine.verified_segments->insert(segment_id);
      return stored;
    }
    // Read through the descriptor, which hashes what it reads.
    Bytes& owned = owned_.emplace_back();
    return plain_segment_payload(engine, ref, SegmentType::Metadata, owned);
  }

  bool registry_loaded_ = false;
  std::unordered_map<uint64_t, ByteSpan> seen_;
  std::optional<std::pair<uint64_t, ByteSpan>> last_;
  std::deque<Bytes> owned_;
};

// Walks the staged metadata values beside the frames, both ascending by id.
class PendingCursor {
 public:
  explicit PendingCursor(const StagingState& st) : st_(st) {}
  std::optional<ByteSpan> find(uint64_t frame_id) {
    const std::vector<PendingPayload>& list = st_.pending_metadata;
    while (at_ < list.size() && list[at_].frame_id < frame_id) ++at_;
    if (at_ == list.size() || list[at_].frame_id != frame_id) return std::nullopt;
    return ByteSpan(st_.pending_metadata_bytes).subspan(list[at_].offset, list[at_].length);
  }

 private:
  const StagingState& st_;
  size_t at_ = 0;
};

// One step of the walk: fills `item` from a frame's row fields and visits
// it. False when the visitor stops.
Result<bool> visit_frame_metadata(const FileEngine& engine, WalkSegments& segments, PendingCursor& pending,
                                  const FrameMetadataVisitor& visit, FrameMetadata& item,
                                  const std::optional<MetadataRef>& mref) REQUIRES_SHARED(engine.engine_lock) {
  if (mref) {
    ZORBET_ASSIGN_OR_RETURN(const ByteSpan payload, segments.payload(engine, mref->segment_id));
    ZORBET_ASSIGN_OR_RETURN(item.metadata, metadata_bytes(payload, mref->offset, mref->length));
  } else {
    item.metadata = pending.find(item.frame_id);
  }
  return visit(item);
}

}  // namespace

Status for_each_frame_metadata(const FileEngine& engine, const FrameMetadataVisitor& visit, bool active_only) {
  WalkSegments segments;
  PendingCursor pending(engine.staging);
  FrameMetadata item;
  const FrameTable& frames = engine.catalog.tables.frames;
  if (engine.catalog.frame_form == FrameCatalogForm::Legacy) {
    for (const FrameStub& stub : frames.stubs()) {
      if (active_only && stub.status != FrameStatus::Active) continue;
      ZORBET_ASSIGN_OR_RETURN(const FrameDesc row, frame_full(engine, stub.frame_id));
      item = FrameMetadata{row.frame_id, row.collection_id, row.status, std::nullopt};
      ZORBET_ASSIGN_OR_RETURN(const bool go_on,
                              visit_frame_metadata(engine, segments, pending, visit, item, row.metadata_ref));
      if (!go_on) break;
    }
    return ok_status();
  }
  // The walk column in order (the rows' order). Consecutive frames mostly
  // share a segment: an inline range in the segment of the value before is
  // checked and cut right here.
  ByteSpan current;
  std::optional<uint16_t> current_segment;
  for (const FrameWalkEntry& entry : frames.walk_column()) {
    if (active_only && entry.status != FrameStatus::Active) continue;
    item.frame_id = entry.frame_id;
    item.collection_id = entry.collection_id;
    item.status = entry.status;
    if (entry.metadata == FrameWalkEntry::kInline && current_segment == entry.segment &&
        uint64_t{entry.offset} + entry.length <= current.size()) {
      item.metadata = current.subspan(entry.offset, entry.length);
    } else if (const std::optional<MetadataRange> mref = frames.walk_range(entry); !mref) {
      item.metadata = pending.find(entry.frame_id);
    } else {
      ZORBET_ASSIGN_OR_RETURN(const ByteSpan loaded, segments.payload(engine, mref->segment_id));
      ZORBET_ASSIGN_OR_RETURN(item.metadata, metadata_bytes(loaded, mref->offset, mref->length));
      if (entry.metadata == FrameWalkEntry::kInline) {
        current = loaded;
        current_segment = entry.segment;
      }
    }
    if (!visit(item)) break;
  }
  return ok_status();
}

std::vector<uint64_t> frames_in_time_range(const FileEngine& engine, const TimeRangeFilter& filter) {
  std::vector<uint64_t> out;
  const std::vector<TimeIndexEntry>& entries = engine.caches.time_index;
  if (entries.empty() || filter.from > filter.to) return out;
  auto it = std::lower_bound(entries.begin(), entries.end(), filter.from,
                             [](const TimeIndexEntry& e, int64_t from) { return e.created_at < from; });
  for (; it != entries.end() && it->created_at <= filter.to; ++it) {
    if (!filter.collection_id || it->collection_id == *filter.collection_id) out.push_back(it->frame_id);
  }
  return out;
}

Result<std::vector<std::pair<uint64_t, int64_t>>> frame_created_at(const FileEngine& engine,
                                                                   std::span<const uint64_t> frame_ids) {
  std::vector<std::pair<uint64_t, int64_t>> out;
  out.reserve(frame_ids.size());
  for (uint64_t id : frame_ids) {
    const FrameRow* row = engine.catalog.tables.frames.find(id);
    if (row == nullptr) return Error::format("frame_created_at: unknown frame_id " + std::to_string(id));
    out.emplace_back(id, row->created_at);
  }
  return out;
}

}  // namespace zorbet
