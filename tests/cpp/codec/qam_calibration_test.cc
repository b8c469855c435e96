/*
 * Checks calibrate_qam_params from refusal to end use. It checks the order in which bad requests
 * and samples are refused, the block size taken from dim, and the per-pair scales fitted from
 * rotated pair radii, pooled per rotation block on small samples. It also covers the fallbacks for
 * zero rows, the stored sample digest and renormalize flag, and two properties of codecs built
 * from the fitted parameters: recall with a one-row fit, and decoded lengths. radius_sums repeats
 * the sign flip and block Hadamard rotation apart from the calibration, so fitted scales can be
 * compared for exact equality; anisotropic and codec_recall_at_10 feed the end-to-end checks.
 */
#include "codec/qam_calibration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "codec/calibration_id.h"
#include "codec/calibration_seed.h"
#include "codec/direction_length.h"
#include "codec/qam_lloyd_max.h"
#include "codec/rotation.h"
#include "support/seeded_vectors.h"

namespace zorbet {
namespace {

using Rows = std::vector<std::vector<float>>;

// The table pins the checking order. In {4, 9, 0} both widths are bad and amp_bits is reported, so
// dim comes first, then amp_bits, then phase_bits. In the sample, row 0's NaN wins over row 1's
// short length, so each row is checked whole before the next. Row {nan, 1, 1} reports its length,
// not the NaN at [0][0], so length is checked before values.
TEST(QamCalibration, RequestAndSampleRefusalsInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two rows of four ones, a valid sample, so each case fails only on the field it breaks.
  const Rows good(2, std::vector<float>(4, 1.0f));
  const struct {
    uint32_t dim;
    uint8_t amp, phase;
    Rows rows;
    const char* message;
  } cases[] = {
      {0, 5, 6, good, "QamLloydMaxCodec: dim 0 must be a positive even number"},
      {7, 5, 6, good, "QamLloydMaxCodec: dim 7 must be a positive even number"},
      {4, 0, 6, good, "QamLloydMaxCodec: amp_bits 0 out of range"},
      {4, 9, 0, good, "QamLloydMaxCodec: amp_bits 9 out of range"},
      {4, 5, 0, good, "QamLloydMaxCodec: phase_bits 0 out of range"},
      {4, 5, 9, good, "QamLloydMaxCodec: phase_bits 9 out of range"},
      {4, 5, 6, {}, "QamLloydMaxCodec::calibrate: empty sample"},
      // Rows in order, each row's length before its values.
      {4, 5, 6, {{1, nan, 1, 1}, {1, 1, 1}}, "QamLloydMaxCodec::calibrate: sample[0][1] is non-finite"},
      {4, 5, 6, {{nan, 1, 1}, {1, 1, 1, 1}}, "QamLloydMaxCodec::calibrate: sample[0] dim mismatch (3 vs 4)"},
      {4, 5, 6, {{1, 1, 1, 1}, {1, 1, 1, 1, 1}}, "QamLloydMaxCodec::calibrate: sample[1] dim mismatch (5 vs 4)"},
      {4,
       5,
       6,
       {{1, 1, 1, 1}, {1, 1, 1, -std::numeric_limits<float>::infinity()}},
       "QamLloydMaxCodec::calibrate: sample[1][3] is non-finite"},
  };
  for (const auto& c : cases) {
    // calibrate_qam_params is called with its default renormalize argument; all rows here fail
    // before any fitting.
    auto r = calibrate_qam_params(c.dim, c.amp, c.phase, c.rows);
    ASSERT_FALSE(r.ok()) << c.message;
    // Messages must match exactly, through Error::format, not just the error kind.
    EXPECT_EQ(r.error(), Error::format(c.message));
  }
}

// The block is dim's lowest set bit, capped at 1024. 100 is 0b1100100, giving 4; 768 = 3 * 256
// gives 256; 4096's lowest bit is 4096 itself, which the cap cuts to 1024.
TEST(QamCalibration, BlockSizeIsTheLowestSetBitUpTo1024) {
  const struct {
    uint32_t dim, block;
  } cases[] = {{10, 2}, {100, 4}, {768, 256}, {1536, 512}, {3072, 1024}, {4096, 1024}};
  for (const auto& c : cases) {
    // One row of 0.5s is enough, since the block size depends only on dim.
    const auto p = calibrate_qam_params(c.dim, 4, 4, Rows(1, std::vector<float>(c.dim, 0.5f)));
    ASSERT_TRUE(p.ok()) << c.dim;
    EXPECT_EQ(p->block_size, c.block) << c.dim;
    EXPECT_EQ(p->num_pairs, c.dim / 2);
    // The seed is always kCalibrationSeed, whatever the sample.
    EXPECT_EQ(p->seed, kCalibrationSeed);
    EXPECT_TRUE(p->validate().ok());
  }
}

// The per-pair sums of rotated radii, computed apart from the calibration.
std::vector<double> radius_sums(const Rows& rows, uint32_t dim, uint32_t block) {
  // Same seed and block size as the calibration, so these sums see the rows exactly as the
  // calibration rotates them.
  const std::vector<float> signs = random_signs(kCalibrationSeed, dim);
  std::vector<double> s(dim / 2, 0.0);
  // x is a copy, so block_hadamard_forward rotates it in place without touching rows.
  for (std::vector<float> x : rows) {
    EXPECT_TRUE(block_hadamard_forward(x, signs, block).ok());
    // Each pair's float radius is added into a double, one sum per pair across all rows.
    for (size_t p = 0; p < dim / 2; ++p) s[p] += std::sqrt(x[2 * p] * x[2 * p] + x[2 * p + 1] * x[2 * p + 1]);
  }
  return s;
}

// Below 256 rows each rotation block's pairs share the block's pooled scale;
// from 256 rows on every pair keeps its own. (Fitted to the rows as given, as
// a codec that keeps lengths is.)
TEST(QamCalibration, SmallSamplesPoolScalesPerRotationBlock) {
  // dim 24 has lowest set bit 8, so the rotation works in 3 blocks of 8 coordinates, 4 pairs each.
  const uint32_t dim = 24, block = 8, block_pairs = 4;
  // sqrt(pi/2), the ratio of a Rayleigh distribution's mean to its scale, so each scale is the
  // mean radius divided by it.
  const double k_half_pi = 1.2533141373155001;
  // 255 and 256 sit either side of kPooledScaleRows; 1 and 300 are far from it.
  for (size_t n : {1u, 255u, 256u, 300u}) {
    const Rows rows = test::seeded_vectors(n, n, dim);
    // false: fitted on the rows as given, not on their directions, so radius_sums needs no
    // normalising.
    const QamLloydMaxParams p = *calibrate_qam_params(dim, 5, 6, rows, false);
    ASSERT_EQ(p.block_size, block);
    const std::vector<double> s = radius_sums(rows, dim, block);
    // With n = 300, the scale of a pair is its radius sum times 1 / (300 * 1.2533).
    const double k = 1.0 / (double(n) * k_half_pi);
    for (size_t pair = 0; pair < dim / 2; ++pair) {
      if (n < kPooledScaleRows) {
        // Rounds down to the block's first pair: pair 5 gives first 4, pooling pairs 4 to 7.
        const size_t first = pair / block_pairs * block_pairs;
        const double pooled = std::accumulate(s.begin() + first, s.begin() + first + block_pairs, 0.0) / block_pairs;
        // Exact equality: the calibration must form the same double mean and cast to float once.
        EXPECT_EQ(p.sigma_per_pair[pair], static_cast<float>(k * pooled)) << n << " rows, pair " << pair;
      } else {
        EXPECT_EQ(p.sigma_per_pair[pair], static_cast<float>(k * s[pair])) << n << " rows, pair " << pair;
      }
    }
    if (n >= kPooledScaleRows) {
      // Adjacent pairs of one block differ once pooling stops, so a fit that kept pooling would
      // fail here.
      EXPECT_NE(p.sigma_per_pair[0], p.sigma_per_pair[1]) << n;
    }
  }
}

// A single all-zero row has no radius to fit, so every scale takes the guess sqrt(1 / dim): about
// 0.316 for dim 10.
TEST(QamCalibration, AllZeroRowGivesTheUnitScaleGuess) {
  for (uint32_t dim : {10u, 64u}) {
    const QamLloydMaxParams p = *calibrate_qam_params(dim, 5, 6, Rows(1, std::vector<float>(dim, 0.0f)));
    for (float s : p.sigma_per_pair) EXPECT_EQ(s, std::sqrt(1.0f / float(dim))) << dim;
  }
  // A zero row among many keeps the mean-radius fit (floored at 1e-12).
  Rows many(256, std::vector<float>(10, 0.0f));
  // 256 zero rows: the mean radius is 0 and the floor gives exactly 1e-12 per pair.
  const QamLloydMaxParams p = *calibrate_qam_params(10, 5, 6, many);
  for (float s : p.sigma_per_pair) EXPECT_EQ(s, 1e-12f);
}

// a uses the default renormalize, which the first check shows is true.
TEST(QamCalibration, StoresTheSampleDigestAndTheRenormalizeChoice) {
  const Rows rows = test::seeded_vectors(5, 3, 16);
  const QamLloydMaxParams a = *calibrate_qam_params(16, 4, 4, rows);
  const QamLloydMaxParams b = *calibrate_qam_params(16, 4, 4, rows, false);
  EXPECT_TRUE(a.renormalize_at_decode);
  EXPECT_FALSE(b.renormalize_at_decode);
  // The digest covers dim and rows only, so both flags store the same calibration_id.
  EXPECT_EQ(a.calibration_id, calibration_id_digest(16, rows));
  EXPECT_EQ(b.calibration_id, calibration_id_digest(16, rows));
  // A codec of directions is fitted to the rows' directions, one that keeps
  // lengths to the rows as given.
  Rows directions = rows;
  // Each row is scaled to unit length in place.
  for (std::vector<float>& r : directions) ASSERT_TRUE(scale_to_length(r, 1.0));
  // A renormalizing codec is fitted as if on unit rows: same scales as a non-renormalizing fit of
  // the scaled rows.
  EXPECT_EQ(a.sigma_per_pair, calibrate_qam_params(16, 4, 4, directions, false)->sigma_per_pair);
  // The seeded rows are not unit length, so a length-keeping fit gives other scales.
  EXPECT_NE(a.sigma_per_pair, b.sigma_per_pair);
}

// Anisotropic rows: coordinate i scaled by exp(-2.5 i / dim), so the rotation
// blocks carry different energies.
Rows anisotropic(uint64_t seed, size_t n, uint32_t dim) {
  Rows rows = test::seeded_vectors(seed, n, dim);
  for (auto& r : rows) {
    // The last coordinate is scaled by about exp(-2.5), near 0.08, while the first keeps its
    // value.
    for (size_t i = 0; i < dim; ++i) r[i] *= std::exp(-2.5f * float(i) / float(dim));
  }
  return rows;
}

// For each query, counts how many of the codec's 10 nearest base rows are among the 10 nearest by
// exact cosine, over 10 times the query count. base must hold at least 10 rows for the partial
// sorts.
double codec_recall_at_10(const QamLloydMaxCodec& codec, const Rows& base, const Rows& queries) {
  // Each row's direction at the codec's length, as a store encodes it.
  std::vector<Bytes> records;
  // Each base row is encoded once, up front, and reused for every query.
  for (const auto& v : base) records.push_back(*encode_direction(codec, direction_length(codec), v));
  size_t hits = 0;
  for (const auto& q : queries) {
    std::vector<std::pair<double, size_t>> exact, approx;
    for (size_t i = 0; i < base.size(); ++i) {
      double dot = 0, nb = 0, nq = 0;
      for (size_t j = 0; j < q.size(); ++j) {
        dot += double(q[j]) * base[i][j];
        nb += double(base[i][j]) * base[i][j];
        nq += double(q[j]) * q[j];
      }
      // Exact cosine distance in double; a zero-length row would divide by zero.
      exact.push_back({1 - dot / std::sqrt(nb * nq), i});
      // The approximate distance is taken against the record, with the raw query.
      approx.push_back({*codec.asymmetric_distance(q, records[i], Metric::Cosine), i});
    }
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    std::partial_sort(approx.begin(), approx.begin() + 10, approx.end());
    for (size_t a = 0; a < 10; ++a) {
      // Base indices are unique within each list, so each approximate hit matches at most one
      // exact entry.
      for (size_t e = 0; e < 10; ++e) hits += approx[a].second == exact[e].second;
    }
  }
  // 30 queries with 270 hits give 0.9.
  return double(hits) / (10.0 * queries.size());
}

TEST(QamCalibration, OneRowCalibrationRecallsLikeALargeOne) {
  const uint32_t dim = 192;
  const Rows base = anisotropic(1, 2000, dim);
  const Rows queries = anisotropic(2, 30, dim);
  // Seed 3 keeps the 50000-row sample apart from the base (seed 1) and the queries (seed 2).
  const auto large = *QamLloydMaxCodec::from_params(*calibrate_qam_params(dim, 5, 6, anisotropic(3, 50000, dim)));
  // One row is below kPooledScaleRows, so its scales are pooled per rotation block; anisotropy
  // makes those blocks differ.
  const auto one = *QamLloydMaxCodec::from_params(*calibrate_qam_params(dim, 5, 6, anisotropic(4, 1, dim)));
  const double r_large = codec_recall_at_10(*large, base, queries);
  const double r_one = codec_recall_at_10(*one, base, queries);
  EXPECT_GT(r_large, 0.8);
  // One row must recall within 0.02 of the large fit.
  EXPECT_NEAR(r_one, r_large, 0.02);
}

// Spaces that are not Cosine keep lengths: without renormalization the
// decoded vectors are as long as their inputs.
TEST(QamCalibration, WithoutRenormalizationDecodedLengthsFollowTheInputs) {
  const uint32_t dim = 192;
  Rows rows = anisotropic(8, 1000, dim);
  test::SeededFloats rng(9);
  for (auto& r : rows) {
    // uniform() is scaled into a factor from 2.0 to 3.5, so row lengths differ.
    const float scale = 2.0f + 1.5f * rng.uniform();  // lengths vary by a factor of 7
    for (float& x : r) x *= scale;
  }
  // Without renormalization the decoded lengths follow the scales fitted from these lengthened
  // rows.
  const auto codec = *QamLloydMaxCodec::from_params(*calibrate_qam_params(dim, 5, 6, rows, false));
  double in = 0, out = 0;
  for (const auto& r : rows) {
    const std::vector<float> back = *codec->decode_lossy(*codec->encode(r));
    double a = 0, b = 0;
    for (size_t i = 0; i < dim; ++i) {
      a += double(r[i]) * r[i];
      b += double(back[i]) * back[i];
    }
    in += std::sqrt(a);
    out += std::sqrt(b);
  }
  // A ratio of summed lengths, so errors per row may cancel; only the overall length is held
  // within 2%.
  EXPECT_NEAR(out / in, 1.0, 0.02);
}

}  // namespace
}  // namespace zorbet
