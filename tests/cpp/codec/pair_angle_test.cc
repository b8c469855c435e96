// The vectorised pair angle: its twins agree on every step and on the list
// of doubtful pairs, and every pair it settles has exactly the cell libm's
// atan2 gives, above all at and around the cell edges, where it must leave
// the pair to the caller rather than guess.
#include "codec/pair_angle.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/seeded_vectors.h"

namespace zorbet {
namespace {

// Cells per turn of every cell count the codecs use.
std::vector<float> all_factors() {
  std::vector<float> f;
  for (uint32_t p = 2; p <= 2048; p *= 2) f.push_back(static_cast<float>(p) / 6.2831855f);
  return f;
}

// What the codecs computed for every pair before: libm's angle, scaled,
// rounded to the nearest integer.
int64_t libm_step(float x, float y, float factor) {
  return static_cast<int64_t>(std::round(std::atan2(y, x) * factor));
}

struct Pairs {
  std::vector<float> xy;
  std::vector<float> factors;
};

// Plain pairs, pairs on and a few ulps around every cell edge and axis, and
// pairs with awkward coordinates (signed zeros, subnormals, huge, infinite,
// NaN).
Pairs make_pairs(uint64_t seed, size_t n) {
  test::SeededFloats rng(seed);
  const std::vector<float> factors = all_factors();
  const float awkward[] = {0.0f, -0.0f, 1e-42f, -1e-39f, 1e-31f, 2e30f, -FLT_MAX, INFINITY, NAN, 1.0f, -3.0f};
  Pairs p;
  for (size_t i = 0; i < n; ++i) {
    const float f = factors[rng.next_u64() % factors.size()];
    const uint64_t kind = rng.next_u64() % 4;
    float x, y;
    if (kind == 0) {
      x = awkward[rng.next_u64() % std::size(awkward)];
      y = awkward[rng.next_u64() % std::size(awkward)];
      if (rng.next_u64() % 2) y = rng.gaussish();
    } else if (kind == 1) {
      const float cells = std::round(f * 6.2831855f);
      const float k = std::floor((rng.uniform() * 0.5f + 0.5f) * 2 * cells) - cells;
      float angle = (k + (rng.next_u64() % 3 == 0 ? 0.0f : 0.5f)) * (6.2831855f / cells);
      for (int u = static_cast<int>(rng.next_u64() % 9) - 4; u != 0; u += u > 0 ? -1 : 1) {
        angle = std::nextafter(angle, u > 0 ? INFINITY : -INFINITY);
      }
      const float r = std::ldexp(1.0f + rng.uniform() * 0.5f, static_cast<int>(rng.next_u64() % 60) - 30);
      x = r * std::cos(angle);
      y = r * std::sin(angle);
    } else {
      x = rng.gaussish();
      y = rng.gaussish();
    }
    p.xy.push_back(x);
    p.xy.push_back(y);
    p.factors.push_back(f);
  }
  return p;
}

TEST(PairAngle, TwinsAgreeOnStepsAndDoubtfulPairs) {
  if (!simd_kernel_available(SimdKernel::kAvx2)) GTEST_SKIP() << "no AVX2";
  for (size_t n : {0, 1, 7, 8, 9, 16, 31, 384, 1000}) {
    const Pairs p = make_pairs(n + 3, n);
    for (size_t stride : {0, 1}) {
      std::vector<int32_t> sa(n, -1), sb(n, -2);
      std::vector<uint32_t> da(n), db(n);
      const size_t ca = pair_angle_steps_scalar(p.xy.data(), n, p.factors.data(), stride, sa.data(), da.data());
      const size_t cb = pair_angle_steps_avx2(p.xy.data(), n, p.factors.data(), stride, sb.data(), db.data());
      ASSERT_EQ(ca, cb) << n;
      EXPECT_EQ(sa, sb) << n;
      da.resize(ca);
      db.resize(cb);
      EXPECT_EQ(da, db) << n;
    }
  }
}

TEST(PairAngle, SettledPairsTakeLibmsCellAndEdgesAreLeftOpen) {
  for (SimdKernel kind : {SimdKernel::kScalar, SimdKernel::kAvx2}) {
    ScopedKernelForce force(pair_angle_kernel_switch(), kind);
    if (!force.ok()) continue;
    const size_t n = 200000;
    const Pairs p = make_pairs(kind == SimdKernel::kScalar ? 5 : 6, n);
    std::vector<int32_t> steps(n);
    std::vector<uint32_t> doubtful(n);
    const size_t open = pair_angle_steps(p.xy.data(), n, p.factors.data(), 1, steps.data(), doubtful.data());
    std::vector<bool> is_open(n, false);
    for (size_t k = 0; k < open; ++k) {
      ASSERT_LT(doubtful[k], n);
      if (k > 0) {
        ASSERT_LT(doubtful[k - 1], doubtful[k]);
      }
      is_open[doubtful[k]] = true;
    }
    size_t plain = 0, plain_open = 0;
    for (size_t i = 0; i < n; ++i) {
      const float x = p.xy[2 * i], y = p.xy[2 * i + 1];
      if (is_open[i]) {
        EXPECT_EQ(steps[i], 0);
      } else {
        ASSERT_EQ(steps[i], libm_step(x, y, p.factors[i])) << "pair " << i << " (" << x << ", " << y << ")";
      }
      // Exactly on an edge, libm's cell depends on the last bit: such a
      // pair must never be settled.
      const float v = std::atan2(y, x) * p.factors[i];
      if (std::isfinite(v) && std::fabs(std::fabs(v - std::trunc(v)) - 0.5f) < 1e-4f) {
        EXPECT_TRUE(is_open[i]) << i;
      }
      if (std::isfinite(x) && std::isfinite(y) && std::fabs(x) > 1e-20f && std::fabs(x) < 1e20f &&
          std::fabs(y) > 1e-20f && std::fabs(y) < 1e20f && std::fabs(std::fabs(v - std::trunc(v)) - 0.5f) > 0.01f) {
        ++plain;
        plain_open += is_open[i] ? 1 : 0;
      }
    }
    // Pairs well inside a cell are settled.
    EXPECT_EQ(plain_open, 0u) << "of " << plain;
  }
}

}  // namespace
}  // namespace zorbet
