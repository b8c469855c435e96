// The pool's steps that cut their range up front: every position of the
// range goes to exactly one piece, pieces are at least `grain` long but the
// last, and a step of more pieces than threads still covers them all. What a
// body throws leaves the step as it was thrown; what the library throws
// itself (a thread that cannot start) leaves it as running out of memory,
// and the steps after it run on the calling thread. Each pool thread makes
// the registered thread-local objects as the pool starts, and the pool's
// width is no more than the threads that came to its start.
#include "base/worker_pool.h"

#include <gtest/gtest.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorbet {
namespace {

TEST(WorkerPool, EvenStepsCoverTheRangeOnce) {
  struct Case {
    size_t begin, end, grain;
  };
  const std::vector<Case> cases = {{0, 1, 1},       {0, 7, 0},    {3, 3, 5},       {5, 4, 2},   {0, 16, 1},
                                   {10, 2058, 128}, {0, 150, 16}, {7, 1000, 1000}, {0, 999, 7}, {1, 100000, 3}};
  for (const Case& c : cases) {
    const size_t n = c.end > c.begin ? c.end : c.begin;
    std::unique_ptr<std::atomic<int>[]> seen(new std::atomic<int>[n + 1]());
    std::atomic<int> short_pieces{0}, bad{0};
    const size_t step = c.grain == 0 ? 1 : c.grain;
    pool::parallel_for_even(c.begin, c.end, c.grain, [&](size_t first, size_t last) {
      if (first >= last || first < c.begin || last > c.end) bad.fetch_add(1);
      if (last - first < step) short_pieces.fetch_add(last == c.end ? 0 : 1);
      for (size_t i = first; i < last && i <= n; ++i) seen[i].fetch_add(1);
    });
    EXPECT_EQ(bad.load(), 0) << c.begin << " " << c.end;
    EXPECT_EQ(short_pieces.load(), 0) << c.begin << " " << c.end;
    for (size_t i = 0; i <= n; ++i) {
      const int want = i >= c.begin && i < c.end ? 1 : 0;
      ASSERT_EQ(seen[i].load(), want) << c.begin << " " << c.end << " at " << i;
    }
  }
}

// Each kind of step, with a body that throws `thrown` on the piece holding
// position 500 of [0, 1000).
void run_step(const std::string& kind, const std::function<void()>& thrown) {
  auto body = [&](size_t first, size_t last) {
    if (first <= 500 && 500 < last) thrown();
  };
  if (kind == "for") pool::parallel_for(0, 1000, 10, body);
  if (kind == "for_even") pool::parallel_for_even(0, 1000, 10, body);
  if (kind == "reduce") {
    pool::parallel_reduce(
        0, 1000, 10, size_t{0},
        [&](size_t first, size_t last, size_t acc) {
          body(first, last);
          return acc + last - first;
        },
        [](size_t a, size_t b) { return a + b; });
  }
}

TEST(WorkerPool, WhatABodyThrowsLeavesTheStepAsThrown) {
  const size_t width = pool::concurrency();
  for (const std::string kind : {"for", "for_even", "reduce"}) {
    SCOPED_TRACE(kind);
    EXPECT_THROW(run_step(kind, [] { throw std::runtime_error("a body's own"); }), std::runtime_error);
    EXPECT_THROW(run_step(kind, [] { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_THROW(run_step(kind, [] { throw std::out_of_range("a body's own"); }), std::out_of_range);
  }
  // None of them was the pool's own failure: the pool is still used.
  EXPECT_EQ(pool::concurrency(), width);
}

#ifndef ZORBET_POOL_OWN_THREADS
// The threads that made a registered object, as the pool started.
std::mutex g_made_mutex;
std::set<std::thread::id> g_made_on;
const bool g_registered = pool::make_on_pool_threads([] {
  std::lock_guard<std::mutex> lock(g_made_mutex);
  g_made_on.insert(std::this_thread::get_id());
});

TEST(WorkerPool, EachPoolThreadMakesTheRegisteredObjectsAsItStarts) {
  ASSERT_TRUE(g_registered);
  // Every thread a step may run on made them before the step.
  std::mutex mutex;
  std::set<std::thread::id> ran_on;
  pool::parallel_for(0, 100000, 1, [&](size_t, size_t) {
    std::lock_guard<std::mutex> lock(mutex);
    ran_on.insert(std::this_thread::get_id());
  });
  std::lock_guard<std::mutex> lock(g_made_mutex);
  if (pool::concurrency() > 1) {
    EXPECT_EQ(g_made_on.size(), pool::detail::pool_width());
  }
  for (const std::thread::id id : ran_on) {
    if (id != std::this_thread::get_id()) {
      EXPECT_EQ(g_made_on.count(id), 1u);
    }
  }
}

// With every oneTBB worker held in an arena of its own, none comes to the
// pool's start: after its wait the calling thread runs every task, and the
// pool settles on the threads that came, each once, and the calling one: the
// calling thread alone.
TEST(WorkerPool, TheStartCountsTheThreadsThatCameNotTheTasks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int all = tbb::info::default_concurrency();
        std::atomic<int> running{0};
        std::atomic<bool> release{false};
        std::thread holder([&] {
          tbb::task_arena busy;
          busy.execute([&] {
            tbb::parallel_for(0, 64, [&](int) {
              running.fetch_add(1);
              while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
          });
        });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (running.load() < all && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const int held = running.load();
        const size_t width = pool::detail::pool_width();
        release.store(true);
        holder.join();
        size_t others = 0;
        {
          std::lock_guard<std::mutex> lock(g_made_mutex);
          for (const std::thread::id id : g_made_on) others += id != std::this_thread::get_id() ? 1 : 0;
        }
        std::fprintf(stderr, "held %d of %d, width %zu, other threads that came %zu\n", held, all, width, others);
        std::exit(held >= all && width <= others + 1 && width == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(WorkerPool, ALibraryFailureIsOutOfMemoryAndLaterStepsRunOnTheCallingThread) {
  // In a process of its own: the pool is left alone there for good.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::atomic<bool> no_body_threw{false};
        bool out_of_memory = false;
        try {
          // As oneTBB throws when it cannot start a thread.
          pool::detail::run_on_pool(no_body_threw, [] { throw std::runtime_error("pthread_create has failed"); });
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
        }
        std::atomic<int> elsewhere{0};
        const std::thread::id caller = std::this_thread::get_id();
        pool::parallel_for(0, 100000, 1, [&](size_t, size_t) {
          if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
        });
        std::exit(out_of_memory && pool::concurrency() == 1 && elsewhere.load() == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace zorbet
