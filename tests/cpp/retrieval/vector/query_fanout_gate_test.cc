/*
 * Tests that a gate grants at most its limit of FanoutSlot objects at once, gives the count back
 * when slots leave scope, grants an unlimited gate's slots without counting them, and keeps the
 * count within bounds under eight threads.
 */
#include "retrieval/vector/query_fanout_gate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zorbet {
namespace {

TEST(QueryFanoutGate, LimitsConcurrentSlots) {
  QueryFanoutGate gate(2);
  {
    FanoutSlot a(gate), b(gate), c(gate);
    EXPECT_TRUE(a.granted());
    EXPECT_TRUE(b.granted());
    // The third slot is refused because both granted slots are still alive.
    EXPECT_FALSE(c.granted());
    EXPECT_EQ(gate.in_use(), 2u);
  }
  EXPECT_EQ(gate.in_use(), 0u);

  QueryFanoutGate open(kFanoutUnlimited);
  FanoutSlot s(open);
  EXPECT_TRUE(s.granted());
  EXPECT_EQ(open.in_use(), 0u);  // an unlimited gate is never consulted
}

TEST(QueryFanoutGate, CountStaysBalancedUnderThreads) {
  QueryFanoutGate gate(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        FanoutSlot s(gate);
        if (s.granted()) {
          EXPECT_LE(gate.in_use(), 3u);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Zero after every thread has joined shows each granted slot was given back.
  EXPECT_EQ(gate.in_use(), 0u);
}

}  // namespace
}  // namespace zorbet
