// The entry's vector list against std::vector: the pair held in place, the
// move to the heap at the second pair, and copies and moves in both states
// (where an in-place union goes wrong), and room reserved ahead.
#include "db/entry_vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace zorbet::db {
namespace {

using Pairs = std::vector<EntryVectors::value_type>;

Pairs pairs_of(size_t n, uint32_t seed) {
  Pairs out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(seed + static_cast<uint32_t>(i % 3), 100 * seed + i);
  return out;
}

EntryVectors filled(const Pairs& pairs) {
  EntryVectors v;
  for (const auto& [space, id] : pairs) v.emplace_back(space, id);
  return v;
}

TEST(EntryVectors, BehavesAsAVectorInPlaceAndOnTheHeap) {
  for (size_t n : {0u, 1u, 2u, 4u, 5u, 17u}) {
    SCOPED_TRACE(n);
    const Pairs want = pairs_of(n, 7);
    EntryVectors v = filled(want);
    EXPECT_EQ(v, want);
    EXPECT_EQ(v.size(), n);
    EXPECT_EQ(v.empty(), n == 0);
    if (n > 0) {
      EXPECT_EQ(v.front(), want.front());
      EXPECT_EQ(v.back(), want.back());
      EXPECT_EQ(v[n - 1], want[n - 1]);
    }

    // Copies are equal and independent.
    EntryVectors copy(v);
    EXPECT_EQ(copy, v);
    copy.emplace_back(99, 99);
    EXPECT_EQ(v, want);
    EntryVectors assigned = filled(pairs_of(3, 1));
    assigned = v;
    EXPECT_EQ(assigned, want);
    const EntryVectors& itself = assigned;
    assigned = itself;  // self-assignment keeps the content
    EXPECT_EQ(assigned, want);

    // Moves take the content, from either state into either state.
    for (size_t into : {0u, 1u, 6u}) {
      EntryVectors source = filled(want);
      EntryVectors target = filled(pairs_of(into, 3));
      target = std::move(source);
      EXPECT_EQ(target, want);
      EXPECT_TRUE(source.empty());  // NOLINT: a moved-from list is empty and usable
      source.emplace_back(1, 2);
      EXPECT_EQ(source, (Pairs{{1, 2}}));
    }
    EntryVectors moved(std::move(copy));
    Pairs grown = want;
    grown.emplace_back(99, 99);
    EXPECT_EQ(moved, grown);

    // Reserved room keeps the content and survives a move, as a commit
    // makes it before it stages vectors whose ids the entry then takes.
    EntryVectors reserved = filled(want);
    reserved.reserve(n + 2);
    EXPECT_EQ(reserved, want);
    EntryVectors kept(std::move(reserved));
    EXPECT_GE(kept.capacity(), n + 2);
    EXPECT_EQ(kept, want);

    // Sorting through the iterators, as the rebuild orders mixed spaces.
    EntryVectors sorted = filled(want);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Pairs want_sorted = want;
    std::stable_sort(want_sorted.begin(), want_sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(sorted, want_sorted);

    v.clear();
    EXPECT_TRUE(v.empty());
    v.emplace_back(5, 6);
    EXPECT_EQ(v, (Pairs{{5, 6}}));
  }
}

TEST(EntryVectors, BuildsFromAListOrAVector) {
  EXPECT_EQ(EntryVectors({{1, 2}, {3, 4}}), (Pairs{{1, 2}, {3, 4}}));
  EXPECT_EQ(EntryVectors(pairs_of(9, 2)), pairs_of(9, 2));
  EXPECT_TRUE(EntryVectors{}.empty());
  EXPECT_FALSE(EntryVectors({{1, 2}}) == EntryVectors({{1, 3}}));
  EXPECT_FALSE(EntryVectors({{1, 2}}) == EntryVectors({{1, 2}, {1, 2}}));
}

}  // namespace
}  // namespace zorbet::db
