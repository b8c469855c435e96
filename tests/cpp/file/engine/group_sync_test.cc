// The group-commit protocol: one flush for every ticket taken before it
// began, and a failed flush's error for everybody after it. The flush is a
// stand-in that the test holds open until the other threads have their
// tickets.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file/engine/commit.h"
#include "file/store/durability.h"
#include "file/store/group_commit.h"
#include "support/commit_store.h"
#include "support/fault_layer.h"
#include "support/frame_store.h"

namespace zorbet {
namespace {

using test::Call;
using test::FaultLayer;

// A flush that blocks its first call until opened, and counts calls.
class HeldFlush {
 public:
  HeldFlush(SyncFailureLatch& latch, bool first_fails) : latch_(latch), first_fails_(first_fails) {}
  Status operator()() {
    const int call = calls_.fetch_add(1);
    if (call == 0) {
      std::unique_lock<std::mutex> lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      if (first_fails_) {
        latch_.record(Error::io(EIO));
        return latch_.check();
      }
    }
    return ok_status();
  }
  void wait_entered() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int calls() const { return calls_.load(); }

 private:
  SyncFailureLatch& latch_;
  const bool first_fails_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// Waits until `count` tickets were handed out.
void wait_for_tickets(GroupCommit& seq, uint64_t count) {
  for (;;) {
    {
      std::lock_guard<Mutex> lock(seq.mu);
      if (seq.next_ticket > count) return;
    }
    std::this_thread::yield();
  }
}

struct Outcomes {
  std::vector<std::optional<Status>> results;
  int flushes = 0;
};

// A leader flushes, held open while three more callers take their tickets;
// then the flush ends, successfully or not.
Outcomes leader_and_three_waiters(bool first_fails) {
  GroupCommit seq;
  SyncFailureLatch latch;
  HeldFlush flush(latch, first_fails);
  auto sync = [&flush] { return flush(); };
  Outcomes run;
  run.results.resize(4);
  std::vector<std::thread> threads;
  threads.emplace_back([&] { run.results[0] = run_group_sync(seq, latch, sync); });
  flush.wait_entered();
  for (int i = 1; i <= 3; ++i) threads.emplace_back([&, i] { run.results[i] = run_group_sync(seq, latch, sync); });
  wait_for_tickets(seq, 4);
  flush.open();
  for (std::thread& t : threads) t.join();
  run.flushes = flush.calls();
  // A later caller.
  run.results.push_back(run_group_sync(seq, latch, sync));
  run.flushes = flush.calls();
  return run;
}

TEST(GroupSync, ThreeTicketsTakenDuringAFlushShareOneLaterFlush) {
  Outcomes run = leader_and_three_waiters(false);
  for (const auto& r : run.results) EXPECT_TRUE(r.has_value() && r->ok());
  // The leader's flush, one for the three waiters, one for the later caller.
  EXPECT_EQ(run.flushes, 3);
}

TEST(GroupSync, AFailedFlushReachesEveryWaiterAndEveryLaterCaller) {
  Outcomes run = leader_and_three_waiters(true);
  ASSERT_EQ(run.results.size(), 5u);
  for (const auto& r : run.results) {
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().kind(), ErrorKind::Io);
    EXPECT_EQ(r->error().message(), test::latched_message());
  }
  // Nobody flushed after the failure.
  EXPECT_EQ(run.flushes, 1);
}

// On an engine: the failed final flush of one commit is the error of every
// later commit, and nothing syncs again.
TEST(GroupSync, AFailedFinalFlushRefusesEveryLaterCommit) {
  test::CommitStore store;
  const uint32_t coll = store.collection("a");
  store.put(coll, Bytes{1, 2, 3});
  FaultLayer layer;
  // The final flush, the commit's only file sync in Buffered mode.
  layer.fail(Call::Fsync, 0, EIO);
  auto failed = store.commit();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(test::writer_byte_free(store.path()));
  layer.clear_rules();
  layer.clear_log();
  // The failed commit's work is staged again, and refused.
  EXPECT_TRUE(store.e().staging.dirty);
  auto later = store.commit();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), test::latched_message());
  EXPECT_EQ(layer.count(test::kSyncCalls), 0u);
}

}  // namespace
}  // namespace zorbet
