// Shared primitives of the columnar payloads (frame catalog, time index,
// collection filter): unsigned LEB128 varints, zigzag varints, little-endian
// fixed-width values and u32-length-prefixed blobs, for writing and for
// bounds-checked reading.
//
// Each format keeps its own message texts, so the reader is parameterised by
// a ColumnarFormat that names the format in every error. A cursor only
// borrows its bytes; a blob read returns a new cursor over the blob alone,
// whose offsets start at the blob's first byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "base/result.h"
#include "format/segment_ref.h"

namespace zorbet {

// The message texts of one columnar format.
struct ColumnarFormat {
  // Starts every message the cursor and the writers below report.
  const char* name;
  // The whole text for a tenth varint byte with its high bit set.
  const char* varint_too_long;

  // A Format error of this format: its name, a space, then `text`.
  Error error(const std::string& text) const { return Error::format(std::string(name) + " " + text); }
};

// Four magic bytes as a bracketed list of decimals: "[0, 0, 0, 0]".
std::string format_magic_bytes(ByteSpan bytes);

namespace columnar {

inline uint64_t zigzag_encode(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
inline int64_t zigzag_decode(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (0 - (u & 1))); }

// Shortest unsigned LEB128 form (at most 10 bytes).
inline void put_varint(Bytes& out, uint64_t v) {
  if (v < 0x80) {  // most deltas: one byte, without the buffer
    out.push_back(static_cast<uint8_t>(v));
    return;
  }
  uint8_t buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v);
  out.insert(out.end(), buf, buf + n);
}
inline void put_zigzag(Bytes& out, int64_t v) { put_varint(out, zigzag_encode(v)); }

// The same varint written at `at`, which has room for 10 bytes; returns the
// end of what was written. For encoders that fill a buffer of their own.
inline uint8_t* write_varint(uint8_t* at, uint64_t v) {
  while (v >= 0x80) {
    *at++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *at++ = static_cast<uint8_t>(v);
  return at;
}

// A blob is written in place: begin_blob leaves room for the u32 length and
// end_blob fills it in, refusing a blob past the u32 range (Format).
inline size_t begin_blob(Bytes& out) {
  size_t at = out.size();
  out.resize(at + 4);
  return at;
}
Status end_blob(const ColumnarFormat& format, Bytes& out, size_t start);

// A segment reference as the columnar heads store it: segment id, offset and
// length as u64 little-endian, then the 32 checksum bytes.
inline void put_raw_segment_ref(Bytes& out, const SegmentRef& ref) {
  put_le64(out, ref.segment_id);
  put_le64(out, ref.offset);
  put_le64(out, ref.length);
  put_bytes(out, ByteSpan(ref.checksum));
}

// Starts a payload with its four magic bytes and u16 version.
inline void put_magic_and_version(Bytes& out, const char (&magic)[4], uint16_t version) {
  // Sized first and filled in place: GCC 12 at -O3 misreads a range insert
  // into a freshly reserved buffer as an overflow.
  size_t at = out.size();
  out.resize(at + 4);
  std::memcpy(out.data() + at, magic, 4);
  put_le16(out, version);
}

// A blob of ascending u64 ids: the first as u64 little-endian, then each
// difference from its predecessor as a varint. An id below its predecessor
// stops the encoder with Format, worded by `descending_text`.
Status put_ascending_id_blob(const ColumnarFormat& format, Bytes& out, size_t count,
                             const std::function<uint64_t(size_t)>& id_at, const char* descending_text);

}  // namespace columnar

// A bounds-checked reader over one byte span. Every read either succeeds or
// returns the format's Format error and leaves the position unspecified;
// callers stop at the first error.
class ColumnarCursor {
 public:
  ColumnarCursor(const ColumnarFormat& format, ByteSpan data) : format_(&format), data_(data) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  const ColumnarFormat& format() const { return *format_; }

  Status read_u8(uint8_t& out) {
    if (remaining() < 1) return truncated(1);
    out = data_[pos_++];
    return ok_status();
  }
  Status read_u16(uint16_t& out) {
    if (remaining() < 2) return truncated(2);
    out = load_le16(data_.data() + pos_);
    pos_ += 2;
    return ok_status();
  }
  Status read_u32(uint32_t& out) {
    if (remaining() < 4) return truncated(4);
    out = load_le32(data_.data() + pos_);
    pos_ += 4;
    return ok_status();
  }
  Status read_u64(uint64_t& out) {
    if (remaining() < 8) return truncated(8);
    out = load_le64(data_.data() + pos_);
    pos_ += 8;
    return ok_status();
  }
  Status read_i64(int64_t& out) {
    uint64_t u = 0;
    ZORBET_TRY(read_u64(u));
    out = static_cast<int64_t>(u);
    return ok_status();
  }
  Status read_digest32(Digest32& out);
  // Four raw bytes (a magic), reported as a 4-byte truncation when short.
  Status read_magic(ByteSpan& out);
  // The magic and u16 version that open every columnar payload; either one
  // differing is Format.
  Status read_magic_and_version(const char (&magic)[4], uint16_t version);
  // A reference in the layout of columnar::put_raw_segment_ref.
  Status read_raw_segment_ref(SegmentRef& out);

  // Unsigned LEB128 of at most 10 bytes. A missing byte is a 1-byte
  // truncation at its offset; of a tenth byte only the lowest bit counts (as
  // bit 63) and a set high bit is refused. Longer-than-needed forms pass.
  Status read_varint(uint64_t& out) {
    if (pos_ < data_.size() && data_[pos_] < 0x80) {
      out = data_[pos_++];
      return ok_status();
    }
    return read_varint_slow(out);
  }
  Status read_zigzag(int64_t& out) {
    uint64_t u = 0;
    ZORBET_TRY(read_varint(u));
    out = columnar::zigzag_decode(u);
    return ok_status();
  }

  // The next `n` bytes as a view, reported as an n-byte truncation when short.
  Status read_span(size_t n, ByteSpan& out) {
    if (remaining() < n) return truncated(n);
    out = data_.subspan(pos_, n);
    pos_ += n;
    return ok_status();
  }

  // A u32 length and that many bytes; returns a cursor over the blob alone.
  // A short prefix is a 4-byte truncation at the prefix; a length past the
  // end is Format as well.
  Status read_blob(ColumnarCursor& out);

  // The Format error of a fixed read of `need` bytes at the current offset.
  Error truncated(size_t need) const;

  // A presence byte, then when it is 1 a raw segment reference (a previous
  // root that the formats carry). Any other byte is the format's error
  // "{flag_label} must be 0 or 1, got {byte}".
  Status read_optional_raw_segment_ref(std::optional<SegmentRef>& out, const char* flag_label);

  // `count` (at least one) ascending ids as put_ascending_id_blob writes
  // them, each handed to push(id) in order: the first as u64 little-endian,
  // then each difference from its predecessor as a varint. A sum past 2^64
  // is the format's error `overflow_text`. Every id after the first takes a
  // byte at least, so a caller may reserve min(count, remaining()) rows.
  template <class Push>
  Status read_ascending_ids(uint32_t count, const char* overflow_text, Push&& push) {
    uint64_t id = 0;
    ZORBET_TRY(read_u64(id));
    push(id);
    for (uint32_t i = 1; i < count; ++i) {
      uint64_t delta = 0;
      ZORBET_TRY(read_varint(delta));
      if (__builtin_add_overflow(id, delta, &id)) return format_->error(overflow_text);
      push(id);
    }
    return ok_status();
  }

 private:
  Status read_varint_slow(uint64_t& out);

  const ColumnarFormat* format_;
  ByteSpan data_;
  size_t pos_ = 0;
};

// Writes a value given as a 128-bit integer in decimal; sums of untrusted run
// lengths are kept exact in 128 bits so a message can show them.
std::string u128_to_string(unsigned __int128 v);

}  // namespace zorbet
