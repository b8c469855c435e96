// FrameCatalogRowReader: the rows of one "ZBF2" frame-catalog payload, one at
// a time, in stored order (ascending frame id), without building them all.
// The open merges a whole frame chain through one reader per segment, so it
// holds the segments' bytes and the finished table, never a decoded copy of
// every row.
//
// The reader accepts exactly the payloads FrameCatalogSegment::decode
// accepts and yields the same rows. Its checks run row by row across the
// columns, while decode's run column by column, so of two faults in one
// payload each may meet a different one first: the reader only says whether
// a payload is refused, and a caller that reports the error takes decode's.
// The head is the exception: read_head reports decode's own error for it.
//
// Borrows the payload, which must outlive the reader; keeps no other state
// and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "format/frame_catalog_segment.h"
#include "format/segment_ref.h"

namespace zorbet {

class FrameCatalogRowReader {
 public:
  // Reads the head (decode's checks and errors).
  Status read_head(ByteSpan payload);

  uint32_t count() const { return head_.count; }
  const std::optional<SegmentRef>& previous_root() const { return head_.previous_root; }

  // Frames the 23 column blobs after the head and makes ready for next().
  // False when the payload is refused. Needs read_head first.
  bool begin_rows();

  // Room to reserve for the rows and for their metadata references: the
  // declared counts, bounded by what the payload's bytes can back (a row
  // takes at least one byte of the update-time column, a metadata reference
  // at least 42 bytes). Valid after begin_rows.
  size_t rows_hint() const;
  size_t metadata_hint() const;

  // Decodes the next row into row(). False once every row has been read,
  // after the checks that only the end can make (a run-length column covers
  // exactly the rows, a presence list names no row past them, no bytes left
  // where decode refuses them), or when the payload is refused; failed()
  // tells the two apart.
  bool next();
  const FrameDesc& row() const { return row_; }
  bool failed() const { return failed_; }

 private:
  // A bounds-checked view; every read says only whether it fit.
  struct Span {
    const uint8_t* p = nullptr;
    const uint8_t* end = nullptr;
    size_t size() const { return static_cast<size_t>(end - p); }
    bool at_end() const { return p == end; }
    [[gnu::always_inline]] bool u8(uint8_t& v) {
      if (size() < 1) return false;
      v = *p++;
      return true;
    }
    [[gnu::always_inline]] bool u32(uint32_t& v) {
      if (size() < 4) return false;
      v = load_le32(p);
      p += 4;
      return true;
    }
    [[gnu::always_inline]] bool u64(uint64_t& v) {
      if (size() < 8) return false;
      v = load_le64(p);
      p += 8;
      return true;
    }
    [[gnu::always_inline]] bool digest(Digest32& v) {
      if (size() < v.size()) return false;
      std::memcpy(v.data(), p, v.size());
      p += v.size();
      return true;
    }
    bool blob(Span& out);
    [[gnu::always_inline]] bool varint(uint64_t& v) {
      if (p < end && *p < 0x80) {
        v = *p++;
        return true;
      }
      return varint_slow(v);
    }
    [[gnu::always_inline]] bool zigzag(int64_t& v) {
      uint64_t u = 0;
      if (!varint(u)) return false;
      v = static_cast<int64_t>((u >> 1) ^ (0 - (u & 1)));
      return true;
    }
    bool varint_slow(uint64_t& v);
  };

  // A run-length column: u32 run count, then (value, varint length) runs
  // that must cover the rows exactly; values above `max` are refused where
  // a run covers a row.
  struct RunColumn {
    Span bytes;
    uint32_t runs_left = 0;
    uint64_t in_run = 0;   // rows left in the current run
    uint64_t covered = 0;  // rows of all runs read so far
    uint32_t value = 0;
    bool wide = false;  // u32 values, else u8
    uint32_t max = 0;
    bool begin(Span blob, bool u32_values, uint32_t max_value);
    [[gnu::always_inline]] bool take(uint32_t count, uint32_t& out) {
      if (in_run == 0 && !next_run(count)) return false;
      --in_run;
      out = value;
      return true;
    }
    // Reads runs until one covers a row.
    bool next_run(uint32_t count);
    bool finish(uint32_t count);
  };

  // An optional column: a presence list (u32 entry count, then the first row
  // number and the differences as varints, never decreasing) and a values
  // blob read by the column's own reader.
  struct OptionalColumn {
    Span presence;
    Span values;
    uint32_t entries_left = 0;
    uint32_t entries_read = 0;
    uint64_t next_row = 0;  // row of the entry about to be read, when one is ready
    bool ready = false;
    bool begin(Span presence_blob, Span values_blob);
    // Reads the next entry's row into next_row (ready), or ready = false when
    // there is none.
    [[gnu::always_inline]] bool advance() {
      if (entries_left == 0) {
        ready = false;
        return true;
      }
      uint64_t v = 0;
      if (!presence.varint(v) || v > UINT32_MAX) return false;
      const uint64_t row = entries_read == 0 ? v : next_row + v;
      if (row > UINT32_MAX) return false;
      next_row = row;
      ++entries_read;
      --entries_left;
      ready = true;
      return true;
    }
    // No entry left, and no bytes left in the presence list.
    bool finish() const { return !ready && presence.at_end(); }
  };

  bool fail() {
    failed_ = true;
    return false;
  }
  bool finish_rows();

  FrameCatalogHead head_;
  ByteSpan payload_;
  FrameDesc row_;
  uint32_t next_index_ = 0;
  bool failed_ = false;
  bool begun_ = false;

  Span ids_;
  RunColumn collections_, roles_, statuses_, encodings_;
  Span created_, updated_;
  int64_t created_delta_ = 0;
  OptionalColumn payload_refs_, metadata_, reserved_ref_1_, reserved_ref_2_, reserved_ref_3_, parents_, reserved_u32_1_,
      reserved_u32_2_;
  PayloadRef previous_payload_ref_;
};

}  // namespace zorbet
