/*
 * Tests the tagged key encoding, where one tag byte (0x01 string, 0x02 u64, 0x03 bytes) comes
 * before the value and a u64 is written as eight little-endian bytes. The tests check exact bytes,
 * the round trip through decode, that decode and well_formed refuse the same malformed inputs,
 * that look-alike keys stay distinct, and that encode_into appends.
 */
#include "db/key.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorbet::db {
namespace {

// Narrows each int to uint8_t, so cases can write 0xFF or 0 without casts.
Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// Keys that round-trip: each encodes to exactly these bytes, and the bytes
// decode back to the same key.
TEST(Key, EncodesToTheTaggedFormAndDecodesBack) {
  struct Case {
    const char* what;
    Key key;
    Bytes encoded;
  };
  const Case cases[] = {
      {"string a", Key::str("a"), b({0x01, 0x61})},
      {"empty string", Key::str(""), b({0x01})},
      {"multibyte string", Key::str("\xC3\xA9"), b({0x01, 0xC3, 0xA9})},
      {"integer 0", Key::u64(0), b({0x02, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"integer 1", Key::u64(1), b({0x02, 1, 0, 0, 0, 0, 0, 0, 0})},
      {"integer max", Key::u64(UINT64_MAX), b({0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"integer little-endian", Key::u64(0x0102030405060708ull), b({0x02, 8, 7, 6, 5, 4, 3, 2, 1})},
      {"empty bytes", Key::bytes({}), b({0x03})},
      {"bytes with NUL and 0xFF", Key::bytes(b({0x00, 0xFF})), b({0x03, 0x00, 0xFF})},
      // A byte string's bytes are taken as they are, UTF-8 or not.
      {"bytes not UTF-8", Key::bytes(b({0x01, 0xFF})), b({0x03, 0x01, 0xFF})},
  };
  // encode, well_formed and decode are checked together on each case, and kind is compared on its
  // own next to equality.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.key.encode(), c.encoded);
    EXPECT_TRUE(Key::well_formed(c.encoded));
    std::optional<Key> back = Key::decode(c.encoded);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.key);
    EXPECT_EQ(back->kind(), c.key.kind());
  }
}

TEST(Key, MalformedInputsDecodeToNothing) {
  struct Case {
    const char* what;
    Bytes encoded;
  };
  const Case cases[] = {
      {"empty input", {}},
      {"integer too short", b({0x02, 0x00})},
      {"integer tag alone", b({0x02})},
      {"integer too long", b({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"string not UTF-8", b({0x01, 0xFF})},
      {"string with a lone continuation byte", b({0x01, 0x61, 0x80})},
      {"string cut inside a sequence", b({0x01, 0xC3})},
      {"tag 0", b({0x00, 0x61})},
      {"tag 4", b({0x04, 0x61})},
      {"schema document tag", b({0xF5, 'd', 'o', 'c', 's'})},
  };
  // Both calls must refuse the input; for example, {0x02, 0x00} has one value byte where an
  // integer needs eight.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Key::decode(c.encoded).has_value());
    EXPECT_FALSE(Key::well_formed(c.encoded));
  }
}

// These keys differ only in tag: 0x01 0x31, then 0x02 followed by 1 and seven zeros, then 0x03
// 0x31. Both Key equality and the encoded bytes must tell them apart.
TEST(Key, StringIntegerAndBytesOfOneAreThreeKeys) {
  const Key keys[] = {Key::str("1"), Key::u64(1), Key::bytes(b({'1'}))};
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(keys[i] == keys[j], i == j) << i << " " << j;
      EXPECT_EQ(keys[i].encode() == keys[j].encode(), i == j) << i << " " << j;
    }
  }
  EXPECT_EQ(keys[0].kind(), Key::Kind::Str);
  EXPECT_EQ(keys[0].str_value(), "1");
  EXPECT_EQ(keys[1].kind(), Key::Kind::U64);
  EXPECT_EQ(keys[1].u64_value(), 1u);
  EXPECT_EQ(keys[2].kind(), Key::Kind::Bytes);
  EXPECT_EQ(keys[2].bytes_value(), b({'1'}));
}

// The 0xAA already in the buffer stays first, then the nine bytes of u64 2, then 0x01 'x', twelve
// bytes in all.
TEST(Key, EncodeIntoAppendsAfterWhatIsThere) {
  Bytes out = b({0xAA});
  Key::u64(2).encode_into(out);
  Key::str("x").encode_into(out);
  EXPECT_EQ(out, b({0xAA, 0x02, 2, 0, 0, 0, 0, 0, 0, 0, 0x01, 'x'}));
}

}  // namespace
}  // namespace zorbet::db
