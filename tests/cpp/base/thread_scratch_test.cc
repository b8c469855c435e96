#include "base/thread_scratch.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zorbet {
namespace {

using Buffer = std::vector<int>;

TEST(ThreadScratch, ReusedByTheThreadFreshWhenReentered) {
  Buffer* first = nullptr;
  {
    ThreadScratch<Buffer> held;
    held->assign(100, 7);
    first = &*held;
    {
      // A nested scope on the same thread must not see or clobber the
      // outer one's contents.
      ThreadScratch<Buffer> nested;
      EXPECT_NE(&*nested, first);
      EXPECT_TRUE(nested->empty());
      nested->assign(3, 1);
    }
    EXPECT_EQ(*held, Buffer(100, 7));
  }
  {
    // The next scope gets the thread's buffer back, capacity and all.
    ThreadScratch<Buffer> again;
    EXPECT_EQ(&*again, first);
    EXPECT_GE(again->capacity(), 100u);
  }
  // Another thread has its own.
  Buffer* other = nullptr;
  std::thread([&] {
    ThreadScratch<Buffer> theirs;
    other = &*theirs;
    EXPECT_TRUE(theirs->empty());
  }).join();
  EXPECT_NE(other, first);
}

}  // namespace
}  // namespace zorbet
