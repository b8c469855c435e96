/*
 * Checks the catalog record encoding against hand-written golden bytes, then checks that the
 * segment and record decoders refuse broken input with an exact error kind and message. Golden and
 * refusal cases are built as tables of named entries, and a loop checks each one under
 * SCOPED_TRACE. Small helpers wrap a hand-made record body in a one-record segment, so the tests
 * reach the record decoders through the same segment path that real reads use. Later tests cover
 * values that decoding must still accept, the codec params-reference check and digest, the dtype
 * and metric codes, and decoding from segments written into a test store.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "file/catalog/catalog_io.h"
#include "file/catalog/catalog_table.h"
#include "file/store/segment_io.h"
#include "format/catalog_records.h"
#include "format/catalog_segment.h"
#include "format/compact_record.h"
#include "format/profile_records.h"
#include "format/vector_records.h"
#include "support/columnar_bytes.h"
#include "support/load_store_fixture.h"

namespace zorbet {
namespace {

using test::cat;

// Encodes a float as the four little-endian bytes of its IEEE bit pattern; memcpy copies the bits
// without a numeric conversion, so 1.2f gives its exact stored bits.
Bytes f32le(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  Bytes b;
  put_le32(b, bits);
  return b;
}
Bytes str_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }
// A digest with all 32 bytes set to one value, for checksum fields whose content only has to be
// recognisable in the expected bytes.
Digest32 filled(uint8_t b) {
  Digest32 d;
  d.fill(b);
  return d;
}

// The rows of one payload, through the segment decoder.
template <class Row>
Result<std::vector<Row>> decode_rows(CatalogTableKind kind, ByteSpan payload) {
  // On failure the decoder's error is passed on unchanged, so refusal tests compare the exact kind
  // and message the segment decoder produced.
  auto decoded = CatalogSegment::decode<Row>(kind, payload);
  if (!decoded.ok()) return decoded.error();
  // Only the rows are kept; the other parts of the decoded segment are dropped.
  return std::move(decoded->rows);
}

// A one-record catalog segment around a hand-made body, with the previous
// root absent: what the record decoders see.
Bytes one_record_segment(CatalogTableKind segment_kind, CatalogTableKind record_kind, ByteSpan body) {
  // The segment and record kinds are separate arguments so a test can put a record of one table
  // inside a segment of another.
  Bytes out = encode_catalog_segment_head(segment_kind, 1);
  // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that returns bytes;
  // a failed append is still reported, and the bytes are returned as built.
  EXPECT_TRUE(append_catalog_record(out, record_kind, body).ok());
  EXPECT_TRUE(append_catalog_previous_root(out, std::nullopt).ok());
  return out;
}

// Shorthand for the usual case, where the segment and the record share one kind.
template <class Row>
Result<std::vector<Row>> decode_one(CatalogTableKind kind, ByteSpan body) {
  return decode_rows<Row>(kind, one_record_segment(kind, kind, body));
}

// ------------------------------------------------------------ golden bytes

struct GoldenCase {
  const char* name;
  // Encoded when golden_cases() runs, so an encode that throws or aborts does so before any
  // comparison.
  Bytes actual;
  Bytes expected;
};

std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;
  VectorCatalogEntry vec{1, 1, 1, 1, 300, 0, VectorStatus::Active};
  // The 300 field becomes 0xFB then 0x2C 0x01, a marker byte followed by a 16-bit little-endian
  // value (0x012C = 300); values of 250 and below take a single byte, as the ones here do.
  cases.push_back({"vector row body", rc::encode(vec), {0x01, 0x01, 0x01, 0x01, 0xFB, 0x2C, 0x01, 0x00, 0x00}});
  // Layout: the magic "ZBCC", a head with the table kind (9 for Vector) and a record count of 1,
  // one record frame ending in the body's length 9, the 9-byte body, then the previous-root block,
  // which is a 4-byte length of 1 and an absent-option tag of 0.
  cases.push_back({"vector segment, no previous root",
                   CatalogTable<VectorCatalogEntry>::encode(std::nullopt, std::span(&vec, 1)).value(),
                   cat({str_bytes("ZBCC"),
                        {0x09, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00},
                        {0x01, 0x00, 0x09, 0x00, 0x09, 0x00, 0x00, 0x00},
                        {0x01, 0x01, 0x01, 0x01, 0xFB, 0x2C, 0x01, 0x00, 0x00},
                        {0x01, 0x00, 0x00, 0x00, 0x00}})});
  // The same bytes as the case above with the final previous-root block left off: encode_records
  // writes only the head and the records.
  cases.push_back({"vector records without the previous-root block",
                   CatalogTable<VectorCatalogEntry>::encode_records(std::span(&vec, 1)).value(),
                   cat({str_bytes("ZBCC"),
                        {0x09, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00},
                        {0x01, 0x00, 0x09, 0x00, 0x09, 0x00, 0x00, 0x00},
                        {0x01, 0x01, 0x01, 0x01, 0xFB, 0x2C, 0x01, 0x00, 0x00}})});
  SegmentRef prev{3, 300, 500, filled(0x5A)};
  // The previous-root block's length 40 is the option tag (1 byte) plus 3 (1 byte), 300 as FB 2C
  // 01 (3 bytes), 500 as FB F4 01 (3 bytes) and the 32-byte digest: 1+1+3+3+32 = 40. The count in
  // the head is 0.
  cases.push_back({"empty vector segment with a previous root",
                   CatalogTable<VectorCatalogEntry>::encode(prev, {}).value(),
                   cat({str_bytes("ZBCC"),
                        {0x09, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
                        {40, 0x00, 0x00, 0x00, 0x01, 0x03, 0xFB, 0x2C, 0x01, 0xFB, 0xF4, 0x01},
                        repeat(0x5A, 32)})});
  // An empty table still writes its head and an absent previous root; only the kind byte (7 here)
  // differs from the vector form.
  cases.push_back(
      {"empty embedding space segment", CatalogTable<EmbeddingSpaceDesc>::encode(std::nullopt, {}).value(),
       cat({str_bytes("ZBCC"), {0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x01, 0x00, 0x00, 0x00, 0x00}})});
  // Empty records-only output is the head alone, so this case pins down the fusion-profile table's
  // kind value of 12.
  cases.push_back({"fusion profile segment kind is 12", CatalogTable<FusionProfileDesc>::encode_records({}).value(),
                   cat({str_bytes("ZBCC"), {0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}})});

  // default_bm25 stores k1 = 1.2 and b = 0.75; the leading 0x00 0x00 after the id are the profile
  // type and params index, and the last 0x00 is the trailing spare code.
  cases.push_back({"Bm25 profile 1.2/0.75", rc::encode(RetrievalProfileDesc::default_bm25(1)),
                   cat({{0x01, 0x00, 0x00}, f32le(1.2f), f32le(0.75f), {0x00}})});
  // Each enumeration takes one byte at its wire index: Tfidf is type 1, its params index is 1,
  // then Log = 1, Zero = 0, On = 1.
  cases.push_back({"Tfidf log with cosine",
                   rc::encode(RetrievalProfileDesc{7, ProfileType::Tfidf,
                                                   TfidfParams{TfMode::Log, SpareCode::Zero, CosineNorm::On}}),
                   {0x07, 0x01, 0x01, 0x01, 0x00, 0x01}});
  cases.push_back({"JaccardWeighted codes",
                   rc::encode(RetrievalProfileDesc{2, ProfileType::JaccardWeighted,
                                                   JaccardWeightedParams{SpareFlagCode::One, SpareFlagCode::Zero}}),
                   {0x02, 0x03, 0x03, 0x01, 0x00}});
  // Four f32 weights in order, then fusion kind code 3 and its one-byte value 60; the kind-1 case
  // below shows a kind that carries no value.
  cases.push_back({"fusion profile kind 3 with 60",
                   rc::encode(FusionProfileDesc{1, 1.0f, 2.0f, -0.5f, 0.0f, FusionKindValue{60}}),
                   cat({{0x01}, f32le(1.0f), f32le(2.0f), f32le(-0.5f), f32le(0.0f), {0x03, 60}})});
  cases.push_back({"fusion profile kind 1", rc::encode(FusionProfileDesc{1, 0, 0, 0, 0, FusionKindCode<1>{}}),
                   cat({{0x01}, repeat(0, 16), {0x01}})});

  // The field-kind variant index 4, then the name as a length-prefixed string.
  cases.push_back({"field kind 4 with x", rc::encode(FieldKind{FieldKindNamed{"x"}}), {0x04, 0x01, 'x'}});
  // single_body(3) is a schema with one field named "body"; each string is a length byte followed
  // by the raw characters, and the weight 1.0 is written as f32.
  cases.push_back({"the system's field schema", rc::encode(FieldSchemaDesc::single_body(3)),
                   cat({{0x03, 0x01, 0x01, 0x04}, str_bytes("body"), {0x00, 0x01, 0x01, 0x01}, f32le(1.0f)})});
  cases.push_back({"English analyzer",
                   rc::encode(AnalyzerDesc::english(1)),
                   {0x01, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x01, 0x40, 0x00, 0x00, 0x00, 0x00}});
  cases.push_back({"raw analyzer",
                   rc::encode(AnalyzerDesc::raw(2)),
                   {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}});
  // id 70000 needs the 32-bit form FC 70 11 01 00 (0x00011170), and min_token_len 300 needs the
  // 16-bit form FB 2C 01, so the fields are shown taking the wider marker forms.
  AnalyzerDesc wide = AnalyzerDesc::english(70000);
  wide.min_token_len = 300;
  wide.spare_byte = 255;
  wide.spare_opt_a = 254;
  // spare_byte 255 is written as the raw byte FF even though it exceeds 250, and the optional
  // spare_opt_a = 254 appears as tag 01 then FE: these are plain bytes, not varints.
  cases.push_back({"analyzer u16 widths and raw spare bytes",
                   rc::encode(wide),
                   {0xFC, 0x70, 0x11, 0x01, 0x00, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00,
                    0x01, 0x01, 0xFB, 0x2C, 0x01, 0x40, 0xFF, 0x01, 0xFE, 0x00, 0x00}});

  // created_at = -1 encodes as 0x01 and, in the next case, 1 encodes as 0x02: signed values use
  // the zigzag mapping before the varint.
  cases.push_back({"collection with negative created_at",
                   rc::encode(CollectionDesc{1, "a", -1, std::nullopt, std::nullopt, 0, std::nullopt}),
                   {0x01, 0x01, 'a', 0x01, 0x00, 0x00, 0x00, 0x00}});
  // Every optional field has tag 1 before its value; 251 is the first value that needs the FB
  // marker, giving FB FB 00.
  cases.push_back(
      {"collection with every option present",
       rc::encode(CollectionDesc{2, "", 1, 5, 251, 1, MetadataRef{1, 2, 3, filled(0xEE)}}),
       cat({{0x02, 0x00, 0x02, 0x01, 0x05, 0x01, 0xFB, 0xFB, 0x00, 0x01, 0x01, 0x01, 0x02, 0x03}, repeat(0xEE, 32)})});
  // The last field, 65536, does not fit in 16 bits, so it takes the 32-bit form FC 00 00 01 00.
  cases.push_back({"text space", rc::encode(TextSpaceDesc{4, "docs", 1, 2, 3, 0, 65536}),
                   cat({{0x04, 0x04}, str_bytes("docs"), {0x01, 0x02, 0x03, 0x00, 0xFC, 0x00, 0x00, 0x01, 0x00}})});

  // The dimension 384 encodes as FB 80 01; Cosine is metric 0, normalized is 1, and F32 is dtype
  // index 0 even though its enum value is 1 (see DtypeCodesAndContractBits).
  cases.push_back(
      {"embedding space F32, cosine",
       rc::encode(EmbeddingSpaceDesc{2, "zorbet-db", "e", 384, Metric::Cosine, true, Dtype::F32, 5, std::nullopt, 0}),
       cat({{0x02, 0x09},
            str_bytes("zorbet-db"),
            {0x01, 'e', 0xFB, 0x80, 0x01, 0x00, 0x01, 0x00, 0x01, 0x05, 0x00, 0x00}})});
  cases.push_back({"embedding space F8E5M2 is index 4",
                   rc::encode(EmbeddingSpaceDesc{1, "", "", 8, Metric::L2, false, Dtype::F8E5M2, std::nullopt, 9, 7}),
                   {0x01, 0x00, 0x00, 0x08, 0x02, 0x00, 0x04, 0x00, 0x01, 0x09, 0x07}});
  // SegmentRef fields in order: 7, 4096 as FB 00 10, and 176 as the single byte B0 (it is at most
  // 250), then the reference checksum, then the codec's own 32-byte digest.
  cases.push_back({"codec row",
                   rc::encode(CodecDesc{1, CodecFamily::Upq, 1, SegmentRef{7, 4096, 176, filled(0xAB)}, filled(0x11)}),
                   cat({{0x01, 0x02, 0x01, 0x07, 0xFB, 0x00, 0x10, 0xB0}, repeat(0xAB, 32), repeat(0x11, 32)})});
  // 64-bit values above 32 bits use the FD marker and 8 little-endian bytes; 250 stays one byte
  // while 251 and 65535 take the FB form, and Deleted is status 1.
  cases.push_back(
      {"deleted vector with 64-bit ids",
       rc::encode(VectorCatalogEntry{1ull << 32, 0x8000000000000000ull, 0, 250, 251, 65535, VectorStatus::Deleted}),
       cat({{0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00},
            {0xFD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
            {0x00, 0xFA, 0xFB, 0xFB, 0x00, 0xFB, 0xFF, 0xFF, 0x01}})});
  return cases;
}

TEST(CatalogRecordGolden, BytesMatchTheFormat) {
  for (const GoldenCase& c : golden_cases()) {
    // SCOPED_TRACE puts the case name on any failure, since every case runs in one test body.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// The worked example decodes back to the row it came from.
TEST(CatalogRecordGolden, WorkedVectorSegmentDecodes) {
  // The same row as the first two golden cases, so a passing round trip confirms the golden bytes
  // decode as well as encode.
  VectorCatalogEntry vec{1, 1, 1, 1, 300, 0, VectorStatus::Active};
  Bytes seg = CatalogTable<VectorCatalogEntry>::encode(std::nullopt, std::span(&vec, 1)).value();
  auto rows = decode_rows<VectorCatalogEntry>(CatalogTableKind::Vector, seg);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], vec);
}

// --------------------------------------------------------------- refusals

struct RefusalCase {
  const char* name;
  // Runs a decode and turns it into a Status, so cases of different row types can share one table.
  std::function<Status()> decode;
  ErrorKind kind;
  std::string message;
};

// Builds a refusal check that decodes one body of the given row type inside a matching one-record
// segment.
template <class Row>
std::function<Status()> body_of(CatalogTableKind kind, Bytes body) {
  // The body is captured by value so the closure can outlive refusal_cases() and its local byte
  // vectors.
  return [kind, body] {
    auto r = decode_one<Row>(kind, body);
    if (!r.ok()) return Status(r.error());
    return ok_status();
  };
}

// The expected message for an enum index out of range; the cases below pass the first invalid
// index, which equals the variant count (e.g. index 3 of 3 variants).
std::string variant_msg(int idx, int count) {
  return "invalid enum variant index " + std::to_string(idx) + ": expected variant index 0 <= i < " +
         std::to_string(count);
}
const std::string kBool2 = "invalid value 2 for bool: expected 0 or 1";
const std::string kTag2 = "invalid tag 2 for Option<T>: expected 0 or 1";

// Each case breaks one byte of a valid body or cuts it short, so the failure points at exactly one
// field.
std::vector<RefusalCase> refusal_cases() {
  using K = CatalogTableKind;
  // English analyzer bytes; individual positions are broken below.
  const Bytes an = {0x01, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01, 0x01, 0x40, 0x00, 0x00, 0x00, 0x00};
  // Captures an by reference; the lambda is only called while refusal_cases() is still running.
  auto an_with = [&](size_t pos, uint8_t b) {
    Bytes x = an;
    x[pos] = b;
    return x;
  };
  const Bytes vec = {0x01, 0x01, 0x01, 0x01, 0xFB, 0x2C, 0x01, 0x00, 0x00};
  // A valid embedding-space body: positions 4 to 7 are the metric, the normalized flag, the dtype
  // index and the primary codec option tag, which the cases below break one at a time.
  const Bytes es = {0x01, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  auto es_with = [&](size_t pos, uint8_t b) {
    Bytes x = es;
    x[pos] = b;
    return x;
  };
  // A Bm25 profile body without its trailing spare code, so cases can append a bad code or test
  // the floats by themselves.
  const Bytes bm25 = cat({{0x01, 0x00, 0x00}, f32le(1.2f), f32le(0.75f)});
  std::vector<RefusalCase> c;
  c.push_back({"analyzer normalization 3", body_of<AnalyzerDesc>(K::Analyzer, an_with(1, 3)), ErrorKind::Serde,
               variant_msg(3, 3)});
  c.push_back(
      {"analyzer lowercase byte 2", body_of<AnalyzerDesc>(K::Analyzer, an_with(2, 2)), ErrorKind::Serde, kBool2});
  c.push_back(
      {"analyzer nfc_per_token byte 2", body_of<AnalyzerDesc>(K::Analyzer, an_with(3, 2)), ErrorKind::Serde, kBool2});
  c.push_back(
      {"analyzer tokenizer 4", body_of<AnalyzerDesc>(K::Analyzer, an_with(4, 4)), ErrorKind::Serde, variant_msg(4, 4)});
  c.push_back(
      {"analyzer stemmer 2", body_of<AnalyzerDesc>(K::Analyzer, an_with(5, 2)), ErrorKind::Serde, variant_msg(2, 2)});
  c.push_back({"analyzer metadata tag 2", body_of<AnalyzerDesc>(K::Analyzer, an_with(6, 2)), ErrorKind::Serde, kTag2});
  c.push_back(
      {"analyzer raw_mode byte 2", body_of<AnalyzerDesc>(K::Analyzer, an_with(7, 2)), ErrorKind::Serde, kBool2});
  c.push_back({"analyzer stop_words 2", body_of<AnalyzerDesc>(K::Analyzer, an_with(8, 2)), ErrorKind::Serde,
               variant_msg(2, 2)});
  c.push_back({"analyzer strip_possessive byte 2", body_of<AnalyzerDesc>(K::Analyzer, an_with(9, 2)), ErrorKind::Serde,
               kBool2});
  c.push_back(
      {"analyzer spare_opt_b tag 2", body_of<AnalyzerDesc>(K::Analyzer, an_with(14, 2)), ErrorKind::Serde, kTag2});
  c.push_back(
      {"analyzer language 2", body_of<AnalyzerDesc>(K::Analyzer, an_with(15, 2)), ErrorKind::Serde, variant_msg(2, 2)});
  // Replaces the one-byte min_token_len at offset 10 with the 32-bit FC form; a 16-bit field
  // refuses the FC marker even when the value would fit.
  c.push_back({"analyzer min_token_len with a 32-bit marker",
               body_of<AnalyzerDesc>(
                   K::Analyzer,
                   cat({Bytes(an.begin(), an.begin() + 10), {0xFC, 1, 0, 0, 0}, Bytes(an.begin() + 11, an.end())})),
               ErrorKind::Serde, "invalid varint marker 252 for a 16-bit integer"});
  // Trailing bytes are a Format error from the record layer, while bad field values are Serde
  // errors from the field decoder.
  c.push_back({"analyzer with a trailing byte", body_of<AnalyzerDesc>(K::Analyzer, cat({an, {0x00}})),
               ErrorKind::Format, "catalog record has trailing bytes"});

  c.push_back({"field kind 5", body_of<FieldSchemaDesc>(K::FieldSchema, {0x01, 0x01, 0x01, 0x00, 0x05}),
               ErrorKind::Serde, variant_msg(5, 5)});
  c.push_back({"field flag byte 2",
               body_of<FieldSchemaDesc>(K::FieldSchema, cat({{0x01, 0x01, 0x01, 0x00, 0x00, 0x01, 0x02, 0x01}})),
               ErrorKind::Serde, kBool2});
  c.push_back({"collection spare_a tag 2",
               body_of<CollectionDesc>(K::Collection, {0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}), ErrorKind::Serde,
               kTag2});
  c.push_back({"collection metadata tag 2",
               body_of<CollectionDesc>(K::Collection, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}), ErrorKind::Serde,
               kTag2});
  // The reported offset 2 is measured within the record body: the id byte, the length byte, then
  // the bad 0xFF.
  c.push_back({"collection name not UTF-8",
               body_of<CollectionDesc>(K::Collection, {0x01, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}),
               ErrorKind::Serde, "invalid UTF-8 in string at offset 2"});
  // A 32-bit id refuses the 64-bit FD marker before reading its eight bytes.
  c.push_back({"text space id with a 64-bit marker",
               body_of<TextSpaceDesc>(K::TextSpace, cat({{0xFD}, repeat(0, 8), {0, 0, 0, 0, 0, 0}})), ErrorKind::Serde,
               "invalid varint marker 253 for a 32-bit integer"});

  c.push_back({"profile_type 4", body_of<RetrievalProfileDesc>(K::RetrievalProfile, {0x01, 0x04, 0x00}),
               ErrorKind::Serde, variant_msg(4, 4)});
  c.push_back({"params index 4", body_of<RetrievalProfileDesc>(K::RetrievalProfile, {0x01, 0x00, 0x04}),
               ErrorKind::Serde, variant_msg(4, 4)});
  // The trailing spare code allows only index 0, so 1 is out of range with a count of 1.
  c.push_back({"Bm25 trailing code 1", body_of<RetrievalProfileDesc>(K::RetrievalProfile, cat({bm25, {0x01}})),
               ErrorKind::Serde, variant_msg(1, 1)});
  // Offsets: id, type and params index take bytes 0 to 2 and k1 takes 3 to 6, so b needs 4 bytes
  // at offset 7, where only 2 remain.
  c.push_back({"Bm25 floats cut short",
               body_of<RetrievalProfileDesc>(K::RetrievalProfile, cat({{0x01, 0x00, 0x00}, f32le(1.2f), {0, 0}})),
               ErrorKind::Serde, "unexpected end of input: need 4 bytes at offset 7, 2 remain"});
  c.push_back({"Tfidf tf_mode 2", body_of<RetrievalProfileDesc>(K::RetrievalProfile, {0x01, 0x01, 0x01, 0x02}),
               ErrorKind::Serde, variant_msg(2, 2)});
  c.push_back({"Tfidf spare code 1",
               body_of<RetrievalProfileDesc>(K::RetrievalProfile, {0x01, 0x01, 0x01, 0x00, 0x01, 0x00}),
               ErrorKind::Serde, variant_msg(1, 1)});
  // The cosine value is checked as an enum with 2 variants, so the error is the variant message,
  // not kBool2.
  c.push_back({"Tfidf cosine 2 (an enumeration, not a boolean)",
               body_of<RetrievalProfileDesc>(K::RetrievalProfile, {0x01, 0x01, 0x01, 0x00, 0x00, 0x02}),
               ErrorKind::Serde, variant_msg(2, 2)});
  c.push_back({"JaccardExact token source 2",
               body_of<RetrievalProfileDesc>(K::RetrievalProfile, {0x01, 0x02, 0x02, 0x02}), ErrorKind::Serde,
               variant_msg(2, 2)});
  c.push_back({"JaccardWeighted code_b 2",
               body_of<RetrievalProfileDesc>(K::RetrievalProfile, {0x01, 0x03, 0x03, 0x01, 0x02}), ErrorKind::Serde,
               variant_msg(2, 2)});
  c.push_back({"fusion kind 4", body_of<FusionProfileDesc>(K::FusionProfile, cat({{0x01}, repeat(0, 16), {0x04}})),
               ErrorKind::Serde, variant_msg(4, 4)});
  // Fifteen bytes after the id hold three whole floats (offsets 1, 5, 9); the fourth starts at 13,
  // where 3 of the 16 bytes remain.
  c.push_back({"fusion floats cut short", body_of<FusionProfileDesc>(K::FusionProfile, cat({{0x01}, repeat(0, 15)})),
               ErrorKind::Serde, "unexpected end of input: need 4 bytes at offset 13, 3 remain"});
  // Kind 3 carries a one-byte value, so its read at offset 18 (1 + 16 + 1) finds nothing.
  c.push_back({"fusion kind 3 without its value",
               body_of<FusionProfileDesc>(K::FusionProfile, cat({{0x01}, repeat(0, 16), {0x03}})), ErrorKind::Serde,
               "unexpected end of input: need 1 bytes at offset 18, 0 remain"});

  c.push_back(
      {"metric 3", body_of<EmbeddingSpaceDesc>(K::EmbeddingSpace, es_with(4, 3)), ErrorKind::Serde, variant_msg(3, 3)});
  c.push_back(
      {"normalized byte 2", body_of<EmbeddingSpaceDesc>(K::EmbeddingSpace, es_with(5, 2)), ErrorKind::Serde, kBool2});
  c.push_back({"dtype index 5", body_of<EmbeddingSpaceDesc>(K::EmbeddingSpace, es_with(6, 5)), ErrorKind::Serde,
               variant_msg(5, 5)});
  c.push_back(
      {"primary codec tag 2", body_of<EmbeddingSpaceDesc>(K::EmbeddingSpace, es_with(7, 2)), ErrorKind::Serde, kTag2});
  c.push_back({"codec family 3",
               body_of<CodecDesc>(K::Codec, cat({{0x01, 0x03, 0x01, 0x01, 0x00, 0x4C}, repeat(1, 64)})),
               ErrorKind::Serde, variant_msg(3, 3)});
  // With one byte missing, the first digest ends at offset 38 (6 + 32) and the second finds only
  // 31 of its 32 bytes.
  c.push_back({"codec digest cut short",
               body_of<CodecDesc>(K::Codec, cat({{0x01, 0x01, 0x01, 0x01, 0x00, 0x4C}, repeat(1, 63)})),
               ErrorKind::Serde, "unexpected end of input: need 32 bytes at offset 38, 31 remain"});
  c.push_back({"vector status 2",
               body_of<VectorCatalogEntry>(K::Vector, {0x01, 0x01, 0x01, 0x01, 0xFB, 0x2C, 0x01, 0x00, 0x02}),
               ErrorKind::Serde, variant_msg(2, 2)});
  c.push_back({"vector row with one extra byte", body_of<VectorCatalogEntry>(K::Vector, cat({vec, {0x00}})),
               ErrorKind::Format, "catalog record has trailing bytes"});
  // Dropping the status byte makes the record end one byte early; a short body is reported by the
  // field decoder as a Serde error, not as a Format error.
  c.push_back({"vector row cut short", body_of<VectorCatalogEntry>(K::Vector, Bytes(vec.begin(), vec.end() - 1)),
               ErrorKind::Serde, "unexpected end of input: need 1 bytes at offset 8, 0 remain"});

  // The record's kind is checked against the segment's kind before its body is decoded.
  c.push_back({"codec record inside a vector segment",
               [vec] {
                 auto r = decode_rows<VectorCatalogEntry>(K::Vector, one_record_segment(K::Vector, K::Codec, vec));
                 return r.ok() ? ok_status() : Status(r.error());
               },
               ErrorKind::Format, "catalog record table mismatch: expected Vector, got Codec"});
  // The head's kind is checked against the table the caller asked for; note the message differs
  // from the record-level mismatch above.
  c.push_back({"fusion profile segment read as text spaces",
               [] {
                 Bytes seg = CatalogTable<FusionProfileDesc>::encode(std::nullopt, {}).value();
                 auto r = decode_rows<TextSpaceDesc>(K::TextSpace, seg);
                 return r.ok() ? ok_status() : Status(r.error());
               },
               ErrorKind::Format, "catalog table mismatch: expected TextSpace, got FusionProfile"});
  return c;
}

TEST(CatalogRecordDecode, RefusalsNameKindAndMessage) {
  for (const RefusalCase& c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    Status s = c.decode();
    // ASSERT stops only this iteration's checks when a broken body is accepted, so a Status that
    // is not an error is never inspected.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), c.kind) << s.error().to_string();
    EXPECT_EQ(s.error().message(), c.message);
  }
}

// Values the decoders must let through: the tests on them belong to
// registration, the open, or the analyzer and scorer builders.
TEST(CatalogRecordDecode, AcceptsWhatOnlyLaterStepsRefuse) {
  {
    // A 17-byte analyzer body: tokenizer 3 at offset 4, spare_byte FF at 12, and spare_opt_a
    // present with FF at 13-14; FF here is a raw byte, not a varint marker.
    Bytes an = {0x01, 0x02, 0x01, 0x00, 0x03, 0x01, 0x00, 0x00, 0x01, 0x01, 0x01, 0x40, 0xFF, 0x01, 0xFF, 0x00, 0x00};
    auto rows = decode_one<AnalyzerDesc>(CatalogTableKind::Analyzer, an);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    EXPECT_EQ((*rows)[0].tokenizer, Tokenizer::TokenShingle);
    EXPECT_STREQ(tokenizer_name((*rows)[0].tokenizer), "TokenShingle");
    EXPECT_EQ((*rows)[0].spare_byte, 255);
    EXPECT_EQ((*rows)[0].spare_opt_a, std::optional<uint8_t>(255));
  }
  {
    // A Tfidf profile carrying Bm25 params.
    Bytes body = cat({{0x05, 0x01, 0x00}, f32le(1.0f), f32le(0.5f), {0x00}});
    auto rows = decode_one<RetrievalProfileDesc>(CatalogTableKind::RetrievalProfile, body);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    EXPECT_EQ((*rows)[0].profile_type, ProfileType::Tfidf);
    // The decoder keeps a profile whose params variant does not fit its type; only
    // params_match_type() shows the mismatch.
    EXPECT_FALSE((*rows)[0].params_match_type());
    EXPECT_STREQ(profile_type_name((*rows)[0].profile_type), "Tfidf");
  }
  {
    // Secondary codec present, reserved non-zero, and a longer-than-needed
    // 16-bit form of the dtype index (251, 4, 0 reads as 4).
    Bytes body = {0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0xFB, 0x04, 0x00, 0x00, 0x01, 0x09, 0x07};
    // The 16-bit dtype field takes the marker form at offset 6, which shifts the codec options one
    // byte later than in the es body used above.
    auto rows = decode_one<EmbeddingSpaceDesc>(CatalogTableKind::EmbeddingSpace, body);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    EXPECT_EQ((*rows)[0].dtype, Dtype::F8E5M2);
    EXPECT_EQ((*rows)[0].secondary_codec_id, std::optional<uint32_t>(9));
    EXPECT_EQ((*rows)[0].reserved, 7u);
  }
  {
    // A codec row that breaks the params-reference rule, of the removed family.
    CodecDesc bad{3, CodecFamily::Int4PcaZero, 1, SegmentRef{}, Digest32{}};
    // Encoding and decoding both accept a params_ref of zero length and an all-zero checksum,
    // which check_params_ref refuses in the next test.
    Bytes seg = CatalogTable<CodecDesc>::encode(std::nullopt, std::span(&bad, 1)).value();
    auto rows = decode_rows<CodecDesc>(CatalogTableKind::Codec, seg);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    EXPECT_EQ((*rows)[0], bad);
  }
  {
    // Two collections of one name: only registration keeps live names unique.
    std::vector<CollectionDesc> two = {{1, "c", 0, {}, {}, 1, {}}, {2, "c", 0, {}, {}, 0, {}}};
    // Of two rows with the same name, is_live() reports the one whose sixth field is 0 as live and
    // the one with 1 as not live.
    Bytes seg = CatalogTable<CollectionDesc>::encode(std::nullopt, two).value();
    auto rows = decode_rows<CollectionDesc>(CatalogTableKind::Collection, seg);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    EXPECT_EQ(*rows, two);
    EXPECT_FALSE((*rows)[0].is_live());
    EXPECT_TRUE((*rows)[1].is_live());
  }
}

// check_params_ref tests the length before the checksum, so a zero length is reported even when
// the checksum is set.
TEST(CatalogRecordCodec, CheckParamsRef) {
  struct Case {
    const char* name;
    uint64_t length;
    Digest32 checksum;
    // A null message means the case must be accepted.
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"zero length first", 0, Digest32{},
       "CodecDesc.params_ref.length must be non-zero (CodecParamsSegment is mandatory)"},
      {"zero length, checksum set", 0, filled(1),
       "CodecDesc.params_ref.length must be non-zero (CodecParamsSegment is mandatory)"},
      {"zero checksum", 100, Digest32{}, "CodecDesc.params_ref.checksum must be set"},
      {"one non-zero checksum byte is enough", 100,
       [] {
         // Only the last byte is non-zero, showing that the check looks at the whole digest, not
         // its first byte.
         Digest32 d{};
         d[31] = 1;
         return d;
       }(),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The codec's own digest is left all zero; only params_ref is under test.
    CodecDesc codec{1, CodecFamily::QamLloydMax, 1, SegmentRef{9, 4096, c.length, c.checksum}, Digest32{}};
    Status s = codec.check_params_ref();
    if (c.message == nullptr) {
      EXPECT_TRUE(s.ok());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind(), ErrorKind::Format);
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
}

TEST(CatalogRecordCodec, ParamsDigestCoversFamilyVersionAndBytes) {
  const Bytes params = {'Z', 'B', 'U', 'P', 7};
  // The hashed input is the family code 2 as four little-endian bytes, the version 1 as two, then
  // the params bytes unchanged.
  const Bytes layout = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 'Z', 'B', 'U', 'P', 7};
  EXPECT_EQ(codec_params_digest(CodecFamily::Upq, 1, params), blake3(layout));
  // Changing only the family changes the digest, so one params blob cannot match a row of another
  // family.
  EXPECT_NE(codec_params_digest(CodecFamily::QamLloydMax, 1, params), blake3(layout));
}

TEST(CatalogRecordCodec, DtypeCodesAndContractBits) {
  struct Case {
    Dtype d;
    uint32_t bit;
    bool eight_bit;
    const char* name;
  } cases[] = {{Dtype::F32, 1, false, "F32"},
               {Dtype::F16, 2, false, "F16"},
               {Dtype::BF16, 4, false, "BF16"},
               {Dtype::F8E4M3, 8, true, "F8E4M3"},
               {Dtype::F8E5M2, 16, true, "F8E5M2"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(dtype_name(c.d), c.name);
    EXPECT_EQ(dtype_contract_bit(c.d), c.bit);
    EXPECT_EQ(dtype_is_8bit(c.d), c.eight_bit);
    // Dtype enum values start at 1 while wire indices start at 0, so the encoded byte is the enum
    // value minus one (F8E5M2 is 5 and encodes as 4).
    EXPECT_EQ(rc::encode(c.d), Bytes{static_cast<uint8_t>(static_cast<int>(c.d) - 1)});
  }
}

TEST(CatalogRecordCodec, MetricCodesAndNames) {
  struct Case {
    Metric m;
    uint8_t code;
    const char* name;
  } cases[] = {{Metric::Cosine, 0, "Cosine"}, {Metric::Dot, 1, "Dot"}, {Metric::L2, 2, "L2"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(metric_name(c.m), c.name);
    // Unlike Dtype, the Metric enum values equal their wire codes.
    EXPECT_EQ(static_cast<uint8_t>(c.m), c.code);
  }
}

// ------------------------------------------------- decoders over the file

TEST(CatalogRecordDecoders, Refusals) {
  using K = CatalogTableKind;
  // The cases below write segments into this store and read them back through its file descriptor.
  test::LoadStore store;
  const Bytes vec = {0x01, 0x01, 0x01, 0x01, 0xFB, 0x2C, 0x01, 0x00, 0x00};
  Bytes version2 = one_record_segment(K::Vector, K::Vector, vec);
  // Offset 6 of the head holds the record version; the decoder refuses anything other than 1.
  version2[6] = 2;
  Bytes kind11 = one_record_segment(K::Vector, K::Vector, vec);
  // Offset 4 of the head holds the table kind; 11 has no table.
  kind11[4] = 11;
  // This reference is reused both as a good segment requested under the wrong table and as the
  // base for a damaged checksum.
  const SegmentRef good = store.put(SegmentType::VectorCatalog, one_record_segment(K::Vector, K::Vector, vec), 1);
  SegmentRef bad_checksum = good;
  // Flipping one bit makes the stored checksum disagree with the segment bytes, so the read itself
  // fails before any catalog decoding.
  bad_checksum.checksum[0] ^= 1;
  struct Case {
    const char* name;
    SegmentRef ref;
    CatalogTableKind expected;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"segment version 2", store.put(SegmentType::VectorCatalog, version2), K::Vector, ErrorKind::Format,
       "unsupported catalog record version: 2"},
      {"head kind 11", store.put(SegmentType::VectorCatalog, kind11), K::Vector, ErrorKind::Format,
       "unknown catalog table kind: 11"},
      {"codec record in a vector segment",
       store.put(SegmentType::VectorCatalog, one_record_segment(K::Vector, K::Codec, vec)), K::Vector,
       ErrorKind::Format, "catalog record table mismatch: expected Vector, got Codec"},
      {"vector segment asked for as codecs", good, K::Codec, ErrorKind::Format,
       "catalog table mismatch: expected Codec, got Vector"},
      {"body with an extra byte",
       store.put(SegmentType::VectorCatalog, one_record_segment(K::Vector, K::Vector, cat({vec, {0x00}}))), K::Vector,
       ErrorKind::Format, "catalog record has trailing bytes"},
      {"status 2",
       store.put(SegmentType::VectorCatalog,
                 one_record_segment(K::Vector, K::Vector, Bytes{0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x02})),
       K::Vector, ErrorKind::Serde, variant_msg(2, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected table kind is a runtime argument, separate from the row type, so a vector
    // segment can be requested as codecs.
    auto r = decode_catalog_segment_rows<VectorCatalogEntry>(store.fd(), c.ref, c.expected);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A failed segment read comes back as the read reported it.
  auto direct = read_segment_at(store.fd(), bad_checksum, std::nullopt);
  ASSERT_FALSE(direct.ok());
  auto r = decode_catalog_segment_rows<VectorCatalogEntry>(store.fd(), bad_checksum, K::Vector);
  ASSERT_FALSE(r.ok());
  // The error has to match the read's own error exactly, with no extra wrapping by the decoder.
  EXPECT_EQ(r.error(), direct.error());
  // The segment type in the header is not compared: a vector catalog
  // written under another type still decodes.
  SegmentRef odd_type = store.put(SegmentType::CodecCatalog, one_record_segment(K::Vector, K::Vector, vec), 1);
  auto ok = decode_catalog_segment_rows<VectorCatalogEntry>(store.fd(), odd_type, K::Vector);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->size(), 1u);
}

}  // namespace
}  // namespace zorbet
