/*
 * Tests two layers of the frame catalog code. The first layer is the columnar cursor's varint, u32
 * and blob reads, with their exact error text. The second is the v2 frame catalog:
 * `encode_frame_catalog_v2`, `decode_frame_catalog`, and `FrameCatalogRowReader`, which walks rows
 * one at a time. Payloads are built by hand from the `test` byte helpers as a 12-byte head, an
 * optional previous-root reference, and 23 length-prefixed blobs. Golden, refusal, round-trip and
 * damage tests check exact bytes and messages. `expect_reader_agrees` adds a check to many of
 * them: the row reader must accept and refuse exactly the payloads that decode does.
 */
#include "format/frame_catalog_segment.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "format/columnar_cursor.h"
#include "format/frame_catalog_reader.h"
#include "support/columnar_bytes.h"

namespace zorbet {
namespace {

using namespace test;

// Cursor errors built with this format start with "Fmt", and its second string is reported
// verbatim when a varint runs too long.
constexpr ColumnarFormat kTestFormat{"Fmt", "Fmt varint too long"};

// --- Cursor primitives -----------------------------------------------------

TEST(ColumnarCursor, TenthVarintByteUsesOnlyItsLowestBit) {
  // Each case pairs the tenth byte, placed after nine 0xFF bytes, with the value expected. The
  // nine bytes supply 63 one bits. Only bit 0 of the tenth byte lands, as bit 63, so 0x02 and 0x7E
  // give 0x7FFF…FF like 0x00, and 0x01 and 0x03 give all ones. The other bits are dropped, not
  // refused.
  struct Case {
    uint8_t last;
    uint64_t expect;
  };
  for (Case c : {Case{0x00, 0x7FFFFFFFFFFFFFFFull}, Case{0x01, ~0ull}, Case{0x02, 0x7FFFFFFFFFFFFFFFull},
                 Case{0x03, ~0ull}, Case{0x7E, 0x7FFFFFFFFFFFFFFFull}}) {
    Bytes b = cat({fill(9, 0xFF), u8(c.last)});
    ColumnarCursor cur(kTestFormat, b);
    uint64_t v = 0;
    ASSERT_TRUE(cur.read_varint(v).ok()) << int(c.last);
    EXPECT_EQ(v, c.expect) << int(c.last);
    EXPECT_TRUE(cur.at_end());
  }
  // A tenth byte with its continuation bit set would need an eleventh byte, so the read fails with
  // the format's own too-long message rather than a truncation message.
  for (uint8_t last : {0x80, 0x81, 0xFF}) {
    Bytes b = cat({fill(9, 0x80), u8(last)});
    ColumnarCursor cur(kTestFormat, b);
    uint64_t v = 0;
    Status s = cur.read_varint(v);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Format);
    EXPECT_EQ(s.error().message(), "Fmt varint too long");
  }
}

TEST(ColumnarCursor, OverlongFormsAndTruncationOffsets) {
  // Trailing zero groups after 0x85 are accepted, so 0x85 0x80 0x80 0x00 reads as 5, the same as
  // the one-byte form.
  Bytes overlong = {0x85, 0x80, 0x80, 0x00};
  ColumnarCursor a(kTestFormat, overlong);
  uint64_t v = 0;
  ASSERT_TRUE(a.read_varint(v).ok());
  EXPECT_EQ(v, 5u);

  // The missing byte is reported where it should have been.
  Bytes cut = {0x01, 0x80, 0x80};
  // The first varint consumes 0x01. The second starts at offset 1 and keeps asking for bytes after
  // each 0x80, so the error names offset 3, the end of the input.
  ColumnarCursor b(kTestFormat, cut);
  ASSERT_TRUE(b.read_varint(v).ok());
  Status s = b.read_varint(v);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Fmt truncated: need 1 bytes at offset 3");

  // A fixed-width read that cannot complete reports its full width at the offset where it started,
  // not the number of bytes missing.
  Bytes three = {1, 2, 3};
  ColumnarCursor c(kTestFormat, three);
  uint32_t w = 0;
  EXPECT_EQ(c.read_u32(w).error().message(), "Fmt truncated: need 4 bytes at offset 0");
}

TEST(ColumnarCursor, BlobOffsetsStartAtTheBlob) {
  // The layout is one byte, then a blob with a four-byte length prefix and two content bytes, then
  // one more byte.
  Bytes b = cat({u8(9), blob({0xAA, 0xBB}), u8(7)});
  ColumnarCursor cur(kTestFormat, b);
  uint8_t first = 0;
  ASSERT_TRUE(cur.read_u8(first).ok());
  // `inner` starts as a copy only so it has a value; `read_blob` replaces it with a cursor over
  // the blob's two content bytes, whose error offsets count from the blob start, not offset 5 of
  // the outer buffer.
  ColumnarCursor inner = cur;
  ASSERT_TRUE(cur.read_blob(inner).ok());
  EXPECT_EQ(inner.remaining(), 2u);
  uint32_t w = 0;
  EXPECT_EQ(inner.read_u32(w).error().message(), "Fmt truncated: need 4 bytes at offset 0");
  EXPECT_EQ(cur.remaining(), 1u);

  // The length prefix claims 10 bytes while only 3 follow, which gives the blob-specific
  // truncation message rather than the generic one.
  Bytes lying = cat({le32(10), fill(3, 0)});
  ColumnarCursor d(kTestFormat, lying);
  EXPECT_EQ(d.read_blob(inner).error().message(), "Fmt blob truncated: declared 10 but only 3 bytes left");
}

// --- Frame catalog ---------------------------------------------------------

FrameDesc row(uint64_t id, int64_t created) {
  // Rows built here share collection 2, and `updated_at` equals `created_at`, so their update
  // offset is zero unless a test changes it.
  FrameDesc r;
  r.frame_id = id;
  r.collection_id = 2;
  r.created_at = created;
  r.updated_at = created;
  return r;
}

// Splits an encoded payload into its 23 blob contents.
std::vector<Bytes> blobs_of(const Bytes& payload) {
  // Byte 10 is the previous-root flag. The head is 12 bytes, and with the flag set a 56-byte
  // segment reference follows (8+8+8+32), so blobs start at 68. Each blob is then a little-endian
  // u32 length and that many bytes. This is meant only for payloads the encoder produced.
  size_t pos = payload[10] == 1 ? 68 : 12;
  std::vector<Bytes> out;
  while (pos < payload.size()) {
    uint32_t len = load_le32(payload.data() + pos);
    out.emplace_back(payload.begin() + pos + 4, payload.begin() + pos + 4 + len);
    pos += 4 + len;
  }
  return out;
}

// Builds the 12-byte head: magic, version 2, row count, previous-root flag 0 and reserved byte 0.
Bytes head(uint32_t count) { return cat({text("ZBF2"), le16(2), le32(count), u8(0), u8(0)}); }

// What the row reader makes of a payload: its rows, or nothing when it
// refuses the payload.
std::optional<DecodedFrameCatalog> read_rows(ByteSpan payload) {
  // The reader needs `read_head`, then `begin_rows`, then `next` and `row` in that order. Either
  // step failing, or `failed()` after the loop, counts as a refusal.
  FrameCatalogRowReader reader;
  if (!reader.read_head(payload).ok() || !reader.begin_rows()) return std::nullopt;
  DecodedFrameCatalog out;
  out.previous_root = reader.previous_root();
  while (reader.next()) out.rows.push_back(reader.row());
  if (reader.failed()) return std::nullopt;
  // Past the end it stays at the end.
  if (reader.next() || reader.failed()) return std::nullopt;
  return out;
}

// The row reader refuses exactly what decode refuses, and otherwise yields
// decode's rows; a refused head carries decode's own error.
void expect_reader_agrees(ByteSpan payload, const std::string& label) {
  // Decodes the payload once as a whole and once through the row reader, so a mismatch shows which
  // side refused.
  SCOPED_TRACE(label);
  auto decoded = decode_frame_catalog(payload);
  auto read = read_rows(payload);
  ASSERT_EQ(read.has_value(), decoded.ok())
      << (decoded.ok() ? "reader refused a payload that decodes" : "reader accepted: " + decoded.error().message());
  if (read) {
    EXPECT_EQ(read->rows, decoded->rows);
    EXPECT_EQ(read->previous_root, decoded->previous_root);
  }
  // A fresh reader isolates the head check from state left by `read_rows`. When the head alone
  // fails, its error must equal decode's error, not merely also fail.
  FrameCatalogRowReader head_only;
  Status head = head_only.read_head(payload);
  if (!head.ok()) {
    EXPECT_EQ(head.error(), decoded.error());
  }
}

TEST(FrameCatalogGolden, EmptyCatalogIs12Or68Bytes) {
  // With no previous root and no rows, only the head is written. Its layout is magic, version 2 as
  // a little-endian u16, count 0, flag 0 and reserved 0, with no blobs at all.
  auto plain = encode_frame_catalog_v2(std::nullopt, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, (Bytes{'Z', 'B', 'F', '2', 2, 0, 0, 0, 0, 0, 0, 0}));

  // Setting a previous root sets flag byte 10 to 1 and appends the 56-byte fixed reference, giving
  // 12 + 56 = 68 bytes.
  SegmentRef prev = sample_ref(9);
  auto linked = encode_frame_catalog_v2(prev, {});
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(*linked, cat({text("ZBF2"), le16(2), le32(0), u8(1), u8(0), segment_ref_fixed(prev)}));
  EXPECT_EQ(linked->size(), 68u);

  // Whatever follows the head of an empty catalog is not looked at.
  for (Bytes p : {*plain, *linked}) {
    // Two junk bytes follow each head. A count of zero means no blob is read, so they must not
    // cause a refusal.
    p.insert(p.end(), {0xDE, 0xAD});
    auto d = decode_frame_catalog(p);
    ASSERT_TRUE(d.ok()) << error_text(d);
    EXPECT_TRUE(d->rows.empty());
    expect_reader_agrees(p, "empty");
    // After the two extra bytes, the linked payload is 68 + 2 = 70 bytes, which is how the loop
    // tells which of the two it holds.
    EXPECT_EQ(d->previous_root, p.size() == 70 ? std::optional<SegmentRef>(prev) : std::nullopt);
  }
}

TEST(FrameCatalogGolden, OneRowFullPayload) {
  // One row gives 7 column blobs followed by 8 presence and value blob pairs, 23 in all.
  auto enc = encode_frame_catalog_v2(std::nullopt, {row(1, 100)});
  ASSERT_TRUE(enc.ok());
  // An absent optional field is a presence blob holding only a zero count, followed by an empty
  // values blob.
  Bytes absent = cat({blob(le32(0)), blob({})});
  // Role, status and payload encoding are each a run-length u8 column. For one row holding zero,
  // that is one run, value 0 and length 1.
  Bytes rle_zero = blob(cat({le32(1), u8(0), varint(1)}));
  Bytes expect = cat({head(1), blob(le64(1)), blob(cat({le32(1), le32(2), varint(1)})), rle_zero, rle_zero,
                      rle_zero, blob(le64(100)), blob(zz(0))});
  // The eight absent pairs stand for payload_ref, metadata_ref, three reserved refs,
  // parent_frame_id and two reserved u32 fields, in the blob order used by the decode cases below.
  for (int i = 0; i < 8; ++i) expect = cat({expect, absent});
  EXPECT_EQ(*enc, expect);
  EXPECT_EQ(absent, (Bytes{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(FrameCatalogGolden, CreatedAtDeltaOfDeltasAndPayloadRefDeltas) {
  // Times 100, 110, 120, 125 give deltas 10, 10, 5, and payload refs appear on rows 0 and 2 only.
  std::vector<FrameDesc> rows = {row(1, 100), row(2, 110), row(3, 120), row(4, 125)};
  rows[0].payload_ref = PayloadRef{7, 0, 5};
  rows[2].payload_ref = PayloadRef{7, 5, 3};
  auto enc = encode_frame_catalog_v2(std::nullopt, rows);
  ASSERT_TRUE(enc.ok());
  auto b = blobs_of(*enc);
  ASSERT_EQ(b.size(), 23u);
  // The created_at blob holds the base 100, the first delta as zigzag 10 (0x14), then deltas of
  // deltas 0 and -5 as zigzag (0x00, 0x09).
  EXPECT_EQ(b[5], cat({le64(100), Bytes{0x14, 0x00, 0x09}}));
  // The presence indices are delta coded: the count is 2, then row 0, then a step of 2 to reach
  // row 2.
  EXPECT_EQ(b[7], cat({le32(2), varint(0), varint(2)}));
  // The first ref stores segment 7 as a full u64, then 0x00 for offset 0 and 0x05 for length 5.
  // The second stores segment delta 0, offset delta 5 as zigzag 0x0A, then 0x03.
  EXPECT_EQ(b[8], (Bytes{7, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x05, 0x00, 0x0A, 0x03}));
  auto dec = decode_frame_catalog(*enc);
  ASSERT_TRUE(dec.ok()) << error_text(dec);
  EXPECT_EQ(dec->rows, rows);
}

TEST(FrameCatalogEncode, EqualIdsAndNegativeUpdateOffsetsRoundTrip) {
  // Equal ids are accepted as monotone ascending; the second id is written as a varint delta of 0.
  std::vector<FrameDesc> rows = {row(5, 100), row(5, 100)};
  rows[1].updated_at = 40;  // earlier than created_at
  auto enc = encode_frame_catalog_v2(std::nullopt, rows);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(blobs_of(*enc)[0], cat({le64(5), u8(0)}));
  // Update offsets are `updated_at - created_at` in zigzag form, so row 1 stores 40 - 100 = -60.
  EXPECT_EQ(blobs_of(*enc)[6], cat({zz(0), zz(-60)}));
  auto dec = decode_frame_catalog(*enc);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(dec->rows, rows);
}

TEST(FrameCatalogEncode, RefusalsCarryTheirMessages) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    std::vector<FrameDesc> rows;
    const char* message;
  };
  std::vector<Case> cases;
  // A decreasing frame id is the first check the encoder refuses.
  cases.push_back({"decreasing id", {row(5, 0), row(4, 0)},
                   "FrameCatalog frame_ids must be monotone ascending in v2 columnar layout"});
  // The step from int64 min to int64 max is 2^64 - 1, which does not fit in an i64 delta.
  cases.push_back({"created delta", {row(1, kMin), row(2, kMax)}, "FrameCatalog created_at delta overflow"});
  // The deltas are kMax and -2. Their difference is -2 - kMax = kMin - 1, one below the i64 range.
  cases.push_back({"created delta of delta", {row(1, 0), row(2, kMax), row(3, kMax - 2)},
                   "FrameCatalog created_at delta-of-delta overflow"});
  {
    // The offset is kMax - kMin, about 2^64, which overflows.
    std::vector<FrameDesc> r = {row(1, kMin)};
    r[0].updated_at = kMax;
    cases.push_back({"updated offset", r, "FrameCatalog updated_at offset overflow"});
  }
  {
    // Each case below steps a u64 segment id or offset from 0 to 2^64 - 1, a difference outside
    // i64.
    std::vector<FrameDesc> r = {row(1, 0), row(2, 0)};
    r[0].payload_ref = PayloadRef{0, 0, 1};
    r[1].payload_ref = PayloadRef{~0ull, 0, 1};
    cases.push_back({"segment delta", r, "FrameCatalog segment_id delta out of i64 range"});
    r[1].payload_ref = PayloadRef{0, ~0ull, 1};
    cases.push_back({"offset delta", r, "FrameCatalog bytes_offset delta out of i64 range"});
    // The segment id difference is checked before the offset difference.
    r[1].payload_ref = PayloadRef{~0ull, ~0ull, 1};
    cases.push_back({"segment first", r, "FrameCatalog segment_id delta out of i64 range"});
  }
  for (const Case& c : cases) {
    auto enc = encode_frame_catalog_v2(std::nullopt, c.rows);
    ASSERT_FALSE(enc.ok()) << c.name;
    EXPECT_EQ(enc.error().kind(), ErrorKind::Format) << c.name;
    EXPECT_EQ(enc.error().message(), c.message) << c.name;
  }
  // Exactly representable extremes pass: a segment id step of -2^63.
  std::vector<FrameDesc> r = {row(1, kMin), row(2, kMax)};
  // Here the created delta is exactly kMax, and row 0's update offset is kMin - 0 = kMin; both
  // stay in range.
  r[0].created_at = 0;
  r[1].created_at = kMax;
  // The segment id step from 2^63 down to 0 is exactly -2^63, the lowest i64, so it encodes and
  // decodes back.
  r[0].payload_ref = PayloadRef{1ull << 63, 0, 0};
  r[1].payload_ref = PayloadRef{0, 0, 0};
  auto enc = encode_frame_catalog_v2(std::nullopt, r);
  ASSERT_TRUE(enc.ok()) << error_text(enc);
  auto dec = decode_frame_catalog(*enc);
  ASSERT_TRUE(dec.ok()) << error_text(dec);
  EXPECT_EQ(dec->rows, r);
}

// Times within the frame-time bound always encode; the encoder's own limits
// are reached exactly and refused one past, with their messages.
TEST(FrameCatalogEncode, TimesAtTheFrameTimeBound) {
  constexpr int64_t kBound = kFrameTimeLimit;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t k62 = int64_t{1} << 62;
  // Row ids count up from 1, and each pair gives `created_at` and `updated_at`.
  auto rows_at = [](std::vector<std::pair<int64_t, int64_t>> times) {
    std::vector<FrameDesc> rows;
    for (const auto& [created, updated] : times) {
      FrameDesc r = row(rows.size() + 1, created);
      r.updated_at = updated;
      rows.push_back(r);
    }
    return rows;
  };
  // The second case has delta kMax and offset kMax. The third has deltas 2^62 and -2^62, whose
  // difference is exactly -2^63. The fourth has deltas -2^62 and 2^62 - 1, whose difference is
  // exactly 2^63 - 1.
  const std::vector<std::vector<FrameDesc>> accepted = {
      // Deltas of 2^61 both ways, a delta of deltas of -2^62, offsets of
      // 2^61 both ways.
      rows_at({{-kBound, kBound}, {kBound, -kBound}, {-kBound, -kBound}}),
      rows_at({{0, kMax}, {kMax, kMax}}),
      rows_at({{0, 0}, {k62, 0}, {0, 0}}),
      rows_at({{0, 0}, {-k62, 0}, {-1, 0}}),
  };
  for (const auto& rows : accepted) {
    auto enc = encode_frame_catalog_v2(std::nullopt, rows);
    ASSERT_TRUE(enc.ok()) << error_text(enc);
    auto dec = decode_frame_catalog(*enc);
    ASSERT_TRUE(dec.ok()) << error_text(dec);
    EXPECT_EQ(dec->rows, rows);
    expect_reader_agrees(*enc, "at the limit");
  }
  struct Case {
    const char* name;
    std::vector<FrameDesc> rows;
    const char* message;
  };
  // Each refused case is one past an accepted edge. A delta of kMax + 1 overflows. Deltas 2^62 and
  // -2^62 - 1 differ by -2^63 - 1. Deltas -2^62 and 2^62 differ by 2^63. Offsets kMax + 1 and kMin
  // - 1 overflow.
  const Case refused[] = {
      {"delta one past", rows_at({{-1, 0}, {kMax, kMax}}), "FrameCatalog created_at delta overflow"},
      {"delta of deltas one past", rows_at({{0, 0}, {k62, 0}, {-1, 0}}),
       "FrameCatalog created_at delta-of-delta overflow"},
      {"delta of deltas one past above", rows_at({{0, 0}, {-k62, 0}, {0, 0}}),
       "FrameCatalog created_at delta-of-delta overflow"},
      {"update offset one past", rows_at({{-1, kMax}}), "FrameCatalog updated_at offset overflow"},
      {"update offset one past below", rows_at({{1, kMin}}), "FrameCatalog updated_at offset overflow"},
  };
  for (const Case& c : refused) {
    auto enc = encode_frame_catalog_v2(std::nullopt, c.rows);
    ASSERT_FALSE(enc.ok()) << c.name;
    EXPECT_EQ(enc.error().kind(), ErrorKind::Format) << c.name;
    EXPECT_EQ(enc.error().message(), c.message) << c.name;
  }
}

// Checksum bytes are random. Shifting offset and length right by a random 0 to 63 bits spreads
// them from single digits to full 64-bit values.
MetadataRef random_meta(std::mt19937_64& rng) {
  MetadataRef m;
  m.segment_id = rng();
  m.offset = rng() >> (rng() % 64);
  m.length = rng() >> (rng() % 64);
  for (auto& b : m.checksum) b = static_cast<uint8_t>(rng());
  return m;
}

TEST(FrameCatalogRoundTrip, RandomRowsSurviveEncodeDecode) {
  // The fixed seed makes every run see the same 200 catalogs.
  std::mt19937_64 rng(0x5EED0105);
  for (int iter = 0; iter < 200; ++iter) {
    // `n` ranges from 0 to 39, so empty catalogs are covered too.
    size_t n = rng() % 40;
    std::vector<FrameDesc> rows;
    uint64_t id = rng() % 1000;
    auto pick = [&](int pct) { return static_cast<int>(rng() % 100) < pct; };
    // Created times fall in [-wide, wide). With wide = 2^60, deltas stay under 2^61 and deltas of
    // deltas under 2^62, inside the encoder's limits.
    int64_t wide = pick(10) ? (int64_t{1} << 60) : 1000;  // deltas of deltas stay in range
    for (size_t i = 0; i < n; ++i) {
      FrameDesc r;
      // Ids never decrease: each step is a large jump, zero (a repeated id) or one.
      id += pick(20) ? rng() % 100000 : (pick(10) ? 0 : 1);
      r.frame_id = id;
      r.collection_id = pick(70) ? 3 : static_cast<uint32_t>(rng());
      r.role = static_cast<FrameRole>(rng() % 3);
      r.status = static_cast<FrameStatus>(rng() % 2);
      r.payload_encoding = static_cast<PayloadEncoding>(rng() % 3);
      // Role, status and encoding are drawn from 0–2, 0–1 and 0–2, the discriminants the decoder
      // accepts; update offsets stay within ±100.
      r.created_at = static_cast<int64_t>(rng() % (2 * wide)) - wide;
      r.updated_at = r.created_at + static_cast<int64_t>(rng() % 200) - 100;
      // Segments 0–4 and offsets below 2^40 keep payload_ref deltas well inside i64.
      if (pick(60)) r.payload_ref = PayloadRef{rng() % 5, rng() % (1ull << 40), rng() % 100000};
      if (pick(50)) r.metadata_ref = random_meta(rng);
      if (pick(10)) r.reserved_ref_1 = random_meta(rng);
      if (pick(10)) r.reserved_ref_2 = random_meta(rng);
      if (pick(10)) r.reserved_ref_3 = random_meta(rng);
      if (pick(30)) r.parent_frame_id = rng();
      if (pick(10)) r.reserved_u32_1 = static_cast<uint32_t>(rng());
      if (pick(10)) r.reserved_u32_2 = static_cast<uint32_t>(rng());
      rows.push_back(r);
    }
    // In about half the iterations the catalog is linked, which exercises the 68-byte head.
    std::optional<SegmentRef> prev;
    if (pick(50)) prev = sample_ref(rng() % 1000);
    auto enc = encode_frame_catalog_v2(prev, rows);
    ASSERT_TRUE(enc.ok()) << error_text(enc);
    auto dec = decode_frame_catalog(*enc);
    ASSERT_TRUE(dec.ok()) << "iter " << iter << ": " << error_text(dec);
    expect_reader_agrees(*enc, "iter " + std::to_string(iter));
    EXPECT_EQ(dec->previous_root, prev);
    ASSERT_EQ(dec->rows, rows) << "iter " << iter;
  }
}

// A valid two-row body, blob by blob, that each decoder case damages.
struct Body {
  // One entry per blob, in the same order as the encoded payload, so a test can replace any single
  // column.
  std::array<Bytes, 23> b;
  // Ids are 1 and 1 + 1. Collection 5 is one run of length 2. The three u8 columns are one zero
  // run of length 2. Created times are 100 and 100 + 10. Both update offsets are 0, and every
  // optional pair is empty.
  Body() {
    b[0] = cat({le64(1), varint(1)});
    b[1] = cat({le32(1), le32(5), varint(2)});
    for (int i = 2; i < 5; ++i) b[i] = cat({le32(1), u8(0), varint(2)});
    b[5] = cat({le64(100), zz(10)});
    b[6] = cat({zz(0), zz(0)});
    for (int i = 7; i < 23; i += 2) {
      b[i] = le32(0);
      b[i + 1] = {};
    }
  }
  // Passing a count other than 2 makes the head disagree with the columns, which tests coverage
  // checks.
  Bytes payload(uint32_t count = 2) const {
    Bytes out = head(count);
    for (const Bytes& x : b) out = cat({out, blob(x)});
    return out;
  }
};

// A 32-byte checksum filler; metadata values end with these bytes after their varint offset and
// length.
Bytes digest_bytes() { return fill(32, 0xAB); }

TEST(FrameCatalogDecode, BaseBodyDecodes) {
  auto d = decode_frame_catalog(Body().payload());
  ASSERT_TRUE(d.ok()) << error_text(d);
  ASSERT_EQ(d->rows.size(), 2u);
  EXPECT_EQ(d->rows[1].frame_id, 2u);
  EXPECT_EQ(d->rows[1].created_at, 110);
  EXPECT_EQ(d->rows[1].collection_id, 5u);
}

TEST(FrameCatalogDecode, EveryMessageWithItsKind) {
  constexpr uint64_t kU32 = 0xFFFFFFFFull;
  struct Case {
    const char* name;
    std::function<Bytes()> payload;
    std::string message;
  };
  // Each case builds a fresh Body inside its lambda. The payload is rebuilt on every call, so
  // decode and the reader both see the same bytes.
  auto with = [](std::function<void(Body&)> f, uint32_t count = 2) {
    return [f, count]() {
      Body body;
      f(body);
      return body.payload(count);
    };
  };
  const Bytes ref_fixed = segment_ref_fixed(sample_ref(3));
  // Head errors give offsets within the whole payload, and body errors give offsets within the
  // damaged blob. Two runs of 2^64 - 1 are reported as 36893488147419103230 rows, so run lengths
  // are summed without 64-bit wraparound. Row coverage is checked before values, and a short
  // values blob is reported before an out-of-range presence index. Reserved refs share the
  // metadata messages. Stray bytes are refused in RLE, presence, metadata and optional value
  // blobs.
  std::vector<Case> cases = {
      {"short magic", [] { return text("ZBF"); }, "FrameCatalog truncated: need 4 bytes at offset 0"},
      {"magic", [] { return text("XBF2\x02"); }, "FrameCatalog magic mismatch: expected ZBF2, got [88, 66, 70, 50]"},
      {"zero magic", [] { return fill(12, 0); }, "FrameCatalog magic mismatch: expected ZBF2, got [0, 0, 0, 0]"},
      {"short version", [] { return text("ZBF2\x02"); }, "FrameCatalog truncated: need 2 bytes at offset 4"},
      {"version", [] { return cat({text("ZBF2"), le16(3), le32(0), u8(0), u8(0)}); },
       "FrameCatalog version mismatch: expected 2, got 3"},
      {"short count", [] { return cat({text("ZBF2"), le16(2), fill(3, 0)}); },
       "FrameCatalog truncated: need 4 bytes at offset 6"},
      {"no flag", [] { return cat({text("ZBF2"), le16(2), le32(0)}); },
       "FrameCatalog truncated: need 1 bytes at offset 10"},
      {"no reserved", [] { return cat({text("ZBF2"), le16(2), le32(0), u8(2)}); },
       "FrameCatalog truncated: need 1 bytes at offset 11"},
      {"flag 2", [] { return cat({text("ZBF2"), le16(2), le32(0), u8(2), u8(0)}); },
       "FrameCatalog previous_root flag must be 0 or 1, got 2"},
      {"root id", [] { return cat({text("ZBF2"), le16(2), le32(0), u8(1), u8(0), fill(7, 0)}); },
       "FrameCatalog truncated: need 8 bytes at offset 12"},
      {"root offset", [] { return cat({text("ZBF2"), le16(2), le32(0), u8(1), u8(0), fill(15, 0)}); },
       "FrameCatalog truncated: need 8 bytes at offset 20"},
      {"root length", [] { return cat({text("ZBF2"), le16(2), le32(0), u8(1), u8(0), fill(23, 0)}); },
       "FrameCatalog truncated: need 8 bytes at offset 28"},
      {"root digest", [&] { return cat({text("ZBF2"), le16(2), le32(0), u8(1), u8(0), fill(55, 0)}); },
       "FrameCatalog truncated: need 32 bytes at offset 36"},
      {"no blobs", [] { return head(1); }, "FrameCatalog truncated: need 4 bytes at offset 12"},
      {"blob past end", [] { return cat({head(1), le32(100), fill(3, 0)}); },
       "FrameCatalog blob truncated: declared 100 but only 3 bytes left"},
      {"short first id", with([](Body& b) { b.b[0] = fill(7, 0); }),
       "FrameCatalog truncated: need 8 bytes at offset 0"},
      {"id varint missing", with([](Body& b) { b.b[0] = cat({le64(1), u8(0x80)}); }),
       "FrameCatalog truncated: need 1 bytes at offset 9"},
      {"id varint too long", with([](Body& b) { b.b[0] = cat({le64(1), fill(9, 0x80), u8(0x80)}); }),
       "FrameCatalog varint too long"},
      {"id overflow", with([](Body& b) { b.b[0] = cat({le64(~0ull), varint(1)}); }),
       "FrameCatalog frame_id delta overflow"},
      {"rle u32 short", with([](Body& b) { b.b[1] = fill(3, 0); }),
       "FrameCatalog truncated: need 4 bytes at offset 0"},
      {"rle u32 value short", with([](Body& b) { b.b[1] = cat({le32(1), fill(3, 0)}); }),
       "FrameCatalog truncated: need 4 bytes at offset 4"},
      {"rle u32 covers", with([](Body& b) { b.b[1] = cat({le32(2), le32(5), varint(2), le32(6), varint(1)}); }),
       "FrameCatalog RLE u32 covers 3 rows but count=2"},
      {"rle u32 trailing", with([](Body& b) { b.b[1] = cat({b.b[1], u8(0)}); }),
       "FrameCatalog RLE u32 trailing: 1 bytes"},
      {"rle u8 covers", with([](Body& b) { b.b[2] = cat({le32(1), u8(0), varint(1)}); }),
       "FrameCatalog RLE u8 covers 1 rows but count=2"},
      {"rle u8 trailing", with([](Body& b) { b.b[3] = cat({b.b[3], u8(0), u8(0)}); }),
       "FrameCatalog RLE u8 trailing: 2 bytes"},
      {"rle run sums past 2^64",
       with([](Body& b) { b.b[1] = cat({le32(2), le32(5), varint(~0ull), le32(5), varint(~0ull)}); }),
       "FrameCatalog RLE u32 covers 36893488147419103230 rows but count=2"},
      {"role", with([](Body& b) { b.b[2] = cat({le32(2), u8(0), varint(1), u8(3), varint(1)}); }),
       "FrameCatalog unknown role disc 3"},
      {"status", with([](Body& b) { b.b[3] = cat({le32(1), u8(2), varint(2)}); }),
       "FrameCatalog unknown status disc 2"},
      {"encoding", with([](Body& b) { b.b[4] = cat({le32(1), u8(3), varint(2)}); }),
       "FrameCatalog unknown payload_encoding disc 3"},
      // Coverage is tested before the values.
      {"role covers first", with([](Body& b) { b.b[2] = cat({le32(1), u8(9), varint(1)}); }),
       "FrameCatalog RLE u8 covers 1 rows but count=2"},
      {"created short", with([](Body& b) { b.b[5] = fill(4, 0); }),
       "FrameCatalog truncated: need 8 bytes at offset 0"},
      {"created delta",
       with(
           [](Body& b) {
             // Three rows with ids 1, 2 and 3 make room for a second delta.
             b.b[0] = cat({le64(1), varint(1), varint(1)});
             b.b[1] = cat({le32(1), le32(0), varint(3)});
             for (int i = 2; i < 5; ++i) b.b[i] = cat({le32(1), u8(0), varint(3)});
             // Starting from base 0, the first delta kMax reaches kMax. Adding a delta of deltas
             // of 1 makes the next delta kMax + 1, which overflows.
             b.b[5] = cat({le64(0), zz(std::numeric_limits<int64_t>::max()), zz(1)});
           },
           3),
       "FrameCatalog created delta overflow"},
      {"created value", with([](Body& b) { b.b[5] = cat({le64(std::numeric_limits<int64_t>::max()), zz(1)}); }),
       "FrameCatalog created value overflow"},
      {"updated", with([](Body& b) {
         // Both rows have created_at kMax, so an update offset of 1 overflows.
         b.b[5] = cat({le64(std::numeric_limits<int64_t>::max()), zz(0)});
         b.b[6] = cat({zz(0), zz(1)});
       }),
       "FrameCatalog updated_at overflow"},
      {"updated short", with([](Body& b) { b.b[6] = zz(0); }), "FrameCatalog truncated: need 1 bytes at offset 1"},
      {"presence short", with([](Body& b) { b.b[7] = fill(2, 0); }),
       "FrameCatalog truncated: need 4 bytes at offset 0"},
      {"presence trailing n=0", with([](Body& b) { b.b[9] = cat({le32(0), u8(1)}); }),
       "FrameCatalog presence trailing: 1 bytes"},
      {"presence trailing", with([](Body& b) { b.b[17] = cat({le32(1), varint(0), u8(7)}); }),
       "FrameCatalog presence trailing: 1 bytes"},
      {"presence first overflow", with([](Body& b) { b.b[7] = cat({le32(1), varint(kU32 + 1)}); }),
       "FrameCatalog presence index overflow"},
      {"presence running overflow", with([](Body& b) { b.b[7] = cat({le32(2), varint(kU32), varint(1)}); }),
       "FrameCatalog presence index overflow"},
      {"presence missing entry", with([](Body& b) { b.b[7] = cat({le32(2), varint(0)}); }),
       "FrameCatalog truncated: need 1 bytes at offset 5"},
      {"payload_ref oob", with([](Body& b) {
         // The presence index 2 is one past the last row of a two-row body.
         b.b[7] = cat({le32(1), varint(2)});
         b.b[8] = cat({le64(1), varint(0), varint(1)});
       }),
       "FrameCatalog payload_ref presence index 2 out of bounds (count=2)"},
      // The value is read before the row number is checked.
      {"payload_ref value first", with([](Body& b) {
         // The values blob is too short for even the first 8-byte segment id, and this error wins
         // over the out-of-range index.
         b.b[7] = cat({le32(1), varint(2)});
         b.b[8] = fill(3, 0);
       }),
       "FrameCatalog truncated: need 8 bytes at offset 0"},
      {"metadata oob", with([](Body& b) {
         b.b[9] = cat({le32(1), varint(2)});
         b.b[10] = cat({le64(1), varint(0), varint(1), digest_bytes()});
       }),
       "FrameCatalog metadata presence index 2 out of bounds (count=2)"},
      {"reserved_ref_3 oob", with([](Body& b) {
         b.b[15] = cat({le32(1), varint(7)});
         b.b[16] = cat({le64(1), varint(0), varint(1), digest_bytes()});
       }),
       "FrameCatalog metadata presence index 7 out of bounds (count=2)"},
      {"metadata digest short", with([](Body& b) {
         // Metadata values are an 8-byte segment id, varint offset 0 and varint length 1, so the
         // 32-byte digest starts at offset 10 and only 31 bytes remain.
         b.b[11] = cat({le32(1), varint(0)});
         b.b[12] = cat({le64(1), varint(0), varint(1), fill(31, 0)});
       }),
       "FrameCatalog truncated: need 32 bytes at offset 10"},
      {"metadata trailing", with([](Body& b) { b.b[10] = u8(0); }),
       "FrameCatalog metadata values trailing: 1 bytes"},
      {"parent oob", with([](Body& b) {
         // This index is out of range for the parent_frame_id pair, which uses the optional u64
         // messages.
         b.b[17] = cat({le32(1), varint(2)});
         b.b[18] = varint(9);
       }),
       "FrameCatalog optional u64 presence index 2 out of bounds (count=2)"},
      {"parent trailing", with([](Body& b) { b.b[18] = u8(0); }),
       "FrameCatalog optional u64 values trailing: 1 bytes"},
      {"u32 overflow", with([](Body& b) {
         // 2^32 does not fit the u32 field, so the decoder refuses it.
         b.b[19] = cat({le32(1), varint(5)});
         b.b[20] = varint(kU32 + 1);
       }),
       "FrameCatalog optional u32 overflow"},
      {"u32 oob", with([](Body& b) {
         b.b[21] = cat({le32(1), varint(2)});
         b.b[22] = varint(kU32);
       }),
       "FrameCatalog optional u32 presence index 2 out of bounds (count=2)"},
      {"u32 trailing", with([](Body& b) { b.b[22] = u8(0); }),
       "FrameCatalog optional u32 values trailing: 1 bytes"},
      {"missing last blob",
       [] {
         // The last blob is empty, so removing 4 bytes drops exactly its length prefix, and the
         // error names that offset in the whole payload.
         Bytes p = Body().payload();
         p.resize(p.size() - 4);
         return p;
       },
       "FrameCatalog truncated: need 4 bytes at offset " + std::to_string(Body().payload().size() - 4)},
  };
  // Every case must fail as a format error with its exact message, and the row reader must refuse
  // it as well.
  for (const Case& c : cases) {
    auto d = decode_frame_catalog(c.payload());
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().kind(), ErrorKind::Format) << c.name;
    EXPECT_EQ(d.error().message(), c.message) << c.name;
    expect_reader_agrees(c.payload(), c.name);
  }
}

TEST(FrameCatalogDecode, TolerancesOfTheFormat) {
  // Reserved byte 0xFF, bytes left in frame_id, created_at, updated_at and
  // payload_ref values blobs, empty runs of out-of-range values, and bytes
  // after the last blob are all accepted.
  Body body;
  // Stray bytes after the frame_id deltas are ignored.
  body.b[0] = cat({body.b[0], u8(0x42)});
  // The first run has out-of-range value 7 but length 0, so it covers no row. The second run gives
  // both rows value 1, which decodes as `FrameRole::Child`.
  body.b[2] = cat({le32(2), u8(7), varint(0), u8(1), varint(2)});
  body.b[5] = cat({body.b[5], u8(0x42)});
  body.b[6] = cat({body.b[6], u8(0x42)});
  body.b[8] = u8(0x42);
  Bytes p = cat({body.payload(), u8(0x99)});
  // The reserved head byte is not checked, and the 0x99 after the last blob is ignored.
  p[11] = 0xFF;
  auto d = decode_frame_catalog(p);
  ASSERT_TRUE(d.ok()) << error_text(d);
  EXPECT_EQ(d->rows[0].role, FrameRole::Child);
  expect_reader_agrees(p, "tolerances");
}

TEST(FrameCatalogDecode, RepeatedPresenceRowKeepsTheLaterValue) {
  Body body;
  // Presence indices 1 and then 1 + 0 name row 1 twice. The later value 20 wins, and row 0 stays
  // without a parent.
  body.b[17] = cat({le32(2), varint(1), varint(0)});
  body.b[18] = cat({varint(10), varint(20)});
  auto d = decode_frame_catalog(body.payload());
  ASSERT_TRUE(d.ok()) << error_text(d);
  EXPECT_FALSE(d->rows[0].parent_frame_id.has_value());
  EXPECT_EQ(d->rows[1].parent_frame_id, std::optional<uint64_t>(20));
  expect_reader_agrees(body.payload(), "repeated presence row");
}

TEST(FrameCatalogDecode, HostileCountsFailFastWithoutLargeAllocations) {
  struct Case {
    const char* name;
    Bytes payload;
    const char* message;
  };
  Body runs_huge;
  // The run length is 2^63 - 1, reported as is rather than clamped to the row count.
  runs_huge.b[1] = cat({le32(1), le32(5), varint(~0ull >> 1)});
  Body presence_huge;
  // The presence count claims 2^32 - 1 entries but holds one, so the read fails at the second
  // entry, offset 5.
  presence_huge.b[9] = cat({le32(0xFFFFFFFF), varint(0)});
  Body runs_many;
  // The run count claims 2^32 - 1 runs, but the blob ends after the first run, at offset 6 (4 + 1
  // + 1).
  runs_many.b[2] = cat({le32(0xFFFFFFFF), u8(0), varint(1)});
  // The head claims 2^32 - 1 rows, but the id blob holds only the base id, so the first missing
  // delta at offset 8 ends the decode.
  std::vector<Case> cases = {
      // Four billion declared rows backed by a single id.
      {"row count", cat({head(0xFFFFFFFF), blob(le64(1)), blob({})}),
       "FrameCatalog truncated: need 1 bytes at offset 8"},
      {"run length", runs_huge.payload(), "FrameCatalog RLE u32 covers 9223372036854775807 rows but count=2"},
      {"presence count", presence_huge.payload(), "FrameCatalog truncated: need 1 bytes at offset 5"},
      {"run count", runs_many.payload(), "FrameCatalog truncated: need 1 bytes at offset 6"},
  };
  for (const Case& c : cases) {
    auto d = decode_frame_catalog(c.payload);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.error().message(), c.message) << c.name;
    expect_reader_agrees(c.payload, c.name);
  }
}

// Every payload within one byte or one cut of a sound one: the reader, whose
// checks run row by row, refuses exactly what decode, column by column,
// refuses.
TEST(FrameCatalogRowReader, AgreesWithDecodeOnEveryNearbyPayload) {
  // The rows mix repeated ids, falling and negative created times, a 2^40 jump, a falling segment
  // id, metadata and reserved refs, a parent, u32 fields, non-default status and role, another
  // collection and a large update offset.
  std::vector<FrameDesc> rows = {row(3, 100), row(3, 90), row(7, -5), row(300, 1LL << 40), row(301, 7)};
  rows[0].payload_ref = PayloadRef{4, 0, 10};
  rows[1].payload_ref = PayloadRef{4, 10, 300};
  rows[3].payload_ref = PayloadRef{2, 0, 1};
  rows[1].metadata_ref = MetadataRef{5, 200, 24, {}};
  rows[1].metadata_ref->checksum.fill(0x5A);
  rows[4].reserved_ref_2 = rows[1].metadata_ref;
  rows[2].parent_frame_id = 3;
  rows[3].reserved_u32_1 = 70000;
  rows[4].reserved_u32_2 = 1;
  rows[2].status = FrameStatus::Deleted;
  rows[2].role = FrameRole::Tombstone;
  rows[3].collection_id = 9;
  rows[4].updated_at = 1LL << 50;
  // The rich payload carries a previous root, so damage inside the 56-byte reference is covered
  // too.
  auto rich = encode_frame_catalog_v2(sample_ref(2), rows);
  ASSERT_TRUE(rich.ok()) << error_text(rich);
  // The small payload repeats a presence row, so the later-value-wins rule is also tested under
  // damage.
  Body small;
  small.b[17] = cat({le32(2), varint(1), varint(0)});
  small.b[18] = cat({varint(10), varint(20)});
  for (const Bytes& sound : {*rich, small.payload()}) {
    expect_reader_agrees(sound, "sound");
    // Every proper prefix, from empty to one byte short, must be refused or accepted the same way
    // by both decoders.
    for (size_t cut = 0; cut < sound.size(); ++cut) {
      expect_reader_agrees(ByteSpan(sound).first(cut), "cut at " + std::to_string(cut));
    }
    for (size_t at = 0; at < sound.size(); ++at) {
      // Each byte gets several replacements: bit 0 flipped, bit 7 flipped, all bits flipped, 0,
      // 0x7F and +1 (0xFF wraps to 0). A replacement equal to the original is skipped, since it
      // would test the sound payload again.
      for (uint8_t to : {uint8_t(sound[at] ^ 0x01), uint8_t(sound[at] ^ 0x80), uint8_t(sound[at] ^ 0xFF), uint8_t(0),
                         uint8_t(0x7F), uint8_t(sound[at] + 1)}) {
        if (to == sound[at]) continue;
        Bytes changed = sound;
        changed[at] = to;
        expect_reader_agrees(changed, "byte " + std::to_string(at) + " = " + std::to_string(to));
      }
    }
  }
}

}  // namespace
}  // namespace zorbet
