/*
 * Tests a vector data segment made of three parts: a 34-byte header (magic, 16-bit version, then
 * 32-bit space id, codec id, item count, flags, and ids, base and residual block offsets), one
 * 8-byte id per item, and one fixed-length record per item. VectorDataBuilder collects ids and
 * records through append, and write lays them out with the space and codec ids.
 * VectorDataSegment::parse checks the header and total length against a record length the caller
 * supplies, then hands out ids and records by ordinal. Limits passed to append and write bound the
 * count and the records offset.
 */
#include "format/vector_data_segment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/columnar_bytes.h"

namespace zorbet {
namespace {

using namespace test;

// A record of `len` bytes whose bytes differ from every other record's.
Bytes record_of(uint32_t len, uint8_t seed) {
  Bytes r(len);
  // Byte i is (seed × 31 + i) mod 256; for example, seed 2 starts 62, 63, 64. Because 31 is odd,
  // seeds 0 to 255 all start on different bytes.
  for (uint32_t i = 0; i < len; ++i) r[i] = static_cast<uint8_t>(seed * 31 + i);
  return r;
}

// Each id gets the record seeded by its index. ASSERT_* cannot be used in a function that returns
// a value, hence EXPECT_TRUE.
VectorDataBuilder builder_with(uint32_t record_len, const std::vector<uint64_t>& ids) {
  VectorDataBuilder b(record_len);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto ord = b.append(ids[i], record_of(record_len, static_cast<uint8_t>(i)));
    EXPECT_TRUE(ord.ok()) << error_text(ord);
  }
  return b;
}

// The header spelled out field by field.
Bytes header(uint32_t n, uint32_t flags = 0, uint32_t ids_off = 34, uint32_t base_off = 0, uint32_t residual = 0,
             uint16_t version = 1, const std::string& magic = "ZBVD") {
  // base_off 0 selects the offset a well-formed segment has, 34 + 8n, right after the ids. The
  // space id 7 and codec id 9 are fixed.
  return cat({text(magic), le16(version), le32(7), le32(9), le32(n), le32(flags), le32(ids_off),
              le32(base_off == 0 ? 34 + 8 * n : base_off), le32(residual)});
}

TEST(VectorDataSegment, ThreeRecordsOfA576ByteCodec) {
  // The third id sets high bits so all 64 bits of an id must survive.
  VectorDataBuilder b = builder_with(576, {11, 5, 0xFFFFFFFF00000001ull});
  auto payload = b.write(7, 9);
  ASSERT_TRUE(payload.ok()) << error_text(payload);
  // 34 header bytes + 3 × 8 id bytes + 3 × 576 record bytes = 1786.
  ASSERT_EQ(payload->size(), 1786u);
  EXPECT_EQ(Bytes(payload->begin(), payload->begin() + 34), header(3));
  // Bytes 26–29 hold base_block_offset: 34 + 24 = 58.
  EXPECT_EQ(load_le32(payload->data() + 26), 58u);

  auto view = VectorDataSegment::parse(*payload, 576);
  ASSERT_TRUE(view.ok()) << error_text(view);
  EXPECT_EQ(view->embedding_space_id(), 7u);
  EXPECT_EQ(view->codec_id(), 9u);
  EXPECT_EQ(view->item_count(), 3u);
  EXPECT_EQ(view->records_offset(), 58u);
  const uint64_t ids[] = {11, 5, 0xFFFFFFFF00000001ull};
  for (uint32_t i = 0; i < 3; ++i) {
    auto id = view->vector_id(i);
    ASSERT_TRUE(id.ok()) << error_text(id);
    EXPECT_EQ(*id, ids[i]);
    auto rec = view->record(i);
    ASSERT_TRUE(rec.ok()) << error_text(rec);
    EXPECT_EQ(Bytes(rec->begin(), rec->end()), record_of(576, static_cast<uint8_t>(i)));
  }
}

TEST(VectorDataSegment, OrdinalsAtAndPastTheEnd) {
  struct Case {
    std::vector<uint64_t> ids;
    uint32_t record_len;
  };
  // Odd record lengths put records and ids at unaligned addresses.
  const Case cases[] = {{{}, 576}, {{4}, 3}, {{1, 2, 3, 4, 5}, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids.size());
    auto payload = builder_with(c.record_len, c.ids).write(1, 2);
    ASSERT_TRUE(payload.ok()) << error_text(payload);
    const uint32_t n = static_cast<uint32_t>(c.ids.size());
    // Covers n = 0, 1 and 5 with record lengths 576, 3 and 13. For example, the last case is 34 +
    // 40 + 65 = 139 bytes.
    EXPECT_EQ(payload->size(), 34 + 8 * n + n * c.record_len);
    auto view = VectorDataSegment::parse(*payload, c.record_len);
    ASSERT_TRUE(view.ok()) << error_text(view);
    EXPECT_EQ(view->records_offset(), 34 + 8 * n);
    const std::string out_of_range =
        "VectorDataSegment ordinal " + std::to_string(n) + " out of range (item_count = " + std::to_string(n) + ")";
    EXPECT_EQ(error_text(view->record(n)), out_of_range);
    EXPECT_EQ(error_text(view->vector_id(n)), out_of_range);
    EXPECT_EQ(view->record(n).error().kind(), ErrorKind::Format);
    EXPECT_FALSE(view->record(0xFFFFFFFFu).ok());
    // An empty segment has no last record to check.
    if (n == 0) continue;
    auto last = view->record(n - 1);
    ASSERT_TRUE(last.ok()) << error_text(last);
    // Records end the payload, so the last record is its final record_len bytes.
    EXPECT_EQ(Bytes(last->begin(), last->end()), Bytes(payload->end() - c.record_len, payload->end()));
    EXPECT_EQ(*view->vector_id(n - 1), c.ids.back());
  }
}

TEST(VectorDataSegment, ParseRefusals) {
  const Bytes two = *builder_with(4, {1, 2}).write(7, 9);  // 34 + 16 + 8 = 58 bytes
  Bytes longer = two;
  longer.push_back(0);
  // Every payload must be refused with a Format error. "flags before residual" damages two fields
  // to show flags are checked first. With record length 5 the two-record payload would be 34 + 16
  // + 10 = 60 bytes, and with 3 it would be 56. The huge count expects 34 + 8 × 4294967295 =
  // 34359738394.
  struct Case {
    const char* name;
    Bytes payload;
    uint32_t record_len;
    std::string message;
  };
  const Case cases[] = {
      {"empty", {}, 4, "VectorDataSegment payload truncated (need 34 bytes for header, got 0)"},
      {"33 bytes", Bytes(two.begin(), two.begin() + 33), 4,
       "VectorDataSegment payload truncated (need 34 bytes for header, got 33)"},
      {"magic", header(0, 0, 34, 0, 0, 1, "ZBVE"), 4, "VectorDataSegment magic mismatch"},
      {"version", header(0, 0, 34, 0, 0, 2), 4, "VectorDataSegment version mismatch: expected 1, got 2"},
      {"flags", header(0, 16), 4, "VectorDataSegment flags reserved (must be 0), got 0x10"},
      {"flags before residual", header(0, 0xAB, 34, 0, 1), 4, "VectorDataSegment flags reserved (must be 0), got 0xab"},
      {"residual", header(0, 0, 34, 0, 34), 4, "VectorDataSegment residual_block_offset reserved (must be 0)"},
      {"ids offset", header(0, 0, 35), 4, "VectorDataSegment ids_block_offset mismatch: expected 34, got 35"},
      {"records offset", header(1, 0, 34, 34), 4, "VectorDataSegment base_block_offset mismatch: expected 42, got 34"},
      {"one byte too long", longer, 4, "VectorDataSegment payload length mismatch: expected 58, got 59"},
      {"another record length", longer, 5, "VectorDataSegment payload length mismatch: expected 60, got 59"},
      {"shorter record length", two, 3, "VectorDataSegment payload length mismatch: expected 56, got 58"},
      // The largest count the header holds: the expected length is computed
      // in 64 bits and does not wrap.
      {"huge count", header(0xFFFFFFFF, 0, 34, 34), 4,
       "VectorDataSegment base_block_offset mismatch: expected 34359738394, got 34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = VectorDataSegment::parse(c.payload, c.record_len);
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error().kind(), ErrorKind::Format);
    EXPECT_EQ(view.error().message(), c.message);
  }
  // n = 0: a bare header parses.
  auto empty = VectorDataSegment::parse(header(0), 576);
  // A bare header fits any record length, here 576, since 34 + 0 × (8 + 576) = 34.
  ASSERT_TRUE(empty.ok()) << error_text(empty);
  EXPECT_EQ(empty->item_count(), 0u);
  EXPECT_EQ(empty->records_offset(), 34u);
}

TEST(VectorDataSegment, RefusedAppendLeavesTheBuilderAsItWas) {
  VectorDataBuilder b = builder_with(576, {1, 2});
  // Snapshot of the builder before the refused appends, compared after each one.
  const std::vector<uint64_t> ids = b.ids();
  const Bytes records = b.records();
  struct Case {
    size_t len;
    std::string message;
  };
  const Case cases[] = {{575, "VectorDataSegment append: base length mismatch (expected 576, got 575)"},
                        {577, "VectorDataSegment append: base length mismatch (expected 576, got 577)"},
                        {0, "VectorDataSegment append: base length mismatch (expected 576, got 0)"}};
  for (const Case& c : cases) {
    auto ord = b.append(3, Bytes(c.len, 0xEE));
    EXPECT_EQ(error_text(ord), c.message);
    EXPECT_EQ(b.ids(), ids);
    EXPECT_EQ(b.records(), records);
  }
  auto ord = b.append(3, record_of(576, 2));
  ASSERT_TRUE(ord.ok()) << error_text(ord);
  // The refused appends took no ordinal, so the next accepted one is still 2.
  EXPECT_EQ(*ord, 2u);
}

TEST(VectorDataSegment, CountAndOffsetLimits) {
  // The limits scaled down: a count of 3 fits, a fourth ordinal does not.
  const VectorDataLimits small{3, 0xFFFFFFFFull};
  VectorDataBuilder b(2);
  for (uint32_t i = 0; i < 4; ++i) {
    // Under limit 3 the four appends get ordinals 0 to 3.
    auto ord = b.append(i, record_of(2, 1), small);
    ASSERT_TRUE(ord.ok()) << error_text(ord);
    EXPECT_EQ(*ord, i);
  }
  // The fifth append, ordinal 4, is refused and changes nothing: 4 ids and 4 × 2 = 8 record bytes
  // remain.
  auto refused = b.append(4, record_of(2, 1), small);
  EXPECT_EQ(error_text(refused), "VectorDataSegment item_count overflow");
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b.records().size(), 8u);

  struct Case {
    VectorDataLimits limits;
    std::string message;  // empty: written
  };
  // Four entries: the records block starts at 34 + 32 = 66.
  const Case cases[] = {{{3, 1000}, "VectorDataSegment item_count overflow"},
                        {{4, 65}, "base_block_offset overflow"},
                        {{4, 66}, ""},
                        {{}, ""}};
  // write checks the count of 4 against the first limit (3 refuses it) and the records offset 66
  // against the second, which 66 meets and 65 does not. Default limits also pass, and a written
  // payload is 66 + 4 × 2 = 74 bytes.
  for (const Case& c : cases) {
    auto payload = b.write(1, 1, c.limits);
    EXPECT_EQ(payload.ok() ? std::string() : payload.error().message(), c.message);
    if (payload.ok()) {
      EXPECT_EQ(payload->size(), 66u + 8u);
    }
  }
}

}  // namespace
}  // namespace zorbet
