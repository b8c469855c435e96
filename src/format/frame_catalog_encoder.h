// The encoder of the frame catalog's columnar payload (frame_catalog_segment.h
// describes the format), over any source of rows, so that a caller keeping
// its rows in another form than FrameDesc encodes them in place: the commit
// encodes the frame table's compact rows without making a FrameDesc of each.
//
// A source `rows` has size() and, for row i (0 <= i < size()), the fields of
// FrameDesc as calls: frame_id(i), collection_id(i), role(i), status(i),
// payload_encoding(i), created_at(i), updated_at(i), and, for the optional
// fields, payload_ref(i), metadata_ref(i), reserved_ref_1(i) to
// reserved_ref_3(i), parent_frame_id(i), reserved_u32_1(i) and
// reserved_u32_2(i), each anything that tests false when the field is absent
// and dereferences to its value (a std::optional, a pointer). Each column is
// one pass over the rows, in row order. The same rows give the same bytes
// whatever the source.
//
// Pure functions; every failure is a Format error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "format/columnar_cursor.h"
#include "format/frame_catalog_segment.h"
#include "format/segment_ref.h"

namespace zorbet {
namespace frame_catalog_encoding {

inline constexpr ColumnarFormat kFormat{"FrameCatalog", "FrameCatalog varint too long"};
inline constexpr uint64_t kU32Max = 0xFFFFFFFFull;

// Each column is written straight into the payload inside a blob whose
// length is filled in when the column is complete.

// Run-length column: u32 run count, then per run the value (u8 or u32) and
// the varint number of rows.
template <class T, class Rows, class Get>
Status encode_rle_column(Bytes& out, const Rows& rows, Get get, const char* width) {
  size_t blob = columnar::begin_blob(out);
  size_t runs_at = out.size();
  out.resize(runs_at + 4);
  uint64_t runs = 0;
  size_t i = 0;
  const size_t count = rows.size();
  while (i < count) {
    T v = get(rows, i);
    uint64_t len = 1;
    size_t j = i + 1;
    while (j < count && get(rows, j) == v) {
      if (len == kU32Max) return kFormat.error(std::string("RLE ") + width + " run too long");
      ++len;
      ++j;
    }
    if (runs == kU32Max) return kFormat.error(std::string("RLE ") + width + " run count overflow");
    ++runs;
    if constexpr (sizeof(T) == 1) {
      out.push_back(static_cast<uint8_t>(v));
    } else {
      put_le32(out, static_cast<uint32_t>(v));
    }
    columnar::put_varint(out, len);
    i = j;
  }
  store_le32(out.data() + runs_at, static_cast<uint32_t>(runs));
  return columnar::end_blob(kFormat, out, blob);
}

// The exact difference a − b, refused when it leaves the signed 64-bit range.
inline Status checked_delta(uint64_t a, uint64_t b, const char* what, int64_t& out) {
  __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
  if (d < INT64_MIN || d > INT64_MAX) return kFormat.error(std::string(what) + " out of i64 range");
  out = static_cast<int64_t>(d);
  return ok_status();
}

// One optional column in a single pass over the rows: the presence list (u32
// entry count, then the first row number and the differences as varints) is
// written in place, and the values of the present rows are gathered in
// `values` and appended as the second blob. Rows are large and mostly
// untouched by one column, so every pass over them counts.
template <class Rows, class Get, class PutValue>
Status encode_optional_column(Bytes& out, Bytes& values, const Rows& rows, Get get, PutValue put_value) {
  size_t blob = columnar::begin_blob(out);
  size_t count_at = out.size();
  out.resize(count_at + 4);
  values.clear();
  uint64_t n = 0;
  uint64_t prev = 0;
  const size_t count = rows.size();
  for (size_t i = 0; i < count; ++i) {
    const auto& field = get(rows, i);
    if (!field) continue;
    if (n == kU32Max) return kFormat.error("presence count overflow");
    columnar::put_varint(out, n == 0 ? i : i - prev);
    prev = i;
    ++n;
    ZORBET_TRY(put_value(values, *field));
  }
  store_le32(out.data() + count_at, static_cast<uint32_t>(n));
  ZORBET_TRY(columnar::end_blob(kFormat, out, blob));
  blob = columnar::begin_blob(out);
  out.insert(out.end(), values.begin(), values.end());
  return columnar::end_blob(kFormat, out, blob);
}

// First value: u64 segment id, varint offset, varint length; later values:
// zigzag differences of segment id and offset from the previous present
// value, then the varint length.
template <class Rows>
Status encode_payload_ref_column(Bytes& out, Bytes& values, const Rows& rows) {
  std::optional<PayloadRef> prev;
  return encode_optional_column(
      out, values, rows, [](const Rows& r, size_t i) -> decltype(auto) { return r.payload_ref(i); },
      [&prev](Bytes& v, const PayloadRef& p) -> Status {
        if (!prev) {
          put_le64(v, p.segment_id);
          columnar::put_varint(v, p.offset);
        } else {
          int64_t seg = 0, off = 0;
          ZORBET_TRY(checked_delta(p.segment_id, prev->segment_id, "segment_id delta", seg));
          ZORBET_TRY(checked_delta(p.offset, prev->offset, "bytes_offset delta", off));
          columnar::put_zigzag(v, seg);
          columnar::put_zigzag(v, off);
        }
        columnar::put_varint(v, p.length);
        prev = p;
        return ok_status();
      });
}

// Every value complete: u64 segment id, varint offset, varint length, digest.
template <class Rows, class Get>
Status encode_metadata_column(Bytes& out, Bytes& values, const Rows& rows, Get get) {
  return encode_optional_column(out, values, rows, get, [](Bytes& v, const MetadataRef& m) {
    put_le64(v, m.segment_id);
    columnar::put_varint(v, m.offset);
    columnar::put_varint(v, m.length);
    v.insert(v.end(), m.checksum.begin(), m.checksum.end());
    return ok_status();
  });
}

template <class T, class Rows, class Get>
Status encode_optional_varint_column(Bytes& out, Bytes& values, const Rows& rows, Get get) {
  return encode_optional_column(out, values, rows, get, [](Bytes& v, T x) {
    columnar::put_varint(v, x);
    return ok_status();
  });
}

// The complete payload of `rows`.
template <class Rows>
Result<Bytes> encode_rows(const std::optional<SegmentRef>& previous_root, const Rows& rows) {
  const size_t count = rows.size();
  Bytes out;
  // Typical commits cost a handful of bytes per row; avoid most regrowth.
  out.reserve(128 + count * 12);
  columnar::put_magic_and_version(out, kFrameCatalogMagic, kFrameCatalogVersion);
  if (count > kU32Max) return kFormat.error("frame count overflow");
  put_le32(out, static_cast<uint32_t>(count));
  if (previous_root) {
    out.push_back(1);
    out.push_back(0);
    columnar::put_raw_segment_ref(out, *previous_root);
  } else {
    out.push_back(0);
    out.push_back(0);
  }
  if (count == 0) return out;

  // Blob 1: frame ids.
  ZORBET_TRY(columnar::put_ascending_id_blob(
      kFormat, out, count, [&](size_t i) { return rows.frame_id(i); },
      "frame_ids must be monotone ascending in v2 columnar layout"));

  // Blobs 2 to 5: run-length columns.
  ZORBET_TRY(encode_rle_column<uint32_t>(
      out, rows, [](const Rows& r, size_t i) { return r.collection_id(i); }, "u32"));
  ZORBET_TRY(encode_rle_column<uint8_t>(
      out, rows, [](const Rows& r, size_t i) { return static_cast<uint8_t>(r.role(i)); }, "u8"));
  ZORBET_TRY(encode_rle_column<uint8_t>(
      out, rows, [](const Rows& r, size_t i) { return static_cast<uint8_t>(r.status(i)); }, "u8"));
  ZORBET_TRY(encode_rle_column<uint8_t>(
      out, rows, [](const Rows& r, size_t i) { return static_cast<uint8_t>(r.payload_encoding(i)); }, "u8"));

  // Blob 6: creation times as deltas of deltas.
  size_t blob = columnar::begin_blob(out);
  put_le64(out, static_cast<uint64_t>(rows.created_at(0)));
  int64_t p = rows.created_at(0), q = 0;
  for (size_t i = 1; i < count; ++i) {
    int64_t c = rows.created_at(i), d = 0, e = 0;
    if (__builtin_sub_overflow(c, p, &d)) return kFormat.error("created_at delta overflow");
    if (__builtin_sub_overflow(d, q, &e)) return kFormat.error("created_at delta-of-delta overflow");
    columnar::put_zigzag(out, e);
    q = d;
    p = c;
  }
  ZORBET_TRY(columnar::end_blob(kFormat, out, blob));

  // Blob 7: update times relative to creation.
  blob = columnar::begin_blob(out);
  for (size_t i = 0; i < count; ++i) {
    int64_t o = 0;
    if (__builtin_sub_overflow(rows.updated_at(i), rows.created_at(i), &o)) {
      return kFormat.error("updated_at offset overflow");
    }
    columnar::put_zigzag(out, o);
  }
  ZORBET_TRY(columnar::end_blob(kFormat, out, blob));

  // Blobs 8 to 23: optional columns.
  Bytes values;
  ZORBET_TRY(encode_payload_ref_column(out, values, rows));
  ZORBET_TRY(encode_metadata_column(out, values, rows,
                                    [](const Rows& r, size_t i) -> decltype(auto) { return r.metadata_ref(i); }));
  ZORBET_TRY(encode_metadata_column(out, values, rows,
                                    [](const Rows& r, size_t i) -> decltype(auto) { return r.reserved_ref_1(i); }));
  ZORBET_TRY(encode_metadata_column(out, values, rows,
                                    [](const Rows& r, size_t i) -> decltype(auto) { return r.reserved_ref_2(i); }));
  ZORBET_TRY(encode_metadata_column(out, values, rows,
                                    [](const Rows& r, size_t i) -> decltype(auto) { return r.reserved_ref_3(i); }));
  ZORBET_TRY(encode_optional_varint_column<uint64_t>(
      out, values, rows, [](const Rows& r, size_t i) -> decltype(auto) { return r.parent_frame_id(i); }));
  ZORBET_TRY(encode_optional_varint_column<uint32_t>(
      out, values, rows, [](const Rows& r, size_t i) -> decltype(auto) { return r.reserved_u32_1(i); }));
  ZORBET_TRY(encode_optional_varint_column<uint32_t>(
      out, values, rows, [](const Rows& r, size_t i) -> decltype(auto) { return r.reserved_u32_2(i); }));
  return out;
}

}  // namespace frame_catalog_encoding

// The complete payload of `rows`, written in their order, which must not
// decrease in frame_id.
template <class Rows>
Result<Bytes> encode_frame_catalog_rows(const std::optional<SegmentRef>& previous_root, const Rows& rows) {
  return frame_catalog_encoding::encode_rows(previous_root, rows);
}

}  // namespace zorbet
