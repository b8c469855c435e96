#include "base/huge_page_allocator.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>

namespace zorbet::huge_pages {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

std::atomic<size_t> mapped{0};

size_t rounded(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* map_block(size_t bytes) {
  const size_t length = rounded(bytes);
  if (length < bytes) return nullptr;
  // Map one huge page more and trim both ends to a 2 MiB boundary, so that
  // every 2 MiB of the block can be one huge page.
  const size_t span = length + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~static_cast<uintptr_t>(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const size_t tail = start + span - (aligned + length);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // A hint: refused, the block keeps ordinary pages.
  madvise(block, length, MADV_HUGEPAGE);
#endif
  mapped.fetch_add(length, std::memory_order_relaxed);
  return block;
}

void unmap_block(void* block, size_t bytes) {
  const size_t length = rounded(bytes);
  munmap(block, length);
  mapped.fetch_sub(length, std::memory_order_relaxed);
}

size_t mapped_bytes() { return mapped.load(std::memory_order_relaxed); }

}  // namespace zorbet::huge_pages
