// The 76-byte header in front of every stored segment, and how its payload is
// stored (`SegmentCompression`, format/segment_compression.h). The segment's kind (`SegmentType`) has its
// own table in format/segment_type.h.
//
// Layout (little-endian):
//   0  magic "ZBSG"            26 u16 reserved (must be 0)
//   4  u16 version (1)         28 u64 uncompressed_length
//   6  u16 segment_type        36 u64 payload_length (stored bytes)
//   8  u64 segment_id          44 32-byte BLAKE3 of the stored payload
//   16 u32 reserved_word       76 payload follows
//   20 u32 item_count
//   24 u16 compression
//
// Everything here is pure: no file access, no state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "base/result.h"
#include "format/segment_compression.h"
#include "format/segment_ref.h"
#include "format/segment_type.h"

namespace zorbet {

inline constexpr uint16_t kSegmentVersion = 1;
inline constexpr std::array<uint8_t, 4> kSegmentMagic = {'Z', 'B', 'S', 'G'};

struct SegmentHeader {
  SegmentType segment_type = SegmentType::Payload;
  uint64_t segment_id = 0;
  uint32_t reserved_word = 0;  // written 0, never checked
  uint32_t item_count = 0;     // the writer's own count, never checked
  SegmentCompression compression = SegmentCompression::None;
  uint64_t uncompressed_length = 0;
  uint64_t payload_length = 0;
  Digest32 checksum{};

  uint16_t type_code() const { return segment_type_code(segment_type); }

  // Checks, in order: magic, reserved u16 zero, version 1, known type,
  // compression code at most 2, then check_lengths(). Every failure is Format.
  static Result<SegmentHeader> decode(std::span<const uint8_t, kSegmentHeaderLen> bytes);
  std::array<uint8_t, kSegmentHeaderLen> encode() const;

  // Uncompressed segments must declare equal lengths (Format).
  Status check_lengths() const;
  // check_lengths(), then the stored length and the BLAKE3 digest of `stored`
  // against the header (Integrity).
  Status verify_payload(ByteSpan stored) const;

  bool operator==(const SegmentHeader&) const = default;
};
static_assert(kSegmentHeaderLen == 76, "segment header layout is 76 bytes");

// Whether a reference's root length names exactly this payload length plus
// the header. Written as a subtraction so that a stored payload_length near
// 2^64 cannot wrap around and match.
inline bool root_length_matches(uint64_t root_length, uint64_t payload_length) {
  return root_length >= kSegmentHeaderLen && root_length - kSegmentHeaderLen == payload_length;
}

}  // namespace zorbet
