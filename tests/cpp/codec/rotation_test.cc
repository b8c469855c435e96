// The rotation: SplitMix64 signs, the argument checks of both directions,
// small worked cases, the Walsh-Hadamard definition, and every SIMD kernel
// against the scalar twin bit for bit.
#include "codec/rotation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace zorbet {
namespace {

TEST(RandomSigns, SplitMixGoldenValues) {
  uint64_t state = 0;
  // Starting from state 0, the call returns the mixed value and leaves the state advanced by the
  // golden-ratio increment.
  EXPECT_EQ(splitmix64_next(state), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(state, 0x9E3779B97F4A7C15ull);
  // The first draw from seed 0 is odd, so sign 0 is -1.
  EXPECT_EQ(random_signs(0, 1), std::vector<float>{-1.0f});

  // Sign i is bit i mod 64 of draw i / 64, a set bit giving -1.
  uint64_t s = 42;
  // Two draws cover signs 0 to 127; signs 128 and 129 come from a third draw that is not checked
  // here.
  const uint64_t first = splitmix64_next(s);
  const uint64_t second = splitmix64_next(s);
  const std::vector<float> signs = random_signs(42, 130);
  ASSERT_EQ(signs.size(), 130u);
  for (size_t i = 0; i < 128; ++i) {
    const uint64_t word = i < 64 ? first : second;
    EXPECT_EQ(signs[i], ((word >> (i % 64)) & 1) ? -1.0f : 1.0f) << i;
  }
  // A shorter list is a prefix of a longer one.
  const std::vector<float> shorter = random_signs(42, 65);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), signs.begin()));
  // A neighbouring seed gives a different list.
  EXPECT_NE(random_signs(43, 130), signs);
  EXPECT_TRUE(random_signs(7, 0).empty());
}

TEST(BlockHadamard, ArgumentChecksInOrder) {
  struct Case {
    size_t len;
    size_t signs;
    size_t block;
    std::string message;  // after "<op>: "
  };
  const Case cases[] = {
      {6, 5, 2, "data len 6 != signs len 5"},
      {6, 5, 3, "data len 6 != signs len 5"},  // the length check comes first
      {8, 8, 0, "block_size 0 must be a positive power of two"},
      {12, 12, 3, "block_size 3 must be a positive power of two"},
      {12, 12, 12, "block_size 12 must be a positive power of two"},
      {12, 12, 8, "data len 12 is not a multiple of block_size 8"},
  };
  // Each bad case runs both directions, and each call must fail with Format, carry its own op name
  // and leave data untouched, so every check comes before any write.
  for (const Case& c : cases) {
    for (const bool inverse : {false, true}) {
      SCOPED_TRACE(c.message + (inverse ? " inverse" : " forward"));
      std::vector<float> data(c.len, 1.5f);
      const std::vector<float> before = data;
      const std::vector<float> signs(c.signs, -1.0f);
      const Status s =
          inverse ? block_hadamard_inverse(data, signs, c.block) : block_hadamard_forward(data, signs, c.block);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().kind(), ErrorKind::Format);
      EXPECT_EQ(s.error().message(),
                std::string(inverse ? "block_hadamard_inverse: " : "block_hadamard_forward: ") + c.message);
      EXPECT_EQ(data, before);
    }
  }
}

TEST(BlockHadamard, SmallWorkedCases) {
  // Empty buffers pass untouched with any power-of-two block.
  std::vector<float> empty;
  // Zero length is a multiple of any block, so an empty buffer passes even with block 1024.
  EXPECT_TRUE(block_hadamard_forward(empty, {}, 1024).ok());
  EXPECT_TRUE(block_hadamard_inverse(empty, {}, 1).ok());

  std::vector<float> two = {1.0f, 2.0f};
  const std::vector<float> plus = {1.0f, 1.0f};
  // Block 2 with plus signs gives (1 + 2) / sqrt 2 and (1 - 2) / sqrt 2.
  ASSERT_TRUE(block_hadamard_forward(two, plus, 2).ok());
  const float s = 1.0f / std::sqrt(2.0f);
  EXPECT_EQ(two[0], 3.0f * s);
  EXPECT_EQ(two[1], -1.0f * s);
  ASSERT_TRUE(block_hadamard_inverse(two, plus, 2).ok());
  // Near rather than exact, since the inverse rounds again.
  EXPECT_NEAR(two[0], 1.0f, 1e-6);
  EXPECT_NEAR(two[1], 2.0f, 1e-6);

  // Block 1 is the sign flip alone.
  std::vector<float> one = {1.0f, -2.0f, 3.0f};
  ASSERT_TRUE(block_hadamard_forward(one, std::vector<float>{-1.0f, 1.0f, -1.0f}, 1).ok());
  EXPECT_EQ(one, (std::vector<float>{-1.0f, -2.0f, -3.0f}));

  // Different block sizes give different rotations of the same data.
  std::vector<float> a = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<float> b = a;
  const std::vector<float> signs = random_signs(9, 8);
  ASSERT_TRUE(block_hadamard_forward(a, signs, 4).ok());
  // Blocks 4 and 8 mix different spans of the same data, so the results differ.
  ASSERT_TRUE(block_hadamard_forward(b, signs, 8).ok());
  EXPECT_NE(a, b);
}

// Gaussian values from a fixed mt19937 seed; the values may vary between standard libraries, but
// each test only compares results within one run.
std::vector<float> seeded_values(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

// Every block size against the definition y_k = s * sum_j (-1)^popcount(j & k)
// * sign_j * x_j, and back again; norms kept.
TEST(BlockHadamard, MatchesTheWalshHadamardDefinition) {
  for (size_t block = 1; block <= 1024; block *= 2) {
    SCOPED_TRACE(block);
    // Two blocks per length, so the second block's offset and signs are exercised too.
    const size_t len = block * 2;
    const std::vector<float> x = seeded_values(static_cast<uint32_t>(block), len);
    const std::vector<float> signs = random_signs(block, len);
    std::vector<float> y = x;
    ASSERT_TRUE(block_hadamard_forward(y, signs, block).ok());
    // s = 1 / sqrt(block) makes the transform orthonormal, which the norm check relies on; block 4
    // gives s = 0.5.
    const double s = 1.0 / std::sqrt(static_cast<double>(block));
    double norm_in = 0;
    double norm_out = 0;
    for (size_t base = 0; base < len; base += block) {
      for (size_t k = 0; k < block; ++k) {
        double sum = 0;
        for (size_t j = 0; j < block; ++j) {
          // Entry sign of the Hadamard matrix: j = 3 and k = 1 give popcount 1, which is odd, so
          // -1.
          const double sign = (std::popcount(j & k) % 2 == 0) ? 1.0 : -1.0;
          sum += sign * signs[base + j] * x[base + j];
        }
        ASSERT_NEAR(y[base + k], s * sum, 1e-4) << "k=" << k;
      }
    }
    for (size_t i = 0; i < len; ++i) {
      norm_in += static_cast<double>(x[i]) * x[i];
      norm_out += static_cast<double>(y[i]) * y[i];
    }
    EXPECT_NEAR(norm_out, norm_in, 1e-4 * norm_in);
    ASSERT_TRUE(block_hadamard_inverse(y, signs, block).ok());
    // The round-trip tolerance grows with the magnitude of each value.
    for (size_t i = 0; i < len; ++i) ASSERT_NEAR(y[i], x[i], 1e-5f * (1.0f + std::fabs(x[i]))) << i;
  }
}

// Inputs for the twin comparison: seeded normals, with extremes mixed in
// (signed zeros, subnormals, large and tiny magnitudes).
std::vector<float> twin_input(uint32_t seed, size_t n) {
  std::vector<float> v = seeded_values(seed, n);
  const float extremes[] = {
      -0.0f,  0.0f,  std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(), 1e-38f, 3e38f,
      -3e38f, 1e-30f};
  // Every seventh value is replaced by the next extreme in turn, cycling through all eight.
  for (size_t i = 0; i < n; i += 7) v[i] = extremes[(i / 7) % std::size(extremes)];
  return v;
}

TEST(BlockHadamard, EveryKernelEqualsTheScalarTwin) {
  KernelSwitch& sw = rotation_kernel_switch();
  for (const SimdKernel kind : {SimdKernel::kAvx2, SimdKernel::kAvx512}) {
    // A kernel the CPU lacks is logged and skipped rather than failed.
    if (!simd_kernel_available(kind)) {
      std::printf("rotation kernel %s: not available on this CPU\n", simd_kernel_name(kind));
      continue;
    }
    SCOPED_TRACE(simd_kernel_name(kind));
    for (size_t block = 1; block <= 1024; block *= 2) {
      for (const size_t blocks : {size_t{1}, size_t{3}}) {
        SCOPED_TRACE(std::to_string(block) + " x " + std::to_string(blocks));
        const size_t len = block * blocks;
        const std::vector<float> x = twin_input(static_cast<uint32_t>(block + blocks), len);
        const std::vector<float> signs = random_signs(block * 31 + blocks, len);
        for (const bool inverse : {false, true}) {
          std::vector<float> twin = x;
          std::vector<float> simd = x;
          {
            // Each force lives in its own braces, so the scalar choice ends before the SIMD kernel
            // is forced.
            ScopedKernelForce force(sw, SimdKernel::kScalar);
            ASSERT_TRUE(force.ok());
            ASSERT_TRUE(
                (inverse ? block_hadamard_inverse(twin, signs, block) : block_hadamard_forward(twin, signs, block))
                    .ok());
          }
          {
            ScopedKernelForce force(sw, kind);
            ASSERT_TRUE(force.ok());
            ASSERT_TRUE(
                (inverse ? block_hadamard_inverse(simd, signs, block) : block_hadamard_forward(simd, signs, block))
                    .ok());
          }
          // memcmp compares bits, so it also tells -0 from 0, which a float equality would not.
          ASSERT_EQ(std::memcmp(twin.data(), simd.data(), len * sizeof(float)), 0) << "inverse=" << inverse;
        }
      }
    }
  }
}

TEST(BlockHadamard, ButterflyTransformsWholeBlocksOnly) {
  // Stages then scaling; a trailing partial block is left alone.
  std::vector<float> v = {1.0f, 2.0f, 3.0f, 4.0f, 9.0f};
  // Stride 1 turns [1, 2, 3, 4] into [3, -1, 7, -1], stride 2 into [10, -2, -4, 0], and scaling by
  // 1/2 gives [5, -1, -2, 0]; the fifth value 9 lies outside any whole block and stays as it is.
  hadamard_butterfly(v, 4);
  EXPECT_EQ(v, (std::vector<float>{5.0f, -1.0f, -2.0f, 0.0f, 9.0f}));
}

}  // namespace
}  // namespace zorbet
