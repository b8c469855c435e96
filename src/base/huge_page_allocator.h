// An allocator for large arrays filled in one go (a key index built at an
// open): a block of 2 MiB or more is mapped on its own, aligned to 2 MiB, and
// offered to the kernel for transparent huge pages. Filling fresh memory
// otherwise costs a page fault every 4 KiB, which at a million entries is
// much of the fill's time; huge pages cut the faults 512-fold and the TLB
// misses of probing the array at random. Smaller blocks come from operator
// new. Where the kernel gives no huge pages the block still works, with
// ordinary pages.
//
// Like std::allocator it throws std::bad_alloc when memory runs out.
#pragma once

#include <cstddef>
#include <new>

namespace zorbet {

namespace huge_pages {

// Blocks from this size up are mapped on their own.
inline constexpr size_t kMinBytes = size_t{2} << 20;

// A mapped block of at least `bytes` (>= kMinBytes), or null.
void* map_block(size_t bytes);
// Unmaps a block map_block gave for the same `bytes`.
void unmap_block(void* block, size_t bytes);
// The bytes of the blocks mapped now (for benchmarks' memory figures).
size_t mapped_bytes();

}  // namespace huge_pages

template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < huge_pages::kMinBytes) return static_cast<T*>(::operator new(bytes));
    void* block = huge_pages::map_block(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }

  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < huge_pages::kMinBytes) {
      ::operator delete(p);
    } else {
      huge_pages::unmap_block(p, bytes);
    }
  }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace zorbet
