// The kernel-level choice, over CPUs described by hand: the widest level
// offered, forcing a level and its refusal where the CPU lacks it, and the
// names the kernel families give their levels.
#include "base/simd_choice.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/blake3/blake3.h"
#include "codec/kernel_choice.h"
#include "codec/sketch/sketch.h"
#include "codec/upq/upq_int8.h"

namespace zorbet {
namespace {

enum class Level : uint8_t { kScalar, kAvx2, kAvx512 };

SimdLevels none(const CpuFeatures&) { return {false, false}; }
SimdLevels avx2_only(const CpuFeatures&) { return {true, false}; }
SimdLevels both(const CpuFeatures&) { return {true, true}; }
// AVX-512 without AVX2: the AVX-512 kernels need their AVX2 twins.
SimdLevels avx512_alone(const CpuFeatures&) { return {false, true}; }

TEST(SimdChoice, WidestOfferedLevelAndForcing) {
  struct Case {
    const char* name;
    SimdLevelsFn levels;
    Level best;
    bool avx2;
    bool avx512;
  };
  const Case cases[] = {
      {"none", &none, Level::kScalar, false, false},
      {"avx2 only", &avx2_only, Level::kAvx2, true, false},
      {"both", &both, Level::kAvx512, true, true},
      {"avx512 alone", &avx512_alone, Level::kScalar, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimdChoice<Level> choice(c.levels);
    EXPECT_EQ(choice.best(), c.best);
    EXPECT_EQ(choice.current(), c.best);
    EXPECT_TRUE(choice.available(Level::kScalar));
    EXPECT_EQ(choice.available(Level::kAvx2), c.avx2);
    EXPECT_EQ(choice.available(Level::kAvx512), c.avx512);
    EXPECT_FALSE(choice.available(static_cast<Level>(3)));

    // A level the CPU lacks is refused and leaves the choice as it was,
    // forced or not.
    for (Level forced : {Level::kScalar, Level::kAvx2, Level::kAvx512}) {
      SCOPED_TRACE(static_cast<int>(forced));
      ASSERT_TRUE(choice.force(Level::kScalar));
      EXPECT_EQ(choice.force(forced), choice.available(forced));
      EXPECT_EQ(choice.current(), choice.available(forced) ? forced : Level::kScalar);
      choice.unforce();
      EXPECT_EQ(choice.force(forced), choice.available(forced));
      EXPECT_EQ(choice.current(), choice.available(forced) ? forced : c.best);
      choice.unforce();
      EXPECT_EQ(choice.current(), c.best);
    }
  }
}

// The names each kernel family gives its levels, as profiles and
// benchmarks print them: the SIMD levels alike, the scalar one the family's
// own word.
TEST(SimdChoice, LevelNames) {
  struct Family {
    const char* name;
    const char* (*level_name)(int level);
    const char* scalar;
  };
  const Family families[] = {
      {"blake3", [](int l) { return blake3_kernel_name(static_cast<Blake3Kernel>(l)); }, "portable"},
      {"rotation", [](int l) { return simd_kernel_name(static_cast<SimdKernel>(l)); }, "scalar"},
      {"hamming", [](int l) { return hamming_kernel_name(static_cast<HammingKernel>(l)); }, "scalar"},
      {"upq int8", [](int l) { return upq_int8_kernel_name(static_cast<UpqInt8Kernel>(l)); }, "scalar"},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    EXPECT_STREQ(f.level_name(0), f.scalar);
    EXPECT_STREQ(f.level_name(1), "avx2");
    EXPECT_STREQ(f.level_name(2), "avx512");
  }
}

}  // namespace
}  // namespace zorbet
