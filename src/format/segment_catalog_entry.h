// SegmentCatalogEntry: the segment registry's row (catalog table kind 0),
// one per segment the store file holds apart from the registry's own
// segments and the TOC footers, and the two builders that make a row from
// what a segment write returned.
//
// Everything here is pure: no file access, no state.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"
#include "format/compact_record.h"
#include "format/segment_compression.h"
#include "format/segment_ref.h"
#include "format/segment_type.h"

namespace zorbet {

// The record of catalog table kind 0. Fields 4 to 10 repeat what the
// segment's header holds, taken from what the writer wrote.
struct SegmentCatalogEntry {
  uint64_t segment_id = 0;  // never 0
  SegmentType segment_type = SegmentType::Payload;
  SegmentRef root;  // root.segment_id == segment_id, root.length == payload_length + 76
  uint16_t version = 1;
  uint32_t reserved_word = 0;
  uint32_t item_count = 0;
  SegmentCompression compression = SegmentCompression::None;
  uint64_t uncompressed_length = 0;  // equals payload_length when not compressed
  uint64_t payload_length = 0;       // stored bytes
  uint8_t reserved_byte = 0;

  bool operator==(const SegmentCatalogEntry&) const = default;
  ZORBET_RECORD(segment_id, segment_type, root, version, reserved_word, item_count, compression, uncompressed_length,
                payload_length, reserved_byte)

  // The row of an uncompressed segment whose stored payload is `payload`
  // and whose write returned `root`.
  static Result<SegmentCatalogEntry> for_plain(uint64_t segment_id, SegmentType type, uint32_t item_count,
                                               ByteSpan payload, const SegmentRef& root);
  // The row of a zstd Payload segment; `stored` is the compressed bytes.
  static Result<SegmentCatalogEntry> for_compressed(uint64_t segment_id, uint32_t item_count, ByteSpan stored,
                                                    uint64_t uncompressed_length, const SegmentRef& root);
  // Consistency of id, lengths and compression.
  static Status check_root(const SegmentCatalogEntry& row);
};

}  // namespace zorbet
