#include "format/postings_segment.h"

#include <algorithm>
#include <string>

#include "format/columnar_cursor.h"

namespace zorbet {
namespace {

constexpr ColumnarFormat kFormat{"PostingsSegment", "PostingsSegment: varint u64 exceeds 64 bits"};
constexpr uint64_t kU32Max = 0xFFFFFFFFull;
constexpr uint64_t kGapLimit = 1ull << 63;
// A list chunk spends at least one byte per posting on each of its gap,
// collection and field-mask streams.
constexpr size_t kMinPostingBytes = 3;

Error p_error(const std::string& text) { return Error::format("PostingsSegment: " + text); }

// Appends one term's list to `blob`; the checks run in the order the bytes
// are written.
Status put_posting_list(Bytes& blob, const TermPostings& term) {
  const std::vector<Posting>& ps = term.postings;
  columnar::put_varint(blob, ps.size());
  uint64_t prev = 0;
  for (size_t i = 0; i < ps.size(); ++i) {
    uint64_t frame = ps[i].frame_id;
    if (i > 0 && frame <= prev) {
      return p_error("postings within a list must be ascending by frame_id (term_id=" + std::to_string(term.term_id) +
                     ", ordinal=" + std::to_string(i) + ", frame_id=" + std::to_string(frame) +
                     ", prev=" + std::to_string(prev) + ")");
    }
    uint64_t gap = frame - prev;
    if (gap >= kGapLimit) {
      return p_error("gap " + std::to_string(gap) + " exceeds 2^63 \u2014 cannot pack the tf-exception flag bit");
    }
    columnar::put_varint(blob, (gap << 1) | (ps[i].term_freq >= 2 ? 1 : 0));
    prev = frame;
  }
  for (const Posting& p : ps) {
    if (p.term_freq == 0) {
      return p_error("term_freq 0 is invalid (term_id=" + std::to_string(term.term_id) +
                     ", frame_id=" + std::to_string(p.frame_id) + ")");
    }
    if (p.term_freq >= 2) columnar::put_varint(blob, p.term_freq);
  }
  for (const Posting& p : ps) columnar::put_varint(blob, p.collection_id);
  for (const Posting& p : ps) columnar::put_varint(blob, p.field_mask);
  for (const Posting& p : ps) {
    if (p.positions_ref) {
      return Error::unsupported("PostingsSegment: positions_ref is reserved for a future format version");
    }
  }
  put_u8(blob, 0);
  return ok_status();
}

Status read_u32_varint(ColumnarCursor& c, uint32_t& out, const char* what) {
  uint64_t v = 0;
  ZORBET_TRY(c.read_varint(v));
  if (v > kU32Max) return p_error(std::string(what) + " " + std::to_string(v) + " exceeds u32");
  out = static_cast<uint32_t>(v);
  return ok_status();
}

}  // namespace

Result<Bytes> encode_postings_segment(uint32_t text_space_id, const std::optional<SegmentRef>& previous_root,
                                      std::span<const TermPostings> terms, const TextSegmentLimits& limits) {
  Bytes blob;
  std::vector<PostingsDirectoryEntry> directory;
  directory.reserve(terms.size());
  for (const TermPostings& term : terms) {
    if (blob.size() > limits.size_max) return p_error("blob offset exceeds u32");
    if (term.postings.size() > limits.count_max) return Error::format("PostingList posting count overflow");
    PostingsDirectoryEntry e;
    e.term_id = term.term_id;
    e.doc_freq = static_cast<uint32_t>(term.postings.size());
    e.blob_offset = static_cast<uint32_t>(blob.size());
    for (const Posting& p : term.postings) e.total_tf += p.term_freq;
    size_t start = blob.size();
    ZORBET_TRY(put_posting_list(blob, term));
    uint64_t len = blob.size() - start;
    if (len > limits.size_max) return p_error("term blob length exceeds u32");
    if (len >= limits.dense_flag) return p_error("term blob length collides with dense flag bit");
    e.list_len = static_cast<uint32_t>(len);
    directory.push_back(e);
  }
  if (blob.size() > limits.size_max) return p_error("blob exceeds u32");
  if (directory.size() > limits.count_max) return p_error("dir count exceeds u32");

  Bytes out;
  out.reserve(10 + 1 + text_segment::kPreviousRootRefLen + 8 + blob.size() +
              directory.size() * kPostingsDirectoryEntryLen);
  columnar::put_magic_and_version(out, kPostingsMagic, kPostingsVersion);
  put_le32(out, text_space_id);
  text_segment::put_previous_root(out, previous_root);
  put_le32(out, static_cast<uint32_t>(blob.size()));
  put_bytes(out, ByteSpan(blob));
  put_le32(out, static_cast<uint32_t>(directory.size()));
  for (const PostingsDirectoryEntry& e : directory) {
    put_le32(out, e.term_id);
    put_le32(out, e.doc_freq);
    put_le64(out, e.total_tf);
    put_le32(out, e.blob_offset);
    put_le32(out, e.list_len);
  }
  return out;
}

Result<DecodedPostingsSegment> decode_postings_segment(ByteSpan payload) {
  ColumnarCursor c(kFormat, payload);
  ZORBET_TRY(c.read_magic_and_version(kPostingsMagic, kPostingsVersion));
  DecodedPostingsSegment out;
  ZORBET_TRY(c.read_u32(out.text_space_id));
  uint8_t presence = 0;
  ZORBET_TRY(c.read_u8(presence));
  if (presence > 1)
    return Error::format("PostingsSegment previous_root presence flag must be 0 or 1, got " + std::to_string(presence));
  if (presence == 1) {
    SegmentRef ref;
    ZORBET_TRY(c.read_raw_segment_ref(ref));
    out.previous_root = ref;
  }
  uint32_t blob_len = 0;
  ZORBET_TRY(c.read_u32(blob_len));
  if (blob_len > c.remaining()) return p_error("blob truncated");
  ByteSpan blob;
  ZORBET_TRY(c.read_span(blob_len, blob));
  out.blob.assign(blob.begin(), blob.end());
  uint32_t dir_count = 0;
  ZORBET_TRY(c.read_u32(dir_count));
  // The count is untrusted: reserve only what the bytes left could hold.
  out.directory.reserve(std::min<size_t>(dir_count, c.remaining() / kPostingsDirectoryEntryLen));
  for (uint32_t i = 0; i < dir_count; ++i) {
    PostingsDirectoryEntry e;
    uint32_t stored_len = 0;
    ZORBET_TRY(c.read_u32(e.term_id));
    ZORBET_TRY(c.read_u32(e.doc_freq));
    ZORBET_TRY(c.read_u64(e.total_tf));
    ZORBET_TRY(c.read_u32(e.blob_offset));
    ZORBET_TRY(c.read_u32(stored_len));
    e.dense = (stored_len & kPostingsDenseFlag) != 0;
    e.list_len = stored_len & ~kPostingsDenseFlag;
    // In 64 bits: an offset near 2^32 plus a length must not wrap past the test.
    uint64_t end = static_cast<uint64_t>(e.blob_offset) + e.list_len;
    if (end > blob_len) {
      return p_error("directory entry term_id=" + std::to_string(e.term_id) + " blob slice [" +
                     std::to_string(e.blob_offset) + ", " + std::to_string(end) +
                     ") out of bounds (blob_len=" + std::to_string(blob_len) + ")");
    }
    out.directory.push_back(e);
  }
  if (!c.at_end()) return p_error(std::to_string(c.remaining()) + " trailing bytes");
  return out;
}

Result<PostingList> decode_posting_list(ByteSpan list, uint32_t term_id, uint32_t doc_freq) {
  ColumnarCursor c(kFormat, list);
  PostingList out;
  out.term_id = term_id;
  out.doc_freq = doc_freq;
  uint64_t n = 0;
  ZORBET_TRY(c.read_varint(n));
  // The count is untrusted: reserve only what the list's bytes could hold.
  size_t room = std::min<uint64_t>(n, c.remaining() / kMinPostingBytes);
  out.ordinals.reserve(room);
  std::vector<uint32_t> flagged;
  uint64_t prev = 0;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    ZORBET_TRY(c.read_varint(v));
    uint64_t frame = 0;
    if (__builtin_add_overflow(prev, v >> 1, &frame)) return p_error("frame_id overflow");
    if (v & 1) {
      if (i > kU32Max) return p_error("too many tf-exception rows");
      flagged.push_back(static_cast<uint32_t>(i));
    }
    out.ordinals.push_back(frame);
    prev = frame;
  }
  out.term_freqs.assign(out.ordinals.size(), 1);
  for (uint32_t i : flagged) {
    uint64_t tf = 0;
    ZORBET_TRY(c.read_varint(tf));
    if (tf > kU32Max) return p_error("term_freq exception " + std::to_string(tf) + " exceeds u32");
    if (tf < 2) {
      return p_error("tf-exception stream value " + std::to_string(tf) +
                     " must be >= 2 (term_id=" + std::to_string(term_id) + ", ordinal=" + std::to_string(i) + ")");
    }
    out.term_freqs[i] = static_cast<uint32_t>(tf);
  }
  out.collection_ids.resize(out.ordinals.size());
  for (uint32_t& v : out.collection_ids) ZORBET_TRY(read_u32_varint(c, v, "collection_id"));
  out.field_masks.resize(out.ordinals.size());
  for (uint32_t& v : out.field_masks) ZORBET_TRY(read_u32_varint(c, v, "field_mask"));
  uint8_t positions = 0;
  ZORBET_TRY(c.read_u8(positions));
  if (positions != 0) {
    return Error::unsupported(
        "PostingsSegment: positions are reserved (positions_present byte = " + std::to_string(positions) + ")");
  }
  if (!c.at_end()) return p_error("term blob has " + std::to_string(c.remaining()) + " trailing bytes");
  return out;
}

PostingList decode_dense_chunk(ByteSpan chunk, uint32_t term_id, uint32_t doc_freq) {
  PostingList out;
  out.term_id = term_id;
  out.doc_freq = doc_freq;
  size_t words = chunk.size() / 8;
  for (size_t w = 0; w < words; ++w) {
    uint64_t bits = load_le64(chunk.data() + w * 8);
    while (bits != 0) {
      int b = __builtin_ctzll(bits);
      out.ordinals.push_back(static_cast<uint64_t>(w) * 64 + static_cast<uint64_t>(b));
      bits &= bits - 1;
    }
  }
  out.term_freqs.assign(out.ordinals.size(), 1);
  out.collection_ids.assign(out.ordinals.size(), 1);
  out.field_masks.assign(out.ordinals.size(), 1);
  return out;
}

Result<PostingList> decode_postings_chunk(const PostingsDirectoryEntry& entry, ByteSpan blob) {
  ZORBET_CHECK(static_cast<uint64_t>(entry.blob_offset) + entry.list_len <= blob.size(),
               "postings chunk outside its segment's blob");
  ByteSpan chunk = blob.subspan(entry.blob_offset, entry.list_len);
  if (entry.dense) return decode_dense_chunk(chunk, entry.term_id, entry.doc_freq);
  return decode_posting_list(chunk, entry.term_id, entry.doc_freq);
}

}  // namespace zorbet
