#include "format/time_index_segment.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "format/columnar_cursor.h"

namespace zorbet {
namespace {

constexpr ColumnarFormat kFormat{"TimeIndexSegment", "TimeIndexSegment varint too long"};
constexpr uint64_t kU32Max = 0xFFFFFFFFull;

Error ti_error(const std::string& text) { return Error::format("TimeIndexSegment " + text); }
Error ti_trailing(size_t n, const char* where) {
  return Error::format("TimeIndexSegment: " + std::to_string(n) + " trailing bytes" + where);
}

bool by_created_then_id(const TimeIndexEntry& a, const TimeIndexEntry& b) {
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return a.frame_id < b.frame_id;
}

bool ids_non_decreasing(const std::vector<TimeIndexEntry>& rows) {
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].frame_id < rows[i - 1].frame_id) return false;
  }
  return true;
}

}  // namespace

Result<Bytes> TimeIndexSegment::encode(const std::optional<SegmentRef>& previous_root,
                                       const std::vector<TimeIndexEntry>& rows) {
  Bytes out;
  out.reserve(128 + rows.size() * 5);
  columnar::put_magic_and_version(out, kTimeIndexMagic, kTimeIndexVersion);
  out.push_back(0);  // no partition
  put_le32(out, 0);
  if (rows.size() > kU32Max) return ti_error("entry count overflow");
  put_le32(out, static_cast<uint32_t>(rows.size()));
  if (previous_root) {
    out.push_back(1);
    columnar::put_raw_segment_ref(out, *previous_root);
  } else {
    out.push_back(0);
  }
  if (rows.empty()) return out;

  ZORBET_TRY(columnar::put_ascending_id_blob(
      kFormat, out, rows.size(), [&](size_t i) { return rows[i].frame_id; },
      "frame_ids must be monotone within the same created_at"));

  size_t blob = columnar::begin_blob(out);
  put_le64(out, static_cast<uint64_t>(rows[0].created_at));
  int64_t prev_delta = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    int64_t d = 0, dd = 0;
    if (__builtin_sub_overflow(rows[i].created_at, rows[i - 1].created_at, &d)) {
      return ti_error("created_at delta overflow");
    }
    if (__builtin_sub_overflow(d, prev_delta, &dd)) return ti_error("created_at delta-of-delta overflow");
    columnar::put_zigzag(out, dd);
    prev_delta = d;
  }
  ZORBET_TRY(columnar::end_blob(kFormat, out, blob));

  blob = columnar::begin_blob(out);
  for (const TimeIndexEntry& r : rows) {
    int64_t o = 0;
    if (__builtin_sub_overflow(r.updated_at, r.created_at, &o)) return ti_error("updated/created overflow");
    columnar::put_zigzag(out, o);
  }
  ZORBET_TRY(columnar::end_blob(kFormat, out, blob));

  blob = columnar::begin_blob(out);
  size_t runs_at = out.size();
  out.resize(runs_at + 4);
  uint64_t runs = 0;
  for (size_t i = 0; i < rows.size();) {
    uint32_t id = rows[i].collection_id;
    uint64_t len = 1;
    size_t j = i + 1;
    while (j < rows.size() && rows[j].collection_id == id) {
      if (len == kU32Max) return ti_error("RLE run too long");
      ++len;
      ++j;
    }
    if (runs == kU32Max) return ti_error("run count overflow");
    ++runs;
    put_le32(out, id);
    columnar::put_varint(out, len);
    i = j;
  }
  store_le32(out.data() + runs_at, static_cast<uint32_t>(runs));
  ZORBET_TRY(columnar::end_blob(kFormat, out, blob));
  return out;
}

Result<std::vector<TimeIndexEntry>> TimeIndexSegment::decode(ByteSpan payload) {
  ColumnarCursor c(kFormat, payload);
  ZORBET_TRY(c.read_magic_and_version(kTimeIndexMagic, kTimeIndexVersion));
  uint8_t partition_flag = 0;
  ZORBET_TRY(c.read_u8(partition_flag));
  if (partition_flag > 1) {
    return ti_error("partition flag must be 0 or 1, got " + std::to_string(partition_flag));
  }
  uint32_t partition_key = 0, count = 0;
  ZORBET_TRY(c.read_u32(partition_key));  // not used
  ZORBET_TRY(c.read_u32(count));
  uint8_t root_flag = 0;
  ZORBET_TRY(c.read_u8(root_flag));
  if (root_flag > 1) return ti_error("previous_root flag must be 0 or 1, got " + std::to_string(root_flag));
  if (root_flag == 1) {
    SegmentRef unused;  // parsed, never followed: each segment holds the whole index
    ZORBET_TRY(c.read_raw_segment_ref(unused));
  }

  std::vector<TimeIndexEntry> rows;
  if (count == 0) {
    if (!c.at_end()) return ti_trailing(c.remaining(), " (count=0)");
    return rows;
  }

  // Frame ids. Row 0 takes eight bytes and each further row at least one, so
  // the rows grow only as far as the blob backs them; after this column the
  // count is backed by real bytes.
  ColumnarCursor blob = c;
  ZORBET_TRY(c.read_blob(blob));
  rows.reserve(std::min<size_t>(count, blob.remaining()));
  uint64_t id = 0;
  ZORBET_TRY(blob.read_u64(id));
  rows.push_back(TimeIndexEntry{id, 0, 0, 0});
  for (uint32_t i = 1; i < count; ++i) {
    uint64_t delta = 0;
    ZORBET_TRY(blob.read_varint(delta));
    if (__builtin_add_overflow(id, delta, &id)) return ti_error("frame_id delta overflow");
    rows.push_back(TimeIndexEntry{id, 0, 0, 0});
  }
  if (!blob.at_end()) return ti_trailing(blob.remaining(), " in frame_id column");

  ZORBET_TRY(c.read_blob(blob));
  ZORBET_TRY(blob.read_i64(rows[0].created_at));
  int64_t delta = 0;
  for (uint32_t i = 1; i < count; ++i) {
    int64_t dd = 0;
    ZORBET_TRY(blob.read_zigzag(dd));
    if (__builtin_add_overflow(delta, dd, &delta)) return ti_error("created delta overflow");
    if (__builtin_add_overflow(rows[i - 1].created_at, delta, &rows[i].created_at)) {
      return ti_error("created value overflow");
    }
  }
  if (!blob.at_end()) return ti_trailing(blob.remaining(), " in created_at column");

  ZORBET_TRY(c.read_blob(blob));
  for (uint32_t i = 0; i < count; ++i) {
    int64_t o = 0;
    ZORBET_TRY(blob.read_zigzag(o));
    if (__builtin_add_overflow(rows[i].created_at, o, &rows[i].updated_at)) return ti_error("updated overflow");
  }
  if (!blob.at_end()) return ti_trailing(blob.remaining(), " in updated_at column");

  // Collection runs; a run never fills past the declared count, but the
  // lengths are still summed so the coverage message shows the real total.
  ZORBET_TRY(c.read_blob(blob));
  uint32_t runs = 0;
  ZORBET_TRY(blob.read_u32(runs));
  uint64_t total = 0;
  for (uint32_t r = 0; r < runs; ++r) {
    uint32_t collection = 0;
    uint64_t len = 0;
    ZORBET_TRY(blob.read_u32(collection));
    ZORBET_TRY(blob.read_varint(len));
    if (total < count) {
      uint64_t end = total + std::min<uint64_t>(len, count - total);
      for (uint64_t i = total; i < end; ++i) rows[i].collection_id = collection;
    }
    if (__builtin_add_overflow(total, len, &total)) return ti_error("collection RLE total overflow");
  }
  if (total != count) {
    return ti_error("collection RLE covers " + std::to_string(total) + " entries but count=" +
                    std::to_string(count));
  }
  if (!blob.at_end()) return ti_trailing(blob.remaining(), " in collection column");
  if (!c.at_end()) return ti_trailing(c.remaining(), "");
  return rows;
}

std::vector<TimeIndexEntry> time_index_storage_order(std::vector<TimeIndexEntry> rows) {
  // The usual case: ids and creation times rise together, both orders agree.
  if (std::is_sorted(rows.begin(), rows.end(), by_created_then_id)) return rows;
  std::vector<TimeIndexEntry> sorted = rows;
  std::stable_sort(sorted.begin(), sorted.end(), by_created_then_id);
  if (ids_non_decreasing(sorted)) return sorted;
  // Sorting by time would need a decreasing id, which the frame-id column
  // cannot hold; store in frame-id order and let the loader sort.
  if (!ids_non_decreasing(rows)) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const TimeIndexEntry& a, const TimeIndexEntry& b) { return a.frame_id < b.frame_id; });
  }
  return rows;
}

void sort_time_index_rows(std::vector<TimeIndexEntry>& rows) {
  if (!std::is_sorted(rows.begin(), rows.end(), by_created_then_id)) {
    std::stable_sort(rows.begin(), rows.end(), by_created_then_id);
  }
}

Result<std::vector<TimeIndexEntry>> load_time_index_rows(ByteSpan payload) {
  ZORBET_ASSIGN_OR_RETURN(std::vector<TimeIndexEntry> rows, TimeIndexSegment::decode(payload));
  sort_time_index_rows(rows);
  return rows;
}

}  // namespace zorbet
