/*
 * Checks the Rayleigh amplitude quantizer fit and the phase tables: the levels and thresholds for
 * widths 1 and 2 against known values, ordering for widths 1 through 8, bit-exact digests for
 * widths 4 and 5, the erf approximation, and the single-precision cosine and sine tables. Each fit
 * returns 2^bits levels and one more threshold than levels. The thresholds start at 0 and end at
 * 8.
 */
#include "codec/qam_lloyd_max/rayleigh_quantizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/shortest_float.h"
#include "support/seeded_vectors.h"

namespace zorbet::qam {
namespace {

// The expected fit for one width; interior_thresholds leaves out the fixed outer bounds 0 and 8.
struct LevelCase {
  uint8_t bits;
  std::vector<double> levels;
  std::vector<double> interior_thresholds;
};

TEST(RayleighQuantizer, SmallFitsMatchTheirKnownLevelsAndThresholds) {
  const LevelCase cases[] = {
      {1, {0.8292, 1.9204}, {1.3748}},
      {2, {0.5293, 1.1144, 1.7246, 2.5291}, {0.8218, 1.4195, 2.1269}},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(int(c.bits));
    const AmplitudeQuantizer q = fit_rayleigh_quantizer(c.bits);
    ASSERT_EQ(q.levels.size(), c.levels.size());
    // Bits 2 give 4 levels and therefore 5 thresholds, one bound on each side of every level.
    ASSERT_EQ(q.thresholds.size(), c.levels.size() + 1);
    for (size_t i = 0; i < c.levels.size(); ++i) EXPECT_NEAR(q.levels[i], c.levels[i], 5e-5) << i;
    EXPECT_EQ(q.thresholds.front(), 0.0f);
    EXPECT_EQ(q.thresholds.back(), 8.0f);
    for (size_t j = 0; j < c.interior_thresholds.size(); ++j) {
      EXPECT_NEAR(q.thresholds[j + 1], c.interior_thresholds[j], 5e-5) << j;
    }
  }
}

TEST(RayleighQuantizer, EveryWidthGivesAscendingLevelsInsideTheirCells) {
  for (uint8_t bits = 1; bits <= 8; ++bits) {
    SCOPED_TRACE(int(bits));
    const AmplitudeQuantizer q = fit_rayleigh_quantizer(bits);
    const size_t l = size_t{1} << bits;
    ASSERT_EQ(q.levels.size(), l);
    for (size_t j = 0; j < l; ++j) {
      // Each level lies strictly inside its cell between thresholds j and j + 1, which also forces
      // both lists to rise.
      EXPECT_LT(q.thresholds[j], q.levels[j]);
      EXPECT_LT(q.levels[j], q.thresholds[j + 1]);
    }
  }
}

// The 4- and 5-bit fits run all 200 sweeps; any drift of libm's exp or pow,
// or of the compiler's arithmetic, shows here first.
TEST(RayleighQuantizer, WideFitsArePinnedBitForBit) {
  const struct {
    uint8_t bits;
    const char* digest;
  } cases[] = {
      {4, "e7072cb63101931d52de64dc88a24d1ff1493840d4b5a90736778eb5ed219842"},
      {5, "66b24a40ba3b7d0e068ba005d05a893319e5c71b9f074b14e0ec4212e064110a"},
  };
  for (const auto& c : cases) {
    const AmplitudeQuantizer q = fit_rayleigh_quantizer(c.bits);
    // Both vectors are hashed together, so the exact match fails on a last-bit change in either
    // one.
    EXPECT_EQ(test::float_digest({&q.levels, &q.thresholds}), c.digest) << int(c.bits);
  }
}

TEST(RayleighQuantizer, ErfFollowsTheSevenPointOneTwentySixFormula) {
  // Stays within 1.5e-7 of std::erf across negative inputs, zero and the tails, while odd symmetry
  // below must hold exactly.
  for (double x : {-3.0, -1.0, -0.25, 0.0, 0.1, 0.5, 1.0, 2.0, 4.0}) EXPECT_NEAR(erf_as(x), std::erf(x), 1.5e-7) << x;
  for (double x : {0.1, 0.5, 2.0}) EXPECT_EQ(erf_as(-x), -erf_as(x)) << x;
}

TEST(PhaseTables, AxisAnglesCarryTheirSinglePrecisionResidues) {
  const PhaseTables t = make_phase_tables(6);
  ASSERT_EQ(t.cosines.size(), 64u);
  EXPECT_EQ(t.cosines[0], 1.0f);
  EXPECT_EQ(t.sines[0], 0.0f);
  // Phase 16 of 64 is a quarter turn; its cosine is not zero but the float residue of the rounded
  // angle, pinned as its shortest decimal.
  EXPECT_EQ(shortest_float(t.cosines[16]), "-4.371139e-08");
  EXPECT_EQ(t.sines[16], 1.0f);
  EXPECT_EQ(shortest_float(t.sines[32]), "-8.742278e-08");
  EXPECT_EQ(t.cosines[32], -1.0f);
  EXPECT_EQ(shortest_float(t.cosines[48]), "1.1924881e-08");
  EXPECT_EQ(t.sines[48], -1.0f);
  // Every width from 1 to 8 gives 2^bits entries per table.
  for (uint8_t bits = 1; bits <= 8; ++bits) EXPECT_EQ(make_phase_tables(bits).cosines.size(), size_t{1} << bits);
}

}  // namespace
}  // namespace zorbet::qam
