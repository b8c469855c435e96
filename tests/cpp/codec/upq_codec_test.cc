/*
 * Checks UpqCodec end to end: parameter and geometry validation, table assembly, pair coding into
 * rings and cells, decoding, record-length and code-range rules, the three distance metrics, query
 * int8 quantization, the sign sketch, and calibration from samples. small_params gives a fixed
 * hand-made constellation, and build turns parameters into a codec or a null pointer.
 * random_vector and random_rows supply seeded Gaussian rows, so every run sees the same inputs.
 * Each test builds its own codec, so no state is shared between tests and they may run in any
 * order.
 */
#include "codec/upq/upq_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/build_codec.h"
#include "codec/direction_length.h"
#include "codec/rotation.h"
#include "codec/upq/upq_calibration.h"
#include "codec/upq/upq_geometry.h"
#include "format/codec_params.h"

namespace zorbet {
namespace {

// A small hand-made constellation: rings of 4, 8, 16 and 32 cells at radii
// 0.5 .. 2.0 in a budget of 64 codes (4 left unused).
UpqParams small_params(uint32_t dim, uint32_t block_size) {
  UpqParams p;
  p.dimension = dim;
  // One pair per two components, so dim must be even; every caller passes an even dim.
  p.num_pairs = dim / 2;
  p.block_size = block_size;
  p.seed = 42;
  p.cells = 64;
  p.design_source = 1;
  p.renormalize_at_decode = true;
  p.ring_radii = {0.5f, 1.0f, 1.5f, 2.0f};
  p.ring_phases = {4, 8, 16, 32};
  // With sigma 0.25 a pair of hypot 0.25 lands at radius 1 (ring 1); several encode tests rely on
  // this scale.
  p.sigma_per_pair.assign(dim / 2, 0.25f);
  // A non-zero id, which from_params requires; the assembly test refuses an all-zero one.
  p.calibration_id.fill(7);
  return p;
}

// On failure this records a non-fatal expectation and returns null, so callers must ASSERT_TRUE on
// the pointer before using it.
std::shared_ptr<const UpqCodec> build(const UpqParams& p) {
  auto c = UpqCodec::from_params(p);
  EXPECT_TRUE(c.ok()) << c.error().to_string();
  return c.ok() ? *c : nullptr;
}

// Draws from the caller's generator, so successive calls continue one stream; each component
// follows N(0, scale).
std::vector<float> random_vector(std::mt19937_64& rng, size_t dim, float scale = 1.0f) {
  std::normal_distribution<float> n(0.0f, scale);
  std::vector<float> v(dim);
  for (auto& x : v) x = n(rng);
  return v;
}

// A fresh generator per call, so equal seeds give identical rows across codecs and runs.
std::vector<std::vector<float>> random_rows(uint64_t seed, size_t rows, size_t dim) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<float>> out;
  for (size_t i = 0; i < rows; ++i) out.push_back(random_vector(rng, dim));
  return out;
}

// Each failing case breaks several rules at once, so the message shows which check runs first. {0,
// 1, 4096} reports dim rather than cells, and {6, 4, 4096} reports block_size, so dim and block
// come before the cell limits. Cells 8 is the smallest accepted budget.
TEST(UpqCodecGeometry, ChecksInOrder) {
  struct Case {
    uint32_t dim, block, cells;
    std::optional<Error> want;
  };
  const Case cases[] = {
      {768, 256, 2048, std::nullopt},
      {768, 256, 4096, Error::unsupported("UpqCodec: cells 4096 exceeds the 11-bit wire packing (max 2048)")},
      {0, 1, 4096, Error::format("UpqCodec: dim 0 must be positive and even")},
      {7, 1, 256, Error::format("UpqCodec: dim 7 must be positive and even")},
      {6, 4, 4096, Error::format("UpqCodec: block_size 4 must be a power of two dividing dim 6")},
      {12, 3, 256, Error::format("UpqCodec: block_size 3 must be a power of two dividing dim 12")},
      {12, 0, 256, Error::format("UpqCodec: block_size 0 must be a power of two dividing dim 12")},
      {768, 256, 8, std::nullopt},
      {768, 256, 4, Error::format("UpqParams: cells 4 must be a power of two in [8, 65536]")},
      {768, 256, 100, Error::format("UpqParams: cells 100 must be a power of two in [8, 65536]")},
  };
  for (const Case& c : cases) {
    // The comparison covers the whole Error, kind and message both: 4096 cells is Unsupported
    // while the other failures are Format.
    const Status s = UpqCodec::check_geometry(c.dim, c.block, c.cells);
    if (c.want) {
      ASSERT_FALSE(s.ok()) << c.dim;
      EXPECT_EQ(s.error(), *c.want);
    } else {
      EXPECT_TRUE(s.ok()) << s.error().to_string();
    }
  }
}

// Every expected block is a power of two that divides its dim: 96 / 32 = 3, 4096 / 1024 = 4, 100 /
// 4 = 25, 10 / 2 = 5.
TEST(UpqCodecCalibration, BlockSizes) {
  struct Case {
    uint32_t dim, block;
  };
  for (const Case c :
       {Case{96, 32}, Case{1536, 512}, Case{4096, 1024}, Case{768, 256}, Case{3072, 1024}, Case{100, 4}, Case{10, 2}}) {
    EXPECT_EQ(upq_calibration_block_size(c.dim), c.block) << c.dim;
  }
  // Three rows are enough to calibrate, and the stored block_size matches
  // upq_calibration_block_size(96).
  const auto p = calibrate_upq_params(96, 256, 1, random_rows(1, 3, 96));
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->block_size, 32u);
}

TEST(UpqCodecAssembly, TablesFromParameters) {
  const auto c = build(small_params(768, 256));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->record_len(), 544u);
  EXPECT_EQ(c->family(), CodecFamily::Upq);
  EXPECT_EQ(c->dim(), 768u);
  EXPECT_EQ(codec_as<UpqCodec>(*c), c.get());
  // Bases are the running sums of the ring phases: 0, 0 + 4, 4 + 8, 12 + 16.
  EXPECT_EQ(c->ring_bases(), (std::vector<uint32_t>{0, 4, 12, 28}));
  // The weight of ring k is the variance of a uniform angle step, (2π / P)² / 12, with P = 8 for
  // ring 1; computed in double, then compared exactly.
  EXPECT_EQ(c->ring_weights()[1], (6.283185307179586 / 8) * (6.283185307179586 / 8) / 12);
  std::vector<double> wide(c->ring_radii().begin(), c->ring_radii().end());
  std::vector<float> narrowed;
  // The thresholds are computed in double from the double radii and weights, then narrowed to
  // float; the stored ones must match bit for bit.
  for (const double t : upq_ring_thresholds(wide, c->ring_weights())) narrowed.push_back(static_cast<float>(t));
  EXPECT_EQ(c->ring_thresholds(), narrowed);
  // Codes 60..63 lie past the last ring.
  EXPECT_EQ(c->cell_points()[2 * 60], 0.0f);
  // Ring phases sum to 60, so cells 60..63 belong to no ring and get a zero point and a clear sign
  // bit.
  EXPECT_EQ(c->cell_sign_bits()[60], 0);
  // Validation comes first.
  UpqParams bad = small_params(768, 256);
  bad.cells = 4096;
  bad.ring_phases = {4, 8, 16, 32};
  const auto refused = UpqCodec::from_params(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Unsupported);
  // bad still has 4096 cells, yet the zero id is reported, so the id check comes before the cell
  // limit in from_params.
  bad.calibration_id.fill(0);
  EXPECT_EQ(UpqCodec::from_params(bad).error(), Error::format("UpqParams: calibration_id must be non-zero"));
}

// dim 2 with block size 1: the rotation only flips signs, so a test controls
// the rotated pair exactly.
struct PairCase {
  // The pair as seen after rotation, and the code it must produce.
  float x, y;
  uint32_t code;
};

TEST(UpqCodecEncode, PairCodes) {
  const auto c = build(small_params(2, 1));
  ASSERT_TRUE(c);
  // sigma 0.25: radius r lies at hypot / 0.25; ring 1 (8 cells, base 4)
  // holds r = 1, ring 3 (32 cells, base 28) r = 2.
  const PairCase cases[] = {
      {0.25f, 0.0f, 4},          // angle 0
      {0.0f, 0.25f, 6},          // pi / 2: cell 2 of 8
      {-0.25f, 0.0f, 8},         // pi: cell 4
      {0.0f, -0.25f, 10},        // -pi / 2 wraps to cell 6
      {0.25f, -1e-7f, 4},        // just below angle 0 rounds to cell 0
      {0.0f, -0.5f, 28 + 24},    // -pi / 2 on the 32-cell ring: cell 24
      {0.35f, -0.35f, 28 + 28},  // -pi / 4 on the 32-cell ring: cell 28
  };
  for (const PairCase& pc : cases) {
    // The third argument is the pair index, whose sigma scales the radius; pair 0 is the only pair
    // at dim 2.
    EXPECT_EQ(c->pair_code(pc.x, pc.y, 0), pc.code) << pc.x << ", " << pc.y;
  }
  // Every code of a ring lies in [base, base + P).
  std::mt19937_64 rng(3);
  // The range slightly exceeds ±π, so angles that wrap at both ends are drawn too.
  std::uniform_real_distribution<float> angle(-3.2f, 3.2f);
  for (int i = 0; i < 2000; ++i) {
    const float a = angle(rng);
    // Hypot is always 0.25, so the radius is 1 and only ring 1's codes 4..11 may come out.
    const uint32_t code = c->pair_code(0.25f * std::cos(a), 0.25f * std::sin(a), 0);
    EXPECT_TRUE(code >= 4 && code < 12) << a;
  }
}

// A radius exactly on a threshold codes into the lower ring; one ulp above,
// into the upper.
TEST(UpqCodecEncode, RadiusOnAThresholdTakesTheLowerRing) {
  UpqParams p = small_params(2, 1);
  // Sigma 1 makes the radius equal to hypot, so a threshold value can be fed in directly as x.
  p.sigma_per_pair = {1.0f};
  const auto c = build(p);
  ASSERT_TRUE(c);
  // There is one threshold between each two rings, so ring_bases[k + 1] always exists here.
  for (size_t k = 0; k < c->ring_thresholds().size(); ++k) {
    const float t = c->ring_thresholds()[k];
    EXPECT_EQ(c->pair_code(t, 0.0f, 0), c->ring_bases()[k]) << "threshold " << k;
    EXPECT_EQ(c->pair_code(std::nextafter(t, INFINITY), 0.0f, 0), c->ring_bases()[k + 1]) << "threshold " << k;
  }
}

// An angle exactly halfway between two cells goes to the one farther from
// angle 0. Exact halves are searched for with the encoder's own f32 steps.
TEST(UpqCodecEncode, HalfCellAnglesRoundAwayFromZero) {
  UpqParams p = small_params(2, 1);
  p.sigma_per_pair = {1.0f};
  const auto c = build(p);
  ASSERT_TRUE(c);
  int found = 0;
  for (const float sign : {1.0f, -1.0f}) {
    // Ring 3: 32 cells at radius 2 (thresholds lie below 1.9).
    const float scale = 32.0f / 6.2831855f;
    // Cells 1..14 on each side of angle 0; the search stops after 12 exact hits.
    for (int cell = 1; cell < 15 && found < 12; ++cell) {
      float y = 2.0f * std::sin((cell + 0.5f) / scale);
      const float x = 2.0f * std::cos((cell + 0.5f) / scale);
      // y starts at the float mid-cell point and moves up one ulp at a time, up to 64 steps, until
      // atan2 scaled lands exactly on cell + 0.5.
      for (int step = 0; step < 64; ++step, y = std::nextafter(y, INFINITY)) {
        const float v = std::atan2(sign * y, x) * scale;
        if (v != sign * (static_cast<float>(cell) + 0.5f)) continue;
        // Positive halves round up to cell + 1. Negative ones round to -(cell + 1), which wraps to
        // 32 - (cell + 1); cell 3 gives -3.5 → -4 → 28, code 56.
        const uint32_t want = sign > 0 ? 28 + cell + 1 : 28 + 32 - (cell + 1);
        EXPECT_EQ(c->pair_code(x, sign * y, 0), want) << "cell " << cell << " sign " << sign;
        ++found;
        break;
      }
    }
  }
  // At least two exact halves must be met, so the test cannot pass with no check made.
  EXPECT_GE(found, 2);
}

TEST(UpqCodecDecode, RenormalisedToUnitLength) {
  std::mt19937_64 rng(4);
  const auto c = build(small_params(64, 16));
  ASSERT_TRUE(c);
  for (int i = 0; i < 20; ++i) {
    // Components of scale 0.3 give lengths far from 1; small_params sets renormalize_at_decode, so
    // the output is still unit length.
    const auto rec = c->encode(random_vector(rng, 64, 0.3f));
    ASSERT_TRUE(rec.ok());
    const auto out = c->decode_lossy(*rec);
    ASSERT_TRUE(out.ok());
    double sq = 0;
    for (const float v : *out) sq += double{v} * v;
    EXPECT_NEAR(std::sqrt(sq), 1.0, 1e-5);
  }
}

// The record-length rule for every operation that reads a record.
TEST(UpqCodecRecords, OneByteShortIsRefusedOneLongerAccepted) {
  std::mt19937_64 rng(5);
  const auto c = build(small_params(96, 32));
  ASSERT_TRUE(c);
  const std::vector<float> v = random_vector(rng, 96);
  const std::vector<float> q = random_vector(rng, 96);
  const auto rec = c->encode(v);
  ASSERT_TRUE(rec.ok());
  ASSERT_EQ(rec->size(), c->record_len());
  const auto prepared = c->prepare_query_rotated(q);
  ASSERT_TRUE(prepared.ok());
  // One byte short of record_len; every reader must refuse it with the same message naming both
  // sizes.
  const Bytes shorter(rec->begin(), rec->end() - 1);
  Bytes longer = *rec;
  longer.push_back(0xFF);
  const Error want = Error::format("UpqCodec: base record is " + std::to_string(rec->size() - 1) + " bytes, expected " +
                                   std::to_string(rec->size()));
  EXPECT_EQ(c->decode_lossy(shorter).error(), want);
  EXPECT_EQ(c->sign_sketch(shorter).error(), want);
  EXPECT_EQ(c->asymmetric_distance(q, shorter, Metric::L2).error(), want);
  EXPECT_EQ(c->asymmetric_distance_prepared(*prepared, shorter, Metric::Dot).error(), want);
  EXPECT_EQ(c->cosine_distance(shorter, *prepared).error(), want);
  // A longer record reads only its first record_len bytes, so the extra 0xFF changes nothing.
  EXPECT_EQ(*c->decode_lossy(longer), *c->decode_lossy(*rec));
  EXPECT_EQ(*c->sign_sketch(longer), *c->sign_sketch(*rec));
  EXPECT_EQ(*c->asymmetric_distance(q, longer, Metric::L2), *c->asymmetric_distance(q, *rec, Metric::L2));
  EXPECT_EQ(*c->cosine_distance(longer, *prepared), *c->cosine_distance(*rec, *prepared));
}

TEST(UpqCodecRecords, CodePastTheCellsIsIntegrity) {
  const auto c = build(small_params(16, 16));
  ASSERT_TRUE(c);
  // An all-zero record: every pair decodes to code 0, which is valid.
  Bytes rec(c->record_len(), 0);
  upq_store_code(rec.data(), 5, 63);  // in range: 63 < 64
  // 100 fits the 11-bit field but is not below the 64 cells.
  upq_store_code(rec.data(), 6, 100);
  const std::vector<float> q(16, 1.0f);
  const auto prepared = c->prepare_query_rotated(q);
  ASSERT_TRUE(prepared.ok());
  // The message names the pair and the code it holds; pair 5 with 63 passes, so the range check is
  // code < cells.
  const Error want = Error::integrity("UpqCodec: pair 6 decodes to cell 100 >= cells 64");
  EXPECT_EQ(c->unpack_pair_code(rec, 6).error(), want);
  EXPECT_EQ(*c->unpack_pair_code(rec, 5), 63u);
  EXPECT_EQ(c->decode_lossy(rec).error(), want);
  EXPECT_EQ(c->sign_sketch(rec).error(), want);
  EXPECT_EQ(c->asymmetric_distance(q, rec, Metric::Cosine).error(), want);
  EXPECT_EQ(c->cosine_distance(rec, *prepared).error(), want);
  std::vector<int8_t> row(16);
  // The int8 row builder applies the same range check through the codec's row tables.
  EXPECT_EQ(upq_int8_row(c->row_tables(), rec.data(), row.data()).error(), want);
}

// The three metrics against a double-precision reference over the
// sigma-scaled cell points and the rotated query.
TEST(UpqCodecDistance, PreparedMatchesDoubleReference) {
  std::mt19937_64 rng(6);
  UpqParams p = small_params(128, 32);
  std::uniform_real_distribution<float> s(0.05f, 0.4f);
  // Each pair gets its own sigma in [0.05, 0.4], so a wrong pair index in the scaling would show
  // up.
  for (auto& sigma : p.sigma_per_pair) sigma = s(rng);
  // Without renormalization the distances use the sigma-scaled points as they are, matching the
  // reference below.
  p.renormalize_at_decode = false;
  const auto c = build(p);
  ASSERT_TRUE(c);
  for (int i = 0; i < 10; ++i) {
    const auto rec = c->encode(random_vector(rng, 128, 0.2f));
    const std::vector<float> q = random_vector(rng, 128);
    ASSERT_TRUE(rec.ok());
    const auto prepared = c->prepare_query(q);
    ASSERT_TRUE(prepared.ok());
    // The reference uses the rotated query held by the prepared context, in the same basis as the
    // cell points.
    const auto& rq = prepared_as<UpqPreparedQuery>(**prepared)->rotated();
    double sq = 0, dot = 0, qq = 0;
    for (size_t pair = 0; pair < 64; ++pair) {
      const uint32_t code = *c->unpack_pair_code(*rec, pair);
      const double px = double{p.sigma_per_pair[pair]} * c->cell_points()[2 * code];
      const double py = double{p.sigma_per_pair[pair]} * c->cell_points()[2 * code + 1];
      sq += px * px + py * py;
      dot += px * rq[2 * pair] + py * rq[2 * pair + 1];
    }
    for (const float v : rq) qq += double{v} * v;
    // Cosine distance is 1 minus cosine, and L2 is the squared distance with no square root.
    const double cosine = 1.0 - dot / std::sqrt(sq * qq);
    const double l2 = sq + qq - 2 * dot;
    // The tolerance scales with the total energy of both vectors; cosine is bounded, so it keeps a
    // fixed one.
    const double tol = 1e-5 * (sq + qq);
    // The Dot metric gives the negated dot product, so smaller means closer for every metric.
    EXPECT_NEAR(*c->asymmetric_distance_prepared(**prepared, *rec, Metric::Dot), -dot, tol);
    EXPECT_NEAR(*c->asymmetric_distance_prepared(**prepared, *rec, Metric::L2), l2, tol);
    EXPECT_NEAR(*c->asymmetric_distance_prepared(**prepared, *rec, Metric::Cosine), cosine, 1e-5);
    // Both unprepared entry points must give bit-identical results to the prepared path.
    EXPECT_EQ(*c->asymmetric_distance(q, *rec, Metric::L2),
              *c->asymmetric_distance_prepared(**prepared, *rec, Metric::L2));
    EXPECT_EQ(*c->cosine_distance(*rec, *prepared_as<UpqPreparedQuery>(**prepared)),
              *c->asymmetric_distance_prepared(**prepared, *rec, Metric::Cosine));
  }
}

// A PreparedQuery that is not a UpqPreparedQuery.
class OtherContext : public PreparedQuery {};

TEST(UpqCodecDistance, ForeignContextIsIntegrity) {
  const auto c = build(small_params(16, 16));
  ASSERT_TRUE(c);
  const Bytes rec(c->record_len(), 0);
  // The prepared path checks the context's dynamic type and reports Integrity instead of reading
  // it.
  EXPECT_EQ(c->asymmetric_distance_prepared(OtherContext(), rec, Metric::Dot).error(),
            Error::integrity("UpqCodec: prepared ctx is not UpqPreparedQuery"));
}

// Sums of squares and dot products fuse the first product of each bracket:
// fma(a, a, b * b), fma(px, q0, py * q1), and fma(bn, bn, qn * qn) for L2.
// Inputs are searched for where the other groupings give other results.
TEST(UpqCodecDistance, FusedMultiplyAddsFuseTheFirstProduct) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<float> u(0.6f, 1.7f);
  int found = 0;
  for (int tries = 0; tries < 50000 && found < 3; ++tries) {
    UpqParams p = small_params(2, 1);
    // Random sigma and query values; most draws give ties between groupings, so up to 50000 tries
    // are allowed.
    p.sigma_per_pair = {u(rng)};
    const auto c = build(p);
    ASSERT_TRUE(c);
    const std::vector<float> q = {u(rng), u(rng)};
    const auto prepared = c->prepare_query_rotated(q);
    ASSERT_TRUE(prepared.ok());
    const std::vector<float>& rq = prepared->rotated();
    Bytes rec(c->record_len(), 0);
    // Code 31 = base 28 + cell 3, whose point sits at cell_points[62] and [63].
    upq_store_code(rec.data(), 0, 31);  // ring 3, cell 3: 33.75 degrees, x and y unequal
    const float px = p.sigma_per_pair[0] * c->cell_points()[62];
    const float py = p.sigma_per_pair[0] * c->cell_points()[63];
    const float qn = prepared->norm();
    const float dot_first = std::fma(px, rq[0], py * rq[1]);
    const float dot_second = std::fma(py, rq[1], px * rq[0]);
    const float bn_first = std::sqrt(std::fma(px, px, py * py));
    const float bn_second = std::sqrt(std::fma(py, py, px * px));
    const float l2_first = std::fma(bn_first, bn_first, qn * qn) - (dot_first + dot_first);
    const float l2_second = std::fma(qn, qn, bn_second * bn_second) - (dot_second + dot_second);
    const float l2_swapped = std::fma(qn, qn, bn_first * bn_first) - (dot_first + dot_first);
    // The denominator is floored at 1e-12, so a zero norm cannot divide by zero.
    const float cos_first = 1.0f - dot_first / std::fmax(bn_first * qn, 1e-12f);
    const float cos_second = 1.0f - dot_second / std::fmax(bn_second * qn, 1e-12f);
    // Draws where two groupings agree cannot tell them apart and are skipped.
    if (dot_first == dot_second || l2_first == l2_second || l2_first == l2_swapped || cos_first == cos_second) {
      continue;
    }
    ++found;
    // Exact equality: only the first-product groupings, with 2·dot taken as dot + dot, are
    // accepted.
    EXPECT_EQ(*c->asymmetric_distance_prepared(*prepared, rec, Metric::Dot), -dot_first);
    EXPECT_EQ(*c->asymmetric_distance_prepared(*prepared, rec, Metric::L2), l2_first);
    EXPECT_EQ(*c->asymmetric_distance_prepared(*prepared, rec, Metric::Cosine), cos_first);
    EXPECT_EQ(*c->cosine_distance(rec, *prepared), cos_first);
  }
  // Exactly three telling draws must be found within the try limit.
  EXPECT_EQ(found, 3);
}

TEST(UpqCodecQuery, QuantizeQueryI8) {
  struct Case {
    std::vector<float> in;
    size_t out_len;
    std::vector<int8_t> want;
  };
  // Scale is 127 over the largest absolute input: 1·63.5 rounds to 64, -0.5·127 / 2 gives -63.5 →
  // -64, so halves round away from zero. NaN gives 0; an all-zero input stays zero.
  const Case cases[] = {
      {{1.0f, -2.0f}, 2, {64, -127}},
      {{0.0f, 0.0f, 0.0f}, 3, {0, 0, 0}},
      {{NAN, 0.5f, -0.25f}, 3, {0, 127, -64}},
      {{1.0f, -2.0f, 4.0f}, 2, {32, -64}},  // the largest value still counts
      {{}, 0, {}},
  };
  for (const Case& c : cases) {
    // Prefilled with 9, so any position left unwritten would show.
    std::vector<int8_t> out(c.out_len, 9);
    quantize_query_i8(c.in, out);
    EXPECT_EQ(out, c.want);
  }
}

// The sketch bit of each component is set when the decoded pair point (in
// the rotated basis, before the inverse rotation) is not negative.
TEST(UpqCodecSketch, EqualsSignsOfDecodedRotatedPoints) {
  std::mt19937_64 rng(8);
  const auto c = build(small_params(200, 8));
  ASSERT_TRUE(c);
  for (int i = 0; i < 10; ++i) {
    const auto rec = c->encode(random_vector(rng, 200));
    ASSERT_TRUE(rec.ok());
    // 200 components need four 64-bit words; the top 56 bits of the last stay clear.
    std::vector<uint64_t> want(4, 0);
    for (size_t pair = 0; pair < 100; ++pair) {
      const uint32_t code = *c->unpack_pair_code(*rec, pair);
      const float x = c->sigma_per_pair()[pair] * c->cell_points()[2 * code];
      const float y = c->sigma_per_pair()[pair] * c->cell_points()[2 * code + 1];
      // Component 2·pair is x and 2·pair + 1 is y; zero counts as non-negative, so empty cells
      // 60..63 set both bits.
      if (x >= 0.0f) want[(2 * pair) / 64] |= uint64_t{1} << ((2 * pair) % 64);
      if (y >= 0.0f) want[(2 * pair + 1) / 64] |= uint64_t{1} << ((2 * pair + 1) % 64);
    }
    EXPECT_EQ(*c->sign_sketch(*rec), want);
  }
}

TEST(UpqCodecQuery, NonFiniteInputIsRefused) {
  const auto c = build(small_params(16, 8));
  ASSERT_TRUE(c);
  const Bytes rec(c->record_len(), 0);
  const Error want = Error::format("UpqCodec: non-finite input");
  for (const float bad : {NAN, -NAN, INFINITY, -INFINITY}) {
    std::vector<float> v(16, 0.5f);
    // One bad component anywhere is enough; index 9 lies in the second pair block of size 8.
    v[9] = bad;
    EXPECT_EQ(c->encode(v).error(), want);
    EXPECT_EQ(c->prepare_query(v).error(), want);
    EXPECT_EQ(c->prepare_query_rotated(v).error(), want);
    EXPECT_EQ(c->asymmetric_distance(v, rec, Metric::Cosine).error(), want);
  }
  // Finite values whose rotation overflows.
  const std::vector<float> huge(16, 3e38f);
  EXPECT_EQ(c->encode(huge).error(), want);
  EXPECT_EQ(c->encode(std::vector<float>(15, 0.0f)).error(),
            Error::format("UpqCodec: query has 15 dims, codec expects 16"));
}

// Stored parameters rebuild a codec that writes the same bytes.
TEST(UpqCodecRoundTrip, RebuiltCodecEncodesIdenticalRecords) {
  const auto rows = random_rows(9, 300, 96);
  // The calibrated params go through the stored byte form and back, so the check covers every
  // field the wire format keeps.
  const auto params = calibrate_upq_params(96, 1024, 1, rows);
  ASSERT_TRUE(params.ok()) << params.error().to_string();
  const CodecParams wrapped(*params);
  const auto body = wrapped.encode();
  ASSERT_TRUE(body.ok()) << body.error().to_string();
  const auto decoded = CodecParams::decode(CodecFamily::Upq, *body);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, wrapped);
  const auto a = build_codec_from_params(wrapped);
  const auto b = build_codec_from_params(*decoded);
  ASSERT_TRUE(a.ok() && b.ok());
  std::mt19937_64 rng(10);
  for (int i = 0; i < 20; ++i) {
    const auto v = random_vector(rng, 96);
    // Two codecs built from equal params must produce the same bytes for any input.
    EXPECT_EQ(*(*a)->encode(v), *(*b)->encode(v));
  }
  // A record of a vector's direction, at the codec's length as a store
  // encodes it, decodes close to the vector.
  const auto rec = encode_direction(**a, direction_length(**a), rows[0]);
  const auto prepared = (*a)->prepare_query(rows[0]);
  EXPECT_LT(*(*a)->asymmetric_distance_prepared(**prepared, *rec, Metric::Cosine), 0.02f);
}

TEST(UpqCodecCalibration, Failures) {
  const std::vector<std::vector<float>> none;
  struct Case {
    uint32_t dim, cells;
    std::vector<std::vector<float>> samples;
    Error want;
    // Defaults to 1; only the design_source case sets it to 2.
    uint8_t design_source = 1;
  };
  // Each case fails at its first broken rule: dim, then cell limits, then the sample. {16, 4,
  // none} reports cells rather than the empty sample, so cells are checked first.
  const Case cases[] = {
      {7, 256, none, Error::format("UpqCodec: dim 7 must be positive and even")},
      {16, 4096, none, Error::unsupported("UpqCodec: cells 4096 exceeds the 11-bit wire packing (max 2048)")},
      {16, 256, none, Error::format("UpqCodec: empty calibration sample")},
      {16,
       256,
       {std::vector<float>(16, 1.0f)},
       Error::format("UpqParams: invalid design_source byte 2 (expected 0 or 1)"),
       2},
      {16,
       256,
       {std::vector<float>(16, 1.0f), std::vector<float>(15, 1.0f)},
       Error::format("UpqCodec: sample[1] dim mismatch (15 vs 16)")},
      {16,
       256,
       {std::vector<float>(16, 1.0f),
        std::vector<float>(16, 1.0f),
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, INFINITY, 15, 16}},
       Error::format("UpqCodec: sample[2] contains a non-finite value")},
      {16, 4, none, Error::format("UpqParams: cells 4 must be a power of two in [8, 65536]")},
      {16, 100, none, Error::format("UpqParams: cells 100 must be a power of two in [8, 65536]")},
  };
  for (const Case& c : cases) {
    const auto p = calibrate_upq_params(c.dim, c.cells, c.design_source, c.samples);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), c.want);
  }
  const std::vector<std::vector<float>> short_rotated = {std::vector<float>(8, 1.0f)};
  // An 8-component sample for a 16-dim codec is refused before fitting.
  EXPECT_EQ(upq_calibrate_codec(short_rotated, 16, 256, 1, 1).error(), Error::format("UpqCodec: sample dim mismatch"));
}

// Budgets below the usual ring counts: the fit returns parameters that
// validate and a codec that round-trips, at small dims and sample sizes.
TEST(UpqCodecCalibration, SmallBudgetsGiveWorkingCodecs) {
  for (const uint32_t dim : {8u, 16u, 64u}) {
    for (const uint32_t cells : {8u, 16u, 32u, 64u, 128u}) {
      for (const size_t rows : {8u, 100u, 1000u}) {
        for (const uint8_t source : {uint8_t{0}, uint8_t{1}}) {
          SCOPED_TRACE(testing::Message()
                       << "dim " << dim << " cells " << cells << " rows " << rows << " source " << int{source});
          // The seed differs per combination, so each of the 90 runs draws its own rows.
          const auto samples = random_rows(dim + cells + rows, rows, dim);
          const auto p = calibrate_upq_params(dim, cells, source, samples);
          ASSERT_TRUE(p.ok()) << p.error().to_string();
          EXPECT_TRUE(p->validate().ok());
          EXPECT_EQ(p->cells, cells);
          const auto codec = build(*p);
          ASSERT_TRUE(codec);
          const auto record = codec->encode(samples[0]);
          ASSERT_TRUE(record.ok()) << record.error().to_string();
          EXPECT_EQ(record->size(), codec->record_len());
          const auto back = codec->decode_lossy(*record);
          ASSERT_TRUE(back.ok()) << back.error().to_string();
          ASSERT_EQ(back->size(), dim);
          for (const float v : *back) EXPECT_TRUE(std::isfinite(v));
          // rows is at least 8, so samples[1] always exists as a query.
          const auto d = codec->asymmetric_distance(samples[1], *record, Metric::Cosine);
          ASSERT_TRUE(d.ok()) << d.error().to_string();
          EXPECT_TRUE(std::isfinite(*d));
        }
      }
    }
  }
}

// Below 256 rows every pair of a rotation block gets the block's pooled
// scale; a block with no energy gets sqrt(1 / dim). From 256 rows on, each
// pair keeps its own.
TEST(UpqCodecCalibration, PooledScalesForSmallSamples) {
  const uint32_t dim = 64;  // block size 64: one block of 32 pairs
  // 1 and 255 rows must pool to one scale, and 256 rows must not; with Gaussian rows the 32 own
  // scales differ.
  for (const size_t rows : {1u, 255u, 256u}) {
    SCOPED_TRACE(rows);
    const auto p = calibrate_upq_params(dim, 256, 1, random_rows(rows, rows, dim));
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    const auto& s = p->sigma_per_pair;
    const bool all_equal = std::all_of(s.begin(), s.end(), [&](float v) { return v == s[0]; });
    EXPECT_EQ(all_equal, rows < 256);
  }
  const std::vector<std::vector<float>> zero_row = {std::vector<float>(dim, 0.0f)};
  const auto zero = calibrate_upq_params(dim, 256, 1, zero_row);
  ASSERT_TRUE(zero.ok()) << zero.error().to_string();
  // A zero row has no energy, so every pair gets sqrt(1 / 64) = 0.125.
  for (const float v : zero->sigma_per_pair) EXPECT_EQ(v, static_cast<float>(std::sqrt(1.0 / dim)));
  // Two blocks of 4 pairs (dim 24, block 8): each block pools on its own.
  std::vector<std::vector<float>> one(1, std::vector<float>(24, 0.0f));
  // Only component 0 carries energy, so only the block holding it gets a pooled scale of its own;
  // pairs 4 and 11 both see no energy and share the default.
  one[0][0] = 3.0f;
  const auto split = calibrate_upq_params(24, 256, 1, one);
  ASSERT_TRUE(split.ok()) << split.error().to_string();
  const auto& s = split->sigma_per_pair;
  EXPECT_NE(s[0], s[4]);
  EXPECT_EQ(s[0], s[3]);
  EXPECT_EQ(s[4], s[11]);
}

// renormalize_at_decode is stored as given; without it decoded vectors keep
// their lengths.
TEST(UpqCodecCalibration, LengthsKeptWithoutRenormalisation) {
  std::mt19937_64 rng(11);
  std::vector<std::vector<float>> rows;
  std::uniform_real_distribution<float> len(0.5f, 4.0f);
  for (int i = 0; i < 300; ++i) {
    auto v = random_vector(rng, 128, 1.0f);
    // Rows get lengths from 0.5 to 4, so a decoder that forced unit length would miss the input
    // lengths by far more than 2%.
    const float l = len(rng);
    for (auto& x : v) x *= l;
    rows.push_back(std::move(v));
  }
  const auto p = calibrate_upq_params(128, 2048, 1, rows, false);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_FALSE(p->renormalize_at_decode);
  const auto c = build(*p);
  ASSERT_TRUE(c);
  double in = 0, out = 0;
  for (const auto& v : rows) {
    const auto d = c->decode_lossy(*c->encode(v));
    ASSERT_TRUE(d.ok());
    double a = 0, b = 0;
    for (size_t j = 0; j < v.size(); ++j) {
      a += double{v[j]} * v[j];
      b += double{(*d)[j]} * (*d)[j];
    }
    in += std::sqrt(a);
    out += std::sqrt(b);
  }
  // Summed decoded lengths must stay within 2% of the summed input lengths.
  EXPECT_NEAR(out / in, 1.0, 0.02);
  // Called without the last argument, calibration sets renormalize_at_decode to true.
  EXPECT_TRUE((*calibrate_upq_params(128, 2048, 1, rows)).renormalize_at_decode);
}

// Small empirical samples used to keep the design fit's first pass, whose
// counts registration refuses: their parameters now validate.
TEST(UpqCodecCalibration, SmallEmpiricalSamplesRegister) {
  for (const uint32_t cells : {256u, 512u}) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      // Source 0 fits the design from the sample itself, here only 2..7 rows of 96 dims.
      const auto p = calibrate_upq_params(96, cells, 0, random_rows(seed, 1 + seed, 96));
      ASSERT_TRUE(p.ok()) << p.error().to_string();
      EXPECT_TRUE(p->validate().ok());
      // The params must also pass registration through the CodecParams wrapper, not just
      // validate().
      EXPECT_TRUE(build_codec_from_params(CodecParams(*p)).ok());
    }
  }
}

}  // namespace
}  // namespace zorbet
