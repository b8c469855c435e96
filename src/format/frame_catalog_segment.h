// The frame catalog: one FrameDesc row per frame, and the columnar "ZBF2"
// payload that a commit writes for the rows it changed.
//
// The payload is a fixed head (magic, version 2, row count, optional previous
// root) followed, when there are rows, by 23 u32-length-prefixed column blobs:
// frame ids as deltas, collection/role/status/encoding as run-length columns,
// creation times as deltas of deltas, update times relative to creation, and
// one presence list plus one values blob per optional field. Rows are written
// in ascending frame-id order.
//
// The codec is pure and keeps no state; every failure is a Format error.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "format/compact_record.h"
#include "base/result.h"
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

// The complete payload. Rows are written in the order given, which must not
// decrease in frame_id.
Result<Bytes> encode_frame_catalog_v2(const std::optional<SegmentRef>& previous_root,
                                      const std::vector<FrameDesc>& rows);

// Decodes one payload. Callers normally check the magic first to tell this
// format from the record-based one; it is checked again here.
Result<DecodedFrameCatalog> decode_frame_catalog(ByteSpan payload);

// True when the payload begins with the "ZBF2" magic.
inline bool is_frame_catalog_v2(ByteSpan payload) {
  return payload.size() >= 4 && payload[0] == 'Z' && payload[1] == 'B' && payload[2] == 'F' &&
         payload[3] == '2';
}

}  // namespace zorbet

ZORBET_ENUM_WIRE(zorbet::FrameRole, 3);
ZORBET_ENUM_WIRE(zorbet::FrameStatus, 2);
ZORBET_ENUM_WIRE(zorbet::PayloadEncoding, 3);
