/*
 * Tests IdAllocator, which keeps one next-id counter per IdSpace. The tests cover each space's
 * word and width, handing out ids, exhaustion at the top of a space, observe raising a counter
 * past an id seen elsewhere, and the footer wire form through rc::encode and rc::decode. next_id
 * and set_counter map each space to its next-id method and its field, so every test loops over
 * kSpaces.
 */
#include "file/store/id_allocator.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "format/compact_record.h"

namespace zorbet {
namespace {

// Every space that hands out ids, with its next-id operation.
Result<uint64_t> next_id(IdAllocator& a, IdSpace s) {
  // Turns a 32-bit or 64-bit result into Result<uint64_t>, passing any error through.
  auto widen = [](auto r) -> Result<uint64_t> {
    if (!r.ok()) return r.error();
    return static_cast<uint64_t>(*r);
  };
  switch (s) {
    case IdSpace::Collection: return widen(a.next_collection_id());
    case IdSpace::Frame: return widen(a.next_frame_id());
    case IdSpace::TextSpace: return widen(a.next_text_space_id());
    case IdSpace::Analyzer: return widen(a.next_analyzer_id());
    case IdSpace::FieldSchema: return widen(a.next_field_schema_id());
    case IdSpace::RetrievalProfile: return widen(a.next_retrieval_profile_id());
    case IdSpace::EmbeddingSpace: return widen(a.next_embedding_space_id());
    case IdSpace::Codec: return widen(a.next_codec_id());
    case IdSpace::Vector: return widen(a.next_vector_id());
    case IdSpace::Segment: return widen(a.next_segment_id());
    // FusionProfile has no next-id method, so the tests that hand out ids skip it.
    case IdSpace::FusionProfile: break;
  }
  return Error::other("no next-id operation");
}

// Stores a counter directly, as a footer may carry it.
void set_counter(IdAllocator& a, IdSpace s, uint64_t v) {
  switch (s) {
    // A 32-bit field takes the truncated value, so max_of for a narrow space fits exactly.
    case IdSpace::Collection: a.collection = static_cast<uint32_t>(v); break;
    case IdSpace::Frame: a.frame = v; break;
    case IdSpace::TextSpace: a.text_space = static_cast<uint32_t>(v); break;
    case IdSpace::Analyzer: a.analyzer = static_cast<uint32_t>(v); break;
    case IdSpace::FieldSchema: a.field_schema = static_cast<uint32_t>(v); break;
    case IdSpace::RetrievalProfile: a.retrieval_profile = static_cast<uint32_t>(v); break;
    case IdSpace::EmbeddingSpace: a.embedding_space = static_cast<uint32_t>(v); break;
    case IdSpace::Codec: a.codec = static_cast<uint32_t>(v); break;
    case IdSpace::Vector: a.vector = v; break;
    case IdSpace::Segment: a.segment = v; break;
    case IdSpace::FusionProfile: a.fusion_profile = static_cast<uint32_t>(v); break;
  }
}

struct SpaceCase {
  IdSpace space;
  const char* word;
  // true for spaces with 64-bit counters, false for 32-bit ones.
  bool wide;
};
const SpaceCase kSpaces[] = {
    {IdSpace::Collection, "collection", false},
    {IdSpace::Frame, "frame", true},
    {IdSpace::TextSpace, "text space", false},
    {IdSpace::Analyzer, "analyzer", false},
    {IdSpace::FieldSchema, "field schema", false},
    {IdSpace::RetrievalProfile, "retrieval profile", false},
    {IdSpace::EmbeddingSpace, "embedding space", false},
    {IdSpace::Codec, "codec", false},
    {IdSpace::Vector, "vector", true},
    {IdSpace::Segment, "segment", true},
    {IdSpace::FusionProfile, "fusion profile", false},
};

// The all-ones value of the space's width: 4294967295 for a narrow space, 18446744073709551615 for
// a wide one.
uint64_t max_of(const SpaceCase& c) {
  return c.wide ? std::numeric_limits<uint64_t>::max() : std::numeric_limits<uint32_t>::max();
}

void expect_format(const Status& s, const std::string& message) {
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), ErrorKind::Format);
  EXPECT_EQ(s.error().message(), message);
}
// Same checks as the Status overload, for calls that return a value.
template <class T>
void expect_format(const Result<T>& r, const std::string& message) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Format);
  EXPECT_EQ(r.error().message(), message);
}

TEST(IdAllocator, WordsAndWidths) {
  for (const SpaceCase& c : kSpaces) {
    EXPECT_EQ(id_space_word(c.space), c.word);
    EXPECT_EQ(id_space_is_wide(c.space), c.wide) << c.word;
  }
}

// An initial allocator has every counter at 1; each call returns the counter and then raises it by
// one, so the first ids are 1, 2, 3.
TEST(IdAllocator, HandsOutIncreasingIdsFromOne) {
  for (const SpaceCase& c : kSpaces) {
    if (c.space == IdSpace::FusionProfile) continue;
    SCOPED_TRACE(c.word);
    IdAllocator a = IdAllocator::initial();
    for (uint64_t want = 1; want <= 3; ++want) {
      auto id = next_id(a, c.space);
      ASSERT_TRUE(id.ok());
      EXPECT_EQ(*id, want);
      EXPECT_EQ(a.counter(c.space), want + 1);
    }
    // Only the one counter moved.
    for (const SpaceCase& other : kSpaces)
      if (other.space != c.space) {
        EXPECT_EQ(a.counter(other.space), 1u) << other.word;
      }
  }
}

// The all-ones value is never handed out. With the counter at max-1, the call returns max-1 and
// leaves the counter at max; the next call refuses and leaves the counter unchanged.
TEST(IdAllocator, LastIdThenExhausted) {
  for (const SpaceCase& c : kSpaces) {
    if (c.space == IdSpace::FusionProfile) continue;
    SCOPED_TRACE(c.word);
    IdAllocator a;
    set_counter(a, c.space, max_of(c) - 1);
    auto last = next_id(a, c.space);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ(*last, max_of(c) - 1);
    EXPECT_EQ(a.counter(c.space), max_of(c));
    expect_format(next_id(a, c.space), std::string(c.word) + " id space exhausted");
    EXPECT_EQ(a.counter(c.space), max_of(c));
  }
}

// A zero counter is refused, not treated as the start of the space, and the counter is left at 0.
TEST(IdAllocator, ZeroCounterRefusesAndStaysZero) {
  for (const SpaceCase& c : kSpaces) {
    if (c.space == IdSpace::FusionProfile) continue;
    SCOPED_TRACE(c.word);
    IdAllocator a;
    set_counter(a, c.space, 0);
    expect_format(next_id(a, c.space), "next " + std::string(c.word) + " id must be non-zero");
    EXPECT_EQ(a.counter(c.space), 0u);
  }
}

// observe sets the counter to id+1 when that is larger and otherwise leaves it: counter 3 with id
// 7 becomes 8, while counter 10 stays 10. Every space is covered, FusionProfile included.
TEST(IdAllocator, ObserveRaisesPastTheId) {
  struct Case {
    const char* name;
    uint64_t counter;
    uint64_t id;
    uint64_t after;
  } cases[] = {
      {"raised", 3, 7, 8},
      {"already past", 10, 7, 10},
      {"equal to the counter", 7, 7, 8},
      {"zero counter is raised", 0, 1, 2},
  };
  for (const SpaceCase& s : kSpaces) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.word) + ": " + c.name);
      IdAllocator a;
      set_counter(a, s.space, c.counter);
      ASSERT_TRUE(a.observe(s.space, c.id).ok());
      EXPECT_EQ(a.counter(s.space), c.after);
    }
  }
}

// observe refuses 0 and the all-ones value without moving the counter.
TEST(IdAllocator, ObserveRefusals) {
  for (const SpaceCase& s : kSpaces) {
    SCOPED_TRACE(s.word);
    IdAllocator a;
    set_counter(a, s.space, 5);
    // The zero text lacks the word "next".
    expect_format(a.observe(s.space, 0), std::string(s.word) + " id must be non-zero");
    expect_format(a.observe(s.space, max_of(s)), std::string(s.word) + " id space exhausted");
    EXPECT_EQ(a.counter(s.space), 5u);
    // The largest valid id leaves the counter at the all-ones value.
    ASSERT_TRUE(a.observe(s.space, max_of(s) - 1).ok());
    EXPECT_EQ(a.counter(s.space), max_of(s));
    if (s.space != IdSpace::FusionProfile) {
      // Once observe has left the counter at its maximum, the next-id operation reports
      // exhaustion.
      expect_format(next_id(a, s.space), std::string(s.word) + " id space exhausted");
    }
  }
  // A 64-bit value cannot be an id of a 32-bit space.
  IdAllocator a;
  // 1<<32 is beyond a 32-bit space, so observe reports exhaustion and codec keeps its default of
  // 1; the same value is valid for the 64-bit vector space.
  expect_format(a.observe(IdSpace::Codec, 1ull << 32), "codec id space exhausted");
  EXPECT_EQ(a.codec, 1u);
  ASSERT_TRUE(a.observe(IdSpace::Vector, 1ull << 32).ok());
  EXPECT_EQ(a.vector, (1ull << 32) + 1);
}

// The footer carries the counters in this order, each in the varint form of
// its width.
TEST(IdAllocator, WireForm) {
  // Eleven counters, each at 1, encode as one byte apiece.
  EXPECT_EQ(rc::encode(IdAllocator::initial()), Bytes(11, 0x01));
  IdAllocator a;
  a.collection = 2;
  a.frame = 1ull << 32;
  a.text_space = 3;
  a.analyzer = 4;
  a.field_schema = 5;
  a.retrieval_profile = 6;
  a.embedding_space = 7;
  a.codec = 251;
  a.vector = 65536;
  a.segment = 300;
  a.fusion_profile = 0;
  const Bytes want = {0x02, 0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x04, 0x05, 0x06,
                      0x07, 0xFB, 0xFB, 0x00, 0xFC, 0x00, 0x00, 0x01, 0x00, 0xFB, 0x2C, 0x01, 0x00};
  EXPECT_EQ(rc::encode(a), want);
  // Decoding the expected bytes must give back the same allocator, field for field.
  auto back = rc::decode<IdAllocator>(want);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, a);
  // A 32-bit counter refuses the 64-bit marker.
  Bytes wide_collection = {0xFD, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  auto bad = rc::decode<IdAllocator>(wide_collection);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Serde);
}

}  // namespace
}  // namespace zorbet
