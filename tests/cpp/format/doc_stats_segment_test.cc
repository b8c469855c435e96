#include "format/doc_stats_segment.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/columnar_bytes.h"
#include "support/text_segment_bytes.h"

namespace zorbet {
namespace {

using namespace test;

Bytes head(uint32_t n, uint32_t f) { return cat({text("ZBTS"), le16(2), le32(1), le32(n), le32(f), u8(0)}); }

DocStatsRow row(uint64_t frame, uint32_t collection, std::vector<uint32_t> fields, uint32_t total, uint32_t unique) {
  return DocStatsRow{frame, collection, 1, std::move(fields), total, unique};
}

// One row of frame 3 in collection 2 with one field of length 4: the five
// columns, valid, to be broken one at a time.
struct Columns {
  uint32_t n = 1;
  Bytes frames = le64(3);
  Bytes collection = cat({le32(1), le32(2), varint(1)});
  Bytes fields = {1, 4};
  Bytes total = {4};
  Bytes unique = {3};
  Bytes payload() const {
    return cat({head(n, 1), blob(frames), blob(collection), blob(fields), blob(total), blob(unique)});
  }
};

Columns two_rows() {
  Columns c;
  c.n = 2;
  c.frames = cat({le64(3), u8(1)});
  c.collection = cat({le32(1), le32(2), varint(2)});
  c.fields = {1, 4, 4};
  c.total = {4, 4};
  c.unique = {3, 3};
  return c;
}

TEST(DocStatsGolden, EmptyPayloadsAndAFullOne) {
  auto empty = encode_doc_stats_segment(1, std::nullopt, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, head(0, 0));
  EXPECT_EQ(empty->size(), 19u);
  SegmentRef prev = sample_ref(8);
  auto linked = encode_doc_stats_segment(1, prev, {});
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked, cat({text("ZBTS"), le16(2), le32(1), le32(0), le32(0), u8(1), segment_ref_fixed(prev)}));
  EXPECT_EQ(linked->size(), 75u);
  for (const Bytes* p : {&*empty, &*linked}) {
    auto d = decode_doc_stats_segment(*p);
    ASSERT_TRUE(d.ok()) << error_text(d);
    EXPECT_TRUE(d->rows.empty());
    Bytes extra = cat({*p, u8(0)});
    EXPECT_EQ(decode_doc_stats_segment(extra).error(), Error::format("DocStatsSegment: 1 trailing bytes (count=0)"));
  }

  std::vector<DocStatsRow> rows = {row(3, 2, {4}, 4, 3)};
  auto one = encode_doc_stats_segment(1, std::nullopt, rows);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, Columns{}.payload());

  // Frames 10, 10, 12 in collections 5, 5, 6; two fields.
  rows = {row(10, 5, {1, 300}, 7, 2), row(10, 5, {0, 2}, 1, 1), row(12, 6, {9, 70000}, 200, 150)};
  auto three = encode_doc_stats_segment(1, prev, rows);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(*three,
            cat({text("ZBTS"), le16(2), le32(1), le32(3), le32(2), u8(1), segment_ref_fixed(prev),
                 blob(cat({le64(10), Bytes{0, 2}})), blob(cat({le32(2), le32(5), varint(2), le32(6), varint(1)})),
                 blob(cat({Bytes{1, 1, 0, 9}, u8(4), le32(300), le32(2), le32(70000)})),
                 blob(cat({Bytes{7, 1}, varint(200)})), blob(cat({Bytes{2, 1}, varint(150)}))}));
  auto d = decode_doc_stats_segment(*three);
  ASSERT_TRUE(d.ok()) << error_text(d);
  EXPECT_EQ(d->previous_root, prev);
  EXPECT_EQ(d->field_count, 2u);
  EXPECT_EQ(d->rows, rows);
}

TEST(DocStatsGolden, FieldWidthIsTheNarrowestThatHoldsTheLargest) {
  struct Case {
    uint32_t largest;
    uint8_t width;
  };
  for (Case c : {Case{0, 1}, Case{255, 1}, Case{256, 2}, Case{65535, 2}, Case{65536, 4}, Case{0xFFFFFFFFu, 4}}) {
    std::vector<DocStatsRow> rows = {row(1, 1, {0}, 0, 0), row(2, 1, {c.largest}, 0, 0)};
    auto enc = encode_doc_stats_segment(1, std::nullopt, rows);
    ASSERT_TRUE(enc.ok());
    // Header 19, frame column 4 + 9, collection column 4 + 9, then the
    // field column's length and width byte.
    ASSERT_EQ(load_le32(enc->data() + 45), 1u + 2u * c.width) << c.largest;
    EXPECT_EQ((*enc)[49], c.width) << c.largest;
    auto d = decode_doc_stats_segment(*enc);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->rows, rows);
  }
}

TEST(DocStatsDecode, TheTenthVarintByte) {
  Columns c = two_rows();
  c.frames = cat({le64(0), fill(9, 0x80), u8(0x01)});
  Bytes p = c.payload();
  auto d = decode_doc_stats_segment(p);
  ASSERT_TRUE(d.ok()) << error_text(d);
  EXPECT_EQ(d->rows[1].frame_id, 1ull << 63);
  c.frames.back() = 0x80;
  p = c.payload();
  EXPECT_EQ(decode_doc_stats_segment(p).error(), Error::format("DocStatsSegment varint too long"));
}

TEST(DocStatsEncode, Refusals) {
  struct Case {
    const char* name;
    uint32_t space;
    std::vector<DocStatsRow> rows;
    TextSegmentLimits limits;
    const char* message;
  };
  DocStatsRow other = row(1, 1, {1}, 1, 1);
  other.text_space_id = 4;
  // Three rows take 8 + 2 frame bytes and 4 + 5 collection bytes.
  std::vector<DocStatsRow> three = {row(1, 1, {1}, 1, 1), row(2, 1, {1}, 1, 1), row(3, 1, {1}, 1, 1)};
  Case cases[] = {
      {"space", 1, {row(1, 1, {1}, 1, 1), other}, {}, "DocStatsSegment entry text_space_id 4 does not match header 1"},
      // The space check covers every row before the field counts are compared.
      {"space before drift",
       1,
       {row(1, 1, {1}, 1, 1), row(2, 1, {}, 1, 1), other},
       {},
       "DocStatsSegment entry text_space_id 4 does not match header 1"},
      {"drift",
       1,
       {row(1, 1, {1, 2}, 1, 1), row(7, 1, {1}, 1, 1)},
       {},
       "DocStatsSegment field_lengths width drift: row 7 has 1 fields, expected 2 (every row in a segment must "
       "share its schema)"},
      {"order",
       1,
       {row(5, 1, {}, 1, 1), row(4, 1, {}, 1, 1)},
       {},
       "DocStatsSegment frame_ids must be monotone ascending"},
      {"count", 1, three, counts(2), "DocStatsSegment record count overflow"},
      {"fields", 1, {row(1, 1, {1, 1, 1}, 1, 1)}, counts(2), "DocStatsSegment field_count overflow"},
      {"blob", 1, three, sizes(9), "DocStatsSegment blob too large"},
  };
  for (const Case& c : cases) {
    auto enc = encode_doc_stats_segment(c.space, std::nullopt, c.rows, c.limits);
    ASSERT_FALSE(enc.ok()) << c.name;
    EXPECT_EQ(enc.error(), Error::format(c.message)) << c.name << ": " << enc.error().message();
  }
  EXPECT_TRUE(encode_doc_stats_segment(1, std::nullopt, three, sizes(10)).ok());
  // A run longer than the u32 range or more runs than it holds would need
  // more rows than the row count check lets through: both stay unreachable.
}

TEST(DocStatsDecode, EveryRefusalInOrder) {
  auto truncated = [](size_t need, size_t at) {
    return "DocStatsSegment truncated: need " + std::to_string(need) + " bytes at offset " + std::to_string(at);
  };
  auto with = [](auto change) {
    Columns c;
    change(c);
    return c.payload();
  };
  Bytes good = Columns{}.payload();
  Columns no_delta = two_rows();
  no_delta.frames = le64(3);
  Columns overflow = two_rows();
  overflow.frames = cat({le64(~0ull), u8(1)});
  struct Case {
    const char* name;
    Bytes payload;
    std::string message;
  };
  Case cases[] = {
      {"empty", {}, truncated(4, 0)},
      {"magic", cat({text("ZBTP"), Bytes(good.begin() + 4, good.end())}),
       "DocStatsSegment magic mismatch: expected ZBTS, got [90, 66, 84, 80]"},
      {"version", cat({text("ZBTS"), le16(1), Bytes(good.begin() + 6, good.end())}),
       "DocStatsSegment version mismatch: expected 2, got 1"},
      {"no count", Bytes(good.begin(), good.begin() + 12), truncated(4, 10)},
      {"no field count", Bytes(good.begin(), good.begin() + 14), truncated(4, 14)},
      {"no presence", Bytes(good.begin(), good.begin() + 18), truncated(1, 18)},
      {"presence", cat({Bytes(good.begin(), good.begin() + 18), u8(2)}),
       "DocStatsSegment previous_root presence flag must be 0 or 1, got 2"},
      {"previous root", cat({Bytes(good.begin(), good.begin() + 18), u8(1), fill(10, 0)}), truncated(8, 27)},
      {"no blob", head(1, 1), truncated(4, 19)},
      {"blob", cat({head(1, 1), le32(9), le64(3)}), "DocStatsSegment blob truncated: declared 9 but only 8 bytes left"},
      {"no first frame", with([](Columns& c) { c.frames = fill(7, 0); }), truncated(8, 0)},
      {"no delta", no_delta.payload(), truncated(1, 8)},
      {"delta overflow", overflow.payload(), "DocStatsSegment frame_id delta overflow"},
      {"frame trailing", with([](Columns& c) {
         c.frames = cat({le64(3), u8(0)});
       }),
       "DocStatsSegment: 1 trailing bytes in frame_id column"},
      {"no run count", with([](Columns& c) { c.collection = {}; }), truncated(4, 0)},
      {"no run length", with([](Columns& c) {
         c.collection = cat({le32(1), le32(2)});
       }),
       truncated(1, 8)},
      {"rle total", with([](Columns& c) {
         c.collection = cat({le32(2), le32(2), varint(~0ull), le32(3), varint(2)});
       }),
       "DocStatsSegment collection RLE total overflow"},
      {"rle coverage", with([](Columns& c) {
         c.collection = cat({le32(2), le32(2), varint(1), le32(3), varint(1)});
       }),
       "DocStatsSegment collection RLE covers 2 entries but count=1"},
      {"rle count 0", with([](Columns& c) { c.collection = le32(0); }),
       "DocStatsSegment collection RLE covers 0 entries but count=1"},
      {"collection trailing", with([](Columns& c) {
         c.collection = cat({le32(1), le32(2), varint(1), u8(0)});
       }),
       "DocStatsSegment: 1 trailing bytes in collection column"},
      {"width", with([](Columns& c) {
         c.fields = {3, 4, 0, 0};
       }),
       "DocStatsSegment field width must be 1, 2, or 4; got 3"},
      {"no width", with([](Columns& c) { c.fields = {}; }), truncated(1, 0)},
      {"short value", with([](Columns& c) {
         c.fields = {4, 4, 0};
       }),
       truncated(4, 1)},
      {"fields trailing", with([](Columns& c) {
         c.fields = {1, 4, 9};
       }),
       "DocStatsSegment: 1 trailing bytes in field_lengths column"},
      {"total past u32", with([](Columns& c) { c.total = varint(1ull << 32); }),
       "DocStatsSegment total_terms exceeds u32"},
      {"total trailing", with([](Columns& c) {
         c.total = {4, 4};
       }),
       "DocStatsSegment: 1 trailing bytes in total_terms column"},
      {"no total", with([](Columns& c) { c.total = {}; }), truncated(1, 0)},
      {"unique past u32", with([](Columns& c) { c.unique = varint(1ull << 32); }),
       "DocStatsSegment unique_terms exceeds u32"},
      {"unique trailing", with([](Columns& c) {
         c.unique = {3, 0, 0};
       }),
       "DocStatsSegment: 2 trailing bytes in unique_terms column"},
      {"varint", with([](Columns& c) { c.unique = fill(10, 0x80); }), "DocStatsSegment varint too long"},
      {"no fifth blob", Bytes(good.begin(), good.end() - 5), truncated(4, good.size() - 5)},
      {"trailing", cat({good, fill(2, 0)}), "DocStatsSegment: 2 trailing bytes"},
  };
  for (const Case& c : cases) {
    auto d = decode_doc_stats_segment(c.payload);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error(), Error::format(c.message)) << c.name << ": " << d.error().message();
  }
  EXPECT_TRUE(decode_doc_stats_segment(good).ok());
}

// A row count of 2^32 - 1 in a 20-byte payload ends in a truncation, and a
// run of 2^64 - 1 rows is never expanded: the coverage check comes first.
TEST(DocStatsDecode, HugeCountsDoNotAllocate) {
  Bytes p = cat({head(0xFFFFFFFFu, 0), u8(0)});
  ASSERT_EQ(p.size(), 20u);
  EXPECT_EQ(decode_doc_stats_segment(p).error(), Error::format("DocStatsSegment truncated: need 4 bytes at offset 19"));

  Columns c;
  c.collection = cat({le32(1), le32(2), varint(~0ull)});
  EXPECT_EQ(decode_doc_stats_segment(c.payload()).error(),
            Error::format("DocStatsSegment collection RLE covers 18446744073709551615 entries but count=1"));
  // A field count of 2^32 - 1 in a short column runs out of bytes.
  p = Columns{}.payload();
  store_le32(p.data() + 14, 0xFFFFFFFFu);
  EXPECT_EQ(decode_doc_stats_segment(p).error(), Error::format("DocStatsSegment truncated: need 1 bytes at offset 2"));
}

TEST(DocStatsRoundTrip, RandomRows) {
  std::mt19937_64 rng(0xD0C57);
  for (int iter = 0; iter < 200; ++iter) {
    size_t n = rng() % 40, f = rng() % 4;
    std::vector<DocStatsRow> rows(n);
    uint64_t frame = rng() % 3 == 0 ? rng() : rng() % 1000;
    uint32_t collection = 1;
    for (DocStatsRow& r : rows) {
      uint64_t step = rng() % 5;
      frame = frame > ~0ull - step ? frame : frame + step;
      if (rng() % 4 == 0) collection = static_cast<uint32_t>(rng() % 4);
      r.frame_id = frame;
      r.collection = collection;
      r.text_space_id = 9;
      for (size_t k = 0; k < f; ++k) r.field_lengths.push_back(static_cast<uint32_t>(rng() >> (32 + rng() % 32)));
      r.total_terms = static_cast<uint32_t>(rng() >> (32 + rng() % 32));
      r.unique_terms = static_cast<uint32_t>(rng() >> (32 + rng() % 32));
    }
    std::optional<SegmentRef> prev;
    if (rng() % 2) prev = sample_ref(rng() % 100);
    auto enc = encode_doc_stats_segment(9, prev, rows);
    ASSERT_TRUE(enc.ok()) << error_text(enc);
    auto d = decode_doc_stats_segment(*enc);
    ASSERT_TRUE(d.ok()) << error_text(d);
    EXPECT_EQ(d->text_space_id, 9u);
    EXPECT_EQ(d->previous_root, prev);
    EXPECT_EQ(d->rows, rows);
  }
}

}  // namespace
}  // namespace zorbet
