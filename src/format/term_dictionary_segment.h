// The term dictionary payload ("ZBTD", version 1): the terms that received
// their ids in one commit of one text space, ascending by id (which is also
// ascending by bytes).
//
// Layout: magic, u16 version, u32 text space id, u32 record count, the
// previous-root block (1 or 57 bytes), then the records back to back to the
// end of the payload, each u32 term id, u32 length L, L term bytes, u64
// total_tf and u32 doc_freq.
//
// The decoder does not copy term bytes: it returns where each term lies in
// the payload, so the caller can keep the payload as an arena and point into
// it. Encoding and decoding are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "format/segment_ref.h"
#include "format/text_segment_limits.h"

namespace zorbet {

inline constexpr char kTermDictionaryMagic[4] = {'Z', 'B', 'T', 'D'};
inline constexpr uint16_t kTermDictionaryVersion = 1;
// Magic, version, text space id, record count and a presence byte of 0.
inline constexpr size_t kTermDictionaryMinLen = 15;

struct TermDictionaryEntry {
  uint32_t term_id = 0;
  std::string term_bytes;
  // Informational: the term's frequency sum and document count in the commit
  // that wrote the record. Readers drop both.
  uint64_t total_tf = 0;
  uint32_t doc_freq = 0;

  bool operator==(const TermDictionaryEntry&) const = default;
};

// One record as a reader keeps it: the term's bytes are
// payload[term_offset, term_offset + term_length). The offset is 64-bit
// because a payload may in principle pass 4 GiB; whoever narrows it checks.
struct TermRecordRef {
  uint64_t term_offset = 0;
  uint32_t term_length = 0;
  uint32_t term_id = 0;

  bool operator==(const TermRecordRef&) const = default;
};

struct DecodedTermDictionary {
  uint32_t text_space_id = 0;
  std::optional<SegmentRef> previous_root;
  std::vector<TermRecordRef> records;
};

// The whole payload; the records are written in the order given. Format
// "TermDictionarySegment record count overflow" or "TermDictionaryEntry
// term_bytes length {} exceeds u32" past the u32 range.
Result<Bytes> encode_term_dictionary_segment(uint32_t text_space_id, const std::optional<SegmentRef>& previous_root,
                                             std::span<const TermDictionaryEntry> entries,
                                             const TextSegmentLimits& limits = {});

// Every check of the layout, in reading order, each a Format error; the
// header's text space id is not checked. Offsets in the result are
// positions in `payload`, and every range lies inside it.
Result<DecodedTermDictionary> decode_term_dictionary_segment(ByteSpan payload);

}  // namespace zorbet
