// The vector data payload ("ZBVD", version 1): one batch of encoded vectors
// of one embedding space, all made by one codec, each with its u64 vector id.
//
// Layout (little-endian, n vectors, R = the codec's record length, which the
// payload does not store):
//   0  magic "ZBVD"          4  u16 version 1        6  u32 embedding space id
//   10 u32 codec id          14 u32 item count n     18 u32 flags, 0
//   22 u32 ids offset, 34    26 u32 records offset, 34 + 8n
//   30 u32 residual offset, 0
//   34 n u64 vector ids, then n records of R bytes, in ordinal order.
// The payload is exactly 34 + 8n + nR bytes. Records are fixed-size, so an
// ordinal finds its record by arithmetic alone; records and ids sit at any
// byte offset, and are read byte-wise, never through a cast pointer.
//
// A builder belongs to one staged batch (its owner serialises changes); a
// parsed view borrows the payload bytes (usually the read-only mapping of
// the file) and may be shared by any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/vector_room.h"

namespace zorbet {

inline constexpr char kVectorDataMagic[4] = {'Z', 'B', 'V', 'D'};
inline constexpr uint16_t kVectorDataVersion = 1;
inline constexpr uint32_t kVectorDataHeaderLen = 34;

// What the u32 header fields bound. The writer and the builder take the
// limits as a value so a test can reach each refusal with a few entries
// instead of billions; production code always passes the defaults.
struct VectorDataLimits {
  // The largest item count the header holds; the largest ordinal the
  // builder hands out.
  uint64_t count_max = 0xFFFFFFFFull;
  // The largest records offset (34 + 8n): at most 536870907 vectors.
  uint64_t offset_max = 0xFFFFFFFFull;
};

// The ids and records of a staged batch, in ordinal order.
class VectorDataBuilder {
 public:
  explicit VectorDataBuilder(uint32_t record_len) : record_len_(record_len) {}

  uint32_t record_len() const { return record_len_; }
  size_t size() const { return ids_.size(); }
  const std::vector<uint64_t>& ids() const { return ids_; }
  const Bytes& records() const { return records_; }

  // Adds one entry and returns its ordinal. Format "VectorDataSegment append:
  // base length mismatch (expected {R}, got {length})" for a record of
  // another length, then "VectorDataSegment item_count overflow" when the
  // new ordinal would pass `limits.count_max`; a refused entry changes nothing.
  Result<uint32_t> append(uint64_t vector_id, ByteSpan record, const VectorDataLimits& limits = {});

  // Room for `more` entries: that many appends after it allocate nothing,
  // so a caller adding several adds them all or, when memory runs out
  // here, none.
  void reserve(size_t more) {
    reserve_room(ids_, more);
    reserve_room(records_, more * record_len_);
  }

  // The whole payload. Format "VectorDataSegment item_count overflow" for
  // more entries than `limits.count_max`, then "base_block_offset overflow"
  // when 34 + 8n passes `limits.offset_max`.
  Result<Bytes> write(uint32_t embedding_space_id, uint32_t codec_id, const VectorDataLimits& limits = {}) const;

 private:
  uint32_t record_len_;
  std::vector<uint64_t> ids_;
  Bytes records_;
};

// A checked view of one payload.
class VectorDataSegment {
 public:
  // Reads the 34-byte header and compares the length; no record is touched.
  // Each failure is Format, checked in this order: truncated header, magic,
  // version, flags (shown in hex), residual offset, ids offset, records
  // offset, payload length for `record_len`.
  static Result<VectorDataSegment> parse(ByteSpan payload, uint32_t record_len);

  uint32_t embedding_space_id() const { return load_le32(payload_.data() + 6); }
  uint32_t codec_id() const { return load_le32(payload_.data() + 10); }
  uint32_t item_count() const { return count_; }
  uint32_t record_len() const { return record_len_; }
  // The records block's offset in the payload (34 + 8n).
  uint64_t records_offset() const { return records_offset_; }

  // The R bytes of an entry, borrowed from the payload. Format
  // "VectorDataSegment ordinal {ordinal} out of range (item_count = {n})".
  Result<ByteSpan> record(uint32_t ordinal) const;
  // The vector id of an entry; the same refusal.
  Result<uint64_t> vector_id(uint32_t ordinal) const;

 private:
  VectorDataSegment(ByteSpan payload, uint32_t record_len, uint32_t count)
      : payload_(payload),
        record_len_(record_len),
        count_(count),
        records_offset_(kVectorDataHeaderLen + 8ull * count) {}
  Status check_ordinal(uint32_t ordinal) const;

  ByteSpan payload_;
  uint32_t record_len_;
  uint32_t count_;
  uint64_t records_offset_;
};

}  // namespace zorbet
