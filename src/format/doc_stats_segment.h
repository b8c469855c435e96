// The doc-stats payload ("ZBTS", version 2): one row per document indexed by
// one commit of one text space, in non-decreasing frame id order.
//
// Layout: magic, u16 version, u32 text space id, u32 row count N, u32 field
// count F, the previous-root block (1 or 57 bytes); then, only when N > 0,
// five blobs (u32 length + bytes), one per column:
//   frame_id      the first id as u64, then each difference to the previous
//                 row's id as LEB128;
//   collection    a u32 run count, then per run the collection as u32 and
//                 its row count as LEB128 (adjacent runs differ);
//   field_lengths per field, a width byte (1, 2 or 4: the narrowest that
//                 holds the field's largest value) and N values at it;
//   total_terms   N LEB128 values;
//   unique_terms  N LEB128 values.
//
// Encoding and decoding are pure. Offsets in reader messages count from the
// payload's start for header fields and from the column's start inside a
// column.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "format/segment_ref.h"
#include "format/text_segment_limits.h"

namespace zorbet {

inline constexpr char kDocStatsMagic[4] = {'Z', 'B', 'T', 'S'};
inline constexpr uint16_t kDocStatsVersion = 2;

struct DocStatsRow {
  uint64_t frame_id = 0;
  uint32_t collection = 0;
  // Always the segment header's.
  uint32_t text_space_id = 0;
  std::vector<uint32_t> field_lengths;
  uint32_t total_terms = 0;
  uint32_t unique_terms = 0;

  bool operator==(const DocStatsRow&) const = default;
};

struct DecodedDocStats {
  uint32_t text_space_id = 0;
  uint32_t field_count = 0;
  std::optional<SegmentRef> previous_root;
  std::vector<DocStatsRow> rows;
};

// The whole payload. Format on a row of another text space, rows with
// differing field counts, descending frame ids, or a count or column past
// the u32 range.
Result<Bytes> encode_doc_stats_segment(uint32_t text_space_id, const std::optional<SegmentRef>& previous_root,
                                       std::span<const DocStatsRow> rows, const TextSegmentLimits& limits = {});

// Every check of the layout, in reading order (Format). Rows carry the
// header's text space id; the header's id itself is not checked.
Result<DecodedDocStats> decode_doc_stats_segment(ByteSpan payload);

// The pieces the encoder is built from: a blob appended to `out` (Format
// "DocStatsSegment blob too large" past `limits.size_max`), and a LEB128
// value.
Status write_doc_stats_blob(Bytes& out, ByteSpan blob, const TextSegmentLimits& limits = {});
void write_doc_stats_varint(Bytes& out, uint64_t value);

}  // namespace zorbet
