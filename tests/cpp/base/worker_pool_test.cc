// The pool's steps that cut their range up front: every position of the
// range goes to exactly one piece, pieces are at least `grain` long but the
// last, and a step of more pieces than threads still covers them all.
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

}  // namespace
}  // namespace zorbet
