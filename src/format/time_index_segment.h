// The time index: every active frame with its creation time, update time and
// collection, kept in memory for time-range filters and stored whole in one
// "ZBTI" segment per commit that changed frames.
//
// Payload: magic, u16 version 2, partition flag and key (written 0), u32 row
// count, previous-root block (1 byte, or 57 with a SegmentRef), then, when
// there are rows, four u32-length-prefixed blobs: frame ids (u64 then varint
// deltas), creation times (i64 then zigzag deltas of deltas), update times
// (zigzag offsets from creation) and collection ids (run-length).
//
// Row order. The frame-id column holds unsigned deltas, so stored frame ids
// never decrease. Rows are stored sorted by (created_at, frame id) whenever
// that order keeps the ids non-decreasing; otherwise (a frame created earlier
// than one with a smaller id, which caller-given creation times allow) they
// are stored in frame-id order, which the zigzag creation-time deltas can
// express. Loaders therefore sort what they decode (load_time_index_rows).
//
// Times. Creation times are stored as deltas of deltas and update times as
// offsets from creation, each a signed 64-bit value that the encoder refuses
// to let overflow ("created_at delta overflow", "created_at delta-of-delta
// overflow", "updated/created overflow"). Rows whose times lie within
// kFrameTimeLimit (frame_time.h), the bound frames are held to where they
// enter the engine, never reach those limits.
//
// Encoding and decoding are pure; every failure is a Format error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "format/frame_time.h"
#include "format/segment_ref.h"

namespace zorbet {

struct TimeIndexEntry {
  uint64_t frame_id = 0;
  int64_t created_at = 0;  // Unix seconds
  int64_t updated_at = 0;  // Unix seconds
  uint32_t collection_id = 0;

  bool operator==(const TimeIndexEntry&) const = default;
};

inline constexpr char kTimeIndexMagic[4] = {'Z', 'B', 'T', 'I'};
inline constexpr uint16_t kTimeIndexVersion = 2;

// Rows given as consecutive pieces, read as one sequence: lets a caller
// encode a merge of several sorted lists without building it.
using TimeIndexPieces = std::span<const std::span<const TimeIndexEntry>>;

struct TimeIndexSegment {
  // The payload for rows in the order they are to be stored; their frame
  // ids must not decrease.
  static Result<Bytes> encode(const std::optional<SegmentRef>& previous_root,
                              const std::vector<TimeIndexEntry>& rows);
  // The payload for every Active frame given in (created_at, frame id)
  // order, or nullopt when a frame id decreases in that order: such rows are
  // stored in frame-id order (time_index_storage_order) and must be encoded
  // as such. One pass over the rows.
  static Result<std::optional<Bytes>> encode_time_ordered(const std::optional<SegmentRef>& previous_root,
                                                          TimeIndexPieces rows);
  // The rows in stored order. The partition and previous root are read and
  // dropped; the row order is not checked.
  static Result<std::vector<TimeIndexEntry>> decode(ByteSpan payload);
};

// Puts the rows of every Active frame, given in frame-id order, into the
// storage order described above.
std::vector<TimeIndexEntry> time_index_storage_order(std::vector<TimeIndexEntry> rows);

// Sorts rows by (created_at, frame id), the order the engine keeps in memory.
void sort_time_index_rows(std::vector<TimeIndexEntry>& rows);

// Decodes a payload and sorts its rows for memory; what the open uses.
Result<std::vector<TimeIndexEntry>> load_time_index_rows(ByteSpan payload);

}  // namespace zorbet
