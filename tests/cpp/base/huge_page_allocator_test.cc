// The huge-page allocator's two paths: small blocks from operator new, large
// ones mapped on their own and aligned to 2 MiB, and a vector growing across
// the boundary and back keeping its content and giving every block back.
#include "base/huge_page_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zorbet {
namespace {

TEST(HugePageAllocator, KeepsContentAcrossTheBoundaryAndUnmapsEveryBlock) {
  const size_t before = huge_pages::mapped_bytes();
  {
    std::vector<uint64_t, HugePageAllocator<uint64_t>> v;
    const size_t many = 3 * huge_pages::kMinBytes / sizeof(uint64_t) + 5;
    for (uint64_t i = 0; i < many; ++i) v.push_back(i * 2654435761u);
    EXPECT_GE(huge_pages::mapped_bytes(), before + many * sizeof(uint64_t));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % huge_pages::kMinBytes, 0u);
    for (uint64_t i = 0; i < many; i += 4099) ASSERT_EQ(v[i], i * 2654435761u);
    EXPECT_EQ(v.back(), (many - 1) * 2654435761u);

    v.resize(10);
    v.shrink_to_fit();
    EXPECT_EQ(huge_pages::mapped_bytes(), before);
    EXPECT_EQ(v[9], uint64_t{9} * 2654435761u);

    std::vector<uint64_t, HugePageAllocator<uint64_t>> copy(many, 7);
    EXPECT_EQ(huge_pages::mapped_bytes(), before + ((many * sizeof(uint64_t) + huge_pages::kMinBytes - 1) /
                                                    huge_pages::kMinBytes * huge_pages::kMinBytes));
  }
  EXPECT_EQ(huge_pages::mapped_bytes(), before);
}

}  // namespace
}  // namespace zorbet
