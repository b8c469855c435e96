// The postings payload ("ZBTP", version 3): the postings of every term that
// occurs in one commit's documents of one text space.
//
// Layout: magic, u16 version, u32 text space id, the previous-root block (1
// or 57 bytes), u32 blob length B, the blob (the posting lists back to
// back), u32 directory count D, then D 24-byte directory entries to the end
// of the payload: u32 term id, u32 doc_freq, u64 total_tf, u32 blob offset,
// u32 list length whose bit 31 marks a dense chunk.
//
// A list chunk (dense flag clear) is, all LEB128: the posting count N; N
// values (gap << 1) | e, the gap being the frame id minus the previous one
// (minus 0 for the first) and e set when the term frequency is 2 or more;
// the term frequency of each flagged posting; N collection ids; N field
// masks; then a positions byte, always 0. Frequencies of 1 thus cost only
// the flag bit.
//
// A dense chunk is a bitmap of little-endian u64 words (bytes after the last
// whole word ignored): bit b of word w is frame 64w + b, with term frequency,
// collection id and field mask all 1. It is read, never written.
//
// Encoding and decoding are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "format/segment_ref.h"
#include "format/text_segment_limits.h"

namespace zorbet {

inline constexpr char kPostingsMagic[4] = {'Z', 'B', 'T', 'P'};
inline constexpr uint16_t kPostingsVersion = 3;
inline constexpr size_t kPostingsDirectoryEntryLen = 24;
inline constexpr uint32_t kPostingsDenseFlag = 0x80000000u;

// One posting as the encoder takes it.
struct Posting {
  uint64_t frame_id = 0;
  uint32_t collection_id = 0;
  uint32_t field_mask = 0;
  uint32_t term_freq = 1;
  // Reserved for positional postings; a posting carrying one is refused.
  std::optional<uint64_t> positions_ref;

  bool operator==(const Posting&) const = default;
};

// The encoder's input for one term: its postings, strictly ascending by
// frame id. The directory's doc_freq is the posting count.
struct TermPostings {
  uint32_t term_id = 0;
  std::vector<Posting> postings;
};

// One term's postings as readers hold them: four columns of equal length,
// ascending by ordinal (the frame id).
struct PostingList {
  uint32_t term_id = 0;
  uint32_t doc_freq = 0;
  std::vector<uint64_t> ordinals;
  std::vector<uint32_t> term_freqs;
  std::vector<uint32_t> collection_ids;
  std::vector<uint32_t> field_masks;

  size_t size() const { return ordinals.size(); }
  bool operator==(const PostingList&) const = default;
};

struct PostingsDirectoryEntry {
  uint32_t term_id = 0;
  uint32_t doc_freq = 0;
  uint64_t total_tf = 0;
  uint32_t blob_offset = 0;
  // Bits 0 to 30 of the stored length; the dense flag is kept apart.
  uint32_t list_len = 0;
  bool dense = false;

  bool operator==(const PostingsDirectoryEntry&) const = default;
};

struct DecodedPostingsSegment {
  uint32_t text_space_id = 0;
  std::optional<SegmentRef> previous_root;
  // Every entry's range lies inside the blob.
  std::vector<PostingsDirectoryEntry> directory;
  Bytes blob;
};

// The whole payload: one list and one directory entry per term, in the order
// given. Every refusal is Format except a posting with a positions_ref
// (Unsupported); checks run in the order the bytes are written.
Result<Bytes> encode_postings_segment(uint32_t text_space_id, const std::optional<SegmentRef>& previous_root,
                                      std::span<const TermPostings> terms, const TextSegmentLimits& limits = {});

// The same payload from lists in the readers' columns, byte for byte what
// the TermPostings form gives for the same postings (none has a
// positions_ref): each list's posting count is its doc_freq, whatever the
// list's doc_freq says. Columns of unequal length are a bug.
Result<Bytes> encode_postings_segment_columns(uint32_t text_space_id, const std::optional<SegmentRef>& previous_root,
                                              std::span<const PostingList> lists, const TextSegmentLimits& limits = {});

// The header, blob and directory, each checked (Format); the lists are left
// encoded and the header's text space id is not checked.
Result<DecodedPostingsSegment> decode_postings_segment(ByteSpan payload);

// One list chunk (offsets in messages count from the list's first byte).
// Format on any malformed or missing byte; Unsupported for a non-zero
// positions byte. A gap of 0 is accepted, so ordinals may repeat.
Result<PostingList> decode_posting_list(ByteSpan list, uint32_t term_id, uint32_t doc_freq);

// One dense chunk; never fails. The result carries the given id and doc_freq.
PostingList decode_dense_chunk(ByteSpan chunk, uint32_t term_id, uint32_t doc_freq);

// The chunk of `entry` in `blob`, by its kind. The entry's range must lie
// inside the blob (decode_postings_segment guarantees it).
Result<PostingList> decode_postings_chunk(const PostingsDirectoryEntry& entry, ByteSpan blob);

}  // namespace zorbet
