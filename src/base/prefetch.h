// Software prefetch of bytes a loop will read a few steps later, for reads
// whose addresses the hardware prefetcher cannot guess (candidates spread
// over a large file). A hint only: any address may be given, none faults.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorbet {

// Every cache line of [p, p + n): a span that starts inside a line reaches
// one line further than its length alone says.
inline void prefetch_bytes(const void* p, size_t n) {
  if (n == 0) return;
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
  const uintptr_t last = reinterpret_cast<uintptr_t>(p) + (n - 1);
  for (uintptr_t a = first; a <= last; a += 64) __builtin_prefetch(reinterpret_cast<const void*>(a));
}

}  // namespace zorbet
