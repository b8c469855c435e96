/*
 * Builds segment-registry rows from what a segment write returned and checks a row's consistency.
 * Both builders go through build_row. It derives payload_length from the root's length minus the
 * header length and fills the row. It then compares a BLAKE3 digest of the stored bytes with the
 * root's checksum and finishes with check_root. A digest mismatch is an Integrity error carrying
 * the builder's own message.
 */
#include "format/segment_catalog_entry.h"

#include <optional>
#include <string>

#include "base/blake3/blake3.h"

namespace zorbet {
namespace {

// Shared by the two row builders: length floor, digest, row, digest test.
Result<SegmentCatalogEntry> build_row(uint64_t segment_id, SegmentType type, uint32_t item_count,
                                      SegmentCompression compression, ByteSpan stored,
                                      std::optional<uint64_t> uncompressed_length, const SegmentRef& root,
                                      const char* mismatch) {
  // This must precede the subtraction below, which would wrap around for a root shorter than the
  // header.
  if (root.length < kSegmentHeaderLen) return Error::format("segment root length is smaller than header");
  // An empty payload has nothing to hash; its reference's checksum stands.
  Digest32 digest = stored.empty() ? root.checksum : blake3(stored);
  SegmentCatalogEntry row;
  row.segment_id = segment_id;
  row.segment_type = type;
  row.root = root;
  row.item_count = item_count;
  row.compression = compression;
  // payload_length comes from the root, not from stored.size(): a root length of the header length
  // plus 100 gives 100, whatever the span's size.
  row.payload_length = root.length - kSegmentHeaderLen;
  // A plain row passes no length, so it takes payload_length and meets check_root's rule for None.
  row.uncompressed_length = uncompressed_length.value_or(row.payload_length);
  // The row is filled before this test but returned only on a match; with an empty payload the
  // test always passes.
  if (digest != root.checksum) return Error::integrity(mismatch);
  ZORBET_TRY(SegmentCatalogEntry::check_root(row));
  return row;
}

}  // namespace

Result<SegmentCatalogEntry> SegmentCatalogEntry::for_plain(uint64_t segment_id, SegmentType type, uint32_t item_count,
                                                           ByteSpan payload, const SegmentRef& root) {
  return build_row(segment_id, type, item_count, SegmentCompression::None, payload, std::nullopt, root,
                   "segment catalog checksum mismatch");
}

// Always a Payload-type Zstd row; uncompressed_length is stored as given and nothing checks it
// against the stored bytes.
Result<SegmentCatalogEntry> SegmentCatalogEntry::for_compressed(uint64_t segment_id, uint32_t item_count,
                                                                ByteSpan stored, uint64_t uncompressed_length,
                                                                const SegmentRef& root) {
  return build_row(segment_id, SegmentType::Payload, item_count, SegmentCompression::Zstd, stored, uncompressed_length,
                   root, "compressed segment catalog checksum mismatch");
}

Status SegmentCatalogEntry::check_root(const SegmentCatalogEntry& row) {
  // A zero id is refused as Format before the root is compared.
  if (row.segment_id == 0) return Error::format("segment id must be non-zero");
  if (row.segment_id != row.root.segment_id) return Error::integrity("segment catalog root id mismatch");
  uint64_t total = 0;
  // Without checked_add, a payload_length within the header length of 2^64 would wrap and could
  // match a small root length.
  if (!checked_add(row.payload_length, kSegmentHeaderLen, total)) {
    return Error::format("segment catalog length overflow");
  }
  if (row.root.length != total) return Error::integrity("segment catalog root length mismatch");
  // Zstd rows may carry two different lengths; only uncompressed rows must have them equal.
  if (row.compression == SegmentCompression::None && row.uncompressed_length != row.payload_length) {
    return Error::format("uncompressed length must equal payload length when compression is None: " +
                         std::to_string(row.uncompressed_length) + " != " + std::to_string(row.payload_length));
  }
  return ok_status();
}

}  // namespace zorbet
