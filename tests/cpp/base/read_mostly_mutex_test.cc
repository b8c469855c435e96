#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace zorbet {
namespace {

using namespace std::chrono_literals;

// More threads than slots, so that some share one.
constexpr int kThreads = static_cast<int>(ReadMostlyMutex::kSlots) + 4;

// Runs `body(i)` on kThreads threads at once and joins them.
template <class Body>
void on_threads(const Body& body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&body, i] { body(i); });
  for (std::thread& t : threads) t.join();
}

TEST(ReadMostlyMutex, WriterExcludesReadersOnEveryThreadAndReadersExcludeWriters) {
  ReadMostlyMutex mu;
  {
    WriterLock held(mu);
    std::atomic<int> got{0};
    on_threads([&](int) {
      if (mu.try_lock_shared()) {
        ++got;
        mu.unlock_shared();
      }
      if (mu.try_lock()) {
        ++got;
        mu.unlock();
      }
    });
    EXPECT_EQ(got.load(), 0);
  }
  // Readers on every thread hold it together; no writer gets in meanwhile.
  std::atomic<int> inside{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < kThreads; ++i) {
    readers.emplace_back([&] {
      ReaderLock read(mu);
      ++inside;
      while (!release.load()) std::this_thread::yield();
    });
  }
  while (inside.load() < kThreads) std::this_thread::yield();
  EXPECT_FALSE(mu.try_lock());
  release = true;
  for (std::thread& t : readers) t.join();
  ASSERT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(ReadMostlyMutex, WritersAndReadersSeeWholeChanges) {
  ReadMostlyMutex mu;
  int a = 0, b = 0;  // equal whenever the lock is free
  std::atomic<int> torn{0};
  on_threads([&](int i) {
    for (int round = 0; round < 2000; ++round) {
      if (i % 4 == 0) {
        WriterLock write(mu);
        ++a;
        ++b;
      } else {
        ReaderLock read(mu);
        if (a != b) ++torn;
      }
    }
  });
  EXPECT_EQ(torn.load(), 0);
  const int writers = (kThreads + 3) / 4;
  EXPECT_EQ(a, writers * 2000);
}

TEST(ReadMostlyMutex, SharedHoldEndsOnAnotherThread) {
  ReadMostlyMutex mu;
  ReadMostlyMutex::SharedHold hold(mu);
  EXPECT_FALSE(mu.try_lock());
  // Moved to a thread whose own slot differs, and released there.
  std::thread([h = std::move(hold)]() mutable { ReadMostlyMutex::SharedHold gone = std::move(h); }).join();
  ASSERT_TRUE(mu.try_lock());
  mu.unlock();
  // A moved-from or empty hold releases nothing.
  ReadMostlyMutex::SharedHold empty;
  ReadMostlyMutex::SharedHold first(mu);
  ReadMostlyMutex::SharedHold second = std::move(first);
  first = std::move(empty);
  EXPECT_FALSE(mu.try_lock());
}

TEST(ReadMostlyMutex, ReaderTakesItAgainWhileAWriterWaits) {
  // On the heap and left behind, not destroyed, if the threads hang on it.
  struct Shared {
    ReadMostlyMutex mu;
    std::promise<void> outer_held, go_nested;
    std::promise<bool> nested_ok;
    std::atomic<bool> writer_done{false};
  };
  auto* sh = new Shared;
  std::thread reader([sh] {
    ReaderLock outer(sh->mu);
    sh->outer_held.set_value();
    sh->go_nested.get_future().wait();
    // Granted beside the waiting writer, not queued behind it: the writer
    // waits for this thread, so queueing would wait forever.
    ReaderLock inner(sh->mu);
    sh->nested_ok.set_value(!sh->writer_done.load());
  });
  sh->outer_held.get_future().wait();
  std::thread writer([sh] {
    WriterLock write(sh->mu);
    sh->writer_done = true;
  });
  std::this_thread::sleep_for(20ms);  // the writer is waiting by now
  sh->go_nested.set_value();
  std::future<bool> nested = sh->nested_ok.get_future();
  if (nested.wait_for(10s) != std::future_status::ready) {
    reader.detach();
    writer.detach();
    FAIL() << "a second shared hold waited behind the writer";
  }
  EXPECT_TRUE(nested.get());
  reader.join();
  writer.join();
  EXPECT_TRUE(sh->writer_done.load());
  delete sh;
}

}  // namespace
}  // namespace zorbet
