// StagingState: what has been staged since the last commit and is not yet
// named by a footer:
//   - one set of dirty ids per catalog table (eleven, the segment registry's
//     included): the rows the next commit writes. Ascending, the order in
//     which the commit writes them;
//   - the payloads and metadata of frames put since the last flush, each
//     concatenated in put order into one buffer, with one PendingPayload per
//     value;
//   - the analysed texts of frames put since the last commit, per text space;
//   - the vectors put since the last commit, per (embedding space, codec);
//   - the vectors encoded shorter than they were put and not yet reported;
//   - the dirty flag: something was staged since the last commit.
// Frame ids are drawn in increasing order and only put_frame stages values,
// so both pending lists are ascending by frame id.
//
// Plain values owned by the engine (FileEngine::staging), guarded by the
// engine lock and changed only under its write lock. An open or a create
// starts with nothing staged; a flush of the pending payloads empties the
// buffers and lists once its segments are written; a commit that succeeds
// empties the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/sorted_id_set.h"
#include "file/catalog/segment_registry.h"
#include "file/engine/pending_vector_batch.h"
#include "file/engine/shortened_vectors.h"
#include "file/text/pending_text.h"

namespace zorbet {

// Changed ids of one catalog table, ascending.
using DirtyIds32 = SortedIdSet<uint32_t>;
using DirtyIds64 = SortedIdSet<uint64_t>;

// One staged value: where a frame's bytes lie in a pending buffer.
struct PendingPayload {
  uint64_t frame_id = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const PendingPayload&) const = default;
};

// A flush writes the pending payloads as Payload segments of at most this
// many bytes before compression each (a payload longer than that alone in
// one), so that a read decodes about this much for one payload.
inline constexpr uint64_t kPayloadSegmentBytes = uint64_t{16} << 10;

struct StagingState {
  // Ids whose registry rows were inserted since the last commit.
  SegmentIdSet dirty_segment_ids;
  DirtyIds32 dirty_collection_ids;
  DirtyIds64 dirty_frame_ids;
  DirtyIds32 dirty_text_space_ids;
  DirtyIds32 dirty_analyzer_ids;
  DirtyIds32 dirty_field_schema_ids;
  DirtyIds32 dirty_retrieval_profile_ids;
  DirtyIds32 dirty_embedding_space_ids;
  DirtyIds32 dirty_codec_ids;
  // Vector staging adds its ids here.
  DirtyIds64 dirty_vector_ids;
  // Nothing stages fusion profiles; the set is carried for the commit.
  DirtyIds32 dirty_fusion_profile_ids;

  // The payloads of the frames put since the last flush, concatenated.
  Bytes pending_payload_bytes;
  // One record per staged payload, in put order (so by frame id).
  std::vector<PendingPayload> pending_payloads;
  // The metadata values of those frames that have one, concatenated.
  Bytes pending_metadata_bytes;
  // One record per staged metadata value, in put order.
  std::vector<PendingPayload> pending_metadata;
  // The bound of a flush's Payload segments: kPayloadSegmentBytes (tests
  // set others, the largest to write every flush as one segment).
  uint64_t payload_segment_bytes = kPayloadSegmentBytes;

  // The analysed texts of the frames put since the last commit.
  PendingTextDocs pending_text_docs;

  // The vectors put since the last commit, one batch per (space, codec).
  PendingVectorBatches pending_vector_batches;
  // Counted by the encoding of those vectors; taken by the put or commit
  // that encoded them (the commit's in its report).
  ShortenedVectorTally shortened_vectors;

  // Something was staged since the last commit.
  bool dirty = false;
};

// The eleven dirty sets as one value: what a commit's writing half hands to
// its refresh, so that ids staged in between (while the file is flushed)
// stay dirty for the next commit.
struct DirtySets {
  SegmentIdSet segment_ids;
  DirtyIds32 collection_ids;
  DirtyIds64 frame_ids;
  DirtyIds32 text_space_ids;
  DirtyIds32 analyzer_ids;
  DirtyIds32 field_schema_ids;
  DirtyIds32 retrieval_profile_ids;
  DirtyIds32 embedding_space_ids;
  DirtyIds32 codec_ids;
  DirtyIds64 vector_ids;
  DirtyIds32 fusion_profile_ids;
};

// Moves the staging's dirty sets out, leaving them empty.
DirtySets take_dirty_sets(StagingState& staging);
// Merges `sets` back into the staging's dirty sets (a commit that did not
// complete) and marks the staging dirty when any is non-empty.
void restore_dirty_sets(StagingState& staging, DirtySets sets);

}  // namespace zorbet
