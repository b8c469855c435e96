/*
 * Replaces the global operator new and delete with wrappers over malloc and free, except in
 * sanitizer builds. LargestAllocationWatch zeroes a process-wide maximum and raises a flag that
 * makes every allocation update it. FailNthAllocation arms a thread-local countdown that each
 * allocation on that thread spends until the chosen one yields null or std::bad_alloc. The
 * destructors disarm both.
 */
#include "support/allocation_hooks.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_watch{false};
std::atomic<size_t> g_largest{0};

// Allocations of this thread left before the one that fails; -1: none
// fails.
thread_local int64_t t_fail_in = -1;
thread_local bool t_failed = false;

void note(size_t n) {
  if (!g_watch.load(std::memory_order_relaxed)) return;
  size_t cur = g_largest.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads cur, so the loop ends once the stored maximum is at
  // least n, whichever thread raised it.
  while (n > cur && !g_largest.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

// Whether this allocation is the one that fails.
bool fails_now() {
  if (t_fail_in < 0) return false;
  // For nth 2 the first two calls see 2 and 1 and pass; the third sees 0, fails and leaves -1, so
  // every later call passes.
  if (t_fail_in-- > 0) return false;
  t_failed = true;
  return true;
}

[[maybe_unused]] void* allocate_or_null(size_t n) {
  note(n);
  if (fails_now()) return nullptr;
  // A zero-size request still gets a real block, so its null is never taken for the armed failure.
  return std::malloc(n == 0 ? 1 : n);
}

[[maybe_unused]] void* allocate(size_t n) {
  void* p = allocate_or_null(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

#if !ZORBET_ADDRESS_SANITIZER && !ZORBET_THREAD_SANITIZER
void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace zorbet::test {

LargestAllocationWatch::LargestAllocationWatch() {
  g_largest.store(0, std::memory_order_relaxed);
  g_watch.store(true, std::memory_order_relaxed);
}

LargestAllocationWatch::~LargestAllocationWatch() { g_watch.store(false, std::memory_order_relaxed); }

size_t LargestAllocationWatch::largest() const { return g_largest.load(std::memory_order_relaxed); }

FailNthAllocation::FailNthAllocation(uint64_t nth) {
  t_failed = false;
  t_fail_in = static_cast<int64_t>(nth);
}

FailNthAllocation::~FailNthAllocation() { t_fail_in = -1; }

bool FailNthAllocation::failed() const { return t_failed; }

}  // namespace zorbet::test
