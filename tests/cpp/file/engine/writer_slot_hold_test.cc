// The engine's writer slot holds: two engines on one file, each through a
// private open registry and so through its own open file description, stand
// for two processes contending for byte 192.
#include "file/engine/writer_slot_hold.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/lifecycle.h"
#include "file/store/byte_range_lock.h"
#include "support/fault_layer.h"
#include "support/store_fixture.h"
#include "support/two_engines.h"

namespace zorbet {
namespace {

using test::Call;
using test::FaultLayer;

constexpr const char* kContended = "writer slot lock contended past max attempts";

class TwoEngines : public test::TwoEngines {
 protected:
  // Whether engine `e` can take the slot right now (a single attempt).
  static bool slot_free_for(FileEngine& e) {
    auto got = try_lock_byte(e.fd, kWriterLockByteOffset, e.owner);
    EXPECT_TRUE(got.ok());
    if (!got.ok() || *got != LockAttempt::Acquired) return false;
    EXPECT_TRUE(unlock_byte(e.fd, kWriterLockByteOffset, e.owner).ok());
    return true;
  }
};

TEST_F(TwoEngines, ContendedHoldIsBusyAfterTheCommitBackoff) {
  auto held = WriterSlotHold::acquire(b());
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  EXPECT_TRUE(sleeps_b_.empty());

  FaultLayer layer;
  auto refused = WriterSlotHold::acquire(a());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(refused.error().message(), kContended);
  EXPECT_EQ(a().writer_slot.holds, 0u);

  // One lock call per attempt, a sleep after each contended one, and no
  // other call on the file.
  ASSERT_EQ(sleeps_a_.size(), static_cast<size_t>(kWriterSlotMaxAttempts));
  for (size_t i = 0; i < sleeps_a_.size(); ++i) ASSERT_EQ(sleeps_a_[i], writer_slot_backoff_micros(int(i))) << i;
  EXPECT_EQ(sleeps_a_.front(), 1u);
  EXPECT_EQ(sleeps_a_[10], 1024u);
  EXPECT_EQ(sleeps_a_[11], 2000u);
  EXPECT_EQ(sleeps_a_.back(), 2000u);
  EXPECT_EQ(layer.count(Call::FcntlLock), static_cast<uint64_t>(kWriterSlotMaxAttempts));
  EXPECT_EQ(layer.count(test::kWriteCalls), 0u);

  // Once B lets go, A takes the slot at its first attempt.
  ASSERT_TRUE(held->release().ok());
  EXPECT_EQ(b().writer_slot.holds, 0u);
  sleeps_a_.clear();
  auto taken = WriterSlotHold::acquire(a());
  ASSERT_TRUE(taken.ok()) << taken.error().to_string();
  EXPECT_TRUE(sleeps_a_.empty());
  EXPECT_FALSE(slot_free_for(b()));
}

TEST_F(TwoEngines, NestedHoldKeepsTheOuterLock) {
  FaultLayer layer;
  auto outer = WriterSlotHold::acquire(b());
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(layer.count(Call::FcntlLock), 1u);
  {
    auto inner = WriterSlotHold::acquire(b());
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(b().writer_slot.holds, 2u);
    // The inner hold neither locks again nor, when it goes, unlocks.
    EXPECT_EQ(layer.count(Call::FcntlLock), 1u);
  }
  EXPECT_EQ(b().writer_slot.holds, 1u);
  EXPECT_EQ(layer.count(Call::FcntlLock), 1u);
  EXPECT_FALSE(slot_free_for(a()));

  // The outer hold, moved, still counts once and unlocks once.
  WriterSlotHold moved = std::move(*outer);
  EXPECT_FALSE(outer->held());
  EXPECT_TRUE(outer->release().ok());
  EXPECT_EQ(b().writer_slot.holds, 1u);
  EXPECT_FALSE(slot_free_for(a()));
  ASSERT_TRUE(moved.release().ok());
  EXPECT_FALSE(moved.held());
  EXPECT_EQ(b().writer_slot.holds, 0u);
  EXPECT_TRUE(slot_free_for(a()));
  // Releasing again does nothing.
  EXPECT_TRUE(moved.release().ok());
  EXPECT_EQ(b().writer_slot.holds, 0u);
}

TEST_F(TwoEngines, FailedUnlockStillEndsTheHold) {
  auto held = WriterSlotHold::acquire(b());
  ASSERT_TRUE(held.ok());
  FaultLayer layer;
  layer.fail(Call::FcntlLock, 0, EIO);
  Status released = held->release();
  ASSERT_FALSE(released.ok());
  EXPECT_EQ(released.error().kind(), ErrorKind::Io);
  EXPECT_EQ(released.error().io_errno(), EIO);
  EXPECT_EQ(b().writer_slot.holds, 0u);
  // The byte is still locked (the unlock never reached the system); the
  // next hold takes it again through the same description.
  EXPECT_FALSE(slot_free_for(a()));
  auto again = WriterSlotHold::acquire(b());
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_TRUE(again->release().ok());
  EXPECT_TRUE(slot_free_for(a()));
}

TEST_F(TwoEngines, HoldRefusesInAChildWhateverTheCount) {
  auto held = WriterSlotHold::acquire(b());
  ASSERT_TRUE(held.ok());
  FaultLayer layer;
  layer.always(Call::Getpid, test::Fault::returns(::getpid() + 1));
  // A child inherits the count of 1 but not the lock.
  auto nested = WriterSlotHold::acquire(b());
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(nested.error().message(), "store handle was inherited across fork; open the store again in this process");
  EXPECT_EQ(layer.count(Call::FcntlLock), 0u);
  EXPECT_EQ(b().writer_slot.holds, 1u);
  layer.clear_rules();
  EXPECT_TRUE(held->release().ok());
}

}  // namespace
}  // namespace zorbet
