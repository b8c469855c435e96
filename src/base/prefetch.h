// Software prefetch of bytes a loop will read a few steps later, for reads
// whose addresses the hardware prefetcher cannot guess (candidates spread
// over a large file). A hint only: any address may be given, none faults.
#pragma once

#include <cstddef>

namespace zorbet {

inline void prefetch_bytes(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  for (size_t o = 0; o < n; o += 64) __builtin_prefetch(c + o);
}

}  // namespace zorbet
