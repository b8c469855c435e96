/*
 * Encodes and decodes the doc-stats payload: a fixed header, then five length-prefixed column
 * blobs, but only when there are rows. The encoder first checks that every row carries the
 * header's text space id and the same field count. It then writes frame ids as deltas, collections
 * as runs, field lengths at a per-field width, and the two term counts as LEB128. The decoder
 * reads each column into its own vector and refuses trailing bytes after each one. Only after the
 * final payload-end check does it size the rows and move the columns into them. Reservations are
 * capped by the bytes left, so a large declared count cannot force a large allocation by itself.
 */
#include "format/doc_stats_segment.h"

#include <algorithm>
#include <string>
#include <utility>

#include "format/columnar_cursor.h"

namespace zorbet {
namespace {

constexpr ColumnarFormat kFormat{"DocStatsSegment", "DocStatsSegment varint too long"};
constexpr uint64_t kU32Max = 0xFFFFFFFFull;

Error ds_trailing(size_t n, const char* column) {
  return Error::format("DocStatsSegment: " + std::to_string(n) + " trailing bytes in " + column + " column");
}

// Picks the narrowest width that holds `largest`: 255 gives 1, 256 gives 2, and 70000 gives 4.
uint8_t width_for(uint32_t largest) {
  if (largest < 256) return 1;
  if (largest < 65536) return 2;
  return 4;
}

// Only adjacent equal collections merge, so rows 7,7,3,7 give the three runs (7,2), (3,1) and
// (7,1). Both bounds are checked before growing, so neither a run's length nor the run count goes
// past limits.count_max.
Status put_collection_runs(Bytes& col, std::span<const DocStatsRow> rows, const TextSegmentLimits& limits) {
  std::vector<std::pair<uint32_t, uint64_t>> runs;
  for (const DocStatsRow& r : rows) {
    if (!runs.empty() && runs.back().first == r.collection) {
      if (runs.back().second == limits.count_max) return kFormat.error("collection RLE run overflow");
      ++runs.back().second;
      continue;
    }
    if (runs.size() == limits.count_max) return kFormat.error("collection run count overflow");
    runs.emplace_back(r.collection, 1);
  }
  put_le32(col, static_cast<uint32_t>(runs.size()));
  for (const auto& [collection, length] : runs) {
    put_le32(col, collection);
    columnar::put_varint(col, length);
  }
  return ok_status();
}

// A LEB128 column of N values that must fit u32.
Status read_u32_column(ColumnarCursor blob, size_t n, const char* name, std::vector<uint32_t>& out) {
  // Each LEB128 value takes at least one byte, so the bytes left bound the useful reservation
  // whatever `n` claims.
  out.reserve(std::min(n, blob.remaining()));
  for (size_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    ZORBET_TRY(blob.read_varint(v));
    if (v > kU32Max) return kFormat.error(std::string(name) + " exceeds u32");
    out.push_back(static_cast<uint32_t>(v));
  }
  // After `n` values the column must be exhausted, so it holds exactly `n` values.
  if (!blob.at_end()) return ds_trailing(blob.remaining(), name);
  return ok_status();
}

}  // namespace

Status write_doc_stats_blob(Bytes& out, ByteSpan blob, const TextSegmentLimits& limits) {
  // The size is checked before anything is appended, so the u32 length prefix below is written
  // only for a blob within limits.size_max.
  if (blob.size() > limits.size_max) return kFormat.error("blob too large");
  put_le32(out, static_cast<uint32_t>(blob.size()));
  put_bytes(out, blob);
  return ok_status();
}

void write_doc_stats_varint(Bytes& out, uint64_t value) { columnar::put_varint(out, value); }

Result<Bytes> encode_doc_stats_segment(uint32_t text_space_id, const std::optional<SegmentRef>& previous_root,
                                       std::span<const DocStatsRow> rows, const TextSegmentLimits& limits) {
  for (const DocStatsRow& r : rows) {
    if (r.text_space_id != text_space_id) {
      return kFormat.error("entry text_space_id " + std::to_string(r.text_space_id) + " does not match header " +
                           std::to_string(text_space_id));
    }
  }
  // The field count comes from the first row; with no rows it is 0.
  const size_t fields = rows.empty() ? 0 : rows.front().field_lengths.size();
  for (const DocStatsRow& r : rows) {
    if (r.field_lengths.size() != fields) {
      return kFormat.error("field_lengths width drift: row " + std::to_string(r.frame_id) + " has " +
                           std::to_string(r.field_lengths.size()) + " fields, expected " + std::to_string(fields) +
                           " (every row in a segment must share its schema)");
    }
  }
  Bytes out;
  columnar::put_magic_and_version(out, kDocStatsMagic, kDocStatsVersion);
  put_le32(out, text_space_id);
  if (rows.size() > limits.count_max) return kFormat.error("record count overflow");
  put_le32(out, static_cast<uint32_t>(rows.size()));
  if (fields > limits.count_max) return kFormat.error("field_count overflow");
  put_le32(out, static_cast<uint32_t>(fields));
  text_segment::put_previous_root(out, previous_root);
  // With no rows, no column blobs follow; the decoder's count-0 branch requires the payload to end
  // right here.
  if (rows.empty()) return out;

  Bytes col;
  // The first id is stored whole, then each difference from the row before: ids 100, 100, 105 give
  // 100, then 0 and 5. Equal ids are accepted.
  put_le64(col, rows.front().frame_id);
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].frame_id < rows[i - 1].frame_id) return kFormat.error("frame_ids must be monotone ascending");
    write_doc_stats_varint(col, rows[i].frame_id - rows[i - 1].frame_id);
  }
  ZORBET_TRY(write_doc_stats_blob(out, col, limits));

  col.clear();
  ZORBET_TRY(put_collection_runs(col, rows, limits));
  ZORBET_TRY(write_doc_stats_blob(out, col, limits));

  col.clear();
  // Each field gets its own width byte and then one value per row. For lengths 3 and 300 the width
  // is 2, written as 02 03 00 2C 01.
  for (size_t f = 0; f < fields; ++f) {
    uint32_t largest = 0;
    for (const DocStatsRow& r : rows) largest = std::max(largest, r.field_lengths[f]);
    uint8_t width = width_for(largest);
    put_u8(col, width);
    for (const DocStatsRow& r : rows) {
      uint32_t v = r.field_lengths[f];
      if (width == 1) put_u8(col, static_cast<uint8_t>(v));
      if (width == 2) put_le16(col, static_cast<uint16_t>(v));
      if (width == 4) put_le32(col, v);
    }
  }
  ZORBET_TRY(write_doc_stats_blob(out, col, limits));

  col.clear();
  // The u32 term counts go out as LEB128, and read_u32_column refuses any decoded value past u32.
  for (const DocStatsRow& r : rows) write_doc_stats_varint(col, r.total_terms);
  ZORBET_TRY(write_doc_stats_blob(out, col, limits));

  col.clear();
  for (const DocStatsRow& r : rows) write_doc_stats_varint(col, r.unique_terms);
  ZORBET_TRY(write_doc_stats_blob(out, col, limits));
  return out;
}

Result<DecodedDocStats> decode_doc_stats_segment(ByteSpan payload) {
  ColumnarCursor c(kFormat, payload);
  ZORBET_TRY(c.read_magic_and_version(kDocStatsMagic, kDocStatsVersion));
  DecodedDocStats out;
  ZORBET_TRY(c.read_u32(out.text_space_id));
  uint32_t n = 0;
  ZORBET_TRY(c.read_u32(n));
  ZORBET_TRY(c.read_u32(out.field_count));
  ZORBET_TRY(c.read_optional_raw_segment_ref(out.previous_root, "previous_root presence flag"));
  // An empty segment is only the header; any byte after it is an error.
  if (n == 0) {
    if (!c.at_end()) {
      return Error::format("DocStatsSegment: " + std::to_string(c.remaining()) + " trailing bytes (count=0)");
    }
    return out;
  }

  // frame_id: the rows are sized by what this column's bytes can hold (one
  // byte per row after the first eight), never by the declared count alone.
  ColumnarCursor blob(kFormat, {});
  ZORBET_TRY(c.read_blob(blob));
  std::vector<uint64_t> frames;
  frames.reserve(std::min<size_t>(n, blob.remaining()));
  ZORBET_TRY(blob.read_ascending_ids(n, "frame_id delta overflow", [&](uint64_t id) { frames.push_back(id); }));
  if (!blob.at_end()) return ds_trailing(blob.remaining(), "frame_id");

  // collection: the runs are summed and compared with N before any is
  // expanded, so a run never grows the rows past N.
  ZORBET_TRY(c.read_blob(blob));
  uint32_t run_count = 0;
  ZORBET_TRY(blob.read_u32(run_count));
  std::vector<std::pair<uint32_t, uint64_t>> runs;
  // A run takes at least five bytes (u32 collection plus a one-byte varint), so remaining/5 bounds
  // the run reservation.
  runs.reserve(std::min<size_t>(run_count, blob.remaining() / 5));
  uint64_t covered = 0;
  for (uint32_t r = 0; r < run_count; ++r) {
    uint32_t collection = 0;
    uint64_t length = 0;
    ZORBET_TRY(blob.read_u32(collection));
    ZORBET_TRY(blob.read_varint(length));
    // The sum is checked for u64 wraparound, so a few huge runs cannot wrap back to equal `n`.
    if (__builtin_add_overflow(covered, length, &covered)) return kFormat.error("collection RLE total overflow");
    runs.emplace_back(collection, length);
  }
  // The runs must cover exactly `n` rows, so the expansion below fills every row and writes none
  // past `n`.
  if (covered != n) {
    return kFormat.error("collection RLE covers " + std::to_string(covered) +
                         " entries but count=" + std::to_string(n));
  }
  if (!blob.at_end()) return ds_trailing(blob.remaining(), "collection");

  // field_lengths: F fields of N values each, read field by field.
  ZORBET_TRY(c.read_blob(blob));
  std::vector<std::vector<uint32_t>> fields;
  // A field takes at least 1 + n bytes (its width byte plus n one-byte values), which bounds how
  // many fields the blob can hold.
  fields.reserve(std::min<size_t>(out.field_count, blob.remaining() / (1 + static_cast<size_t>(n))));
  for (uint32_t f = 0; f < out.field_count; ++f) {
    uint8_t width = 0;
    ZORBET_TRY(blob.read_u8(width));
    // Only the widths the encoder's width_for produces are accepted; any other byte is refused
    // before values are read.
    if (width != 1 && width != 2 && width != 4) {
      return kFormat.error("field width must be 1, 2, or 4; got " + std::to_string(width));
    }
    std::vector<uint32_t>& values = fields.emplace_back();
    values.reserve(std::min<size_t>(n, blob.remaining() / width));
    for (uint32_t i = 0; i < n; ++i) {
      if (width == 1) {
        uint8_t v = 0;
        ZORBET_TRY(blob.read_u8(v));
        values.push_back(v);
      } else if (width == 2) {
        uint16_t v = 0;
        ZORBET_TRY(blob.read_u16(v));
        values.push_back(v);
      } else {
        uint32_t v = 0;
        ZORBET_TRY(blob.read_u32(v));
        values.push_back(v);
      }
    }
  }
  if (!blob.at_end()) return ds_trailing(blob.remaining(), "field_lengths");

  std::vector<uint32_t> total_terms;
  ZORBET_TRY(c.read_blob(blob));
  ZORBET_TRY(read_u32_column(blob, n, "total_terms", total_terms));
  std::vector<uint32_t> unique_terms;
  ZORBET_TRY(c.read_blob(blob));
  ZORBET_TRY(read_u32_column(blob, n, "unique_terms", unique_terms));
  // The unique_terms blob must be the last bytes of the payload.
  if (!c.at_end()) return Error::format("DocStatsSegment: " + std::to_string(c.remaining()) + " trailing bytes");

  // The rows are allocated only after every column has passed its checks. Because the runs sum to
  // n, `row` ends exactly at n.
  out.rows.resize(n);
  size_t row = 0;
  for (const auto& [collection, length] : runs) {
    for (uint64_t k = 0; k < length; ++k) out.rows[row++].collection = collection;
  }
  for (uint32_t i = 0; i < n; ++i) {
    DocStatsRow& r = out.rows[i];
    r.frame_id = frames[i];
    // Every row takes the header's id, which matches what the encoder required of its input rows.
    r.text_space_id = out.text_space_id;
    r.field_lengths.reserve(fields.size());
    for (const std::vector<uint32_t>& values : fields) r.field_lengths.push_back(values[i]);
    r.total_terms = total_terms[i];
    r.unique_terms = unique_terms[i];
  }
  return out;
}

}  // namespace zorbet
