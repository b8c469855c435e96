// Software prefetch of bytes a loop will read a few steps later, for reads
// whose addresses the hardware prefetcher cannot guess (candidates spread
// over a large file). A hint only: any address may be given, none faults.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorbet {

namespace prefetch_internal {

// Every cache line of [p, p + n): a span that starts inside a line reaches
// one line further than its length alone says.
template <int kLocality>
inline void lines(const void* p, size_t n) {
  if (n == 0) return;
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
  const uintptr_t last = reinterpret_cast<uintptr_t>(p) + (n - 1);
  for (uintptr_t a = first; a <= last; a += 64) __builtin_prefetch(reinterpret_cast<const void*>(a), 0, kLocality);
}

}  // namespace prefetch_internal

// Into every level of cache.
inline void prefetch_bytes(const void* p, size_t n) { prefetch_internal::lines<3>(p, n); }

// Into L2 and the levels past it, not L1 (prefetcht1): for the records of a
// list of candidates asked for several candidates ahead. A candidate is a
// few lines; the lines of all those ahead fit L2 easily, but not the few
// misses L1 keeps outstanding. Measured faster than asking for L1 there.
inline void prefetch_bytes_to_l2(const void* p, size_t n) { prefetch_internal::lines<2>(p, n); }

}  // namespace zorbet
