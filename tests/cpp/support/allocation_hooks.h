// The global allocator replaced for the tests, in the builds without a
// sanitizer (which bring their own): the largest single allocation made
// while a watch runs, and one allocation of this thread made to fail as if
// memory ran out. Where the allocator is not replaced (kAllocationHooks is
// false), the watch sees nothing and no allocation fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/sanitizer.h"

namespace zorbet::test {

inline constexpr bool kAllocationHooks = !ZORBET_ADDRESS_SANITIZER && !ZORBET_THREAD_SANITIZER;

// While it lives, notes the largest allocation any thread makes. One at a
// time.
class LargestAllocationWatch {
 public:
  LargestAllocationWatch();
  ~LargestAllocationWatch();
  LargestAllocationWatch(const LargestAllocationWatch&) = delete;
  LargestAllocationWatch& operator=(const LargestAllocationWatch&) = delete;

  size_t largest() const;
};

// While it lives, allocation `nth` (from 0) that this thread makes through
// operator new throws std::bad_alloc (the nothrow forms return null); the
// others succeed.
class FailNthAllocation {
 public:
  explicit FailNthAllocation(uint64_t nth);
  ~FailNthAllocation();
  FailNthAllocation(const FailNthAllocation&) = delete;
  FailNthAllocation& operator=(const FailNthAllocation&) = delete;

  // Whether that allocation came and failed.
  bool failed() const;
};

}  // namespace zorbet::test
