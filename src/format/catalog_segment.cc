/*
 * Implements the catalog segment framing: the kind codes and names, the head and record writers,
 * and the decoders that check them. Writers put little-endian fields in wire order, and the
 * appenders refuse a length that overflows its u32 field before appending anything. Decoding
 * starts with check_segment_head, which the segment walk and the row decoder share. Each record
 * head is then read from the current offset to the payload's end. The previous-root block must end
 * the payload exactly, and every refusal is a Format error.
 */
#include "format/catalog_segment.h"

#include <cstring>
#include <string>

namespace zorbet {

namespace {

// The largest u32 count or length. Sizes are widened to u64 before the comparison, so the test
// also holds where size_t is 32 bits.
constexpr uint64_t kU32Max = 0xFFFFFFFFull;

std::string kind_name_str(CatalogTableKind kind) { return std::string(catalog_table_kind_name(kind)); }

Error unknown_kind(uint16_t code) { return Error::format("unknown catalog table kind: " + std::to_string(code)); }

Error unsupported_version(uint16_t version) {
  return Error::format("unsupported catalog record version: " + std::to_string(version));
}

// The head tests shared by the segment walk and the record decoders, in the
// order both apply them; `version` and `count` are read for the caller.
struct SegmentHead {
  uint16_t version;
  uint32_t count;
};

// The tests run in order: length, magic, a known kind code, then a kind equal to `expected`. The
// version is read but not tested here; decode_catalog_rows_head adds that test.
Result<SegmentHead> check_segment_head(CatalogTableKind expected, ByteSpan payload) {
  // Tested first so the fixed reads at offsets 4, 6 and 8 stay within the 12 head bytes.
  if (payload.size() < kCatalogSegmentHeaderLen) return Error::format("catalog segment truncated");
  if (std::memcmp(payload.data(), kCatalogMagic, 4) != 0) return Error::format("catalog magic mismatch");
  uint16_t code = load_le16(payload.data() + 4);
  // An unknown code such as 11 fails before the comparison, so a mismatch message always has two
  // known kinds to name.
  std::optional<CatalogTableKind> kind = catalog_table_kind_from_code(code);
  if (!kind) return unknown_kind(code);
  if (*kind != expected) {
    return Error::format("catalog table mismatch: expected " + kind_name_str(expected) + ", got " +
                         kind_name_str(*kind));
  }
  // The version sits at offset 6 and the count at offset 8.
  return SegmentHead{load_le16(payload.data() + 6), load_le32(payload.data() + 8)};
}

}  // namespace

std::string_view catalog_table_kind_name(CatalogTableKind kind) {
  switch (kind) {
    case CatalogTableKind::Segment: return "Segment";
    case CatalogTableKind::Collection: return "Collection";
    case CatalogTableKind::Frame: return "Frame";
    case CatalogTableKind::TextSpace: return "TextSpace";
    case CatalogTableKind::Analyzer: return "Analyzer";
    case CatalogTableKind::FieldSchema: return "FieldSchema";
    case CatalogTableKind::RetrievalProfile: return "RetrievalProfile";
    case CatalogTableKind::EmbeddingSpace: return "EmbeddingSpace";
    case CatalogTableKind::Codec: return "Codec";
    case CatalogTableKind::Vector: return "Vector";
    case CatalogTableKind::IdAllocator: return "IdAllocator";
    case CatalogTableKind::FusionProfile: return "FusionProfile";
  }
  return "Unknown";
}

std::optional<CatalogTableKind> catalog_table_kind_from_code(uint16_t code) {
  // Codes 0 to 10 and 12 cast straight to their enumerators. Code 11 and anything above 12, such
  // as 13, give nullopt.
  if (code <= 10 || code == 12) return static_cast<CatalogTableKind>(code);
  return std::nullopt;
}

Bytes encode_catalog_segment_head(CatalogTableKind kind, uint32_t record_count) {
  Bytes out;
  out.reserve(kCatalogSegmentHeaderLen);
  put_bytes(out, ByteSpan(kCatalogMagic, 4));
  put_le16(out, static_cast<uint16_t>(kind));
  put_le16(out, kCatalogVersion);
  put_le32(out, record_count);
  return out;
}

Status check_catalog_record_count(size_t count) {
  // With a 64-bit size_t, 2^32 rows are refused and 2^32 - 1 rows still fit.
  if (static_cast<uint64_t>(count) > kU32Max) return Error::format("too many catalog records");
  return ok_status();
}

Status append_catalog_record(Bytes& out, CatalogTableKind kind, ByteSpan body) {
  // Tested before any byte is appended, so a refusal leaves `out` unchanged.
  if (static_cast<uint64_t>(body.size()) > kU32Max) return Error::format("catalog record too large");
  put_le16(out, kCatalogRecordVersion);
  put_le16(out, static_cast<uint16_t>(kind));
  put_le32(out, static_cast<uint32_t>(body.size()));
  put_bytes(out, body);
  return ok_status();
}

Bytes encode_catalog_previous_root(const std::optional<SegmentRef>& previous_root) {
  return rc::encode(previous_root);
}

Status append_catalog_previous_root(Bytes& out, const std::optional<SegmentRef>& previous_root) {
  // Encoded into its own buffer first, because its length is written ahead of it.
  Bytes root = encode_catalog_previous_root(previous_root);
  if (static_cast<uint64_t>(root.size()) > kU32Max) return Error::format("catalog previous root too large");
  put_le32(out, static_cast<uint32_t>(root.size()));
  put_bytes(out, root);
  return ok_status();
}

Result<CatalogRecordView> decode_catalog_record_header(ByteSpan bytes) {
  // The whole 8-byte head must be present before any field is read.
  if (bytes.size() < kCatalogRecordHeaderLen) return Error::format("catalog record header truncated");
  uint16_t version = load_le16(bytes.data());
  if (version != kCatalogRecordVersion) return unsupported_version(version);
  uint16_t code = load_le16(bytes.data() + 2);
  std::optional<CatalogTableKind> kind = catalog_table_kind_from_code(code);
  if (!kind) return unknown_kind(code);
  uint32_t body_len = load_le32(bytes.data() + 4);
  // The remaining bytes are compared after subtracting the head, so nothing wraps: at least 8
  // bytes were tested. For example, 20 bytes with body_len 13 fail, since only 12 follow the head.
  if (body_len > bytes.size() - kCatalogRecordHeaderLen) return Error::format("catalog record truncated");
  // The size is 8 plus the body length. The caller adds it to its offset to reach the next record.
  return CatalogRecordView{bytes.subspan(kCatalogRecordHeaderLen, body_len), *kind,
                           kCatalogRecordHeaderLen + static_cast<size_t>(body_len)};
}

Result<std::optional<SegmentRef>> decode_catalog_previous_root(ByteSpan payload, size_t pos) {
  if (pos == payload.size()) return std::optional<SegmentRef>();
  // A `pos` past the end is tested before the subtraction, so the subtraction cannot wrap.
  if (pos > payload.size() || payload.size() - pos < 4) return Error::format("catalog u32 field truncated");
  uint32_t len = load_le32(payload.data() + pos);
  size_t start = pos + 4;
  // Here start is at most the payload size, so the subtraction is safe.
  if (len > payload.size() - start) return Error::format("catalog previous root truncated");
  ByteSpan block = payload.subspan(start, len);
  size_t consumed = 0;
  ZORBET_ASSIGN_OR_RETURN(std::optional<SegmentRef> root,
                          rc::decode_prefix<std::optional<SegmentRef>>(block, consumed));
  // The block must hold exactly one encoded optional ref and nothing more.
  if (consumed != block.size()) return Error::format("catalog previous root has trailing bytes");
  // Nothing may follow the block.
  if (start + len != payload.size()) return Error::format("catalog segment has trailing bytes");
  return root;
}

Result<std::optional<SegmentRef>> decode_catalog_segment(CatalogTableKind expected, ByteSpan payload) {
  ZORBET_ASSIGN_OR_RETURN(SegmentHead head, check_segment_head(expected, payload));
  size_t pos = kCatalogSegmentHeaderLen;
  // Each record advances by at least 8 bytes or fails, so a lying count ends
  // within the payload's length.
  for (uint32_t i = 0; i < head.count; ++i) {
    // The subspan stays in range. `pos` starts at 12, within the tested length, and each step adds
    // a size that the header decoder has already fitted into the remaining bytes.
    ZORBET_ASSIGN_OR_RETURN(CatalogRecordView rec, decode_catalog_record_header(payload.subspan(pos)));
    pos += rec.size;
  }
  // If the records end exactly at the payload's end, the result is no previous root.
  return decode_catalog_previous_root(payload, pos);
}

Result<uint32_t> decode_catalog_rows_head(CatalogTableKind expected, ByteSpan payload) {
  ZORBET_ASSIGN_OR_RETURN(SegmentHead head, check_segment_head(expected, payload));
  // Only the row decoder demands version 1. The segment walk accepts any version.
  if (head.version != kCatalogVersion) return unsupported_version(head.version);
  return head.count;
}

Error catalog_record_table_mismatch(CatalogTableKind expected, CatalogTableKind got) {
  return Error::format("catalog record table mismatch: expected " + kind_name_str(expected) + ", got " +
                       kind_name_str(got));
}

}  // namespace zorbet
