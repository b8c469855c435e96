/*
 * Encodes and decodes postings segments: a head with the text space id and optional previous root,
 * one blob holding every term's posting list back to back, and a directory of fixed-size entries
 * giving each term's doc frequency, total term frequency and slice of that blob. encode_segment
 * runs put_posting_list through RowView or ColumnView, so row-form TermPostings and column-form
 * PostingList share one encoder and one layout. decode_postings_segment checks only the head and
 * each directory slice's bounds and copies the blob. Each slice is decoded later by
 * decode_postings_chunk, either as a gap-coded list or, when its directory entry is marked dense,
 * as a bitmap.
 */
#include "format/postings_segment.h"

#include <algorithm>
#include <string>

#include "format/columnar_cursor.h"

namespace zorbet {
namespace {

constexpr ColumnarFormat kFormat{"PostingsSegment", "PostingsSegment: varint u64 exceeds 64 bits"};
constexpr uint64_t kU32Max = 0xFFFFFFFFull;
// A gap is shifted left one bit to make room for the term-frequency flag, so a gap of 2^63 or more
// would lose its top bit.
constexpr uint64_t kGapLimit = 1ull << 63;
// A list chunk spends at least one byte per posting on each of its gap,
// collection and field-mask streams.
constexpr size_t kMinPostingBytes = 3;

Error p_error(const std::string& text) { return Error::format("PostingsSegment: " + text); }

// One term's postings as put_posting_list reads them, from either form.
struct RowView {
  const TermPostings* rows;
  uint32_t term_id() const { return rows->term_id; }
  size_t size() const { return rows->postings.size(); }
  uint64_t frame(size_t i) const { return rows->postings[i].frame_id; }
  uint32_t term_freq(size_t i) const { return rows->postings[i].term_freq; }
  uint32_t collection(size_t i) const { return rows->postings[i].collection_id; }
  uint32_t field_mask(size_t i) const { return rows->postings[i].field_mask; }
  // Reported so put_posting_list can refuse a posting that carries a positions reference.
  bool has_positions(size_t i) const { return rows->postings[i].positions_ref.has_value(); }
};

struct ColumnView {
  const PostingList* list;
  uint32_t term_id() const { return list->term_id; }
  size_t size() const { return list->ordinals.size(); }
  uint64_t frame(size_t i) const { return list->ordinals[i]; }
  uint32_t term_freq(size_t i) const { return list->term_freqs[i]; }
  uint32_t collection(size_t i) const { return list->collection_ids[i]; }
  uint32_t field_mask(size_t i) const { return list->field_masks[i]; }
  // The column form holds no positions, so it never triggers the positions refusal.
  bool has_positions(size_t) const { return false; }
};

// Appends one term's list to `blob`; the checks run in the order the bytes
// are written.
template <class View>
Status put_posting_list(Bytes& blob, const View& term) {
  const size_t n = term.size();
  // The count leads the list; the decoder bounds its reservation by the bytes that follow, not by
  // this value.
  columnar::put_varint(blob, n);
  uint64_t prev = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t frame = term.frame(i);
    // Equal or falling frame ids are refused. With prev at 0, the first posting's gap is its frame
    // id itself.
    if (i > 0 && frame <= prev) {
      return p_error("postings within a list must be ascending by frame_id (term_id=" + std::to_string(term.term_id()) +
                     ", ordinal=" + std::to_string(i) + ", frame_id=" + std::to_string(frame) +
                     ", prev=" + std::to_string(prev) + ")");
    }
    uint64_t gap = frame - prev;
    if (gap >= kGapLimit) {
      return p_error("gap " + std::to_string(gap) + " exceeds 2^63 \u2014 cannot pack the tf-exception flag bit");
    }
    // Example: frames 5 and 7 with term frequencies 1 and 3 write (5<<1)|0 = 10, then (2<<1)|1 =
    // 5; only the second row then gets an entry in the exception stream.
    columnar::put_varint(blob, (gap << 1) | (term.term_freq(i) >= 2 ? 1 : 0));
    prev = frame;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint32_t tf = term.term_freq(i);
    // The gap stream is already appended when this fails. The error leaves encode_segment, so its
    // local blob is never emitted.
    if (tf == 0) {
      return p_error("term_freq 0 is invalid (term_id=" + std::to_string(term.term_id()) +
                     ", frame_id=" + std::to_string(term.frame(i)) + ")");
    }
    // Only flagged rows are written, in row order, which is the order decode_posting_list reads
    // them back.
    if (tf >= 2) columnar::put_varint(blob, tf);
  }
  for (size_t i = 0; i < n; ++i) columnar::put_varint(blob, term.collection(i));
  for (size_t i = 0; i < n; ++i) columnar::put_varint(blob, term.field_mask(i));
  // Checked after the collection and mask streams so the checks keep the order in which the bytes
  // are written.
  for (size_t i = 0; i < n; ++i) {
    if (term.has_positions(i)) {
      return Error::unsupported("PostingsSegment: positions_ref is reserved for a future format version");
    }
  }
  // The positions-present byte, which decode_posting_list requires to be zero.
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

namespace {

// The payload of `terms`, each turned into a view by `view`.
template <class Term, class ToView>
Result<Bytes> encode_segment(uint32_t text_space_id, const std::optional<SegmentRef>& previous_root,
                             std::span<const Term> terms, const TextSegmentLimits& limits, ToView view) {
  Bytes blob;
  std::vector<PostingsDirectoryEntry> directory;
  directory.reserve(terms.size());
  for (const Term& one : terms) {
    const auto term = view(one);
    // Tested before appending, since blob_offset is stored as a u32 taken from the blob's size at
    // this point.
    if (blob.size() > limits.size_max) return p_error("blob offset exceeds u32");
    if (term.size() > limits.count_max) return Error::format("PostingList posting count overflow");
    PostingsDirectoryEntry e;
    e.term_id = term.term_id();
    e.doc_freq = static_cast<uint32_t>(term.size());
    e.blob_offset = static_cast<uint32_t>(blob.size());
    // Summed in the entry's total_tf, which the directory stores as a u64.
    for (size_t i = 0; i < term.size(); ++i) e.total_tf += term.term_freq(i);
    size_t start = blob.size();
    ZORBET_TRY(put_posting_list(blob, term));
    uint64_t len = blob.size() - start;
    if (len > limits.size_max) return p_error("term blob length exceeds u32");
    // The decoder splits kPostingsDenseFlag off the stored length to mark a dense chunk, so a
    // gap-coded list must keep its length below that bit.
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
  // Each entry is term_id, doc_freq, total_tf, blob_offset and list_len, little-endian, in this
  // fixed order.
  for (const PostingsDirectoryEntry& e : directory) {
    put_le32(out, e.term_id);
    put_le32(out, e.doc_freq);
    put_le64(out, e.total_tf);
    put_le32(out, e.blob_offset);
    put_le32(out, e.list_len);
  }
  return out;
}

}  // namespace

Result<Bytes> encode_postings_segment(uint32_t text_space_id, const std::optional<SegmentRef>& previous_root,
                                      std::span<const TermPostings> terms, const TextSegmentLimits& limits) {
  return encode_segment(text_space_id, previous_root, terms, limits, [](const TermPostings& t) { return RowView{&t}; });
}

Result<Bytes> encode_postings_segment_columns(uint32_t text_space_id, const std::optional<SegmentRef>& previous_root,
                                              std::span<const PostingList> lists, const TextSegmentLimits& limits) {
  for (const PostingList& l : lists) {
    ZORBET_CHECK(
        l.term_freqs.size() == l.size() && l.collection_ids.size() == l.size() && l.field_masks.size() == l.size(),
        "posting list columns of unequal length");
  }
  return encode_segment(text_space_id, previous_root, lists, limits,
                        [](const PostingList& l) { return ColumnView{&l}; });
}

Result<DecodedPostingsSegment> decode_postings_segment(ByteSpan payload) {
  ColumnarCursor c(kFormat, payload);
  ZORBET_TRY(c.read_magic_and_version(kPostingsMagic, kPostingsVersion));
  DecodedPostingsSegment out;
  ZORBET_TRY(c.read_u32(out.text_space_id));
  ZORBET_TRY(c.read_optional_raw_segment_ref(out.previous_root, "previous_root presence flag"));
  uint32_t blob_len = 0;
  ZORBET_TRY(c.read_u32(blob_len));
  // Refused here with a postings-specific message before read_span would fail.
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
    // The high bit of the stored length marks a bitmap chunk; the remaining bits are the slice
    // length.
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
  // Each varint is gap<<1 plus the flag: reading 10 then 5 gives frame 5 unflagged, then frame 7
  // flagged as row 1.
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t v = 0;
    ZORBET_TRY(c.read_varint(v));
    uint64_t frame = 0;
    if (__builtin_add_overflow(prev, v >> 1, &frame)) return p_error("frame_id overflow");
    if (v & 1) {
      // Row numbers are kept as u32 in flagged, so a list longer than that range is refused.
      if (i > kU32Max) return p_error("too many tf-exception rows");
      flagged.push_back(static_cast<uint32_t>(i));
    }
    out.ordinals.push_back(frame);
    prev = frame;
  }
  // Every row starts at frequency 1; each exception read replaces the frequency of the next
  // flagged row and must be at least 2.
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
  // Nonzero means positions follow, which this version refuses as Unsupported rather than Format.
  ZORBET_TRY(c.read_u8(positions));
  if (positions != 0) {
    return Error::unsupported(
        "PostingsSegment: positions are reserved (positions_present byte = " + std::to_string(positions) + ")");
  }
  if (!c.at_end()) return p_error("term blob has " + std::to_string(c.remaining()) + " trailing bytes");
  return out;
}

// Reads the chunk as little-endian 64-bit words of bits: bit b of word w yields ordinal w*64+b, so
// word 0 = 0b101 gives ordinals 0 and 2. Bytes past the last whole word are ignored. Term
// frequency, collection id and field mask are all set to 1.
PostingList decode_dense_chunk(ByteSpan chunk, uint32_t term_id, uint32_t doc_freq) {
  PostingList out;
  out.term_id = term_id;
  out.doc_freq = doc_freq;
  size_t words = chunk.size() / 8;
  for (size_t w = 0; w < words; ++w) {
    uint64_t bits = load_le64(chunk.data() + w * 8);
    // Clearing the lowest set bit each pass emits ordinals in ascending order.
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
  // Entries read by decode_postings_segment already passed this bound against their own blob; the
  // check guards a mismatched entry and blob.
  ZORBET_CHECK(static_cast<uint64_t>(entry.blob_offset) + entry.list_len <= blob.size(),
               "postings chunk outside its segment's blob");
  ByteSpan chunk = blob.subspan(entry.blob_offset, entry.list_len);
  if (entry.dense) return decode_dense_chunk(chunk, entry.term_id, entry.doc_freq);
  return decode_posting_list(chunk, entry.term_id, entry.doc_freq);
}

}  // namespace zorbet
