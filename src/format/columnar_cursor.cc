/*
 * Out-of-line parts of the columnar reader and writers: the error texts that name the format, the
 * magic and version check, the optional previous-root reference, the ascending-id blob writer and
 * the multi-byte varint path. Every read checks remaining() before it advances pos_. A blob read
 * hands back a new cursor over the blob's bytes alone, so reads inside it cannot run past its
 * declared length.
 */
#include "format/columnar_cursor.h"

#include <algorithm>

namespace zorbet {

std::string format_magic_bytes(ByteSpan bytes) {
  std::string s = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(bytes[i]);
  }
  s += "]";
  return s;
}

// Digits come out least significant first and are reversed at the end, so 120 gives "021" and then
// "120". Zero needs its own case because the loop would not run.
std::string u128_to_string(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

namespace columnar {

Status end_blob(const ColumnarFormat& format, Bytes& out, size_t start) {
  // start is where begin_blob reserved the four length bytes, so the stored length leaves out
  // those four.
  uint64_t len = out.size() - start - 4;
  if (len > 0xFFFFFFFFull) return Error::format(std::string(format.name) + " blob too large");
  store_le32(out.data() + start, static_cast<uint32_t>(len));
  return ok_status();
}

}  // namespace columnar

Error ColumnarCursor::truncated(size_t need) const {
  return Error::format(std::string(format_->name) + " truncated: need " + std::to_string(need) + " bytes at offset " +
                       std::to_string(pos_));
}

Status ColumnarCursor::read_digest32(Digest32& out) {
  if (remaining() < out.size()) return truncated(out.size());
  std::copy_n(data_.data() + pos_, out.size(), out.begin());
  pos_ += out.size();
  return ok_status();
}

Status ColumnarCursor::read_magic(ByteSpan& out) {
  if (remaining() < 4) return truncated(4);
  out = data_.subspan(pos_, 4);
  pos_ += 4;
  return ok_status();
}

Status ColumnarCursor::read_magic_and_version(const char (&magic)[4], uint16_t version) {
  ByteSpan got;
  ZORBET_TRY(read_magic(got));
  if (std::memcmp(got.data(), magic, 4) != 0) {
    return Error::format(std::string(format_->name) + " magic mismatch: expected " + std::string(magic, 4) + ", got " +
                         format_magic_bytes(got));
  }
  uint16_t got_version = 0;
  ZORBET_TRY(read_u16(got_version));
  if (got_version != version) {
    return Error::format(std::string(format_->name) + " version mismatch: expected " + std::to_string(version) +
                         ", got " + std::to_string(got_version));
  }
  return ok_status();
}

Status ColumnarCursor::read_optional_raw_segment_ref(std::optional<SegmentRef>& out, const char* flag_label) {
  uint8_t flag = 0;
  ZORBET_TRY(read_u8(flag));
  if (flag > 1) return format_->error(std::string(flag_label) + " must be 0 or 1, got " + std::to_string(flag));
  if (flag == 0) {
    out.reset();
    return ok_status();
  }
  SegmentRef ref;
  ZORBET_TRY(read_raw_segment_ref(ref));
  out = ref;
  return ok_status();
}

Status ColumnarCursor::read_raw_segment_ref(SegmentRef& out) {
  ZORBET_TRY(read_u64(out.segment_id));
  ZORBET_TRY(read_u64(out.offset));
  ZORBET_TRY(read_u64(out.length));
  return read_digest32(out.checksum);
}

Status columnar::put_ascending_id_blob(const ColumnarFormat& format, Bytes& out, size_t count,
                                       const std::function<uint64_t(size_t)>& id_at, const char* descending_text) {
  size_t blob = begin_blob(out);
  // id_at(0) is read before the count is looked at, so the caller must pass a count of at least
  // one, as read_ascending_ids also expects.
  uint64_t prev = id_at(0);
  put_le64(out, prev);
  for (size_t i = 1; i < count; ++i) {
    uint64_t id = id_at(i);
    // Equal neighbours pass and are written as a zero delta; only a strictly smaller id is
    // refused.
    if (id < prev) return Error::format(std::string(format.name) + " " + descending_text);
    put_varint(out, id - prev);
    prev = id;
  }
  return end_blob(format, out, blob);
}

Status ColumnarCursor::read_varint_slow(uint64_t& out) {
  uint64_t v = 0;
  // Nine bytes of 7 bits give bits 0 to 62, so only bit 0 of a tenth byte is left to fill bit 63.
  // For example, 2^63 is nine 0x80 bytes and then 0x01.
  for (int i = 0; i < 10; ++i) {
    if (pos_ >= data_.size()) return truncated(1);
    uint8_t b = data_[pos_++];
    if (i == 9) {
      if (b & 0x80) return Error::format(format_->varint_too_long);
      v |= static_cast<uint64_t>(b & 1) << 63;
      break;
    }
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) break;
  }
  out = v;
  return ok_status();
}

Status ColumnarCursor::read_blob(ColumnarCursor& out) {
  uint32_t len = 0;
  ZORBET_TRY(read_u32(len));
  // The length is checked against remaining() before subspan, so the child cursor never reaches
  // past this cursor's data.
  if (len > remaining()) {
    return Error::format(std::string(format_->name) + " blob truncated: declared " + std::to_string(len) +
                         " but only " + std::to_string(remaining()) + " bytes left");
  }
  // pos_ skips the whole blob whether or not the caller reads all of the child cursor.
  out = ColumnarCursor(*format_, data_.subspan(pos_, len));
  pos_ += len;
  return ok_status();
}

}  // namespace zorbet
