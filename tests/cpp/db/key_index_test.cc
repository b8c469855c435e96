#include "db/key_index.h"

#include <gtest/gtest.h>

#include <string>

#include "db/key.h"

namespace zorbet::db {
namespace {

TEST(KeyIndex, LookupMatchesCollectionAndEncodedKeyExactly) {
  KeyIndex index;
  const Bytes str1 = Key::str("1").encode();
  const Bytes u1 = Key::u64(1).encode();
  index.by_collection[3].emplace(key_view(str1), KeyEntry{{{1, 10}}, 100, true});
  index.by_collection[4].emplace(key_view(u1), KeyEntry{{}, 200, false});

  const KeyEntry* hit = index.lookup(3, str1);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(*hit, (KeyEntry{{{1, 10}}, 100, true}));
  EXPECT_EQ(index.lookup(4, u1)->frame, 200u);
  // Same key in another collection, another key of the same text in the
  // same collection, a collection without keys: nothing.
  EXPECT_EQ(index.lookup(4, str1), nullptr);
  EXPECT_EQ(index.lookup(3, u1), nullptr);
  EXPECT_EQ(index.lookup(3, Key::bytes({'1'}).encode()), nullptr);
  EXPECT_EQ(index.lookup(5, str1), nullptr);

  // The mutable lookup gives the stored entry itself.
  index.lookup(3, str1)->committed = false;
  EXPECT_FALSE(index.lookup(3, str1)->committed);
}

TEST(KeyIndex, KeysWithZeroBytesAndLongKeysAreKeptWhole) {
  KeyIndex index;
  const Bytes zero = Key::u64(0).encode();
  const Bytes long_key = Key::str(std::string(100, 'k')).encode();
  index.by_collection[1].emplace(key_view(zero), KeyEntry{{}, 1, true});
  index.by_collection[1].emplace(key_view(long_key), KeyEntry{{}, 2, true});
  EXPECT_EQ(index.lookup(1, zero)->frame, 1u);
  EXPECT_EQ(index.lookup(1, long_key)->frame, 2u);
  EXPECT_EQ(index.lookup(1, Bytes{0x02, 0x00}), nullptr);
}

}  // namespace
}  // namespace zorbet::db
