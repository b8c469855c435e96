// The key map against std::map under random inserts, lookups and erases
// (erase's backward shift and the move of the last entry are where open
// addressing goes wrong), and the entry addresses a reserved map keeps.
#include "db/key_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace zorbet::db {
namespace {

// Keys that collide in a small table: short, many sharing a prefix.
std::string key_number(uint32_t n) { return std::string(1, '\x01') + "k" + std::to_string(n); }

void expect_same(const KeyMap& map, const std::map<std::string, KeyEntry>& want) {
  ASSERT_EQ(map.size(), want.size());
  for (const auto& [key, entry] : want) {
    const KeyEntry* got = map.find(key);
    ASSERT_NE(got, nullptr) << key;
    EXPECT_EQ(*got, entry);
  }
  size_t seen = 0;
  for (const auto& [key, entry] : map) {
    ++seen;
    EXPECT_TRUE(want.contains(key)) << key;
  }
  EXPECT_EQ(seen, want.size());
}

TEST(KeyMap, AgreesWithAnOrderedMapUnderRandomInsertsAndErases) {
  for (uint32_t pool : {8u, 40u, 3000u}) {
    SCOPED_TRACE(pool);
    std::mt19937 rng(pool);
    KeyMap map;
    std::map<std::string, KeyEntry> want;
    for (int step = 0; step < 20000; ++step) {
      const std::string key = key_number(rng() % pool);
      const uint64_t frame = static_cast<uint64_t>(step) + 1;
      switch (rng() % 4) {
        case 0:
        case 1: {
          auto [entry, inserted] = map.emplace(key, KeyEntry{{{1, frame}}, frame, false});
          auto [it, fresh] = want.emplace(key, KeyEntry{{{1, frame}}, frame, false});
          EXPECT_EQ(inserted, fresh);
          EXPECT_EQ(*entry, it->second);
          break;
        }
        case 2:
          map[key].frame = frame;
          want[key].frame = frame;
          break;
        default: EXPECT_EQ(map.erase(key), want.erase(key) == 1); break;
      }
      if (step % 997 == 0) expect_same(map, want);
    }
    expect_same(map, want);
    EXPECT_EQ(map.find(key_number(pool + 1)), nullptr);
    // Emptied key by key, it finds nothing and takes keys again.
    for (const auto& [key, entry] : want) EXPECT_TRUE(map.erase(key));
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.erase(key_number(0)));
    EXPECT_EQ(map.find(key_number(0)), nullptr);
    map[key_number(0)].frame = 5;
    EXPECT_EQ(map.find(key_number(0))->frame, 5u);
  }
}

TEST(KeyMap, EqualityIgnoresOrderAndKeysKeepTheirBytes) {
  KeyMap a;
  KeyMap b;
  const std::string zero("\x02\0\0\0\0\0\0\0\0", 9);
  const std::string empty_str("\x01", 1);
  a.emplace(zero, KeyEntry{{}, 1, true});
  a.emplace(empty_str, KeyEntry{{}, 2, true});
  b.emplace(empty_str, KeyEntry{{}, 2, true});
  EXPECT_FALSE(a == b);
  b.emplace(zero, KeyEntry{{}, 1, true});
  EXPECT_TRUE(a == b);
  b[zero].committed = false;
  EXPECT_FALSE(a == b);
  // A key with a NUL inside is not its prefix.
  EXPECT_EQ(a.find(std::string("\x02", 1)), nullptr);
  EXPECT_TRUE(a.contains(zero));
}

TEST(KeyMap, AReservedMapKeepsEntryAddressesThroughItsInserts) {
  KeyMap map;
  map.reserve(1000);
  std::vector<KeyEntry*> addresses;
  for (uint32_t i = 0; i < 1000; ++i) {
    const std::string key = key_number(i);
    map.prefetch(KeyMap::hash(key));
    addresses.push_back(map.insert_hashed(KeyMap::hash(key), key, KeyEntry{{}, i, true}).first);
  }
  for (uint32_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(map.find(key_number(i)), addresses[i]);
    EXPECT_EQ(addresses[i]->frame, i);
  }
}

}  // namespace
}  // namespace zorbet::db
