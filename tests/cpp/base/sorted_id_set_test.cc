/*
 * Checks SortedIdSet against std::set as a reference for inserts in any order, repeats and the
 * extremes 0 and UINT64_MAX, batch inserts of ascending ids, merges and equality. Each test builds
 * both containers from the same ids and then compares every observer through expect_same:
 * iteration, size, empty, contains and count.
 */
#include "base/sorted_id_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zorbet {
namespace {

std::vector<uint64_t> listed(const SortedIdSet<uint64_t>& s) { return std::vector<uint64_t>(s.begin(), s.end()); }
std::vector<uint64_t> listed(const std::set<uint64_t>& s) { return std::vector<uint64_t>(s.begin(), s.end()); }

// Every observer of `got` agrees with the reference `want`.
void expect_same(const SortedIdSet<uint64_t>& got, const std::set<uint64_t>& want) {
  EXPECT_EQ(listed(got), listed(want));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got.empty(), want.empty());
  for (uint64_t id : want) EXPECT_TRUE(got.contains(id)) << id;
  // The probes are 0, 1, one past the largest member and UINT64_MAX. An empty set uses 2 instead,
  // because rbegin has nothing to point at. With UINT64_MAX in the set, the third probe wraps to
  // 0.
  const uint64_t probes[] = {0, 1, want.empty() ? 2 : *want.rbegin() + 1, UINT64_MAX};
  for (uint64_t id : probes) EXPECT_EQ(got.count(id), want.count(id)) << id;
}

// Insert orders, each checked against std::set, insert's answer included.
TEST(SortedIdSet, InsertsInAnyOrderIterateAscendingOnce) {
  // Multiples of 3 from 3 to 3n, strictly rising, so every insert appends: ascending(4) gives 3,
  // 6, 9, 12.
  auto ascending = [](uint64_t n) {
    std::vector<uint64_t> v;
    for (uint64_t i = 1; i <= n; ++i) v.push_back(i * 3);
    return v;
  };
  auto shuffled = [](uint64_t n, unsigned seed) {
    std::vector<uint64_t> v;
    std::mt19937_64 rng(seed);
    // n values drawn from [0, 2n) with a fixed seed, so each run repeats the same sequence and
    // repeated ids are likely.
    for (uint64_t i = 0; i < n; ++i) v.push_back(rng() % (n * 2));  // repeats included
    return v;
  };
  std::vector<uint64_t> descending = ascending(300);
  std::reverse(descending.begin(), descending.end());
  // Appends, then a run of ids below the last one long enough to be merged
  // into the main run several times, then appends again.
  std::vector<uint64_t> appends_then_holes = ascending(500);
  // i * 3 - 1 gives 2, 5, …, 1199: each lies below the last appended 1500, and none is a multiple
  // of 3.
  for (uint64_t i = 1; i <= 400; ++i) appends_then_holes.push_back(i * 3 - 1);
  // 5000 to 5019 lie above everything inserted so far, so these append once more after the holes.
  for (uint64_t i = 0; i < 20; ++i) appends_then_holes.push_back(5000 + i);
  for (uint64_t i = 1; i <= 400; ++i) appends_then_holes.push_back(i * 3 - 1);  // all repeats

  const struct {
    const char* name;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"none", {}},
      {"one", {7}},
      {"zero and the largest", {UINT64_MAX, 0, UINT64_MAX, 0}},
      {"ascending", ascending(1000)},
      {"repeats of the last", {1, 2, 2, 2, 3, 3}},
      {"descending", descending},
      {"appends then holes", appends_then_holes},
      {"random small", shuffled(50, 1)},
      {"random large", shuffled(20000, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SortedIdSet<uint64_t> got;
    std::set<uint64_t> want;
    // insert's answer must match std::set's: true only for an id not yet present.
    for (uint64_t id : c.ids) ASSERT_EQ(got.insert(id), want.insert(id).second) << id;
    expect_same(got, want);
    // The copy must not share storage with got: after got is cleared below, copy's emptiness still
    // matches want's.
    SortedIdSet<uint64_t> copy = got;
    EXPECT_EQ(copy, got);
    got.clear();
    // After clear, every observer must see an empty set, not just size 0.
    expect_same(got, {});
    EXPECT_EQ(copy.empty(), want.empty());
  }
}

TEST(SortedIdSet, InsertAscendingAddsOnlyWhatIsMissing) {
  const struct {
    const char* name;
    std::vector<uint64_t> before;
    std::vector<uint64_t> batch;
  } cases[] = {
      {"empty set", {}, {4, 5, 6}},
      {"all present at the tail", {1, 2, 3, 4, 5, 6}, {4, 5, 6}},
      {"all present amid holes", {1, 3, 5, 7, 9}, {3, 5, 7}},
      {"some missing below the last", {1, 3, 5, 7, 9}, {2, 3, 4, 8}},
      {"all above the last", {1, 2}, {10, 11}},
      {"straddling the last", {1, 5, 9}, {4, 9, 12, 13}},
      {"empty batch", {1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SortedIdSet<uint64_t> got;
    std::set<uint64_t> want;
    // The set as the staging builds it: some ids out of order.
    for (auto it = c.before.rbegin(); it != c.before.rend(); ++it) {
      got.insert(*it);
      want.insert(*it);
    }
    // The batch is sorted but may repeat ids already present or fall below the current last id;
    // only the missing ids may be added.
    got.insert_ascending(c.batch);
    want.insert(c.batch.begin(), c.batch.end());
    expect_same(got, want);
  }
}

// What restore_dirty_sets relies on: a merge is the union, and the source
// ends empty.
TEST(SortedIdSet, MergeIsTheUnionAndEmptiesTheSource) {
  const struct {
    const char* name;
    std::vector<uint64_t> into;
    std::vector<uint64_t> from;
  } cases[] = {
      {"both empty", {}, {}},
      {"into empty", {}, {3, 1, 2}},
      {"from empty", {3, 1, 2}, {}},
      {"from above into", {1, 2, 3}, {7, 8}},
      {"interleaved with repeats", {9, 1, 5, 3}, {2, 3, 4, 9, 10}},
      {"from below into", {50, 60}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SortedIdSet<uint64_t> into, from;
    std::set<uint64_t> want;
    for (uint64_t id : c.into) {
      into.insert(id);
      want.insert(id);
    }
    for (uint64_t id : c.from) {
      from.insert(id);
      want.insert(id);
    }
    // merge takes from by reference and must leave it empty, not merely unchanged.
    into.merge(from);
    expect_same(into, want);
    expect_same(from, {});
    // Both keep working after the merge.
    into.insert(0);
    from.insert(5);
    want.insert(0);
    expect_same(into, want);
    expect_same(from, {5});
  }
}

TEST(SortedIdSet, EqualityIgnoresTheOrderOfInserts) {
  // The first list is not in ascending order, yet the two sets must compare equal.
  SortedIdSet<uint32_t> a = {5, 1, 3};
  SortedIdSet<uint32_t> b = {1, 3, 5};
  EXPECT_EQ(a, b);
  b.insert(2);
  EXPECT_FALSE(a == b);
  a.insert(2);
  EXPECT_EQ(a, b);
  // A non-empty set never equals an empty one.
  EXPECT_FALSE(a == SortedIdSet<uint32_t>{});
}

}  // namespace
}  // namespace zorbet
