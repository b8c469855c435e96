// SegmentRef: how a footer, a catalog row or a root names one written
// segment. Its compact form is the three integers (varint) and the 32 raw
// checksum bytes; an optional one is a byte 0, or 1 and the reference.
#pragma once

#include <cstdint>
#include <optional>

#include "base/blake3/blake3.h"
#include "format/compact_record.h"

namespace zorbet {

inline constexpr uint64_t kSegmentHeaderLen = 76;

// A checksum field its writer left unrecorded: all zero, which no BLAKE3
// digest of real bytes is in practice.
inline bool checksum_unrecorded(const Digest32& checksum) {
  for (uint8_t b : checksum)
    if (b != 0) return false;
  return true;
}

struct SegmentRef {
  uint64_t segment_id = 0;
  uint64_t offset = 0;       // file offset of the segment's header
  uint64_t length = 0;       // 76 + payload_length
  Digest32 checksum{};       // BLAKE3 of the stored payload

  // A reference whose writer did not record the checksum (all zero) or the
  // length (0); only payload range reads accept these.
  bool checksum_unrecorded() const { return zorbet::checksum_unrecorded(checksum); }

  bool operator==(const SegmentRef&) const = default;
  ZORBET_RECORD(segment_id, offset, length, checksum)

  Bytes encode() const { return rc::encode(*this); }
  static Result<SegmentRef> decode(ByteSpan bytes) { return rc::decode<SegmentRef>(bytes); }
  static Bytes encode_option(const std::optional<SegmentRef>& ref) { return rc::encode(ref); }
};

// A byte range inside a Metadata segment; the checksum covers the range.
struct MetadataRef {
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  Digest32 checksum{};

  bool operator==(const MetadataRef&) const = default;
  ZORBET_RECORD(segment_id, offset, length, checksum)
};

// A byte range inside a Payload segment's uncompressed payload.
struct PayloadRef {
  uint64_t segment_id = 0;
  uint64_t offset = 0;
  uint64_t length = 0;

  bool operator==(const PayloadRef&) const = default;
  ZORBET_RECORD(segment_id, offset, length)
};

}  // namespace zorbet
