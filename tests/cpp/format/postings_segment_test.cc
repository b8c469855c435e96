/*
 * Checks the postings segment format byte for byte: golden payloads assembled from little-endian
 * pieces, decoder refusals in the order the reader meets them, encoder refusals under tightened
 * limits, and a seeded round trip. A payload is a header (magic ZBTP, version 3, text space id, a
 * previous-root presence byte and, when that byte is 1, a fixed segment reference), then a u32
 * blob length and the blob of concatenated posting lists, then a u32 entry count and 24-byte
 * directory entries that point into the blob. Each list stores a varint count, then every gap,
 * then term-frequency exceptions, collection ids, field masks and a positions byte, one column
 * after another. The per-posting and columnar encoders are held to the same bytes and the same
 * errors.
 */
#include "format/postings_segment.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/columnar_bytes.h"
#include "support/text_segment_bytes.h"

namespace zorbet {
namespace {

using namespace test;

// Header of an unlinked segment: 4 + 2 + 4 + 1 = 11 bytes. The presence byte is 0, so no segment
// reference follows.
Bytes head(uint32_t space) { return cat({text("ZBTP"), le16(3), le32(space), u8(0)}); }
// A directory entry is a fixed 24 bytes: four u32 fields, with the u64 total term frequency
// between df and offset. The truncation cases below count offsets with this layout.
Bytes dir_entry(uint32_t term, uint32_t df, uint64_t total_tf, uint32_t offset, uint32_t len) {
  return cat({le32(term), le32(df), le64(total_tf), le32(offset), le32(len)});
}
// A payload of one space-1 segment holding `blob` and `entries`.
Bytes segment(const Bytes& blob, std::initializer_list<Bytes> entries) {
  // Entries are laid end to end with no padding, and the count written after the blob is the
  // number of entries passed in.
  Bytes dir;
  for (const Bytes& e : entries) dir.insert(dir.end(), e.begin(), e.end());
  // The blob length comes before the blob and the entry count before the directory, so the decoder
  // reads each count before the bytes it covers.
  return cat(
      {head(1), le32(static_cast<uint32_t>(blob.size())), blob, le32(static_cast<uint32_t>(entries.size())), dir});
}

// Pairs a term id with its postings, in the per-posting form that encode_postings_segment takes.
TermPostings one(uint32_t term, std::vector<Posting> postings) { return TermPostings{term, std::move(postings)}; }

// Builds the columnar form that the decoders return and that encode_postings_segment_columns
// takes, with one vector per field in posting order. doc_freq is set to the posting count, so
// comparing against a decoded list also checks the count.
PostingList columns(uint32_t term, const std::vector<Posting>& ps) {
  PostingList l;
  l.term_id = term;
  l.doc_freq = static_cast<uint32_t>(ps.size());
  for (const Posting& p : ps) {
    l.ordinals.push_back(p.frame_id);
    l.term_freqs.push_back(p.term_freq);
    l.collection_ids.push_back(p.collection_id);
    l.field_masks.push_back(p.field_mask);
  }
  return l;
}

TEST(PostingsGolden, ListsAndEmptyPayloads) {
  struct Case {
    uint32_t tf;
    Bytes list;
  };
  // post takes (frame, collection, mask, tf). Both lists hold count 1 and frame 5, stored as the
  // gap 5 shifted left once. With tf 1 the low flag bit is 0 (0x0A) and no exception follows. With
  // tf 3 the flag bit is 1 (0x0B) and the exception 3 comes next. Collection 2, mask 1 and
  // positions byte 0 follow in both lists.
  Case cases[] = {{1, {0x01, 0x0A, 0x02, 0x01, 0x00}}, {3, {0x01, 0x0B, 0x03, 0x02, 0x01, 0x00}}};
  for (const Case& c : cases) {
    std::vector<Posting> ps = {post(5, 2, 1, c.tf)};
    std::vector<TermPostings> terms = {one(7, ps)};
    auto enc = encode_postings_segment(1, std::nullopt, terms);
    ASSERT_TRUE(enc.ok()) << error_text(enc);
    // The only list starts the blob, so its entry has offset 0 and the list's length, and total_tf
    // equals that one posting's tf.
    EXPECT_EQ(*enc, segment(c.list, {dir_entry(7, 1, c.tf, 0, static_cast<uint32_t>(c.list.size()))}));
    auto list = decode_posting_list(c.list, 7, 1);
    ASSERT_TRUE(list.ok()) << error_text(list);
    EXPECT_EQ(*list, columns(7, ps));
  }

  // With no terms the encoder still writes the blob length and the entry count, both 0: 11 header
  // bytes plus 8 gives 19.
  auto empty = encode_postings_segment(1, std::nullopt, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, cat({head(1), le32(0), le32(0)}));
  EXPECT_EQ(empty->size(), 19u);
  SegmentRef prev = sample_ref(3);
  // Linking a previous root sets the presence byte to 1 and adds the 56-byte fixed reference: 19 +
  // 56 = 75.
  auto linked = encode_postings_segment(1, prev, {});
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked, cat({text("ZBTP"), le16(3), le32(1), u8(1), segment_ref_fixed(prev), le32(0), le32(0)}));
  EXPECT_EQ(linked->size(), 75u);
  auto d = decode_postings_segment(*linked);
  ASSERT_TRUE(d.ok()) << error_text(d);
  EXPECT_EQ(d->previous_root, prev);
  EXPECT_TRUE(d->directory.empty());
  EXPECT_TRUE(d->blob.empty());
}

TEST(PostingsGolden, ListsFollowEachOtherAndTheDirectoryPointsAtThem) {
  std::vector<TermPostings> terms = {
      one(0, {post(0, 1, 1, 1), post(300, 1, 3, 2)}),
      one(4, {}),
  };
  // Term 4 has no postings but still gets a 2-byte list (count 0 and the positions byte) and a
  // directory entry of its own.
  auto enc = encode_postings_segment(5, std::nullopt, terms);
  ASSERT_TRUE(enc.ok()) << error_text(enc);
  // Term 0: N 2, gaps 0 and 300 (flagged: 601 = D9 04), tf 2, collections,
  // masks, positions byte. Term 4: N 0 and the positions byte.
  Bytes list0 = {0x02, 0x00, 0xD9, 0x04, 0x02, 0x01, 0x01, 0x01, 0x03, 0x00};
  Bytes list4 = {0x00, 0x00};
  // The lists sit back to back: term 0 at offset 0 for 10 bytes, term 4 at offset 10 for 2 bytes,
  // so the blob length is 12. Term 0's total_tf of 3 is 1 + 2.
  EXPECT_EQ(*enc, cat({text("ZBTP"), le16(3), le32(5), u8(0), le32(12), list0, list4, le32(2),
                       dir_entry(0, 2, 3, 0, 10), dir_entry(4, 0, 0, 10, 2)}));
  auto d = decode_postings_segment(*enc);
  ASSERT_TRUE(d.ok()) << error_text(d);
  EXPECT_EQ(d->text_space_id, 5u);
  ASSERT_EQ(d->directory.size(), 2u);
  // The trailing false is the dense flag, which the encoder leaves clear here.
  EXPECT_EQ(d->directory[1], (PostingsDirectoryEntry{4, 0, 0, 10, 2, false}));
  for (size_t i = 0; i < terms.size(); ++i) {
    // decode_postings_chunk takes the entry's offset and length as a slice of the blob and decodes
    // that list.
    auto list = decode_postings_chunk(d->directory[i], d->blob);
    ASSERT_TRUE(list.ok()) << error_text(list);
    EXPECT_EQ(*list, columns(terms[i].term_id, terms[i].postings));
  }
}

TEST(PostingsDecode, GapZeroAndTheTenthVarintByte) {
  // Gap 0 after the first posting is read (an ordinal repeats); the encoder
  // refuses the same postings.
  auto repeat = decode_posting_list(Bytes{0x02, 0x0A, 0x00, 0x01, 0x01, 0x01, 0x01, 0x00}, 3, 2);
  ASSERT_TRUE(repeat.ok()) << error_text(repeat);
  // 0x0A gives frame 5 and the next gap 0x00 keeps it at 5, so both ordinals are 5.
  EXPECT_EQ(repeat->ordinals, (std::vector<uint64_t>{5, 5}));
  std::vector<TermPostings> terms = {one(3, {post(5, 1, 1, 1), post(5, 1, 1, 1)})};
  EXPECT_FALSE(encode_postings_segment(1, std::nullopt, terms).ok());
  // Frame 0 first is a gap of 0 as well.
  auto zero = decode_posting_list(Bytes{0x01, 0x00, 0x01, 0x01, 0x00}, 3, 1);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->ordinals, (std::vector<uint64_t>{0}));

  // Nine bytes of 0x80 and a tenth of 0x01: the value 2^63, a gap of 2^62.
  Bytes tenth = cat({u8(1), fill(9, 0x80), u8(0x01), Bytes{0x01, 0x01, 0x00}});
  // The value 2^63 has flag bit 0, so the gap is 2^63 >> 1 = 2^62 and no tf exception is read. The
  // trailing 01 01 00 are the collection, the mask and the positions byte.
  auto big = decode_posting_list(tenth, 3, 1);
  ASSERT_TRUE(big.ok()) << error_text(big);
  EXPECT_EQ(big->ordinals, (std::vector<uint64_t>{1ull << 62}));
  // Index 10 is the tenth varint byte, since index 0 holds the count. A continuation bit there
  // would need more than 64 bits.
  tenth[10] = 0x80;
  EXPECT_EQ(decode_posting_list(tenth, 3, 1).error(), Error::format("PostingsSegment: varint u64 exceeds 64 bits"));
}

TEST(PostingsDecode, DenseChunkBits0And65) {
  Bytes bitmap = cat({le64(1), le64(2), fill(7, 0xFF)});  // the 7-byte tail is ignored
  // The entry length is 23 with kPostingsDenseFlag ORed in, which marks the slice as a bitmap
  // instead of a varint list.
  Bytes p = segment(bitmap, {dir_entry(9, 2, 2, 0, static_cast<uint32_t>(bitmap.size()) | kPostingsDenseFlag)});
  auto d = decode_postings_segment(p);
  ASSERT_TRUE(d.ok()) << error_text(d);
  ASSERT_EQ(d->directory.size(), 1u);
  EXPECT_TRUE(d->directory[0].dense);
  // list_len comes back without the flag bit.
  EXPECT_EQ(d->directory[0].list_len, 23u);
  auto list = decode_postings_chunk(d->directory[0], d->blob);
  ASSERT_TRUE(list.ok());
  // Bit 0 of the first word gives ordinal 0, and bit 1 of the second word gives 64 + 1 = 65. Dense
  // postings come back with tf, collection and mask all 1, and doc_freq 2 is taken from the entry.
  PostingList want{9, 2, {0, 65}, {1, 1}, {1, 1}, {1, 1}};
  EXPECT_EQ(*list, want);
}

TEST(PostingsEncode, Refusals) {
  // A gap must fit in 63 bits so the flag bit can sit below it. kTop is the first value that does
  // not fit.
  const uint64_t kTop = 1ull << 63;
  auto plain = [](uint64_t frame, uint32_t tf = 1) { return post(frame, 1, 1, tf); };
  Posting with_positions = plain(1);
  // Setting positions_ref, even to 0, is refused as unsupported. The cases below show that the tf
  // check runs before this one.
  with_positions.positions_ref = 0;
  struct Case {
    const char* name;
    std::vector<TermPostings> terms;
    TextSegmentLimits limits;
    Error error;
  };
  // In the messages, ordinal is the posting's index within its list and prev is the frame before
  // it. With sizes(9), three 5-byte lists would start at 0, 5 and 10, so the third offset is
  // refused. Two such lists both start within 9 but total 10 bytes, which the blob check refuses.
  // A two-posting list is 8 bytes, which is past 7 for the length check and equal to dense_at(8)
  // for the flag check.
  Case cases[] = {
      {"descending",
       {one(4, {plain(9), plain(3)})},
       {},
       Error::format("PostingsSegment: postings within a list must be ascending by frame_id (term_id=4, ordinal=1, "
                     "frame_id=3, prev=9)")},
      {"repeat",
       {one(4, {plain(1), plain(2), plain(2)})},
       {},
       Error::format("PostingsSegment: postings within a list must be ascending by frame_id (term_id=4, ordinal=2, "
                     "frame_id=2, prev=2)")},
      {"gap",
       {one(4, {plain(1), plain(kTop + 1)})},
       {},
       Error::format("PostingsSegment: gap 9223372036854775808 exceeds 2^63 \u2014 cannot pack the tf-exception "
                     "flag bit")},
      {"first gap",
       {one(4, {plain(kTop)})},
       {},
       Error::format("PostingsSegment: gap 9223372036854775808 exceeds 2^63 \u2014 cannot pack the tf-exception "
                     "flag bit")},
      {"term_freq 0",
       {one(4, {plain(1), plain(8, 0)})},
       {},
       Error::format("PostingsSegment: term_freq 0 is invalid (term_id=4, frame_id=8)")},
      // The frame checks come first: they run while the gaps are written.
      {"order before tf",
       {one(4, {plain(8, 0), plain(1)})},
       {},
       Error::format("PostingsSegment: postings within a list must be ascending by frame_id (term_id=4, ordinal=1, "
                     "frame_id=1, prev=8)")},
      {"positions",
       {one(4, {plain(0), with_positions})},
       {},
       Error::unsupported("PostingsSegment: positions_ref is reserved for a future format version")},
      {"tf before positions",
       {one(4, {with_positions, plain(8, 0)})},
       {},
       Error::format("PostingsSegment: term_freq 0 is invalid (term_id=4, frame_id=8)")},
      {"posting count",
       {one(4, {plain(1), plain(2), plain(3)})},
       counts(2),
       Error::format("PostingList posting count overflow")},
      // One posting is 5 list bytes; two are 8.
      {"blob offset",
       {one(1, {plain(1)}), one(2, {plain(1)}), one(3, {plain(1)})},
       sizes(9),
       Error::format("PostingsSegment: blob offset exceeds u32")},
      {"list length",
       {one(1, {plain(1), plain(2)})},
       sizes(7),
       Error::format("PostingsSegment: term blob length exceeds u32")},
      {"dense flag",
       {one(1, {plain(1), plain(2)})},
       dense_at(8),
       Error::format("PostingsSegment: term blob length collides with dense flag bit")},
      {"blob", {one(1, {plain(1)}), one(2, {plain(1)})}, sizes(9), Error::format("PostingsSegment: blob exceeds u32")},
      {"dir count",
       {one(1, {}), one(2, {}), one(3, {})},
       counts(2),
       Error::format("PostingsSegment: dir count exceeds u32")},
  };
  for (const Case& c : cases) {
    auto enc = encode_postings_segment(1, std::nullopt, c.terms, c.limits);
    ASSERT_FALSE(enc.ok()) << c.name;
    EXPECT_EQ(enc.error(), c.error) << c.name << ": " << enc.error().message();
    // The columns form refuses the same way (it has no positions_ref).
    if (c.error.kind() == ErrorKind::Unsupported) continue;
    std::vector<PostingList> lists;
    for (const TermPostings& t : c.terms) lists.push_back(columns(t.term_id, t.postings));
    // The same limits are passed to the columnar encoder, so it must stop at the same check with
    // the same message.
    auto from_columns = encode_postings_segment_columns(1, std::nullopt, lists, c.limits);
    ASSERT_FALSE(from_columns.ok()) << c.name;
    EXPECT_EQ(from_columns.error(), c.error) << c.name;
  }
  // Column vectors of unequal length give a bug-kind error, not a format error.
  PostingList uneven = columns(1, {plain(1), plain(2)});
  uneven.collection_ids.pop_back();
  EXPECT_TRUE(encode_postings_segment_columns(1, std::nullopt, std::vector<PostingList>{uneven}).error().is_bug());
}

TEST(PostingsDecode, SegmentRefusalsInOrder) {
  // Offsets used below: magic 0 to 3, version 4 to 5, space id 6 to 9, presence byte 10. With no
  // previous root, the blob length is at 11, the 5-byte blob at 15 and the entry count at 20.
  Bytes list = {0x01, 0x0A, 0x02, 0x01, 0x00};
  Bytes good = segment(list, {dir_entry(7, 1, 1, 0, 5)});
  // Builds the generic short-read message from the bytes a read needed and the offset where it
  // started.
  auto truncated = [](size_t need, size_t at) {
    return "PostingsSegment truncated: need " + std::to_string(need) + " bytes at offset " + std::to_string(at);
  };
  struct Case {
    const char* name;
    Bytes payload;
    std::string message;
  };
  // With presence 1, the reader takes 24 reference bytes from offset 11 and then needs 32 more at
  // 35, but only 31 are there. In the entry case, 20 zero bytes cover term, df, total_tf and
  // offset, so the length read at 24 + 20 = 44 fails. A blob length larger than the remaining data
  // gets its own message, not the generic one. Magic bytes are printed in decimal.
  Case cases[] = {
      {"empty", {}, truncated(4, 0)},
      {"magic", cat({text("ZBTD"), Bytes(good.begin() + 4, good.end())}),
       "PostingsSegment magic mismatch: expected ZBTP, got [90, 66, 84, 68]"},
      {"no version", text("ZBTP"), truncated(2, 4)},
      {"version", cat({text("ZBTP"), le16(2), le32(1), u8(0), le32(0), le32(0)}),
       "PostingsSegment version mismatch: expected 3, got 2"},
      {"no space id", cat({text("ZBTP"), le16(3), fill(3, 0)}), truncated(4, 6)},
      {"no presence", cat({text("ZBTP"), le16(3), le32(1)}), truncated(1, 10)},
      {"presence", cat({text("ZBTP"), le16(3), le32(1), u8(7), le32(0), le32(0)}),
       "PostingsSegment previous_root presence flag must be 0 or 1, got 7"},
      {"previous root checksum", cat({text("ZBTP"), le16(3), le32(1), u8(1), fill(24 + 31, 0)}), truncated(32, 35)},
      {"no blob length", head(1), truncated(4, 11)},
      {"blob", cat({head(1), le32(6), list}), "PostingsSegment: blob truncated"},
      {"no dir count", cat({head(1), le32(5), list}), truncated(4, 20)},
      {"entry", cat({head(1), le32(5), list, le32(1), fill(20, 0)}), truncated(4, 44)},
      {"slice", segment(list, {dir_entry(7, 1, 1, 2, 4)}),
       "PostingsSegment: directory entry term_id=7 blob slice [2, 6) out of bounds (blob_len=5)"},
      // The end is computed in 64 bits: 0xFFFFFFF0 + 0x20 must not wrap to 16.
      {"slice wraps", segment(fill(32, 0), {dir_entry(7, 1, 1, 0xFFFFFFF0u, 0x20)}),
       "PostingsSegment: directory entry term_id=7 blob slice [4294967280, 4294967312) out of bounds (blob_len=32)"},
      // A dense entry's length is its low 31 bits.
      {"dense slice", segment(list, {dir_entry(7, 1, 1, 0, 8 | kPostingsDenseFlag)}),
       "PostingsSegment: directory entry term_id=7 blob slice [0, 8) out of bounds (blob_len=5)"},
      {"trailing", cat({good, fill(2, 0)}), "PostingsSegment: 2 trailing bytes"},
  };
  // The magic, version and presence cases carry complete tails, so the refusal comes from the
  // value check and not from a short read.
  for (const Case& c : cases) {
    auto d = decode_postings_segment(c.payload);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error(), Error::format(c.message)) << c.name << ": " << d.error().message();
  }
  EXPECT_TRUE(decode_postings_segment(good).ok());
}

TEST(PostingsDecode, ListRefusalsInOrder) {
  // Every short read inside a list is reported as needing 1 byte, the next varint byte or the
  // positions byte.
  auto truncated = [](size_t at) {
    return Error::format("PostingsSegment truncated: need 1 bytes at offset " + std::to_string(at));
  };
  // A ten-byte varint of 2^64 - 1. It decodes, then fails the u32 range check on masks.
  const Bytes max_u64 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  struct Case {
    const char* name;
    Bytes list;
    Error error;
  };
  // no gap: count 2, the first gap is 1, and the second gap is missing at offset 2. no exception:
  // gap byte 0x03 has its flag set, so an exception is due at offset 2. exception 1: the gaps are
  // 1 and then 1 flagged, so ordinal 1 owes an exception, and values below 2 are refused. no
  // collection: 0x02 is unflagged, so the collection is the next read, at offset 2.
  Case cases[] = {
      {"empty", {}, truncated(0)},
      {"no gap", {0x02, 0x02}, truncated(2)},
      // Two gaps of 2^63 - 1 each pass, their sum does not.
      {"frame overflow", cat({u8(3), varint(~0ull - 1), varint(~0ull - 1), varint(~0ull - 1)}),
       Error::format("PostingsSegment: frame_id overflow")},
      {"no exception", {0x01, 0x03}, truncated(2)},
      {"exception past u32", cat({Bytes{0x01, 0x03}, varint(1ull << 32)}),
       Error::format("PostingsSegment: term_freq exception 4294967296 exceeds u32")},
      {"exception 1",
       {0x02, 0x02, 0x03, 0x01},
       Error::format("PostingsSegment: tf-exception stream value 1 must be "
                     ">= 2 (term_id=6, ordinal=1)")},
      {"exception 0",
       {0x01, 0x03, 0x00},
       Error::format("PostingsSegment: tf-exception stream value 0 must be >= 2 "
                     "(term_id=6, ordinal=0)")},
      {"no collection", {0x01, 0x02}, truncated(2)},
      {"collection past u32", cat({Bytes{0x01, 0x02}, varint(1ull << 32)}),
       Error::format("PostingsSegment: collection_id 4294967296 exceeds u32")},
      {"no mask", {0x01, 0x02, 0x01}, truncated(3)},
      {"mask past u32", cat({Bytes{0x01, 0x02, 0x01}, max_u64}),
       Error::format("PostingsSegment: field_mask 18446744073709551615 exceeds u32")},
      {"no positions byte", {0x01, 0x02, 0x01, 0x01}, truncated(4)},
      {"positions",
       {0x01, 0x02, 0x01, 0x01, 0x02},
       Error::unsupported("PostingsSegment: positions are reserved (positions_present byte = 2)")},
      {"trailing",
       {0x01, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00},
       Error::format("PostingsSegment: term blob has 2 trailing bytes")},
      {"varint", fill(10, 0xFF), Error::format("PostingsSegment: varint u64 exceeds 64 bits")},
      // A count of 2^32 - 1 in five bytes: the reader runs out of bytes
      // without reserving room for the count.
      {"huge count", cat({varint(0xFFFFFFFFull), u8(0)}), truncated(6)},
  };
  for (const Case& c : cases) {
    // varint(2^64 - 2) is the gap 2^63 - 1 with no flag, so the frames run 2^63 - 1, then 2^64 -
    // 2, and the third sum passes 2^64. Term id 6 is what the exception messages report.
    auto d = decode_posting_list(c.list, 6, 1);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error(), c.error) << c.name << ": " << d.error().message();
  }
}

TEST(PostingsRoundTrip, RandomSegments) {
  // The fixed seed makes every failure reproducible. Each of the 200 segments has 0 to 11 terms.
  std::mt19937_64 rng(0x9057);
  for (int iter = 0; iter < 200; ++iter) {
    std::vector<TermPostings> terms(rng() % 12);
    uint32_t term = 0;
    for (TermPostings& t : terms) {
      // Term ids rise by 1 to 5 each time, so the first is at least 1.
      t.term_id = term += 1 + static_cast<uint32_t>(rng() % 5);
      // One list in three starts below 2^62. With fewer than 30 postings and steps of at most
      // 10^6, frames stay far below 2^63, so no gap reaches the 63-bit limit.
      uint64_t frame = rng() % 3 == 0 ? rng() % (1ull << 62) : 0;
      size_t n = rng() % 30;
      for (size_t i = 0; i < n; ++i) {
        // After the first posting each step adds at least 1, which keeps frames strictly ascending
        // as the encoder requires. Occasional steps up to 10^6 give multi-byte gaps.
        frame += (i == 0 ? 0 : 1) + rng() % (rng() % 4 == 0 ? 1000000 : 4);
        // Two postings in three keep tf 1 and need no exception. The rest draw 1 to 500, so some
        // of them are also 1.
        uint32_t tf = rng() % 3 == 0 ? static_cast<uint32_t>(rng() % 500) + 1 : 1;
        // Shifting a random u64 right by 0 to 63 bits before the u32 cast spreads collection ids
        // and masks from small values to full 32-bit ones.
        t.postings.push_back(post(frame, static_cast<uint32_t>(rng() >> (rng() % 64)),
                                  static_cast<uint32_t>(rng() >> (rng() % 64)), tf));
      }
    }
    std::optional<SegmentRef> prev;
    if (rng() % 2) prev = sample_ref(rng() % 100);
    auto enc = encode_postings_segment(77, prev, terms);
    ASSERT_TRUE(enc.ok()) << error_text(enc);
    // The columns form writes the same bytes; a list's doc_freq is not read.
    std::vector<PostingList> lists;
    for (const TermPostings& t : terms) {
      lists.push_back(columns(t.term_id, t.postings));
      lists.back().doc_freq = static_cast<uint32_t>(rng() % 3);
    }
    auto from_columns = encode_postings_segment_columns(77, prev, lists);
    ASSERT_TRUE(from_columns.ok()) << error_text(from_columns);
    EXPECT_EQ(*from_columns, *enc);
    auto d = decode_postings_segment(*enc);
    ASSERT_TRUE(d.ok()) << error_text(d);
    EXPECT_EQ(d->previous_root, prev);
    ASSERT_EQ(d->directory.size(), terms.size());
    for (size_t i = 0; i < terms.size(); ++i) {
      const PostingsDirectoryEntry& e = d->directory[i];
      uint64_t total = 0;
      for (const Posting& p : terms[i].postings) total += p.term_freq;
      // The directory's total_tf is the sum of the list's term frequencies, computed in 64 bits.
      EXPECT_EQ(e.total_tf, total);
      EXPECT_FALSE(e.dense);
      auto list = decode_postings_chunk(e, d->blob);
      ASSERT_TRUE(list.ok()) << error_text(list);
      EXPECT_EQ(*list, columns(terms[i].term_id, terms[i].postings));
    }
  }
}

}  // namespace
}  // namespace zorbet
