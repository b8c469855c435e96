/*
 * Checks the 76-byte segment header. encode writes each field little-endian at a fixed offset, and
 * decode turns those bytes back into an equal header or refuses them with a Format error; it
 * checks magic, reserved field, version, type and compression in that order. verify_payload, the
 * compression helpers and root_length_matches are tried on the same kind of header;
 * root_length_matches compares a root length with payload_length plus the header size without
 * wrapping.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/blake3/blake3.h"
#include "base/bytes.h"
#include "file/store/segment_header.h"

namespace zorbet {
namespace {

// A valid baseline that every decode case mutates: a Metadata header for the five-byte payload
// "hello". Compression is left at its default, which the length cases show is None, so both
// lengths must be 5.
std::array<uint8_t, 76> sample_header_bytes() {
  SegmentHeader h;
  h.segment_type = SegmentType::Metadata;
  h.segment_id = 0x0102030405060708ull;
  h.item_count = 9;
  h.uncompressed_length = 5;
  h.payload_length = 5;
  h.checksum = blake3(as_bytes("hello"));
  return h.encode();
}

// Each assertion pins one field to its offset: magic 0..4, version 4, type 6, id 8, reserved_word
// 16, item_count 20, compression 24, reserved 26, uncompressed length 28, payload length 36,
// checksum 44..75. The values are distinct, so a wrong offset or width shows.
TEST(SegmentHeader, EncodeLaysOutEveryField) {
  SegmentHeader h;
  h.segment_type = SegmentType::SegmentRegistry;
  h.segment_id = 0x1122334455667788ull;
  h.reserved_word = 0xAABBCCDD;
  h.item_count = 0x01020304;
  h.compression = SegmentCompression::Zstd;
  h.uncompressed_length = 0x0A0B0C0D0E0F1011ull;
  h.payload_length = 33;
  for (size_t i = 0; i < 32; ++i) h.checksum[i] = static_cast<uint8_t>(i + 1);
  auto b = h.encode();

  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "ZBSG");
  // Version is never set on h, yet the bytes carry 1; 254 is the SegmentRegistry code.
  EXPECT_EQ(load_le16(&b[4]), 1);
  EXPECT_EQ(load_le16(&b[6]), 254);
  EXPECT_EQ(load_le64(&b[8]), 0x1122334455667788ull);
  EXPECT_EQ(load_le32(&b[16]), 0xAABBCCDDu);
  EXPECT_EQ(load_le32(&b[20]), 0x01020304u);
  EXPECT_EQ(load_le16(&b[24]), 1);
  EXPECT_EQ(load_le16(&b[26]), 0);
  EXPECT_EQ(load_le64(&b[28]), 0x0A0B0C0D0E0F1011ull);
  EXPECT_EQ(load_le64(&b[36]), 33u);
  EXPECT_EQ(b[44], 1);
  EXPECT_EQ(b[75], 32);

  // The round trip must give back a header equal to the one encoded, so no field is lost.
  auto back = SegmentHeader::decode(b);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, h);
}

// Each case breaks the baseline in one or two places. Where two fields are broken, the message
// shows which check decode runs first. Every refusal is a Format error.
TEST(SegmentHeader, DecodeRefusalsInCheckOrder) {
  struct Case {
    const char* name;
    void (*mutate)(std::array<uint8_t, 76>&);
    std::string message;
  };
  const Case cases[] = {
      {"magic", [](auto& b) { b[3] = 'H'; }, "segment magic mismatch"},
      // Reserved is looked at before the version, and the magic before both.
      {"magic before reserved", [](auto& b) { b[0] = 0; b[26] = 1; }, "segment magic mismatch"},
      {"reserved low byte", [](auto& b) { b[26] = 1; }, "segment reserved field must be zero"},
      {"reserved high byte before version", [](auto& b) { b[27] = 0x80; store_le16(&b[4], 7); },
       "segment reserved field must be zero"},
      {"version 0", [](auto& b) { store_le16(&b[4], 0); }, "unsupported segment version: 0"},
      {"version 2 before type", [](auto& b) { store_le16(&b[4], 2); store_le16(&b[6], 11); },
       "unsupported segment version: 2"},
      {"type 11", [](auto& b) { store_le16(&b[6], 11); }, "unknown segment type: 0x000b"},
      {"type 0", [](auto& b) { store_le16(&b[6], 0); }, "unknown segment type: 0x0000"},
      {"type 0xabcd", [](auto& b) { store_le16(&b[6], 0xabcd); }, "unknown segment type: 0xabcd"},
      {"type before compression", [](auto& b) { store_le16(&b[6], 253); store_le16(&b[24], 3); },
       "unknown segment type: 0x00fd"},
      {"compression 3", [](auto& b) { store_le16(&b[24], 3); }, "unknown compression code: 3"},
      {"compression 65535", [](auto& b) { store_le16(&b[24], 65535); }, "unknown compression code: 65535"},
      {"lengths differ uncompressed", [](auto& b) { store_le64(&b[28], 6); },
       "uncompressed length must equal payload length when compression is None: 6 != 5"},
      {"lengths differ near 2^64", [](auto& b) { store_le64(&b[36], ~uint64_t{0}); },
       "uncompressed length must equal payload length when compression is None: 5 != 18446744073709551615"},
  };
  for (const Case& c : cases) {
    auto b = sample_header_bytes();
    c.mutate(b);
    auto r = SegmentHeader::decode(b);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Format) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// All ones in the words decode leaves unchecked still decodes, and the value comes back unchanged.
TEST(SegmentHeader, UncheckedFieldsAndCompressedLengthsPass) {
  auto b = sample_header_bytes();
  store_le32(&b[16], 0xFFFFFFFF);  // reserved_word is not checked
  store_le32(&b[20], 0xFFFFFFFF);  // nor item_count
  auto r = SegmentHeader::decode(b);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->reserved_word, 0xFFFFFFFFu);

  // zstd and the reserved LZ4 code may declare any uncompressed length, and
  // LZ4 decodes as a header.
  for (uint16_t code : {1, 2}) {
    auto z = sample_header_bytes();
    store_le16(&z[24], code);
    // Declares 1 MiB against a five-byte payload, which the None rule would refuse.
    store_le64(&z[28], 1u << 20);
    auto rz = SegmentHeader::decode(z);
    ASSERT_TRUE(rz.ok()) << code << ": " << rz.error().to_string();
    EXPECT_EQ(static_cast<uint16_t>(rz->compression), code);
  }
}

TEST(SegmentHeader, VerifyPayload) {
  auto h = SegmentHeader::decode(sample_header_bytes()).value();
  EXPECT_TRUE(h.verify_payload(as_bytes("hello")).ok());

  // A wrong length is an Integrity error that names both lengths.
  auto shorter = h.verify_payload(as_bytes("hell"));
  ASSERT_FALSE(shorter.ok());
  EXPECT_EQ(shorter.error().kind(), ErrorKind::Integrity);
  EXPECT_EQ(shorter.error().message(), "segment payload length mismatch: expected 5, got 4");

  auto other = h.verify_payload(as_bytes("jello"));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().kind(), ErrorKind::Integrity);
  EXPECT_EQ(other.error().message(), "segment payload checksum mismatch");

  // The length rule comes first, even when the bytes would hash right.
  h.uncompressed_length = 4;
  auto lengths = h.verify_payload(as_bytes("hello"));
  ASSERT_FALSE(lengths.ok());
  // Format rather than Integrity: the same kind decode gives for a header that breaks the
  // equal-lengths rule.
  EXPECT_EQ(lengths.error().kind(), ErrorKind::Format);
}

// Lz4 has a name and passes header decode, but check_decodable refuses it as Unsupported, while
// None and Zstd pass.
TEST(SegmentCompression, NamesAndDecodability) {
  EXPECT_STREQ(segment_compression_name(SegmentCompression::None), "None");
  EXPECT_STREQ(segment_compression_name(SegmentCompression::Zstd), "Zstd");
  EXPECT_STREQ(segment_compression_name(SegmentCompression::Lz4), "Lz4");
  EXPECT_TRUE(check_decodable(SegmentCompression::None).ok());
  EXPECT_TRUE(check_decodable(SegmentCompression::Zstd).ok());
  auto lz4 = check_decodable(SegmentCompression::Lz4);
  ASSERT_FALSE(lz4.ok());
  EXPECT_EQ(lz4.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(lz4.error().message(),
            "segment is LZ4-compressed; this build only decodes zstd (wire code 2 is reserved but unimplemented)");
}

// root_length_matches(root, payload) holds only when root equals payload + 76 in exact arithmetic:
// 81 and 5 match, 75 and 0 do not.
TEST(SegmentHeader, RootLengthComparisonCannotWrap) {
  EXPECT_TRUE(root_length_matches(76, 0));
  EXPECT_TRUE(root_length_matches(81, 5));
  EXPECT_FALSE(root_length_matches(75, 0));
  EXPECT_FALSE(root_length_matches(0, 0));
  // payload_length + 76 wraps to 75 in 64 bits; that must not count as equal.
  EXPECT_FALSE(root_length_matches(75, ~uint64_t{0}));
  // Adding 76 to ~0 - 75 would wrap to exactly 0.
  EXPECT_FALSE(root_length_matches(0, ~uint64_t{0} - 75));
  // The largest payload that fits: (2^64 - 1 - 76) + 76 is 2^64 - 1 with no wrap.
  EXPECT_TRUE(root_length_matches(~uint64_t{0}, ~uint64_t{0} - 76));
}

}  // namespace
}  // namespace zorbet
