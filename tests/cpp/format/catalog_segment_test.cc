/*
 * Tests the catalog segment codec. A segment is a 12-byte head ('Z','B','C','C', u16 table kind,
 * u16 version, u32 record count), then framed records, each led by a u16 version, a u16 kind and a
 * u32 body length, then a u32-length block holding the optional reference to the previous segment
 * of the same table. Encoding is checked byte for byte. Decoding is checked against a table of
 * damaged payloads, each read by both the segment walk and the record decoder. Chains are walked
 * newest to oldest, first through an in-memory source and then through segments appended to a
 * scratch file descriptor.
 */
#include "format/catalog_segment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "file/catalog/catalog_io.h"
#include "file/store/segment_io.h"

namespace zorbet {
namespace {

// Row type with an integer id, a string and an optional value, so encodings cover both a present
// and an absent optional. Defaulted equality lets decoded vectors compare directly with kRows.
struct Row {
  uint32_t id = 0;
  std::string name;
  std::optional<uint64_t> extra;
  bool operator==(const Row&) const = default;
  ZORBET_RECORD(id, name, extra)
};

// A record type with no fields. WriterLimits uses it to build a span of 2^32 rows without any row
// bytes needing meaning.
struct NoFields {
  ZORBET_EMPTY_RECORD()
};

// Every checksum byte is set to fill, so references made with different fills differ. In the chain
// tests the offset is also the FakeFile lookup key.
SegmentRef make_ref(uint64_t id, uint64_t offset, uint8_t fill) {
  SegmentRef r;
  r.segment_id = id;
  r.offset = offset;
  r.length = 76 + 40;
  r.checksum.fill(fill);
  return r;
}

// The second row has a larger id and an extra value, the first has none. The failure table derives
// record offsets from these rows' encoded sizes, so changing them moves every patched offset.
const std::vector<Row> kRows = {{1, "alpha", std::nullopt}, {300, "b\xC3\xA9ta", 70000}};

// On failure this records a test failure and returns empty bytes rather than aborting, so callers
// keep running. The argument order differs from CatalogSegment::encode, which takes prev first.
Bytes encode_rows(CatalogTableKind kind, const std::vector<Row>& rows, const std::optional<SegmentRef>& prev) {
  auto r = CatalogSegment::encode<Row>(prev, kind, rows);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : Bytes{};
}

// ASSERT_FALSE returns only from this helper, so the calling test keeps running after a missing
// error. The message must match exactly.
void expect_error(const Status& s, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(s.ok()) << "expected: " << message;
  EXPECT_EQ(s.error().kind(), kind) << s.error().debug_string();
  EXPECT_EQ(s.error().message(), message);
}

// The rows of one payload, through the segment decoder.
template <class Row>
Result<std::vector<Row>> decode_rows(CatalogTableKind kind, ByteSpan payload) {
  // Only the rows are kept from the decoder's result; an error is passed back as it came.
  auto decoded = CatalogSegment::decode<Row>(kind, payload);
  if (!decoded.ok()) return decoded.error();
  return std::move(decoded->rows);
}

// Reduces a Result to its Status, so one error check serves every result type.
template <class T>
Status status_of(const Result<T>& r) {
  if (r.ok()) return ok_status();
  return r.error();
}

// ------------------------------------------------------------ kinds

TEST(CatalogCodec, KindCodesAndNames) {
  // Code 11 is not in this list and is refused below, along with 13 and values past the largest
  // known code.
  const std::pair<uint16_t, const char*> known[] = {
      {0, "Segment"},         {1, "Collection"},  {2, "Frame"},           {3, "TextSpace"},
      {4, "Analyzer"},        {5, "FieldSchema"}, {6, "RetrievalProfile"}, {7, "EmbeddingSpace"},
      {8, "Codec"},           {9, "Vector"},      {10, "IdAllocator"},     {12, "FusionProfile"},
  };
  for (const auto& [code, name] : known) {
    auto kind = catalog_table_kind_from_code(code);
    ASSERT_TRUE(kind.has_value()) << code;
    EXPECT_EQ(static_cast<uint16_t>(*kind), code);
    EXPECT_EQ(catalog_table_kind_name(*kind), name);
  }
  for (uint16_t code : {11, 13, 255, 256, 65535}) EXPECT_FALSE(catalog_table_kind_from_code(code)) << code;
}

// ------------------------------------------------------------ encoding

TEST(CatalogCodec, SegmentLayout) {
  // The previous reference gets id 9, offset 5000 and checksum bytes of 0xAB.
  const SegmentRef prev = make_ref(9, 5000, 0xAB);
  const Bytes seg = encode_rows(CatalogTableKind::FusionProfile, kRows, prev);

  // Expected head: magic, kind 12 (FusionProfile) as u16 LE, version 1 as u16, record count 2 as
  // u32 LE.
  Bytes want = {'Z', 'B', 'C', 'C', 12, 0, 1, 0, 2, 0, 0, 0};
  for (const Row& row : kRows) {
    // Each body is the row's own rc encoding; the record frame adds only the 8-byte head before
    // it.
    Bytes body = rc::encode(row);
    // The record head read as one little-endian u64: B << 32 | kind << 16 | 1.
    put_le64(want, (static_cast<uint64_t>(body.size()) << 32) | (12u << 16) | 1u);
    put_bytes(want, body);
  }
  // The previous-root block is the rc encoding of the optional reference, written after its u32
  // byte length.
  Bytes root = rc::encode(std::optional<SegmentRef>(prev));
  ASSERT_EQ(root.size(), 1u + 1 + 3 + 1 + 32);
  put_le32(want, static_cast<uint32_t>(root.size()));
  put_bytes(want, root);
  EXPECT_EQ(seg, want);

  // The records encoder stops right before the previous-root block, and the
  // first segment of a chain ends with the length 1 and the byte 0.
  auto records = CatalogSegment::encode_records<Row>(CatalogTableKind::FusionProfile, kRows);
  ASSERT_TRUE(records.ok());
  // Cutting the u32 length and the block off the full segment must leave exactly the records
  // encoder's output.
  EXPECT_EQ(*records, Bytes(seg.begin(), seg.end() - 4 - static_cast<long>(root.size())));
  const Bytes first = encode_rows(CatalogTableKind::FusionProfile, kRows, std::nullopt);
  EXPECT_EQ(Bytes(first.end() - 5, first.end()), (Bytes{1, 0, 0, 0, 0}));
  // encode_catalog_previous_root yields only the block, without its u32 length prefix.
  EXPECT_EQ(encode_catalog_previous_root(std::nullopt), Bytes{0});
  EXPECT_EQ(encode_catalog_previous_root(prev), root);
}

TEST(CatalogCodec, RoundTripAndZeroRecords) {
  const SegmentRef prev = make_ref(3, 4096, 0x11);
  const Bytes seg = encode_rows(CatalogTableKind::Analyzer, kRows, prev);
  // The walk returns only the previous-root reference, not the rows.
  auto walked = decode_catalog_segment(CatalogTableKind::Analyzer, seg);
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  EXPECT_EQ(*walked, prev);
  auto rows = decode_rows<Row>(CatalogTableKind::Analyzer, seg);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(*rows, kRows);

  // No rows: the 12-byte head with count 0 and the previous-root block.
  const Bytes empty = encode_rows(CatalogTableKind::Vector, {}, std::nullopt);
  // Byte 4 is kind 9 (Vector) and bytes 8 to 11 hold the zero count. They are followed by length 1
  // and tag 0 for the absent previous root, 17 bytes in all.
  EXPECT_EQ(empty, (Bytes{'Z', 'B', 'C', 'C', 9, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
  auto none = decode_catalog_segment(CatalogTableKind::Vector, empty);
  ASSERT_TRUE(none.ok());
  // A first segment yields an empty optional, which is what ends a chain walk.
  EXPECT_FALSE(none->has_value());
  auto no_rows = decode_rows<Row>(CatalogTableKind::Vector, empty);
  ASSERT_TRUE(no_rows.ok());
  EXPECT_TRUE(no_rows->empty());
}

// Readers accept a payload that stops right after its records: no previous
// root.
TEST(CatalogCodec, PayloadEndingAfterRecordsHasNoPreviousRoot) {
  auto records = CatalogSegment::encode_records<Row>(CatalogTableKind::Codec, kRows);
  ASSERT_TRUE(records.ok());
  auto walked = decode_catalog_segment(CatalogTableKind::Codec, *records);
  ASSERT_TRUE(walked.ok()) << walked.error().message();
  EXPECT_FALSE(walked->has_value());
  auto rows = decode_rows<Row>(CatalogTableKind::Codec, *records);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows, kRows);
}

// A span of 2^32 rows, or a body of 2^32 bytes, backed by untouched
// anonymous memory so the test costs address space only: the limits must be
// tested before anything is read or copied.
class HugeMapping {
 public:
  explicit HugeMapping(size_t n) : n_(n) {
    // Read-only anonymous memory with MAP_NORESERVE reserves address space without committing
    // memory. On failure p_ holds MAP_FAILED, which both ok() and the destructor check.
    p_ = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~HugeMapping() {
    if (p_ != MAP_FAILED) munmap(p_, n_);
  }
  bool ok() const { return p_ != MAP_FAILED; }
  const void* data() const { return p_; }

 private:
  size_t n_;
  void* p_;
};

TEST(CatalogCodec, WriterLimits) {
  // 2^32 is one past the largest u32, and the record count and the body length are both u32
  // fields.
  constexpr size_t k4G = size_t{1} << 32;
  HugeMapping map(k4G);
  if (!map.ok()) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  std::span<const NoFields> rows(static_cast<const NoFields*>(map.data()), k4G);
  expect_error(status_of(CatalogSegment::encode<NoFields>(std::nullopt, CatalogTableKind::Collection, rows)),
               ErrorKind::Format, "too many catalog records");
  // One row fewer is countable; the encoder would proceed (not run here).
  EXPECT_TRUE(check_catalog_record_count(k4G - 1).ok());

  // Prefilled bytes show that a refused record leaves the output exactly as it was, with no
  // partial head appended.
  Bytes out = {1, 2, 3};
  expect_error(append_catalog_record(out, CatalogTableKind::Collection,
                                     ByteSpan(static_cast<const uint8_t*>(map.data()), k4G)),
               ErrorKind::Format, "catalog record too large");
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
}

// ------------------------------------------------------------ failure table

// Which readers refuse a payload: the segment walk, the record decoder, or
// both.
enum class Reader { Walk, Rows, Both };

// One damaged payload: the table kind the readers are asked for, which readers must refuse it, and
// the expected error kind. The message is compared only for Format errors; Serde cases leave it
// empty because they carry the codec's own text.
struct FailCase {
  const char* name;
  std::function<Bytes()> payload;
  CatalogTableKind expected;
  Reader refused_by;
  ErrorKind kind;
  std::string message;
};

// A valid TextSpace segment of two rows; edits below patch single fields.
Bytes text_space_segment(const std::optional<SegmentRef>& prev = std::nullopt) {
  return encode_rows(CatalogTableKind::TextSpace, kRows, prev);
}
// The 12-byte segment head, then the first record's 8-byte head and body. Adding 2 reaches the
// second record's kind field, and adding 4 reaches its body length.
size_t second_record_offset() { return 12 + 8 + rc::encode(kRows[0]).size(); }
// The offset where the previous-root block's u32 length begins.
size_t records_end() { return second_record_offset() + 8 + rc::encode(kRows[1]).size(); }

// The segment is taken by value, so only the returned copy has the overwritten little-endian
// field.
Bytes patched16(Bytes b, size_t at, uint16_t v) {
  store_le16(b.data() + at, v);
  return b;
}
Bytes patched32(Bytes b, size_t at, uint32_t v) {
  store_le32(b.data() + at, v);
  return b;
}
// The segment's records followed by an arbitrary tail in place of the
// previous-root block.
Bytes with_tail(const Bytes& tail) {
  // Example tails: {2,0,0,0,0} claims a 2-byte block with only 1 byte present. {2,0,0,0,0,0} holds
  // tag 0 plus a stray byte inside its block. {1,0,0,0,0,0} has a stray byte after a complete
  // block.
  Bytes b = text_space_segment();
  b.resize(records_end());
  put_bytes(b, tail);
  return b;
}

std::vector<FailCase> fail_cases() {
  using K = CatalogTableKind;
  const ErrorKind F = ErrorKind::Format;
  const ErrorKind S = ErrorKind::Serde;
  // Each case damages one field of a valid two-row TextSpace segment. Eleven bytes fails because
  // the head alone is 12. With count 0, the first record's head (version 1, kind 3) is misread as
  // a root length of 0x00030001, far past the payload, just as in the one-too-few case. A count of
  // 0xFFFFFFFF fails at the third record head, the same place one too many does.
  std::vector<FailCase> cases = {
      {"eleven bytes", [] { Bytes b = text_space_segment(); b.resize(11); return b; },
       K::TextSpace, Reader::Both, F, "catalog segment truncated"},
      {"empty payload", [] { return Bytes{}; }, K::TextSpace, Reader::Both, F, "catalog segment truncated"},
      {"magic", [] { Bytes b = text_space_segment(); b[3] = 'D'; return b; }, K::TextSpace, Reader::Both, F,
       "catalog magic mismatch"},
      {"segment kind 11", [] { return patched16(text_space_segment(), 4, 11); }, K::TextSpace, Reader::Both, F,
       "unknown catalog table kind: 11"},
      {"segment kind 65535", [] { return patched16(text_space_segment(), 4, 65535); }, K::TextSpace,
       Reader::Both, F, "unknown catalog table kind: 65535"},
      {"kind 12 read as kind 3", [] { return encode_rows(K::FusionProfile, kRows, std::nullopt); }, K::TextSpace,
       Reader::Both, F, "catalog table mismatch: expected TextSpace, got FusionProfile"},
      {"kind 3 read as kind 4", [] { return text_space_segment(); }, K::Analyzer, Reader::Both, F,
       "catalog table mismatch: expected Analyzer, got TextSpace"},
      // The walk leaves the segment version to the record decoders.
      {"segment version 2", [] { return patched16(text_space_segment(), 6, 2); }, K::TextSpace, Reader::Rows, F,
       "unsupported catalog record version: 2"},
      {"segment version 0", [] { return patched16(text_space_segment(), 6, 0); }, K::TextSpace, Reader::Rows, F,
       "unsupported catalog record version: 0"},
      // The kind is tested before the version, so a wrong table wins.
      {"version 2 of another table", [] { return patched16(text_space_segment(), 6, 2); }, K::Codec,
       Reader::Both, F, "catalog table mismatch: expected Codec, got TextSpace"},
      {"record version 2", [] { return patched16(text_space_segment(), second_record_offset(), 2); },
       K::TextSpace, Reader::Both, F, "unsupported catalog record version: 2"},
      {"record kind 11", [] { return patched16(text_space_segment(), second_record_offset() + 2, 11); },
       K::TextSpace, Reader::Both, F, "unknown catalog table kind: 11"},
      {"record of another table", [] { return patched16(text_space_segment(), second_record_offset() + 2, 4); },
       K::TextSpace, Reader::Rows, F, "catalog record table mismatch: expected TextSpace, got Analyzer"},
      {"record head cut", [] { Bytes b = text_space_segment(); b.resize(second_record_offset() + 7); return b; },
       K::TextSpace, Reader::Both, F, "catalog record header truncated"},
      {"body runs past payload",
       [] { return patched32(text_space_segment(), second_record_offset() + 4, 0xFFFFFFFFu); }, K::TextSpace,
       Reader::Both, F, "catalog record truncated"},
      {"body cut", [] { Bytes b = text_space_segment(); b.resize(records_end() - 1); return b; }, K::TextSpace,
       Reader::Both, F, "catalog record truncated"},
      // Bodies are only decoded by the record decoders.
      {"body trailing byte",
       [] {
         Bytes b = text_space_segment();
         size_t at = second_record_offset();
         // Grows the second body's length by one and inserts a zero byte at its end. The framing
         // still fits, so only the row decoder sees a leftover byte.
         store_le32(b.data() + at + 4, load_le32(b.data() + at + 4) + 1);
         b.insert(b.begin() + static_cast<long>(records_end()), 0);
         return b;
       },
       K::TextSpace, Reader::Rows, F, "catalog record has trailing bytes"},
      {"body with invalid UTF-8",
       [] {
         Bytes b = text_space_segment();
         b[12 + 8 + 2] = 0xFF;  // first byte of the first row's name
         return b;
       },
       K::TextSpace, Reader::Rows, S, ""},
      {"body too short for its row",
       [] {
         Bytes b = text_space_segment();
         size_t at = second_record_offset();
         // Shrinks the length by one and drops the body's last byte. The frame stays consistent,
         // but the row runs out of bytes while it is decoded.
         store_le32(b.data() + at + 4, load_le32(b.data() + at + 4) - 1);
         b.erase(b.begin() + static_cast<long>(records_end()) - 1);
         return b;
       },
       K::TextSpace, Reader::Rows, S, ""},
      // The previous-root block.
      {"u32 length cut", [] { return with_tail({1, 0, 0}); }, K::TextSpace, Reader::Both, F,
       "catalog u32 field truncated"},
      {"previous root runs past payload", [] { return with_tail({2, 0, 0, 0, 0}); }, K::TextSpace, Reader::Both,
       F, "catalog previous root truncated"},
      {"previous root length 0", [] { return with_tail({0, 0, 0, 0}); }, K::TextSpace, Reader::Both, S, ""},
      {"previous root tag 2", [] { return with_tail({1, 0, 0, 0, 2}); }, K::TextSpace, Reader::Both, S, ""},
      {"previous root ref cut inside its block", [] { return with_tail({3, 0, 0, 0, 1, 5, 6}); }, K::TextSpace,
       Reader::Both, S, ""},
      {"previous root trailing inside block", [] { return with_tail({2, 0, 0, 0, 0, 0}); }, K::TextSpace,
       Reader::Both, F, "catalog previous root has trailing bytes"},
      {"bytes after previous root", [] { return with_tail({1, 0, 0, 0, 0, 0}); }, K::TextSpace, Reader::Both, F,
       "catalog segment has trailing bytes"},
      // Record-count lies. One record too many finds the 5-byte root block
      // where a record head is due.
      {"count one too many", [] { return patched32(text_space_segment(), 8, 3); }, K::TextSpace, Reader::Both, F,
       "catalog record header truncated"},
      {"count far too large", [] { return patched32(text_space_segment(), 8, 0xFFFFFFFFu); }, K::TextSpace,
       Reader::Both, F, "catalog record header truncated"},
      // One too few: the second record's head (version 1, kind 3) is read as
      // the root block's length 0x00030001.
      {"count one too few", [] { return patched32(text_space_segment(), 8, 1); }, K::TextSpace, Reader::Both, F,
       "catalog previous root truncated"},
      // For the Segment table that length is 1, and the block's one byte is
      // the low byte of the body length, an impossible Option tag.
      {"count one too few, Segment table",
       [] {
         Bytes b = encode_rows(K::Segment, kRows, std::nullopt);
         // The count is set to 1 at offset 8; kind 0 makes the misread block length exactly 1.
         store_le32(b.data() + 8, 1);
         return b;
       },
       K::Segment, Reader::Both, S, ""},
      {"count zero with records", [] { return patched32(text_space_segment(), 8, 0); }, K::TextSpace,
       Reader::Both, F, "catalog previous root truncated"},
  };
  return cases;
}

TEST(CatalogCodec, FailureTable) {
  for (const FailCase& c : fail_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes payload = c.payload();
    const Status walk = status_of(decode_catalog_segment(c.expected, payload));
    const Status rows = status_of(decode_rows<Row>(c.expected, payload));
    // A case refused by Rows alone must pass the walk; every other case must fail it.
    const bool walk_refuses = c.refused_by != Reader::Rows;
    EXPECT_EQ(walk.ok(), !walk_refuses) << (walk.ok() ? "" : walk.error().message());
    // The record decoder must refuse every case, including those the walk lets through.
    ASSERT_FALSE(rows.ok()) << "the record decoder must refuse what the walk refuses";
    std::vector<const Status*> refusals = {&rows};
    // The walk's error is checked only when it was expected to refuse and did; a wrong pass was
    // already reported above.
    if (walk_refuses && !walk.ok()) refusals.push_back(&walk);
    for (const Status* s : refusals) {
      EXPECT_EQ(s->error().kind(), c.kind) << s->error().debug_string();
      // Serde texts come from the row codec, so only their presence is checked.
      if (c.kind == ErrorKind::Serde) {
        EXPECT_FALSE(s->error().message().empty());
      } else {
        EXPECT_EQ(s->error().message(), c.message);
      }
    }
  }
}

// The previous-root Serde failures carry the codec's own text.
TEST(CatalogCodec, PreviousRootSerdeTexts) {
  // The second argument is the offset where the block's u32 length starts. Tag 2 is neither the
  // absent nor the present Option tag.
  auto tag = decode_catalog_previous_root(Bytes{1, 0, 0, 0, 2}, 0);
  ASSERT_FALSE(tag.ok());
  EXPECT_NE(tag.error().message().find("Option<T>"), std::string::npos) << tag.error().message();
  auto empty = decode_catalog_previous_root(Bytes{0, 0, 0, 0}, 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), ErrorKind::Serde);
  EXPECT_NE(empty.error().message().find("unexpected end"), std::string::npos) << empty.error().message();
  // Starting at offset 2 skips the two 7 bytes and reads length 1 and tag 0, so there is no
  // previous root.
  auto ok = decode_catalog_previous_root(Bytes{7, 7, 1, 0, 0, 0, 0}, 2);
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->has_value());
}

TEST(CatalogCodec, RecordHeader) {
  Bytes rec;
  // Head for body length 3, kind 7 and version 1. The trailing 99 lies past that body.
  put_le64(rec, (uint64_t{3} << 32) | (uint64_t{7} << 16) | 1);
  put_bytes(rec, Bytes{10, 11, 12, 99});
  auto view = decode_catalog_record_header(rec);
  ASSERT_TRUE(view.ok()) << view.error().message();
  EXPECT_EQ(view->kind, CatalogTableKind::EmbeddingSpace);
  // size counts the 8-byte head plus the 3-byte body.
  EXPECT_EQ(view->size, 11u);
  EXPECT_EQ(Bytes(view->body.begin(), view->body.end()), (Bytes{10, 11, 12}));
  // Seven bytes cannot hold the 8-byte head. Ten bytes below hold the head but only 2 of the 3
  // body bytes.
  expect_error(status_of(decode_catalog_record_header(ByteSpan(rec.data(), 7))), ErrorKind::Format,
               "catalog record header truncated");
  expect_error(status_of(decode_catalog_record_header(ByteSpan(rec.data(), 10))), ErrorKind::Format,
               "catalog record truncated");
}

// ------------------------------------------------------------ chain walk

// An in-memory file: segment payloads by offset, each read counted.
struct FakeFile {
  std::map<uint64_t, Bytes> segments;
  std::vector<uint64_t> reads;
  // The returned reader captures this, so the FakeFile must outlive it. Each offset is logged
  // before the lookup, so failed reads are counted too.
  CatalogSegmentSource source() {
    return [this](const SegmentRef& ref) -> Result<Bytes> {
      reads.push_back(ref.offset);
      auto it = segments.find(ref.offset);
      // An unknown offset gives an Integrity error, which the walk tests expect back unchanged.
      if (it == segments.end()) return Error::integrity("segment id mismatch");
      return it->second;
    };
  }
};

TEST(CatalogCodec, ChainReturnedOldestFirst) {
  FakeFile file;
  const SegmentRef a = make_ref(1, 100, 1), b = make_ref(2, 200, 2), c = make_ref(3, 300, 3);
  file.segments[100] = encode_rows(CatalogTableKind::Vector, kRows, std::nullopt);
  file.segments[200] = encode_rows(CatalogTableKind::Vector, {}, a);
  file.segments[300] = encode_rows(CatalogTableKind::Vector, kRows, b);
  // The walk starts at the newest reference c and follows each stored previous root.
  auto chain = walk_catalog_chain(c, CatalogTableKind::Vector, file.source());
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  EXPECT_EQ(*chain, (std::vector<SegmentRef>{a, b, c}));
  // Reads happen newest first even though the result is oldest first.
  EXPECT_EQ(file.reads, (std::vector<uint64_t>{300, 200, 100}));

  auto none = walk_catalog_chain(std::nullopt, CatalogTableKind::Vector, file.source());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // An absent head reads nothing.
  EXPECT_EQ(file.reads.size(), 3u);
}

TEST(CatalogCodec, ChainErrorsEndTheWalk) {
  FakeFile file;
  const SegmentRef a = make_ref(1, 100, 1), b = make_ref(2, 200, 2), c = make_ref(3, 300, 3);
  // The middle link belongs to another table.
  file.segments[100] = encode_rows(CatalogTableKind::Vector, kRows, std::nullopt);
  file.segments[200] = encode_rows(CatalogTableKind::Codec, {}, a);
  file.segments[300] = encode_rows(CatalogTableKind::Vector, kRows, b);
  expect_error(status_of(walk_catalog_chain(c, CatalogTableKind::Vector, file.source())), ErrorKind::Format,
               "catalog table mismatch: expected Vector, got Codec");
  // The walk stops at the mismatched middle link, so offset 100 is never read.
  EXPECT_EQ(file.reads, (std::vector<uint64_t>{300, 200}));

  // A link to nothing: the reader's error comes back unchanged.
  file.segments[200] = encode_rows(CatalogTableKind::Vector, {}, make_ref(8, 800, 8));
  expect_error(status_of(walk_catalog_chain(c, CatalogTableKind::Vector, file.source())), ErrorKind::Integrity,
               "segment id mismatch");
}

TEST(CatalogCodec, ChainLoopIsRefused) {
  FakeFile file;
  const SegmentRef a = make_ref(1, 100, 1), b = make_ref(2, 200, 2), c = make_ref(3, 300, 3);
  // c -> b -> a -> b: the walk must stop at the second visit of b.
  file.segments[100] = encode_rows(CatalogTableKind::Collection, kRows, b);
  file.segments[200] = encode_rows(CatalogTableKind::Collection, kRows, a);
  file.segments[300] = encode_rows(CatalogTableKind::Collection, kRows, b);
  expect_error(status_of(walk_catalog_chain(c, CatalogTableKind::Collection, file.source())), ErrorKind::Format,
               "catalog chain loops back to segment 2");
  // Each segment is read once. The link from a back to b is refused by segment id before b is read
  // a second time.
  EXPECT_EQ(file.reads, (std::vector<uint64_t>{300, 200, 100}));

  // A segment that names itself.
  file.segments[300] = encode_rows(CatalogTableKind::Collection, {}, c);
  expect_error(status_of(walk_catalog_chain(c, CatalogTableKind::Collection, file.source())), ErrorKind::Format,
               "catalog chain loops back to segment 3");
}

// ------------------------------------------------------------ through a file

// A scratch store file holding nothing but appended segments.
class CatalogCodecFile : public ::testing::Test {
 protected:
  // mkstemp replaces the X's. Unlinking at once leaves the file reachable only through fd_, so
  // nothing remains on disk once it is closed.
  void SetUp() override {
    char path[] = "catalog_io_XXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    unlink(path);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  SegmentRef append(uint64_t id, SegmentType type, const Bytes& payload) {
    // On failure the test is marked failed and a default reference is returned so the test can go
    // on.
    auto r = write_segment_bytes(fd_, id, type, 0, payload);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : SegmentRef{};
  }
  int fd_ = -1;
};

TEST_F(CatalogCodecFile, ChainOldestFirstAndRowsPerSegment) {
  const std::vector<Row> newer = {{1, "alpha2", 5}};
  const SegmentRef a =
      append(1, SegmentType::VectorCatalog, encode_rows(CatalogTableKind::Vector, kRows, std::nullopt));
  const SegmentRef b = append(2, SegmentType::VectorCatalog, encode_rows(CatalogTableKind::Vector, {}, a));
  // The segment type is the writer's business; readers test the kind inside.
  const SegmentRef c = append(3, SegmentType::CodecCatalog, encode_rows(CatalogTableKind::Vector, newer, b));

  // Reads each segment from fd_ through its reference and returns the references oldest first.
  auto chain = read_catalog_chain(fd_, c, CatalogTableKind::Vector);
  ASSERT_TRUE(chain.ok()) << chain.error().message();
  EXPECT_EQ(*chain, (std::vector<SegmentRef>{a, b, c}));

  auto rows_a = decode_catalog_segment_rows<Row>(fd_, a, CatalogTableKind::Vector);
  ASSERT_TRUE(rows_a.ok());
  EXPECT_EQ(*rows_a, kRows);
  auto rows_b = decode_catalog_segment_rows<Row>(fd_, b, CatalogTableKind::Vector);
  ASSERT_TRUE(rows_b.ok());
  EXPECT_TRUE(rows_b->empty());
  auto rows_c = decode_catalog_segment_rows<Row>(fd_, c, CatalogTableKind::Vector);
  ASSERT_TRUE(rows_c.ok());
  EXPECT_EQ(*rows_c, newer);

  auto no_chain = read_catalog_chain(fd_, std::nullopt, CatalogTableKind::Vector);
  ASSERT_TRUE(no_chain.ok());
  EXPECT_TRUE(no_chain->empty());
  // An absent reference yields no rows without needing a valid descriptor; here it is -1.
  auto no_rows = decode_catalog_segment_rows<Row>(-1, std::nullopt, CatalogTableKind::Vector);
  ASSERT_TRUE(no_rows.ok());
  EXPECT_TRUE(no_rows->empty());

  // Asking for another table fails on c, the first segment read.
  expect_error(status_of(read_catalog_chain(fd_, c, CatalogTableKind::Codec)), ErrorKind::Format,
               "catalog table mismatch: expected Codec, got Vector");
}

// Faults the walk does not look at pass it and stop the record decoder.
TEST_F(CatalogCodecFile, WalkPassesWhatRowsRefuse) {
  struct Case {
    const char* name;
    size_t at;
    uint16_t value;
    std::string message;
  };
  const Case cases[] = {
      {"segment version 2", 6, 2, "unsupported catalog record version: 2"},
      {"record of another table", second_record_offset() + 2, 4,
       "catalog record table mismatch: expected TextSpace, got Analyzer"},
  };
  // Ids start at 11, one fresh segment per case.
  uint64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SegmentRef ref =
        append(++id, SegmentType::TextSpaceCatalog, patched16(text_space_segment(), c.at, c.value));
    auto chain = read_catalog_chain(fd_, ref, CatalogTableKind::TextSpace);
    ASSERT_TRUE(chain.ok()) << chain.error().message();
    // Each patched segment has no previous root, so the chain is that segment alone.
    EXPECT_EQ(*chain, std::vector<SegmentRef>{ref});
    expect_error(status_of(decode_catalog_segment_rows<Row>(fd_, ref, CatalogTableKind::TextSpace)),
                 ErrorKind::Format, c.message);
  }
}

// Every link is checked against the checksum its newer segment stores; the
// segment reader's refusal comes back unchanged.
TEST_F(CatalogCodecFile, BadLinkFailsTheWalk) {
  const SegmentRef a =
      append(1, SegmentType::AnalyzerCatalog, encode_rows(CatalogTableKind::Analyzer, kRows, std::nullopt));
  // Flipping one checksum bit gives a link with a's offset and length but a checksum that
  // disagrees with a.
  SegmentRef forged = a;
  forged.checksum[0] ^= 1;
  const SegmentRef b =
      append(2, SegmentType::AnalyzerCatalog, encode_rows(CatalogTableKind::Analyzer, kRows, forged));
  auto chain = read_catalog_chain(fd_, b, CatalogTableKind::Analyzer);
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().kind(), ErrorKind::Integrity) << chain.error().debug_string();
  EXPECT_EQ(chain.error().message(), "segment root checksum mismatch");

  auto rows = decode_catalog_segment_rows<Row>(fd_, forged, CatalogTableKind::Analyzer);
  ASSERT_FALSE(rows.ok());
  // Decoding rows through the forged reference fails with the identical error, the one the walk
  // got from the segment reader.
  EXPECT_EQ(rows.error(), chain.error());
}

}  // namespace
}  // namespace zorbet
