/*
 * Checks the term dictionary segment codec byte by byte. The local helpers build expected payloads
 * from the same little-endian pieces the format uses: a 15-byte head (magic, version 1, text space
 * id, record count, previous-root flag), then records of id, term length, term bytes, total_tf and
 * doc_freq. Golden cases pin exact bytes and decoded offsets. Refusal tables pin each error
 * message in the order the decoder meets it. A seeded random run checks that decode gets back
 * every field encode wrote.
 */
#include "format/term_dictionary_segment.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/columnar_bytes.h"
#include "support/text_segment_bytes.h"

namespace zorbet {
namespace {

using namespace test;

// The head is 4 + 2 + 4 + 4 + 1 = 15 bytes. With flag 0 nothing follows, so head(9, 0) alone is a
// whole empty segment.
Bytes head(uint32_t space, uint32_t count) { return cat({text("ZBTD"), le16(1), le32(space), le32(count), u8(0)}); }
// A record has 8 bytes before the term and a 12-byte tail after it, so an n-byte term takes n + 20
// bytes; "ab" takes 22, as the trailing-22 case expects.
Bytes record(uint32_t id, const std::string& term, uint64_t total_tf, uint32_t doc_freq) {
  return cat({le32(id), le32(static_cast<uint32_t>(term.size())), text(term), le64(total_tf), le32(doc_freq)});
}

// Decoded records hold offsets into the payload rather than term copies, so the term is cut from
// the same payload the record was decoded from; offset plus length must lie inside it.
std::string term_at(const Bytes& payload, const TermRecordRef& r) {
  return std::string(payload.begin() + static_cast<ptrdiff_t>(r.term_offset),
                     payload.begin() + static_cast<ptrdiff_t>(r.term_offset + r.term_length));
}

TEST(TermDictionaryGolden, EmptyPayloadsAndOneRecord) {
  auto empty = encode_term_dictionary_segment(9, std::nullopt, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, head(9, 0));
  EXPECT_EQ(empty->size(), 15u);

  SegmentRef prev = sample_ref(4);
  auto linked = encode_term_dictionary_segment(9, prev, {});
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked, cat({text("ZBTD"), le16(1), le32(9), le32(0), u8(1), segment_ref_fixed(prev)}));
  // Flag 1 adds the previous root's fixed form, 56 bytes, after the head: 15 + 56 = 71.
  EXPECT_EQ(linked->size(), 71u);

  std::vector<TermDictionaryEntry> entries = {{0, "apple", 7, 3}, {1, "", 1, 1}};
  auto two = encode_term_dictionary_segment(2, std::nullopt, entries);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, cat({head(2, 2), record(0, "apple", 7, 3), record(1, "", 1, 1)}));

  for (const Bytes* p : {&*empty, &*linked, &*two}) EXPECT_TRUE(decode_term_dictionary_segment(*p).ok());
  auto d = decode_term_dictionary_segment(*linked);
  EXPECT_EQ(d->previous_root, prev);
  d = decode_term_dictionary_segment(*two);
  EXPECT_EQ(d->text_space_id, 2u);
  EXPECT_FALSE(d->previous_root.has_value());
  ASSERT_EQ(d->records.size(), 2u);
  // Offset 23 is the 15-byte head plus the record's 4-byte id and 4-byte length. The first record
  // ends at 23 + 5 + 12 = 40, so the empty second term sits at 40 + 8 = 48.
  EXPECT_EQ(d->records[0], (TermRecordRef{23, 5, 0}));
  EXPECT_EQ(term_at(*two, d->records[0]), "apple");
  EXPECT_EQ(d->records[1], (TermRecordRef{48, 0, 1}));
}

TEST(TermDictionaryEncode, Refusals) {
  struct Case {
    const char* name;
    std::vector<TermDictionaryEntry> entries;
    TextSegmentLimits limits;
    const char* message;
  };
  // Each case goes one over its limit: two records against counts(1), a four-byte term against
  // sizes(3).
  Case cases[] = {
      {"count", {{0, "a", 1, 1}, {1, "b", 1, 1}}, counts(1), "TermDictionarySegment record count overflow"},
      {"length", {{0, "abcd", 1, 1}}, sizes(3), "TermDictionaryEntry term_bytes length 4 exceeds u32"},
  };
  for (const Case& c : cases) {
    auto enc = encode_term_dictionary_segment(1, std::nullopt, c.entries, c.limits);
    ASSERT_FALSE(enc.ok()) << c.name;
    EXPECT_EQ(enc.error(), Error::format(c.message)) << c.name;
  }
  // At the limit itself both pass.
  EXPECT_TRUE(encode_term_dictionary_segment(1, std::nullopt, cases[0].entries, counts(2)).ok());
  EXPECT_TRUE(encode_term_dictionary_segment(1, std::nullopt, cases[1].entries, sizes(4)).ok());
}

TEST(TermDictionaryDecode, EveryRefusalInOrder) {
  Bytes good = cat({head(1, 1), record(0, "ab", 1, 1)});
  struct Case {
    const char* name;
    Bytes payload;
    const char* message;
  };
  // The 14-byte case is one short of the head, and the 55-byte root one short of its 56 bytes. "no
  // record" has count 1 and nothing after the head, so the first record header is already missing.
  Case cases[] = {
      {"empty", {}, "TermDictionarySegment truncated"},
      {"14 bytes", Bytes(good.begin(), good.begin() + 14), "TermDictionarySegment truncated"},
      {"magic", cat({text("ZBTX"), Bytes(good.begin() + 4, good.end())}),
       "TermDictionarySegment magic mismatch: got [90, 66, 84, 88]"},
      {"version", cat({text("ZBTD"), le16(2), le32(1), le32(0), u8(0)}),
       "TermDictionarySegment version mismatch: got 2"},
      {"presence", cat({text("ZBTD"), le16(1), le32(1), le32(0), u8(2)}),
       "TermDictionarySegment previous_root flag must be 0 or 1, got 2"},
      {"previous root short", cat({text("ZBTD"), le16(1), le32(1), le32(0), u8(1), fill(55, 0)}),
       "TermDictionarySegment previous_root truncated"},
      {"no record", head(1, 1), "TermDictionarySegment record header truncated"},
      {"record header short", cat({head(1, 1), fill(7, 0)}), "TermDictionarySegment record header truncated"},
      {"record body short", Bytes(good.begin(), good.end() - 1), "TermDictionarySegment record body truncated"},
      // A length near 2^32 plus the 12-byte tail wraps to 4 in 32 bits: the
      // test is made in 64 bits, so 4 bytes left are not enough.
      {"length wraps", cat({head(1, 1), le32(0), le32(0xFFFFFFF8u), fill(4, 0)}),
       "TermDictionarySegment record body truncated"},
      {"trailing", cat({good, fill(3, 0)}), "TermDictionarySegment trailing 3 bytes after records"},
      {"count 0 with a record", cat({head(1, 0), record(0, "ab", 1, 1)}),
       "TermDictionarySegment trailing 22 bytes after records"},
  };
  for (const Case& c : cases) {
    auto d = decode_term_dictionary_segment(c.payload);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error(), Error::format(c.message)) << c.name;
  }
  EXPECT_TRUE(decode_term_dictionary_segment(good).ok());
}

// A record count of 2^32 - 1 with nothing behind it ends in a truncation,
// and the reader sizes its list by the bytes, not the count.
TEST(TermDictionaryDecode, HugeCountInASmallPayload) {
  // The 15-byte head plus 5 bytes leaves less than the 8 bytes a record header needs, so the very
  // first record fails.
  Bytes p = cat({head(1, 0xFFFFFFFFu), fill(5, 0)});
  ASSERT_EQ(p.size(), 20u);
  auto d = decode_term_dictionary_segment(p);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), Error::format("TermDictionarySegment record header truncated"));
}

TEST(TermDictionaryRoundTrip, RandomEntries) {
  // The fixed seed keeps every run repeatable. Each run uses up to 39 entries with consecutive ids
  // from a random start and terms of 0 to 19 arbitrary bytes. Half the runs add a previous root.
  std::mt19937_64 rng(0x7D1C7);
  for (int iter = 0; iter < 200; ++iter) {
    std::vector<TermDictionaryEntry> entries(rng() % 40);
    uint32_t id = static_cast<uint32_t>(rng() % 1000);
    for (TermDictionaryEntry& e : entries) {
      e.term_id = id++;
      e.term_bytes.resize(rng() % 20);
      for (char& ch : e.term_bytes) ch = static_cast<char>(rng());
      e.total_tf = rng();
      e.doc_freq = static_cast<uint32_t>(rng());
    }
    std::optional<SegmentRef> prev;
    if (rng() % 2) prev = sample_ref(rng() % 100);
    uint32_t space = static_cast<uint32_t>(rng());
    auto enc = encode_term_dictionary_segment(space, prev, entries);
    ASSERT_TRUE(enc.ok());
    auto d = decode_term_dictionary_segment(*enc);
    ASSERT_TRUE(d.ok()) << error_text(d);
    EXPECT_EQ(d->text_space_id, space);
    EXPECT_EQ(d->previous_root, prev);
    ASSERT_EQ(d->records.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(d->records[i].term_id, entries[i].term_id);
      EXPECT_EQ(term_at(*enc, d->records[i]), entries[i].term_bytes);
      // The record ref keeps no total_tf or doc_freq, so they are read straight from the 12 bytes
      // after the term.
      const uint8_t* tail = enc->data() + d->records[i].term_offset + d->records[i].term_length;
      EXPECT_EQ(load_le64(tail), entries[i].total_tf);
      EXPECT_EQ(load_le32(tail + 8), entries[i].doc_freq);
    }
  }
}

}  // namespace
}  // namespace zorbet
