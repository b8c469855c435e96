/*
 * Checks that every int8 kernel this CPU can run (scalar, AVX2, AVX-512) gives bit-identical
 * results to the scalar twins in upq_int8_internal for three operations. The operations are:
 * turning a packed record into a normalised int8 row with its scale, the int8 dot product, and the
 * scan that scores candidate rows. Fixtures build rows from random cell points, per-pair sigma and
 * codes packed with upq_store_code. for_each_kernel forces each kernel in turn and unforces
 * afterwards, so dispatch is global state shared across tests. Extreme inputs cover zero points,
 * overflow, rounding of halves, out-of-range codes and the order of the fused multiply-add.
 */
#include "codec/upq/upq_int8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "codec/upq/upq_geometry.h"
#include "codec/upq/upq_int8_kernels.h"

namespace zorbet {
namespace {

// The kernels every sweep tries in order. Any kernel that cannot be forced on this CPU is skipped,
// so those cases then run only on the others.
constexpr UpqInt8Kernel kKernels[] = {UpqInt8Kernel::kScalar, UpqInt8Kernel::kAvx2, UpqInt8Kernel::kAvx512};

// Runs `body` once per kernel this CPU has, with that kernel forced.
template <class F>
void for_each_kernel(F body) {
  for (const UpqInt8Kernel k : kKernels) {
    // A false return means this CPU lacks the kernel. The body is skipped rather than failed.
    if (!upq_int8_force_kernel_for_testing(k)) continue;
    SCOPED_TRACE(upq_int8_kernel_name(k));
    body();
  }
  // Restores normal dispatch for later tests. An ASSERT failing inside body only returns from the
  // lambda, so the loop still reaches this line.
  upq_int8_unforce_kernel_for_testing();
}

// Owns the storage that tables() points into, so the fixture must stay alive and unresized while
// those tables are used. points holds an (x, y) pair per cell, and sigma holds one value per pair,
// so its size is the pair count.
struct RowFixture {
  std::vector<float> points;
  std::vector<float> sigma;
  std::vector<uint8_t> record;
  uint32_t cells = 0;
  UpqRowTables tables() const { return {points.data(), cells, sigma.data(), sigma.size()}; }
};

// Points are drawn from normal(0, 1.5) and sigma from [0.1, 2) times sigma_scale. Each code is
// below cells, so every pair decodes to a real cell. The rng is shared, so successive calls give
// different rows.
RowFixture random_row(std::mt19937_64& rng, size_t pairs, uint32_t cells, float sigma_scale) {
  RowFixture f;
  f.cells = cells;
  std::normal_distribution<float> normal(0.0f, 1.5f);
  f.points.resize(2 * size_t{cells});
  for (auto& v : f.points) v = normal(rng);
  std::uniform_real_distribution<float> scale(0.1f, 2.0f);
  f.sigma.resize(pairs);
  for (auto& s : f.sigma) s = scale(rng) * sigma_scale;
  f.record.assign(upq_record_len(pairs), 0);
  for (size_t p = 0; p < pairs; ++p) upq_store_code(f.record.data(), p, static_cast<uint32_t>(rng() % cells));
  return f;
}

struct RowOut {
  std::vector<int8_t> row;
  float scale = 0.0f;
};

// Runs the scalar twin directly. bad and code are out-parameters for an out-of-range pair. bad
// must stay kNoBadPair because random_row only stores codes below cells.
RowOut scalar_row(const RowFixture& f) {
  RowOut o;
  o.row.assign(2 * f.sigma.size(), 0);
  size_t bad = upq_int8_internal::kNoBadPair;
  uint32_t code = 0;
  o.scale = upq_int8_internal::int8_row_scalar(f.tables(), f.record.data(), o.row.data(), &bad, &code);
  EXPECT_EQ(bad, upq_int8_internal::kNoBadPair);
  return o;
}

void expect_row_matches_twin(const RowFixture& f) {
  const RowOut want = scalar_row(f);
  for_each_kernel([&] {
    // Filling with 99 makes any lane the kernel leaves unwritten differ from the twin's row.
    std::vector<int8_t> row(want.row.size(), 99);
    const auto scale = upq_int8_row(f.tables(), f.record.data(), row.data());
    ASSERT_TRUE(scale.ok()) << scale.error().to_string();
    // Comparing bit patterns lets the NaN scales of the overflow case match, which a float ==
    // would reject. It also tells +0 from -0.
    EXPECT_EQ(std::bit_cast<uint32_t>(*scale), std::bit_cast<uint32_t>(want.scale));
    EXPECT_EQ(row, want.row);
  });
}

TEST(UpqInt8Row, KernelsEqualTheScalarTwin) {
  std::mt19937_64 rng(11);
  // Pair counts sit below, at and just past multiples of 8, plus long rows. 2048 cells lets codes
  // fill the 11-bit field, while 256 keeps their high bits zero.
  for (const size_t pairs : {1u, 7u, 8u, 9u, 32u, 50u, 384u, 768u}) {
    for (const uint32_t cells : {256u, 2048u}) {
      SCOPED_TRACE(testing::Message() << pairs << " pairs, " << cells << " cells");
      expect_row_matches_twin(random_row(rng, pairs, cells, 1.0f));
    }
  }
}

// Zero points, one dominant pair (±127 lanes), and scales so large that the
// sum of squares overflows to infinity and the values become NaN.
TEST(UpqInt8Row, KernelsEqualTheTwinOnExtremes) {
  std::mt19937_64 rng(12);
  RowFixture zeros = random_row(rng, 40, 256, 1.0f);
  // With every point zero, every lane is zero and the scale comes from the 1e-12 floor.
  std::fill(zeros.points.begin(), zeros.points.end(), 0.0f);
  expect_row_matches_twin(zeros);

  // All sigmas are near 1e-6 except pair 17 at 1e6. Its two lanes take the ±127 extremes while
  // every other lane rounds to 0.
  RowFixture dominant = random_row(rng, 40, 256, 1e-6f);
  dominant.sigma[17] = 1e6f;
  expect_row_matches_twin(dominant);

  RowFixture huge = random_row(rng, 40, 256, 3e37f);
  expect_row_matches_twin(huge);

  // The opposite end of scale from the huge case; kernels must still match the twin bit for bit.
  RowFixture tiny = random_row(rng, 40, 256, 1e-30f);
  expect_row_matches_twin(tiny);
}

TEST(UpqInt8Row, KnownRowsAndScales) {
  // Pair points (3, 0) and (0, -4): unit vector (0.6, 0, 0, -0.8), whose
  // largest component maps to -127 and 0.6 to 0.6 * 127 / 0.8 = 95.25, 95.
  RowFixture f;
  f.cells = 8;
  f.points.assign(16, 0.0f);
  // Index 2 * code is a cell's x and 2 * code + 1 its y. So this is cell 1 = (3, 0), and the next
  // line sets cell 3 = (0, -4).
  f.points[2] = 3.0f;   // code 1
  f.points[7] = -4.0f;  // code 3
  f.sigma = {1.0f, 1.0f};
  f.record.assign(upq_record_len(2), 0);
  upq_store_code(f.record.data(), 0, 1);
  upq_store_code(f.record.data(), 1, 3);
  for_each_kernel([&] {
    std::vector<int8_t> row(4);
    const auto scale = upq_int8_row(f.tables(), f.record.data(), row.data());
    ASSERT_TRUE(scale.ok());
    EXPECT_EQ(row, (std::vector<int8_t>{95, 0, 0, -127}));
    // The scale is the largest magnitude over 127, so -127 * scale gives back -0.8.
    EXPECT_FLOAT_EQ(*scale, 0.8f / 127.0f);
  });
  // Halves round away from zero: a unit vector whose largest component 0.5
  // gives k = 254 maps 0.25 to 63.5, so 64. Sixteen pairs reach the vector
  // paths.
  RowFixture halves;
  halves.cells = 8;
  // Cells 0 to 3 are (0.5, 0.5), (0.5, 0.25), (0.25, -0.25) and (-0.25, 0); cells 4 to 7 are zero.
  halves.points = {0.5f, 0.5f, 0.5f, 0.25f, 0.25f, -0.25f, -0.25f, 0.0f, 0, 0, 0, 0, 0, 0, 0, 0};
  halves.sigma.assign(16, 1.0f);
  halves.record.assign(upq_record_len(16), 0);
  // Pairs 0 to 3 take cells 0 to 3, and the other twelve take the zero cell 4. The squares sum to
  // exactly 1 (three 0.25s and four 0.0625s), so the 0.25 lanes land on 63.5 exactly.
  for (uint32_t p = 0; p < 16; ++p) upq_store_code(halves.record.data(), p, p < 4 ? p : 4);
  for_each_kernel([&] {
    std::vector<int8_t> row(32);
    const auto scale = upq_int8_row(halves.tables(), halves.record.data(), row.data());
    ASSERT_TRUE(scale.ok());
    std::vector<int8_t> want(32, 0);
    const int8_t head[] = {127, 127, 127, 64, 64, -64, -64, 0};
    std::copy(std::begin(head), std::end(head), want.begin());
    EXPECT_EQ(row, want);
    EXPECT_EQ(*scale, 1.0f / 254.0f);
  });
  // A record of zero points: zeros and the scale of the 1e-12 floor.
  std::fill(f.points.begin(), f.points.end(), 0.0f);
  for_each_kernel([&] {
    // Prefilling with 5 shows that the zero row is actually written.
    std::vector<int8_t> row(4, 5);
    const auto scale = upq_int8_row(f.tables(), f.record.data(), row.data());
    ASSERT_TRUE(scale.ok());
    EXPECT_EQ(row, (std::vector<int8_t>(4, 0)));
    EXPECT_EQ(*scale, 1.0f / (127.0f / 1e-12f));
  });
}

// The first pair whose code is past the cells is named, whichever block of
// a vector kernel it falls in.
TEST(UpqInt8Row, CodePastTheCellsIsIntegrity) {
  std::mt19937_64 rng(13);
  // Bad pairs at the start, inside the first block, at 8, and near the end. Pair 23 is bad as
  // well, so the error must name the earliest bad pair, not the last one.
  for (const size_t bad : {0u, 5u, 8u, 21u, 23u}) {
    RowFixture f = random_row(rng, 24, 256, 1.0f);
    std::fill(f.record.begin(), f.record.end(), 0);
    // Cell 256 + p is out of range for 256 cells; every good pair uses cell 3.
    for (size_t p = 0; p < 24; ++p) upq_store_code(f.record.data(), p, p == bad || p == 23 ? 256 + p : 3);
    for_each_kernel([&] {
      std::vector<int8_t> row(48);
      const auto r = upq_int8_row(f.tables(), f.record.data(), row.data());
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), Error::integrity("UpqCodec: pair " + std::to_string(bad) + " decodes to cell " +
                                            std::to_string(256 + bad) + " >= cells 256"));
    });
  }
}

// The sum of squares fuses the first product: s += fma(x0, x0, x1 * x1).
// Pairs are searched for where the three ways of forming the bracket give
// three different scales, so only the fused-first form passes.
TEST(UpqInt8Row, SumOfSquaresFusesTheFirstProduct) {
  std::mt19937_64 rng(14);
  std::uniform_real_distribution<float> u(0.5f, 2.0f);
  // Mirrors the row normalisation for one pair. It floors the norm at 1e-12, takes the larger
  // scaled component, and returns that component over 127, floored the same way.
  auto scale_of = [](float s, float x0, float x1) {
    const float inv = 1.0f / std::fmax(std::sqrt(s), 1e-12f);
    const float m = std::fmax(std::fabs(x0 * inv), std::fabs(x1 * inv));
    return 1.0f / (127.0f / std::fmax(m, 1e-12f));
  };
  int found = 0;
  for (int tries = 0; tries < 100000 && found < 4; ++tries) {
    const float a = u(rng), b = u(rng);
    const float fused_first = scale_of(std::fma(a, a, b * b), a, b);
    const float fused_second = scale_of(std::fma(b, b, a * a), a, b);
    const float unfused = scale_of(a * a + b * b, a, b);
    // Keeps only pairs where the fused-first scale differs from both other forms, so a kernel
    // using either other form would fail.
    if (fused_first == fused_second || fused_first == unfused) continue;
    ++found;
    RowFixture f;
    f.cells = 4;
    // One pair, and the zero record decodes to code 0, i.e. cell (a, b).
    f.points = {a, b, 0, 0, 0, 0, 0, 0};
    f.sigma = {1.0f};
    f.record.assign(upq_record_len(1), 0);
    for_each_kernel([&] {
      std::vector<int8_t> row(2);
      const auto scale = upq_int8_row(f.tables(), f.record.data(), row.data());
      ASSERT_TRUE(scale.ok());
      EXPECT_EQ(std::bit_cast<uint32_t>(*scale), std::bit_cast<uint32_t>(fused_first)) << a << ", " << b;
    });
  }
  // Fewer than four distinguishing pairs in 100000 tries would leave the fused-first check
  // untested.
  EXPECT_EQ(found, 4);
}

TEST(UpqInt8Dot, KernelsEqualTheScalarTwin) {
  std::mt19937_64 rng(21);
  std::uniform_int_distribution<int> value(-127, 127);
  // Lengths include 0 and values on either side of 32 and 64, up to 1536.
  for (const size_t n : {0u, 1u, 2u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 767u, 768u, 1536u}) {
    std::vector<int8_t> a(n), b(n);
    for (auto& v : a) v = static_cast<int8_t>(value(rng));
    for (auto& v : b) v = static_cast<int8_t>(value(rng));
    const int32_t want = upq_int8_internal::int8_dot_scalar(a.data(), b.data(), n);
    for_each_kernel([&] { EXPECT_EQ(upq_int8_dot(a.data(), b.data(), n), want) << n; });
  }
}

TEST(UpqInt8Dot, ExtremesAreExact) {
  struct Case {
    int8_t a, b;
  };
  for (const size_t n : {2u, 64u, 1536u}) {
    // At n = 1536, -128 * -128 lanes sum to 25165824. The kernels must return such sums exactly.
    for (const Case c : {Case{127, 127}, Case{127, -127}, Case{-127, -127}, Case{-128, -128}, Case{-128, 127}}) {
      const std::vector<int8_t> a(n, c.a), b(n, c.b);
      const int32_t want = static_cast<int32_t>(n) * c.a * c.b;
      EXPECT_EQ(upq_int8_internal::int8_dot_scalar(a.data(), b.data(), n), want);
      for_each_kernel([&] { EXPECT_EQ(upq_int8_dot(a.data(), b.data(), n), want) << n << " " << int{c.a}; });
    }
  }
}

// The scan takes a faster kernel for queries without -128; rows may hold any
// value. Both paths equal the scalar dot on random rows and on extremes.
TEST(UpqInt8Scan, KernelsEqualTheScalarTwin) {
  std::mt19937_64 rng(22);
  std::uniform_int_distribution<int> any(-128, 127);
  for (const size_t dim : {2u, 64u, 100u, 768u, 1536u}) {
    const size_t rows = 9;
    std::vector<int8_t> data(rows * dim);
    for (auto& v : data) v = static_cast<int8_t>(any(rng));
    // Row 0 is all -128 and row 1 all 127, so rows hold both ends of the range whatever the query.
    std::fill(data.begin(), data.begin() + dim, int8_t{-128});
    std::fill(data.begin() + dim, data.begin() + 2 * dim, int8_t{127});
    std::vector<float> scales(rows);
    // A distinct scale per row shows which row each score came from.
    for (size_t r = 0; r < rows; ++r) scales[r] = 0.001f * static_cast<float>(r + 1);
    // The ids are out of order and repeat 5. Scores follow this order, and a repeated id is scored
    // each time.
    const std::vector<uint32_t> ids = {8, 0, 1, 5, 5, 3};
    for (const int8_t extreme : {int8_t{-127}, int8_t{127}, int8_t{-128}}) {
      std::vector<int8_t> q(dim);
      // Random query values exclude -128, so q[dim / 2] alone decides whether the query holds
      // -128.
      for (auto& v : q) v = static_cast<int8_t>(std::uniform_int_distribution<int>(-127, 127)(rng));
      q[dim / 2] = extreme;
      std::vector<float> want(ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        const int32_t d = upq_int8_internal::int8_dot_scalar(q.data(), data.data() + ids[i] * dim, dim);
        // Each expected score is the negated dot of the query with the candidate's row, times that
        // row's scale.
        want[i] = -static_cast<float>(d) * scales[ids[i]];
      }
      for_each_kernel([&] {
        std::vector<float> got(ids.size());
        upq_int8_scan(q, data.data(), dim, scales.data(), ids, got.data());
        EXPECT_EQ(got, want) << dim << " " << int{extreme};
      });
    }
  }
}

TEST(UpqInt8Scan, ScoresAreNegatedScaledDotsInCandidateOrder) {
  const size_t dim = 4;
  const std::vector<int8_t> rows = {1, 2, 3, 4, /**/ -1, -1, -1, -1, /**/ 10, 0, 0, 0};
  const std::vector<float> scales = {0.5f, 2.0f, 0.25f};
  const std::vector<uint32_t> ids = {2, 0, 1};
  for_each_kernel([&] {
    const std::vector<int8_t> query = {1, 1, 1, 1};
    std::vector<float> scores(3);
    upq_int8_scan(query, rows.data(), dim, scales.data(), ids, scores.data());
    // Row 2 gives 10 * 0.25 = 2.5, row 0 gives 10 * 0.5 = 5, and row 1 gives -4 * 2 = -8. Negated,
    // that is -2.5, -5 and 8.
    EXPECT_EQ(scores, (std::vector<float>{-2.5f, -5.0f, 8.0f}));
    // A shorter query scores over its own length only.
    const std::vector<int8_t> half = {1, 1};
    upq_int8_scan(half, rows.data(), dim, scales.data(), ids, scores.data());
    // Over two lanes: row 2 gives 10 * 0.25, row 0 gives (1 + 2) * 0.5 = 1.5, and row 1 gives -2 *
    // 2. Negated, that is -2.5, -1.5 and 4.
    EXPECT_EQ(scores, (std::vector<float>{-2.5f, -1.5f, 4.0f}));
  });
}

}  // namespace
}  // namespace zorbet
