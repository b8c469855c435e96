/*
 * Tests StoreWriterSlot and StoreWriterLease, which give a store's writer slot to one holder at a
 * time. try_take either returns a lease or gives nothing at once. take waits, calling the stop
 * check while it does, until the slot is released or the check fails. A lease frees the slot on
 * release or when destroyed, even from another thread. A take by the thread that holds the slot
 * fails Busy without waiting.
 */
#include "db/store_writer_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace zorbet::db {
namespace {

// The closure captures calls by reference, so the counter must outlive the take it is passed to.
StopCheck never_stop(std::atomic<int>& calls) {
  return [&calls]() -> Status {
    ++calls;
    return ok_status();
  };
}

TEST(StoreWriterSlot, ASecondTryGivesNothingUntilTheFirstIsReleased) {
  auto slot = std::make_shared<StoreWriterSlot>();
  std::optional<StoreWriterLease> first = StoreWriterLease::try_take(slot);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(slot->held());
  EXPECT_FALSE(StoreWriterLease::try_take(slot).has_value());
  first->release();
  EXPECT_FALSE(first->held());
  // The lease already let go, so this call must not touch the slot.
  first->release();  // releases nothing the second time
  EXPECT_FALSE(slot->held());

  std::optional<StoreWriterLease> second = StoreWriterLease::try_take(slot);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(StoreWriterLease::try_take(slot).has_value());
  second.reset();  // dropping the lease releases too
  EXPECT_TRUE(StoreWriterLease::try_take(slot).has_value());
  EXPECT_FALSE(slot->held());
}

TEST(StoreWriterSlot, ReleaseWorksFromAnotherThread) {
  auto slot = std::make_shared<StoreWriterSlot>();
  std::optional<StoreWriterLease> lease = StoreWriterLease::try_take(slot);
  ASSERT_TRUE(lease.has_value());
  // The lease is moved into the thread, so the release happens on a thread that never took the
  // slot.
  std::thread other([moved = std::move(*lease)]() mutable { moved.release(); });
  other.join();
  EXPECT_FALSE(slot->held());
  // The thread that took it is no longer its owner: waiting now succeeds.
  std::atomic<int> calls{0};
  // The slot is free, so take returns without waiting, and the stop check never runs.
  Result<StoreWriterLease> again = StoreWriterLease::take(slot, "writer", never_stop(calls));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(calls.load(), 0);
}

TEST(StoreWriterSlot, AWaitByTheHolderIsBusyAtOnce) {
  auto slot = std::make_shared<StoreWriterSlot>();
  std::optional<StoreWriterLease> lease = StoreWriterLease::try_take(slot);
  ASSERT_TRUE(lease.has_value());
  for (const char* op : {"writer", "forget_before"}) {
    std::atomic<int> calls{0};
    // The op name passed in becomes the prefix of the Busy message.
    Result<StoreWriterLease> waited = StoreWriterLease::take(slot, op, never_stop(calls));
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(),
              Error::busy(std::string(op) + ": this thread already holds the writer of this store; close it first"));
    EXPECT_EQ(calls.load(), 0);
  }
  EXPECT_TRUE(slot->held());
}

TEST(StoreWriterSlot, AWaitingAcquireReturnsOnRelease) {
  auto slot = std::make_shared<StoreWriterSlot>();
  std::optional<StoreWriterLease> lease = StoreWriterLease::try_take(slot);
  ASSERT_TRUE(lease.has_value());

  std::promise<void> waiting;
  std::atomic<int> calls{0};
  std::optional<Result<StoreWriterLease>> got;
  std::thread waiter([&] {
    got.emplace(StoreWriterLease::take(slot, "writer", [&]() -> Status {
      // Only the first call sets the promise, because a second set_value on a std::promise throws.
      if (++calls == 1) waiting.set_value();
      return ok_status();
    }));
  });
  // Once the stop check has run, the waiter is inside its wait.
  waiting.get_future().wait();
  lease->release();
  waiter.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok());
  EXPECT_TRUE((*got)->held());
  EXPECT_TRUE(slot->held());
  // At least one check, because the waiter may check again before it sees the release.
  EXPECT_GE(calls.load(), 1);
}

TEST(StoreWriterSlot, AWaitingAcquireEndsWithTheStopChecksError) {
  auto slot = std::make_shared<StoreWriterSlot>();
  std::optional<StoreWriterLease> lease = StoreWriterLease::try_take(slot);
  ASSERT_TRUE(lease.has_value());

  std::atomic<int> calls{0};
  std::optional<Result<StoreWriterLease>> got;
  std::thread waiter([&] {
    got.emplace(StoreWriterLease::take(slot, "forget_before", [&]() -> Status {
      // The third check fails, and take returns that error as it is.
      if (++calls == 3) return Error::other("interrupted");
      return ok_status();
    }));
  });
  // The slot is never released, so only the failing stop check can end this wait.
  waiter.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error(), Error::other("interrupted"));
  EXPECT_EQ(calls.load(), 3);
  // The holder keeps the slot.
  EXPECT_TRUE(slot->held());
  EXPECT_TRUE(lease->held());
}

}  // namespace
}  // namespace zorbet::db
