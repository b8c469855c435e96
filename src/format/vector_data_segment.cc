/*
 * Builds and parses ZBVD payloads. The builder keeps ids and fixed-length records in two buffers
 * in ordinal order; write emits the header, then the id block, then the record block. parse checks
 * every header field against the values the item count and the caller's record length imply, then
 * returns a view that finds each entry by arithmetic. The record length is not stored in the
 * payload, so the writer and the reader must use the same one.
 */
#include "format/vector_data_segment.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace zorbet {
namespace {

// The id block starts directly after the header.
constexpr size_t kIdsOffset = kVectorDataHeaderLen;

Error vd_error(const std::string& text) { return Error::format("VectorDataSegment " + text); }
Error count_overflow() { return vd_error("item_count overflow"); }

// 16 bytes hold "0x", up to eight hex digits and the terminator.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

}  // namespace

Result<uint32_t> VectorDataBuilder::append(uint64_t vector_id, ByteSpan record, const VectorDataLimits& limits) {
  // The length is checked before the count, so a bad record is reported as such even when the
  // batch is full.
  if (record.size() != record_len_) {
    return vd_error("append: base length mismatch (expected " + std::to_string(record_len_) + ", got " +
                    std::to_string(record.size()) + ")");
  }
  // The new ordinal is the current count, which must fit u32.
  if (ids_.size() > limits.count_max) return count_overflow();
  // The ordinal is the count before the push, so ordinals run 0, 1, 2… in append order.
  const uint32_t ordinal = static_cast<uint32_t>(ids_.size());
  ids_.push_back(vector_id);
  records_.insert(records_.end(), record.begin(), record.end());
  return ordinal;
}

Result<Bytes> VectorDataBuilder::write(uint32_t embedding_space_id, uint32_t codec_id,
                                       const VectorDataLimits& limits) const {
  const uint64_t n = ids_.size();
  if (n > limits.count_max) return count_overflow();
  // e.g. n = 3 gives 34 + 24 = 58; the value is computed in 64 bits before being checked against
  // the u32 field's limit.
  const uint64_t records_offset = kIdsOffset + 8 * n;
  if (records_offset > limits.offset_max) return Error::format("base_block_offset overflow");
  Bytes out;
  // The reserve equals the exact payload length: 34 + 8n + nR.
  out.reserve(records_offset + records_.size());
  put_bytes(out, ByteSpan(reinterpret_cast<const uint8_t*>(kVectorDataMagic), 4));
  put_le16(out, kVectorDataVersion);
  put_le32(out, embedding_space_id);
  put_le32(out, codec_id);
  put_le32(out, static_cast<uint32_t>(n));
  put_le32(out, 0);  // flags
  // The ids offset is always 34; parse refuses any other value.
  put_le32(out, static_cast<uint32_t>(kIdsOffset));
  put_le32(out, static_cast<uint32_t>(records_offset));
  put_le32(out, 0);  // residual block
  for (uint64_t id : ids_) put_le64(out, id);
  put_bytes(out, records_);
  return out;
}

Result<VectorDataSegment> VectorDataSegment::parse(ByteSpan payload, uint32_t record_len) {
  ByteCursor c(payload);
  std::array<uint8_t, 4> magic{};
  uint16_t version = 0;
  uint32_t space = 0, codec = 0, count = 0, flags = 0, ids_offset = 0, records_offset = 0, residual = 0;
  // Any field that cannot be read is reported as one truncated-header error.
  if (!(c.take_array(magic) && c.take_le16(version) && c.take_le32(space) && c.take_le32(codec) && c.take_le32(count) &&
        c.take_le32(flags) && c.take_le32(ids_offset) && c.take_le32(records_offset) && c.take_le32(residual))) {
    return vd_error("payload truncated (need " + std::to_string(kVectorDataHeaderLen) + " bytes for header, got " +
                    std::to_string(payload.size()) + ")");
  }
  if (std::memcmp(magic.data(), kVectorDataMagic, 4) != 0) return vd_error("magic mismatch");
  if (version != kVectorDataVersion) {
    return vd_error("version mismatch: expected " + std::to_string(kVectorDataVersion) + ", got " +
                    std::to_string(version));
  }
  if (flags != 0) return vd_error("flags reserved (must be 0), got " + hex(flags));
  if (residual != 0) return vd_error("residual_block_offset reserved (must be 0)");
  // The ids offset and records offset must take their only legal values, so parse accepts exactly
  // one layout.
  if (ids_offset != kIdsOffset) {
    return vd_error("ids_block_offset mismatch: expected " + std::to_string(kIdsOffset) + ", got " +
                    std::to_string(ids_offset));
  }
  // 64-bit arithmetic throughout: with n and R below 2^32 and the records
  // offset checked to fit u32, the expected length cannot wrap.
  const uint64_t expected_records = kIdsOffset + 8 * uint64_t{count};
  if (records_offset != expected_records) {
    return vd_error("base_block_offset mismatch: expected " + std::to_string(expected_records) + ", got " +
                    std::to_string(records_offset));
  }
  // e.g. count 2 and record_len 16 give 34 + 16 + 32 = 82 bytes.
  const uint64_t expected_len = expected_records + uint64_t{count} * record_len;
  if (payload.size() != expected_len) {
    return vd_error("payload length mismatch: expected " + std::to_string(expected_len) + ", got " +
                    std::to_string(payload.size()));
  }
  // The view borrows the payload, so the caller must keep those bytes alive while the view is in
  // use.
  return VectorDataSegment(payload, record_len, count);
}

Status VectorDataSegment::check_ordinal(uint32_t ordinal) const {
  if (ordinal >= count_) {
    return vd_error("ordinal " + std::to_string(ordinal) + " out of range (item_count = " + std::to_string(count_) +
                    ")");
  }
  return ok_status();
}

Result<ByteSpan> VectorDataSegment::record(uint32_t ordinal) const {
  ZORBET_TRY(check_ordinal(ordinal));
  // e.g. n = 2 and R = 16 put the records at 50, so ordinal 1 reads bytes 66..81.
  return payload_.subspan(records_offset_ + uint64_t{ordinal} * record_len_, record_len_);
}

Result<uint64_t> VectorDataSegment::vector_id(uint32_t ordinal) const {
  ZORBET_TRY(check_ordinal(ordinal));
  // Ids are 8 bytes each from offset 34; check_ordinal keeps this read inside the id block.
  return load_le64(payload_.data() + kIdsOffset + 8 * size_t{ordinal});
}

}  // namespace zorbet
