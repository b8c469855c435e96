// The frame catalog: one FrameDesc row per frame, and the columnar "ZBF2"
// payload that a commit writes for the rows it changed. Stores of earlier
// writers hold the legacy record form instead: catalog segments ("ZBCC",
// table kind Frame) of FrameDesc records in the compact encoding.
//
// The payload is a fixed head (magic, version 2, row count, optional previous
// root) followed, when there are rows, by 23 u32-length-prefixed column blobs:
// frame ids as deltas, collection/role/status/encoding as run-length columns,
// creation times as deltas of deltas, update times relative to creation, and
// one presence list plus one values blob per optional field. Rows are written
// in ascending frame-id order.
//
// Times. Creation times are stored as deltas of deltas and update times as
// offsets from creation, each a signed 64-bit value that the encoder refuses
// to let overflow ("created_at delta overflow", "created_at delta-of-delta
// overflow", "updated_at offset overflow"). Rows whose times lie within
// kFrameTimeLimit (frame_time.h), the bound frames are held to where they
// enter the engine, never reach those limits.
//
// The codec is pure and keeps no state; every failure is a Format error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "format/catalog_segment.h"
#include "format/compact_record.h"
#include "format/frame_time.h"
#include "format/segment_ref.h"

namespace zorbet {

// Stored as one byte in the columnar payload, as an enumeration index in the
// compact record form of the older frame records.
enum class FrameRole : uint8_t {
  Standalone = 0,  // put without a parent
  Child = 1,       // put with a parent; parent_frame_id is set
  Tombstone = 2,   // deleted
};

enum class FrameStatus : uint8_t {
  Active = 0,
  Deleted = 1,
};

// Only Raw is written. The two compressed codes are accepted by the decoder
// so an old or future catalog still loads; reading such a payload is refused.
enum class PayloadEncoding : uint8_t {
  Raw = 0,
  ReservedZstd = 1,
  ReservedLz4 = 2,
};

// The row of one frame. The declaration order is also the order of the
// compact record encoding that the older record-based frame catalog used.
struct FrameDesc {
  uint64_t frame_id = 0;
  uint32_t collection_id = 0;
  FrameRole role = FrameRole::Standalone;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<MetadataRef> metadata_ref;
  std::optional<MetadataRef> reserved_ref_1;
  std::optional<PayloadRef> payload_ref;
  PayloadEncoding payload_encoding = PayloadEncoding::Raw;
  std::optional<MetadataRef> reserved_ref_2;
  std::optional<uint64_t> parent_frame_id;
  std::optional<uint32_t> reserved_u32_1;
  std::optional<uint32_t> reserved_u32_2;
  std::optional<MetadataRef> reserved_ref_3;
  FrameStatus status = FrameStatus::Active;

  bool operator==(const FrameDesc&) const = default;
  ZORBET_RECORD(frame_id, collection_id, role, created_at, updated_at, metadata_ref, reserved_ref_1,
                payload_ref, payload_encoding, reserved_ref_2, parent_frame_id, reserved_u32_1,
                reserved_u32_2, reserved_ref_3, status)
};

inline constexpr char kFrameCatalogMagic[4] = {'Z', 'B', 'F', '2'};
inline constexpr uint16_t kFrameCatalogVersion = 2;

struct DecodedFrameCatalog {
  std::optional<SegmentRef> previous_root;
  std::vector<FrameDesc> rows;  // payload order
};

// The fixed head of a payload: magic, version, row count, previous root.
struct FrameCatalogHead {
  uint32_t count = 0;
  std::optional<SegmentRef> previous_root;
  size_t columns_offset = 0;  // where the first column blob starts
};

struct FrameCatalogSegment {
  // The complete payload. Rows are written in the order given, which must
  // not decrease in frame_id. (frame_catalog_encoder.h encodes rows kept in
  // other forms.)
  static Result<Bytes> encode(const std::optional<SegmentRef>& previous_root, std::span<const FrameDesc> rows);
  // Decodes one payload. Callers normally check the magic first to tell this
  // format from the record-based one; it is checked again here. Checks run
  // column by column, in stored order, and the first failure is returned.
  static Result<DecodedFrameCatalog> decode(ByteSpan payload);
  // The head alone, checked as decode checks it first: a payload whose head
  // is refused here fails decode with the same error.
  static Result<FrameCatalogHead> read_head(ByteSpan payload);
};

// The same two under their older names.
Result<Bytes> encode_frame_catalog_v2(const std::optional<SegmentRef>& previous_root,
                                      const std::vector<FrameDesc>& rows);
Result<DecodedFrameCatalog> decode_frame_catalog(ByteSpan payload);

// True when the payload begins with the "ZBF2" magic.
inline bool is_frame_catalog_v2(ByteSpan payload) {
  return payload.size() >= 4 && payload[0] == 'Z' && payload[1] == 'B' && payload[2] == 'F' &&
         payload[3] == '2';
}

// One segment of the legacy record form, read record by record without
// decoding bodies: the open keeps only each record's place.
struct LegacyFrameCatalogSegment {
  // The record count of the head; Format when the payload is shorter than
  // the head.
  static Result<uint32_t> record_count(ByteSpan payload);

  // Calls `visit(body, body_offset)` (returning Status) for each record in
  // stored order, `body_offset` being where the body starts inside the
  // payload; returns the record count. The payload must have passed
  // `decode_catalog_segment` for table kind Frame, which tested the head's
  // magic and kind and every record head; the records' own kinds are not
  // looked at. The first error of a record head or of `visit` ends the walk.
  template <class Visit>
  static Result<uint32_t> for_each_record(ByteSpan payload, Visit&& visit) {
    ZORBET_ASSIGN_OR_RETURN(uint32_t count, record_count(payload));
    size_t pos = kCatalogSegmentHeaderLen;
    for (uint32_t i = 0; i < count; ++i) {
      ZORBET_ASSIGN_OR_RETURN(CatalogRecordView rec, decode_catalog_record_header(payload.subspan(pos)));
      ZORBET_TRY(visit(rec.body, pos + kCatalogRecordHeaderLen));
      pos += rec.size;
    }
    return count;
  }
};

}  // namespace zorbet

ZORBET_ENUM_WIRE(zorbet::FrameRole, 3);
ZORBET_ENUM_WIRE(zorbet::FrameStatus, 2);
ZORBET_ENUM_WIRE(zorbet::PayloadEncoding, 3);
