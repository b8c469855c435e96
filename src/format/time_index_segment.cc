#include "format/time_index_segment.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "format/columnar_cursor.h"

namespace zorbet {
namespace {

constexpr ColumnarFormat kFormat{"TimeIndexSegment", "TimeIndexSegment varint too long"};
constexpr uint64_t kU32Max = 0xFFFFFFFFull;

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

namespace {

// The encoder proper, one pass over the rows with each column built beside
// the frame-id column and appended after it. A frame id below its
// predecessor ends the pass with nullopt; otherwise the first refusal of the
// earliest column wins, as if the columns were written one after the other.
Result<std::optional<Bytes>> encode_rows(const std::optional<SegmentRef>& previous_root, TimeIndexPieces pieces) {
  size_t count = 0;
  for (std::span<const TimeIndexEntry> piece : pieces) count += piece.size();
  Bytes out;
  out.reserve(128 + count * 3);
  columnar::put_magic_and_version(out, kTimeIndexMagic, kTimeIndexVersion);
  out.push_back(0);  // no partition
  put_le32(out, 0);
  if (count > kU32Max) return kFormat.error("entry count overflow");
  put_le32(out, static_cast<uint32_t>(count));
  if (previous_root) {
    out.push_back(1);
    columnar::put_raw_segment_ref(out, *previous_root);
  } else {
    out.push_back(0);
  }
  if (count == 0) return std::optional<Bytes>(std::move(out));

  // The three per-row columns go through small stack buffers, appended to
  // their vectors every kBlock rows, so that the loop writes through plain
  // pointers. The frame-id column is the payload's next blob.
  constexpr size_t kBlock = 256;
  constexpr size_t kRoom = kBlock * 10;  // a varint is at most 10 bytes
  uint8_t id_buf[kRoom], created_buf[kRoom], updated_buf[kRoom];
  uint8_t* id_end = id_buf;
  uint8_t* created_end = created_buf;
  uint8_t* updated_end = updated_buf;
  size_t in_block = 0;
  Bytes created, updated, runs;
  created.reserve(8 + count + 16);
  updated.reserve(count + 16);
  runs.resize(4);
  // The first refusal of each column, as a message.
  const char* created_error = nullptr;
  const char* updated_error = nullptr;
  const char* runs_error = nullptr;
  const size_t ids_blob = columnar::begin_blob(out);
  const TimeIndexEntry* prev = nullptr;
  int64_t prev_delta = 0;
  uint32_t run_id = 0;
  uint64_t run_len = 0, run_count = 0;
  auto close_run = [&] {
    if (run_count == kU32Max) {
      if (runs_error == nullptr) runs_error = "run count overflow";
      return;
    }
    ++run_count;
    put_le32(runs, run_id);
    columnar::put_varint(runs, run_len);
  };
  for (std::span<const TimeIndexEntry> piece : pieces) {
    for (const TimeIndexEntry& r : piece) {
      if (prev == nullptr) {
        store_le64(id_end, r.frame_id);
        id_end += 8;
        store_le64(created_end, static_cast<uint64_t>(r.created_at));
        created_end += 8;
        run_id = r.collection_id;
        run_len = 1;
      } else {
        if (r.frame_id < prev->frame_id) return std::optional<Bytes>();
        id_end = columnar::write_varint(id_end, r.frame_id - prev->frame_id);
        if (created_error == nullptr) {
          int64_t d = 0, dd = 0;
          if (__builtin_sub_overflow(r.created_at, prev->created_at, &d)) {
            created_error = "created_at delta overflow";
          } else if (__builtin_sub_overflow(d, prev_delta, &dd)) {
            created_error = "created_at delta-of-delta overflow";
          } else {
            created_end = columnar::write_varint(created_end, columnar::zigzag_encode(dd));
            prev_delta = d;
          }
        }
        if (r.collection_id == run_id) {
          if (run_len == kU32Max && runs_error == nullptr) runs_error = "RLE run too long";
          ++run_len;
        } else {
          close_run();
          run_id = r.collection_id;
          run_len = 1;
        }
      }
      if (updated_error == nullptr) {
        int64_t o = 0;
        if (__builtin_sub_overflow(r.updated_at, r.created_at, &o)) {
          updated_error = "updated/created overflow";
        } else {
          updated_end = columnar::write_varint(updated_end, columnar::zigzag_encode(o));
        }
      }
      prev = &r;
      if (++in_block == kBlock) {
        out.insert(out.end(), id_buf, id_end);
        created.insert(created.end(), created_buf, created_end);
        updated.insert(updated.end(), updated_buf, updated_end);
        id_end = id_buf;
        created_end = created_buf;
        updated_end = updated_buf;
        in_block = 0;
      }
    }
  }
  out.insert(out.end(), id_buf, id_end);
  created.insert(created.end(), created_buf, created_end);
  updated.insert(updated.end(), updated_buf, updated_end);
  close_run();
  store_le32(runs.data(), static_cast<uint32_t>(run_count));
  ZORBET_TRY(columnar::end_blob(kFormat, out, ids_blob));
  for (auto [column, error] :
       {std::pair{&created, created_error}, std::pair{&updated, updated_error}, std::pair{&runs, runs_error}}) {
    if (error != nullptr) return kFormat.error(error);
    const size_t blob = columnar::begin_blob(out);
    out.insert(out.end(), column->begin(), column->end());
    ZORBET_TRY(columnar::end_blob(kFormat, out, blob));
  }
  return std::optional<Bytes>(std::move(out));
}

}  // namespace

Result<Bytes> TimeIndexSegment::encode(const std::optional<SegmentRef>& previous_root,
                                       const std::vector<TimeIndexEntry>& rows) {
  const std::span<const TimeIndexEntry> piece(rows);
  ZORBET_ASSIGN_OR_RETURN(std::optional<Bytes> out, encode_rows(previous_root, TimeIndexPieces(&piece, 1)));
  if (!out) return kFormat.error("frame_ids must be monotone within the same created_at");
  return std::move(*out);
}

Result<std::optional<Bytes>> TimeIndexSegment::encode_time_ordered(const std::optional<SegmentRef>& previous_root,
                                                                   TimeIndexPieces rows) {
  return encode_rows(previous_root, rows);
}

Result<std::vector<TimeIndexEntry>> TimeIndexSegment::decode(ByteSpan payload) {
  ColumnarCursor c(kFormat, payload);
  ZORBET_TRY(c.read_magic_and_version(kTimeIndexMagic, kTimeIndexVersion));
  uint8_t partition_flag = 0;
  ZORBET_TRY(c.read_u8(partition_flag));
  if (partition_flag > 1) {
    return kFormat.error("partition flag must be 0 or 1, got " + std::to_string(partition_flag));
  }
  uint32_t partition_key = 0, count = 0;
  ZORBET_TRY(c.read_u32(partition_key));  // not used
  ZORBET_TRY(c.read_u32(count));
  std::optional<SegmentRef> unused;  // parsed, never followed: each segment holds the whole index
  ZORBET_TRY(c.read_optional_raw_segment_ref(unused, "previous_root flag"));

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
  ZORBET_TRY(blob.read_ascending_ids(count, "frame_id delta overflow", [&](uint64_t id) {
    rows.push_back(TimeIndexEntry{id, 0, 0, 0});
  }));
  if (!blob.at_end()) return ti_trailing(blob.remaining(), " in frame_id column");

  ZORBET_TRY(c.read_blob(blob));
  ZORBET_TRY(blob.read_i64(rows[0].created_at));
  int64_t delta = 0;
  for (uint32_t i = 1; i < count; ++i) {
    int64_t dd = 0;
    ZORBET_TRY(blob.read_zigzag(dd));
    if (__builtin_add_overflow(delta, dd, &delta)) return kFormat.error("created delta overflow");
    if (__builtin_add_overflow(rows[i - 1].created_at, delta, &rows[i].created_at)) {
      return kFormat.error("created value overflow");
    }
  }
  if (!blob.at_end()) return ti_trailing(blob.remaining(), " in created_at column");

  ZORBET_TRY(c.read_blob(blob));
  for (uint32_t i = 0; i < count; ++i) {
    int64_t o = 0;
    ZORBET_TRY(blob.read_zigzag(o));
    if (__builtin_add_overflow(rows[i].created_at, o, &rows[i].updated_at)) return kFormat.error("updated overflow");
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
    if (__builtin_add_overflow(total, len, &total)) return kFormat.error("collection RLE total overflow");
  }
  if (total != count) {
    return kFormat.error("collection RLE covers " + std::to_string(total) +
                         " entries but count=" + std::to_string(count));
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
