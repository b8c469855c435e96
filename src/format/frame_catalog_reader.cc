#include "format/frame_catalog_reader.h"

#include <algorithm>
#include <cstring>

namespace zorbet {

namespace {

constexpr uint64_t kU32Max = 0xFFFFFFFFull;
constexpr size_t kColumnBlobs = 23;
// The fewest bytes one metadata value takes: u64 segment id, one-byte
// offset and length, 32-byte digest.
constexpr size_t kMinMetadataValueBytes = 8 + 1 + 1 + 32;

}  // namespace

// ---------------------------------------------------------------- Span

bool FrameCatalogRowReader::Span::blob(Span& out) {
  uint32_t len = 0;
  if (!u32(len) || len > size()) return false;
  out = Span{p, p + len};
  p += len;
  return true;
}

// The varint rule of the columnar cursor: at most ten bytes, of the tenth
// only the lowest bit (as bit 63), and its high bit refused.
bool FrameCatalogRowReader::Span::varint_slow(uint64_t& v) {
  // Up to four bytes at once when they are all there.
  if (size() >= 4) {
    const uint8_t b0 = p[0], b1 = p[1];
    if (b1 < 0x80) {
      v = static_cast<uint64_t>(b0 & 0x7F) | static_cast<uint64_t>(b1) << 7;
      p += 2;
      return true;
    }
    const uint8_t b2 = p[2];
    if (b2 < 0x80) {
      v = static_cast<uint64_t>(b0 & 0x7F) | static_cast<uint64_t>(b1 & 0x7F) << 7 | static_cast<uint64_t>(b2) << 14;
      p += 3;
      return true;
    }
    const uint8_t b3 = p[3];
    if (b3 < 0x80) {
      v = static_cast<uint64_t>(b0 & 0x7F) | static_cast<uint64_t>(b1 & 0x7F) << 7 |
          static_cast<uint64_t>(b2 & 0x7F) << 14 | static_cast<uint64_t>(b3) << 21;
      p += 4;
      return true;
    }
  }
  uint64_t out = 0;
  for (int i = 0; i < 10; ++i) {
    if (p >= end) return false;
    const uint8_t b = *p++;
    if (i == 9) {
      if (b & 0x80) return false;
      out |= static_cast<uint64_t>(b & 1) << 63;
      break;
    }
    out |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) break;
  }
  v = out;
  return true;
}

// ---------------------------------------------------------------- columns

bool FrameCatalogRowReader::RunColumn::begin(Span blob, bool u32_values, uint32_t max_value) {
  bytes = blob;
  wide = u32_values;
  max = max_value;
  return bytes.u32(runs_left);
}

bool FrameCatalogRowReader::RunColumn::next_run(uint32_t count) {
  while (in_run == 0) {
    if (runs_left == 0) return false;  // the runs cover fewer rows than count
    uint64_t len = 0;
    if (wide) {
      if (!bytes.u32(value)) return false;
    } else {
      uint8_t narrow = 0;
      if (!bytes.u8(narrow)) return false;
      value = narrow;
    }
    if (!bytes.varint(len)) return false;
    --runs_left;
    if (len > count - covered) return false;  // the runs would cover more rows than count
    if (len > 0 && value > max) return false;
    covered += len;
    in_run = len;
  }
  return true;
}

// Every row has been taken, so the runs read so far cover exactly the rows;
// those left must add none, and nothing may follow them.
bool FrameCatalogRowReader::RunColumn::finish(uint32_t count) {
  for (; runs_left > 0; --runs_left) {
    uint32_t ignored = 0;
    uint8_t narrow = 0;
    uint64_t len = 0;
    if (!(wide ? bytes.u32(ignored) : bytes.u8(narrow)) || !bytes.varint(len) || len != 0) return false;
  }
  return covered == count && in_run == 0 && bytes.at_end();
}

bool FrameCatalogRowReader::OptionalColumn::begin(Span presence_blob, Span values_blob) {
  presence = presence_blob;
  values = values_blob;
  if (!presence.u32(entries_left)) return false;
  return advance();
}

// ---------------------------------------------------------------- reader

Status FrameCatalogRowReader::read_head(ByteSpan payload) {
  payload_ = payload;
  ZORBET_ASSIGN_OR_RETURN(head_, FrameCatalogSegment::read_head(payload));
  return ok_status();
}

bool FrameCatalogRowReader::begin_rows() {
  begun_ = true;
  next_index_ = 0;
  if (head_.count == 0) return true;  // nothing after the head is examined
  Span c{payload_.data() + head_.columns_offset, payload_.data() + payload_.size()};
  Span blobs[kColumnBlobs];
  for (Span& b : blobs) {
    if (!c.blob(b)) return fail();
  }
  // Bytes after the last blob are ignored.
  ids_ = blobs[0];
  if (!collections_.begin(blobs[1], true, UINT32_MAX) || !roles_.begin(blobs[2], false, 2) ||
      !statuses_.begin(blobs[3], false, 1) || !encodings_.begin(blobs[4], false, 2)) {
    return fail();
  }
  created_ = blobs[5];
  updated_ = blobs[6];
  OptionalColumn* optional[] = {&payload_refs_,   &metadata_, &reserved_ref_1_, &reserved_ref_2_,
                                &reserved_ref_3_, &parents_,  &reserved_u32_1_, &reserved_u32_2_};
  for (size_t k = 0; k < 8; ++k) {
    if (!optional[k]->begin(blobs[7 + 2 * k], blobs[8 + 2 * k])) return fail();
  }
  return true;
}

size_t FrameCatalogRowReader::rows_hint() const {
  if (head_.count == 0) return 0;
  return std::min<size_t>(head_.count, updated_.size());
}

size_t FrameCatalogRowReader::metadata_hint() const {
  if (head_.count == 0) return 0;
  const size_t declared = metadata_.entries_read + metadata_.entries_left;
  return std::min(declared, metadata_.values.size() / kMinMetadataValueBytes);
}

namespace {

// Fills `field` from the entries of `col` that name row `i` (the later of a
// repeated row wins), reading each value with `read(values, value, index)`,
// `index` counting the column's values from 0.
template <class Column, class T, class Read>
[[gnu::always_inline]] inline bool take_optional(Column& col, uint32_t i, std::optional<T>& field, Read&& read) {
  field.reset();
  if (!col.ready || col.next_row != i) [[likely]] {
    return true;
  }
  while (col.ready && col.next_row == i) {
    if (!read(col.values, field.emplace(), col.entries_read - 1)) return false;
    if (!col.advance()) return false;
  }
  return true;
}

}  // namespace

bool FrameCatalogRowReader::next() {
  if (failed_ || !begun_) return false;
  const uint32_t count = head_.count;
  if (next_index_ >= count) {
    if (next_index_ == count) {
      ++next_index_;  // the end checks run once
      if (count > 0 && !finish_rows()) return fail();
    }
    return false;
  }
  const uint32_t i = next_index_++;
  FrameDesc& r = row_;

  if (i == 0) {
    if (!ids_.u64(r.frame_id)) return fail();
  } else {
    uint64_t delta = 0;
    if (!ids_.varint(delta) || __builtin_add_overflow(r.frame_id, delta, &r.frame_id)) return fail();
  }

  uint32_t v = 0;
  if (!collections_.take(count, r.collection_id)) return fail();
  if (!roles_.take(count, v)) return fail();
  r.role = static_cast<FrameRole>(v);
  if (!statuses_.take(count, v)) return fail();
  r.status = static_cast<FrameStatus>(v);
  if (!encodings_.take(count, v)) return fail();
  r.payload_encoding = static_cast<PayloadEncoding>(v);

  if (i == 0) {
    uint64_t first = 0;
    if (!created_.u64(first)) return fail();
    r.created_at = static_cast<int64_t>(first);
  } else {
    int64_t e = 0;
    if (!created_.zigzag(e) || __builtin_add_overflow(created_delta_, e, &created_delta_) ||
        __builtin_add_overflow(r.created_at, created_delta_, &r.created_at)) {
      return fail();
    }
  }
  int64_t offset = 0;
  if (!updated_.zigzag(offset) || __builtin_add_overflow(r.created_at, offset, &r.updated_at)) return fail();

  // The first payload reference is whole; later ones are differences from
  // the one before, wrapping as decode's do.
  if (!take_optional(payload_refs_, i, r.payload_ref, [this](Span& s, PayloadRef& p, uint32_t index) {
        if (index == 0) {
          if (!s.u64(p.segment_id) || !s.varint(p.offset)) return false;
        } else {
          int64_t seg = 0, off = 0;
          if (!s.zigzag(seg) || !s.zigzag(off)) return false;
          p.segment_id = previous_payload_ref_.segment_id + static_cast<uint64_t>(seg);
          p.offset = previous_payload_ref_.offset + static_cast<uint64_t>(off);
        }
        if (!s.varint(p.length)) return false;
        previous_payload_ref_ = p;
        return true;
      })) {
    return fail();
  }
  auto read_metadata = [](Span& s, MetadataRef& m, uint32_t) {
    return s.u64(m.segment_id) && s.varint(m.offset) && s.varint(m.length) && s.digest(m.checksum);
  };
  if (!take_optional(metadata_, i, r.metadata_ref, read_metadata) ||
      !take_optional(reserved_ref_1_, i, r.reserved_ref_1, read_metadata) ||
      !take_optional(reserved_ref_2_, i, r.reserved_ref_2, read_metadata) ||
      !take_optional(reserved_ref_3_, i, r.reserved_ref_3, read_metadata)) {
    return fail();
  }
  auto read_u64 = [](Span& s, uint64_t& x, uint32_t) { return s.varint(x); };
  auto read_u32 = [](Span& s, uint32_t& x, uint32_t) {
    uint64_t wide = 0;
    if (!s.varint(wide) || wide > kU32Max) return false;
    x = static_cast<uint32_t>(wide);
    return true;
  };
  if (!take_optional(parents_, i, r.parent_frame_id, read_u64) ||
      !take_optional(reserved_u32_1_, i, r.reserved_u32_1, read_u32) ||
      !take_optional(reserved_u32_2_, i, r.reserved_u32_2, read_u32)) {
    return fail();
  }
  return true;
}

bool FrameCatalogRowReader::finish_rows() {
  const uint32_t count = head_.count;
  if (!collections_.finish(count) || !roles_.finish(count) || !statuses_.finish(count) || !encodings_.finish(count)) {
    return false;
  }
  // An entry still ready names a row at or past count. Bytes left in the
  // payload-reference values are ignored, as decode ignores them.
  const OptionalColumn* checked_values[] = {&metadata_, &reserved_ref_1_, &reserved_ref_2_, &reserved_ref_3_,
                                            &parents_,  &reserved_u32_1_, &reserved_u32_2_};
  if (!payload_refs_.finish()) return false;
  for (const OptionalColumn* col : checked_values) {
    if (!col->finish() || !col->values.at_end()) return false;
  }
  return true;
}

}  // namespace zorbet
