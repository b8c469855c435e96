/*
 * Writes and parses the term dictionary payload. The encoder checks the record count, reserves the
 * exact size and writes the header, the previous-root block and the records in order. The decoder
 * checks each bound before it reads and returns only the offsets of the terms, so the payload must
 * outlive the result.
 */
#include "format/term_dictionary_segment.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "format/columnar_cursor.h"

namespace zorbet {
namespace {

// Example: a 3-byte term takes 8 + 3 + 12 = 23 bytes; kMinRecordLen, 20, is a record whose term is
// empty.
constexpr size_t kRecordHeaderLen = 8;  // term id, term length
constexpr size_t kRecordTailLen = 12;   // total_tf, doc_freq
constexpr size_t kMinRecordLen = kRecordHeaderLen + kRecordTailLen;

Error td_error(const std::string& text) { return Error::format("TermDictionarySegment " + text); }

}  // namespace

Result<Bytes> encode_term_dictionary_segment(uint32_t text_space_id, const std::optional<SegmentRef>& previous_root,
                                             std::span<const TermDictionaryEntry> entries,
                                             const TextSegmentLimits& limits) {
  if (entries.size() > limits.count_max) return td_error("record count overflow");
  size_t body = 0;
  // This sums the record bytes exactly, so adding the header and a possible 56-byte reference to
  // the reserve covers the whole payload.
  for (const TermDictionaryEntry& e : entries) body += kMinRecordLen + e.term_bytes.size();
  Bytes out;
  out.reserve(kTermDictionaryMinLen + text_segment::kPreviousRootRefLen + body);
  columnar::put_magic_and_version(out, kTermDictionaryMagic, kTermDictionaryVersion);
  put_le32(out, text_space_id);
  put_le32(out, static_cast<uint32_t>(entries.size()));
  text_segment::put_previous_root(out, previous_root);
  for (const TermDictionaryEntry& e : entries) {
    // Checked inside the loop, so a refusal comes after earlier records are already in out, which
    // is then discarded with the error.
    if (e.term_bytes.size() > limits.size_max) {
      return Error::format("TermDictionaryEntry term_bytes length " + std::to_string(e.term_bytes.size()) +
                           " exceeds u32");
    }
    put_le32(out, e.term_id);
    put_le32(out, static_cast<uint32_t>(e.term_bytes.size()));
    put_bytes(out, std::string_view(e.term_bytes));
    put_le64(out, e.total_tf);
    put_le32(out, e.doc_freq);
  }
  return out;
}

Result<DecodedTermDictionary> decode_term_dictionary_segment(ByteSpan payload) {
  if (payload.size() < kTermDictionaryMinLen) return td_error("truncated");
  if (std::memcmp(payload.data(), kTermDictionaryMagic, 4) != 0) {
    return td_error("magic mismatch: got " + format_magic_bytes(payload.first(4)));
  }
  // Header offsets: magic 0..3, version 4..5, text space id 6..9, count 10..13, presence byte 14,
  // which is why kTermDictionaryMinLen is 15.
  uint16_t version = load_le16(payload.data() + 4);
  if (version != kTermDictionaryVersion) return td_error("version mismatch: got " + std::to_string(version));
  DecodedTermDictionary out;
  out.text_space_id = load_le32(payload.data() + 6);
  uint32_t count = load_le32(payload.data() + 10);
  uint8_t presence = payload[14];
  size_t pos = kTermDictionaryMinLen;
  if (presence > 1) {
    return td_error("previous_root flag must be 0 or 1, got " + std::to_string(presence));
  }
  if (presence == 1) {
    if (payload.size() < kTermDictionaryMinLen + text_segment::kPreviousRootRefLen) {
      return td_error("previous_root truncated");
    }
    // The reference is read as u64 segment id, offset and length at +0, +8 and +16, then 32
    // checksum bytes at +24.
    const uint8_t* p = payload.data() + pos;
    SegmentRef ref;
    ref.segment_id = load_le64(p);
    ref.offset = load_le64(p + 8);
    ref.length = load_le64(p + 16);
    std::copy_n(p + 24, ref.checksum.size(), ref.checksum.begin());
    out.previous_root = ref;
    pos += text_segment::kPreviousRootRefLen;
  }
  // The count is untrusted: reserve only what the bytes left could hold.
  out.records.reserve(std::min<size_t>(count, (payload.size() - pos) / kMinRecordLen));
  // Each record is checked before it is read, so a count larger than the bytes can back fails as a
  // truncation rather than reading past the end.
  for (uint32_t i = 0; i < count; ++i) {
    size_t left = payload.size() - pos;
    if (left < kRecordHeaderLen) return td_error("record header truncated");
    TermRecordRef rec;
    rec.term_id = load_le32(payload.data() + pos);
    rec.term_length = load_le32(payload.data() + pos + 4);
    pos += kRecordHeaderLen;
    left -= kRecordHeaderLen;
    // In 64 bits: a length near 2^32 plus the tail must not wrap past the test.
    if (static_cast<uint64_t>(left) < static_cast<uint64_t>(rec.term_length) + kRecordTailLen) {
      return td_error("record body truncated");
    }
    // total_tf and doc_freq after the term are skipped and not parsed.
    rec.term_offset = pos;
    pos += rec.term_length + kRecordTailLen;
    out.records.push_back(rec);
  }
  // With a count of 2 and one spare byte after the second record, this reports 1 trailing byte.
  if (pos != payload.size()) {
    return td_error("trailing " + std::to_string(payload.size() - pos) + " bytes after records");
  }
  return out;
}

}  // namespace zorbet
