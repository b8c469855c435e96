#include "format/frame_catalog_segment.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "format/columnar_cursor.h"
#include "format/frame_catalog_encoder.h"

namespace zorbet {
namespace {

using frame_catalog_encoding::kFormat;
using frame_catalog_encoding::kU32Max;

// The rows of a FrameDesc span as the encoder reads them, in place.
class DescRows {
 public:
  explicit DescRows(std::span<const FrameDesc> rows) : rows_(rows) {}
  size_t size() const { return rows_.size(); }
  uint64_t frame_id(size_t i) const { return rows_[i].frame_id; }
  uint32_t collection_id(size_t i) const { return rows_[i].collection_id; }
  FrameRole role(size_t i) const { return rows_[i].role; }
  FrameStatus status(size_t i) const { return rows_[i].status; }
  PayloadEncoding payload_encoding(size_t i) const { return rows_[i].payload_encoding; }
  int64_t created_at(size_t i) const { return rows_[i].created_at; }
  int64_t updated_at(size_t i) const { return rows_[i].updated_at; }
  const std::optional<PayloadRef>& payload_ref(size_t i) const { return rows_[i].payload_ref; }
  const std::optional<MetadataRef>& metadata_ref(size_t i) const { return rows_[i].metadata_ref; }
  const std::optional<MetadataRef>& reserved_ref_1(size_t i) const { return rows_[i].reserved_ref_1; }
  const std::optional<MetadataRef>& reserved_ref_2(size_t i) const { return rows_[i].reserved_ref_2; }
  const std::optional<MetadataRef>& reserved_ref_3(size_t i) const { return rows_[i].reserved_ref_3; }
  const std::optional<uint64_t>& parent_frame_id(size_t i) const { return rows_[i].parent_frame_id; }
  const std::optional<uint32_t>& reserved_u32_1(size_t i) const { return rows_[i].reserved_u32_1; }
  const std::optional<uint32_t>& reserved_u32_2(size_t i) const { return rows_[i].reserved_u32_2; }

 private:
  std::span<const FrameDesc> rows_;
};

// ---------------------------------------------------------------------------
// Decoding. Columns are decoded into compact per-column arrays and the rows
// are assembled only once every column has passed, so a damaged payload
// never costs a full row per declared row. Every allocation is bounded by the
// bytes that could hold its elements.

Status read_frame_catalog_previous_root(ColumnarCursor& c, std::optional<SegmentRef>& out) {
  uint8_t flag = 0, reserved = 0;
  ZORBET_TRY(c.read_u8(flag));
  ZORBET_TRY(c.read_u8(reserved));  // not examined
  if (flag == 0) {
    out.reset();
    return ok_status();
  }
  if (flag != 1) return kFormat.error("previous_root flag must be 0 or 1, got " + std::to_string(flag));
  SegmentRef ref;
  ZORBET_TRY(c.read_raw_segment_ref(ref));
  out = ref;
  return ok_status();
}

Status read_frame_catalog_head(ColumnarCursor& c, FrameCatalogHead& head) {
  ZORBET_TRY(c.read_magic_and_version(kFrameCatalogMagic, kFrameCatalogVersion));
  ZORBET_TRY(c.read_u32(head.count));
  ZORBET_TRY(read_frame_catalog_previous_root(c, head.previous_root));
  head.columns_offset = c.pos();
  return ok_status();
}

// Run-length column expanded to `count` values. A run never expands past the
// declared count; the lengths are still summed exactly so the coverage
// message shows the true total.
template <class T>
Status read_rle_column(ColumnarCursor blob, uint32_t count, const char* width, std::vector<T>& out) {
  uint32_t runs = 0;
  ZORBET_TRY(blob.read_u32(runs));
  out.clear();
  out.reserve(count);  // count is already backed by the frame_id blob's bytes
  unsigned __int128 total = 0;
  for (uint32_t r = 0; r < runs; ++r) {
    T v{};
    if constexpr (sizeof(T) == 1) {
      ZORBET_TRY(blob.read_u8(v));
    } else {
      ZORBET_TRY(blob.read_u32(v));
    }
    uint64_t len = 0;
    ZORBET_TRY(blob.read_varint(len));
    total += len;
    size_t room = count - out.size();
    if (room > 0) out.insert(out.end(), static_cast<size_t>(std::min<uint64_t>(len, room)), v);
  }
  if (total != count) {
    return kFormat.error(std::string("RLE ") + width + " covers " + u128_to_string(total) +
                         " rows but count=" + std::to_string(count));
  }
  if (!blob.at_end()) {
    return kFormat.error(std::string("RLE ") + width + " trailing: " + std::to_string(blob.remaining()) + " bytes");
  }
  return ok_status();
}

Status check_u8_column(const std::vector<uint8_t>& values, uint8_t max, const char* what) {
  for (uint8_t v : values) {
    if (v > max) return kFormat.error(std::string("unknown ") + what + " disc " + std::to_string(v));
  }
  return ok_status();
}

// Row numbers of the rows whose field is present, ascending (a repeated row
// is allowed).
Status read_presence_index(ColumnarCursor blob, std::vector<uint32_t>& out) {
  uint32_t n = 0;
  ZORBET_TRY(blob.read_u32(n));
  out.clear();
  // Each entry takes at least one byte.
  out.reserve(std::min<size_t>(n, blob.remaining()));
  uint64_t row = 0;
  for (uint32_t k = 0; k < n; ++k) {
    uint64_t v = 0;
    ZORBET_TRY(blob.read_varint(v));
    if (v > kU32Max) return kFormat.error("presence index overflow");
    row = (k == 0) ? v : row + v;
    if (row > kU32Max) return kFormat.error("presence index overflow");
    out.push_back(static_cast<uint32_t>(row));
  }
  if (!blob.at_end()) return kFormat.error("presence trailing: " + std::to_string(blob.remaining()) + " bytes");
  return ok_status();
}

Error out_of_bounds(const char* column, uint32_t row, uint32_t count) {
  return kFormat.error(std::string(column) + " presence index " + std::to_string(row) +
                       " out of bounds (count=" + std::to_string(count) + ")");
}

template <class T>
struct OptionalColumn {
  std::vector<uint32_t> rows;
  std::vector<T> values;
};

Status read_payload_ref_column(ColumnarCursor& payload, uint32_t count, OptionalColumn<PayloadRef>& col) {
  ColumnarCursor presence = payload, values = payload;
  ZORBET_TRY(payload.read_blob(presence));
  ZORBET_TRY(read_presence_index(presence, col.rows));
  ZORBET_TRY(payload.read_blob(values));
  col.values.reserve(col.rows.size());
  PayloadRef prev;
  for (size_t k = 0; k < col.rows.size(); ++k) {
    PayloadRef p;
    if (k == 0) {
      ZORBET_TRY(values.read_u64(p.segment_id));
      ZORBET_TRY(values.read_varint(p.offset));
    } else {
      int64_t seg = 0, off = 0;
      ZORBET_TRY(values.read_zigzag(seg));
      ZORBET_TRY(values.read_zigzag(off));
      p.segment_id = prev.segment_id + static_cast<uint64_t>(seg);
      p.offset = prev.offset + static_cast<uint64_t>(off);
    }
    ZORBET_TRY(values.read_varint(p.length));
    if (col.rows[k] >= count) return out_of_bounds("payload_ref", col.rows[k], count);
    col.values.push_back(p);
    prev = p;
  }
  return ok_status();  // bytes left in the values blob are ignored
}

// An optional column: a presence blob (the rows that hold a value) and a
// values blob read by `read_value`, which must be used up exactly. `label`
// names the column in messages.
template <class T, class ReadValue>
Status read_optional_column(ColumnarCursor& payload, uint32_t count, OptionalColumn<T>& col, const char* label,
                            ReadValue read_value) {
  ColumnarCursor presence = payload, values = payload;
  ZORBET_TRY(payload.read_blob(presence));
  ZORBET_TRY(read_presence_index(presence, col.rows));
  ZORBET_TRY(payload.read_blob(values));
  col.values.reserve(col.rows.size());
  for (uint32_t row : col.rows) {
    T v{};
    ZORBET_TRY(read_value(values, v));
    if (row >= count) return out_of_bounds(label, row, count);
    col.values.push_back(v);
  }
  if (!values.at_end()) {
    return kFormat.error(std::string(label) + " values trailing: " + std::to_string(values.remaining()) + " bytes");
  }
  return ok_status();
}

Status read_metadata_column(ColumnarCursor& payload, uint32_t count, OptionalColumn<MetadataRef>& col) {
  return read_optional_column(payload, count, col, "metadata", [](ColumnarCursor& values, MetadataRef& m) -> Status {
    ZORBET_TRY(values.read_u64(m.segment_id));
    ZORBET_TRY(values.read_varint(m.offset));
    ZORBET_TRY(values.read_varint(m.length));
    return values.read_digest32(m.checksum);
  });
}

Status read_optional_u64_column(ColumnarCursor& payload, uint32_t count, OptionalColumn<uint64_t>& col) {
  return read_optional_column(payload, count, col, "optional u64",
                              [](ColumnarCursor& values, uint64_t& v) { return values.read_varint(v); });
}

Status read_optional_u32_column(ColumnarCursor& payload, uint32_t count, OptionalColumn<uint32_t>& col) {
  return read_optional_column(payload, count, col, "optional u32", [](ColumnarCursor& values, uint32_t& v) -> Status {
    uint64_t wide = 0;
    ZORBET_TRY(values.read_varint(wide));
    if (wide > kU32Max) return kFormat.error("optional u32 overflow");
    v = static_cast<uint32_t>(wide);
    return ok_status();
  });
}

// A presence list is non-decreasing and every entry is below the row count,
// so one cursor per column walks it alongside the rows. A row named twice
// keeps the later value.
template <class T, class F>
void take_optional(const OptionalColumn<T>& col, size_t& k, uint32_t row, std::optional<F>& field) {
  while (k < col.rows.size() && col.rows[k] == row) field = col.values[k++];
}

}  // namespace

Result<Bytes> FrameCatalogSegment::encode(const std::optional<SegmentRef>& previous_root,
                                          std::span<const FrameDesc> rows) {
  return encode_frame_catalog_rows(previous_root, DescRows(rows));
}

Result<FrameCatalogHead> FrameCatalogSegment::read_head(ByteSpan payload) {
  ColumnarCursor c(kFormat, payload);
  FrameCatalogHead head;
  ZORBET_TRY(read_frame_catalog_head(c, head));
  return head;
}

Result<DecodedFrameCatalog> FrameCatalogSegment::decode(ByteSpan payload) {
  ColumnarCursor c(kFormat, payload);
  FrameCatalogHead head;
  ZORBET_TRY(read_frame_catalog_head(c, head));
  const uint32_t count = head.count;
  DecodedFrameCatalog result;
  result.previous_root = head.previous_root;
  if (count == 0) return result;  // nothing after the head is examined

  // Blob 1: frame ids. Row 0 takes eight bytes and every further row at
  // least one, so the reservation never exceeds what the blob can back; once
  // this column is complete `count` is backed by real bytes.
  ColumnarCursor blob = c;
  ZORBET_TRY(c.read_blob(blob));
  std::vector<uint64_t> ids;
  ids.reserve(std::min<size_t>(count, blob.remaining()));
  ZORBET_TRY(blob.read_ascending_ids(count, "frame_id delta overflow", [&](uint64_t id) { ids.push_back(id); }));

  // Blobs 2 to 5.
  std::vector<uint32_t> collections;
  std::vector<uint8_t> roles, statuses, encodings;
  ZORBET_TRY(c.read_blob(blob));
  ZORBET_TRY(read_rle_column(blob, count, "u32", collections));
  ZORBET_TRY(c.read_blob(blob));
  ZORBET_TRY(read_rle_column(blob, count, "u8", roles));
  ZORBET_TRY(check_u8_column(roles, 2, "role"));
  ZORBET_TRY(c.read_blob(blob));
  ZORBET_TRY(read_rle_column(blob, count, "u8", statuses));
  ZORBET_TRY(check_u8_column(statuses, 1, "status"));
  ZORBET_TRY(c.read_blob(blob));
  ZORBET_TRY(read_rle_column(blob, count, "u8", encodings));
  ZORBET_TRY(check_u8_column(encodings, 2, "payload_encoding"));

  // Blob 6: creation times.
  std::vector<int64_t> created(count);
  ZORBET_TRY(c.read_blob(blob));
  ZORBET_TRY(blob.read_i64(created[0]));
  int64_t d = 0;
  for (uint32_t i = 1; i < count; ++i) {
    int64_t e = 0;
    ZORBET_TRY(blob.read_zigzag(e));
    if (__builtin_add_overflow(d, e, &d)) return kFormat.error("created delta overflow");
    if (__builtin_add_overflow(created[i - 1], d, &created[i])) return kFormat.error("created value overflow");
  }

  // Blob 7: update times.
  std::vector<int64_t> updated(count);
  ZORBET_TRY(c.read_blob(blob));
  for (uint32_t i = 0; i < count; ++i) {
    int64_t o = 0;
    ZORBET_TRY(blob.read_zigzag(o));
    if (__builtin_add_overflow(created[i], o, &updated[i])) return kFormat.error("updated_at overflow");
  }

  // Blobs 8 to 23.
  OptionalColumn<PayloadRef> payload_refs;
  OptionalColumn<MetadataRef> metadata, reserved1, reserved2, reserved3;
  OptionalColumn<uint64_t> parents;
  OptionalColumn<uint32_t> reserved_u32_1, reserved_u32_2;
  ZORBET_TRY(read_payload_ref_column(c, count, payload_refs));
  ZORBET_TRY(read_metadata_column(c, count, metadata));
  ZORBET_TRY(read_metadata_column(c, count, reserved1));
  ZORBET_TRY(read_metadata_column(c, count, reserved2));
  ZORBET_TRY(read_metadata_column(c, count, reserved3));
  ZORBET_TRY(read_optional_u64_column(c, count, parents));
  ZORBET_TRY(read_optional_u32_column(c, count, reserved_u32_1));
  ZORBET_TRY(read_optional_u32_column(c, count, reserved_u32_2));
  // Bytes after the last blob are ignored.

  // Rows are large; each is built once, in a single pass.
  std::vector<FrameDesc>& rows = result.rows;
  rows.reserve(count);
  size_t kp = 0, km = 0, k1 = 0, k2 = 0, k3 = 0, kparent = 0, ku1 = 0, ku2 = 0;
  for (uint32_t i = 0; i < count; ++i) {
    FrameDesc& r = rows.emplace_back();
    r.frame_id = ids[i];
    r.collection_id = collections[i];
    r.role = static_cast<FrameRole>(roles[i]);
    r.status = static_cast<FrameStatus>(statuses[i]);
    r.payload_encoding = static_cast<PayloadEncoding>(encodings[i]);
    r.created_at = created[i];
    r.updated_at = updated[i];
    take_optional(payload_refs, kp, i, r.payload_ref);
    take_optional(metadata, km, i, r.metadata_ref);
    take_optional(reserved1, k1, i, r.reserved_ref_1);
    take_optional(reserved2, k2, i, r.reserved_ref_2);
    take_optional(reserved3, k3, i, r.reserved_ref_3);
    take_optional(parents, kparent, i, r.parent_frame_id);
    take_optional(reserved_u32_1, ku1, i, r.reserved_u32_1);
    take_optional(reserved_u32_2, ku2, i, r.reserved_u32_2);
  }
  return result;
}

Result<Bytes> encode_frame_catalog_v2(const std::optional<SegmentRef>& previous_root,
                                      const std::vector<FrameDesc>& rows) {
  return FrameCatalogSegment::encode(previous_root, rows);
}

Result<DecodedFrameCatalog> decode_frame_catalog(ByteSpan payload) { return FrameCatalogSegment::decode(payload); }

Result<uint32_t> LegacyFrameCatalogSegment::record_count(ByteSpan payload) {
  ByteCursor head(payload);
  ByteSpan skipped;
  uint32_t count = 0;
  if (!head.take_span(8, skipped) || !head.take_le32(count)) return Error::format("frame catalog truncated");
  return count;
}

}  // namespace zorbet
