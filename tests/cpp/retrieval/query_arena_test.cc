/*
 * Tests the per-thread scoring arena. hold gives a thread one handle at a time, reset starts a
 * pass by advancing the epoch, and add sums scores per ordinal while touched lists each ordinal
 * once, in first-add order. Slots stamped in an earlier epoch read as unwritten.
 */
#include "retrieval/query_arena.h"

#include <limits>

#include <gtest/gtest.h>

namespace zorbet {
namespace {

TEST(QueryArena, PassesSumPerOrdinalAndForgetEarlierPasses) {
  auto arena = QueryArena::hold();
  ASSERT_TRUE(arena.ok());
  QueryArena& a = **arena;
  a.reset(8);
  a.add(5, 1.5f);
  a.add(2, 1.0f);
  a.add(5, 2.0f);
  // 5 is listed once despite two adds, and its score is 1.5 + 2.0 = 3.5.
  EXPECT_EQ(std::vector<uint32_t>(a.touched().begin(), a.touched().end()), (std::vector<uint32_t>{5, 2}));
  EXPECT_EQ(a.scores()[5], 3.5f);

  a.reset(4);  // never shrinks
  EXPECT_GE(a.scores().size(), 8u);
  EXPECT_TRUE(a.touched().empty());
  a.add(5, 0.25f);
  EXPECT_EQ(a.scores()[5], 0.25f);
}

TEST(QueryArena, ResetAtLastEpochClearsStampsAndRestartsAtOne) {
  auto arena = QueryArena::hold();
  ASSERT_TRUE(arena.ok());
  QueryArena& a = **arena;
  a.reset(4);
  a.set_epoch_for_test(1);  // slot 3 gets stamp 1 ...
  a.add(3, 9.0f);
  a.set_epoch_for_test(std::numeric_limits<uint32_t>::max());
  a.reset(4);  // ... and must not count as written in the restarted epoch 1
  EXPECT_EQ(a.epoch(), 1u);
  a.add(3, 1.0f);
  EXPECT_EQ(a.scores()[3], 1.0f);
  EXPECT_EQ(a.touched().size(), 1u);
}

TEST(QueryArena, SecondHoldOnOneThreadIsABugUntilTheFirstEnds) {
  {
    auto first = QueryArena::hold();
    ASSERT_TRUE(first.ok());
    auto second = QueryArena::hold();
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().is_bug());
    EXPECT_EQ(second.error().message().rfind("BUG: ", 0), 0u);
  }
  // The first handle ends with its scope, so holding again succeeds.
  EXPECT_TRUE(QueryArena::hold().ok());
}

}  // namespace
}  // namespace zorbet
