#include "file/store/segment_header.h"

#include <cstring>

namespace zorbet {

namespace {

// No checksum covers a segment header, and a payload that fails its checksum
// is not what was written: every refusal here is of unverified bytes.
Error unverified(Error e) { return std::move(e).with_cause(ErrorCause::UnverifiedBytes); }

}  // namespace

Result<SegmentHeader> SegmentHeader::decode(std::span<const uint8_t, kSegmentHeaderLen> bytes) {
  ByteCursor cur{ByteSpan(bytes)};
  std::array<uint8_t, 4> magic{};
  uint16_t version = 0, type_code = 0, compression = 0;
  SegmentHeader h;
  // The span has a fixed extent of 76, so none of these takes can fail; the
  // checks keep the cursor contract honest all the same.
  bool whole = cur.take_array(magic) && cur.take_le16(version) && cur.take_le16(type_code) &&
               cur.take_le64(h.segment_id) && cur.take_le32(h.reserved_word) && cur.take_le32(h.item_count) &&
               cur.take_le16(compression);
  uint16_t reserved = 0;
  whole = whole && cur.take_le16(reserved) && cur.take_le64(h.uncompressed_length) && cur.take_le64(h.payload_length) &&
          cur.take_array(h.checksum) && cur.at_end();
  ZORBET_CHECK(whole, "segment header cursor ran short of a fixed 76-byte span");

  if (magic != kSegmentMagic) return unverified(Error::format("segment magic mismatch"));
  // The reserved word is looked at before the version: a header with both
  // wrong reports the reserved field.
  if (reserved != 0) return unverified(Error::format("segment reserved field must be zero"));
  if (version != kSegmentVersion) {
    return unverified(Error::format("unsupported segment version: " + std::to_string(version)));
  }
  Result<SegmentType> type = segment_type_from_code(type_code);
  if (!type.ok()) return unverified(std::move(type).error());
  h.segment_type = *type;
  if (compression > static_cast<uint16_t>(SegmentCompression::Lz4)) {
    return unverified(Error::format("unknown compression code: " + std::to_string(compression)));
  }
  h.compression = static_cast<SegmentCompression>(compression);
  ZORBET_TRY(h.check_lengths());
  return h;
}

std::array<uint8_t, kSegmentHeaderLen> SegmentHeader::encode() const {
  std::array<uint8_t, kSegmentHeaderLen> out{};
  uint8_t* p = out.data();
  std::memcpy(p, kSegmentMagic.data(), kSegmentMagic.size());
  store_le16(p + 4, kSegmentVersion);
  store_le16(p + 6, type_code());
  store_le64(p + 8, segment_id);
  store_le32(p + 16, reserved_word);
  store_le32(p + 20, item_count);
  store_le16(p + 24, static_cast<uint16_t>(compression));
  store_le16(p + 26, 0);
  store_le64(p + 28, uncompressed_length);
  store_le64(p + 36, payload_length);
  std::memcpy(p + 44, checksum.data(), checksum.size());
  return out;
}

Status SegmentHeader::check_lengths() const {
  if (compression == SegmentCompression::None && uncompressed_length != payload_length) {
    return unverified(Error::format("uncompressed length must equal payload length when compression is None: " +
                                    std::to_string(uncompressed_length) + " != " + std::to_string(payload_length)));
  }
  return ok_status();
}

Status SegmentHeader::verify_payload(ByteSpan stored) const {
  ZORBET_TRY(check_lengths());
  if (stored.size() != payload_length) {
    return unverified(Error::integrity("segment payload length mismatch: expected " + std::to_string(payload_length) +
                                       ", got " + std::to_string(stored.size())));
  }
  if (blake3(stored) != checksum) return unverified(Error::integrity("segment payload checksum mismatch"));
  return ok_status();
}

}  // namespace zorbet
