/*
 * Tests the integer sliding engine that a codec calibrated with 5 and 6 exposes: its amplitude,
 * cosine and sine tables, query preparation from raw and already rotated input, the checked and
 * unchecked distance paths, argument refusals, and the base norm read from an encoded record. Each
 * test calibrates a codec on seeded vectors, then borrows the engine through engine_of. The codec
 * is kept alive for as long as the engine reference is used. Every query goes through
 * prepare_query or prepare_rotated_query before any distance call.
 */
#include "codec/qam_sliding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "codec/qam_calibration.h"
#include "codec/qam_lloyd_max.h"
#include "support/seeded_vectors.h"

namespace zorbet {
namespace {

// Calibrates on 300 seeded vectors of length dim, seeded with dim + 1 so each dimension gets its
// own sample; both dereferences assume calibration and codec construction succeed.
std::shared_ptr<const QamLloydMaxCodec> calibrated56(uint32_t dim) {
  const auto sample = test::seeded_vectors(dim + 1, 300, dim);
  return *QamLloydMaxCodec::from_params(*calibrate_qam_params(dim, 5, 6, sample));
}

// Unwraps twice, once for the returned result and once for the pointer it holds; callers keep the
// codec alive while they use the reference.
const QamSlidingEngine& engine_of(const QamLloydMaxCodec& codec) { return **codec.sliding_engine(); }

TEST(QamSlidingEngine, IntegerTablesOfTheFiveSixFit) {
  const auto codec = calibrated56(16);
  const QamSlidingEngine& e = engine_of(*codec);
  const qam::SlidingTables& t = e.tables();
  EXPECT_EQ(t.amplitude[0], 4);
  // The top amplitude level maps to 127, so amplitude_scale below is the codec's largest level
  // divided by 127.
  EXPECT_EQ(t.amplitude[31], 127);
  for (size_t k = 1; k < 32; ++k) EXPECT_LT(t.amplitude[k - 1], t.amplitude[k]) << k;
  // Cosine of phase k out of 64 per turn, scaled by 63, over the first quarter turn: entry 16 is
  // zero and entry 32, the half turn, is -63.
  const int8_t cosine[17] = {63, 63, 62, 60, 58, 56, 52, 49, 45, 40, 35, 30, 24, 18, 12, 6, 0};
  for (size_t k = 0; k <= 16; ++k) EXPECT_EQ(t.cosine[k], cosine[k]) << k;
  EXPECT_EQ(t.cosine[32], -63);
  // The sine table is the cosine's quarter-turn shift.
  for (size_t k = 0; k < 64; ++k) EXPECT_EQ(t.sine[k], t.cosine[(k + 48) % 64]) << k;
  // Both scales map integer table entries back to floats, with 63 as the cosine peak and 127 as
  // the top amplitude.
  EXPECT_EQ(e.phase_scale(), 1.0f / 63.0f);
  EXPECT_EQ(e.amplitude_scale(), codec->levels()[31] / 127.0f);

  // Pinned bit for bit: the tables follow libm's cos and sin and the fit.
  Blake3Hasher h;
  // Hashes one byte per entry (32 amplitudes, 64 cosines, 64 sines), so any change in rounding or
  // in the fit changes the digest.
  h.update(ByteSpan(reinterpret_cast<const uint8_t*>(t.amplitude), 32));
  h.update(ByteSpan(reinterpret_cast<const uint8_t*>(t.cosine), 64));
  h.update(ByteSpan(reinterpret_cast<const uint8_t*>(t.sine), 64));
  EXPECT_EQ(test::digest_hex(h.finalize()), "5a3b9da9e9bd6f2400bd4a89294ef7977006e96a81f42babc4934e8cc69800ad");
}

// A query the codec already rotated gives the same quantized query as the
// raw one the engine rotates itself, and the unchecked distance the checked
// one; a rotated query of another length is refused.
TEST(QamSlidingEngine, RotatedQueryIsTheSameQuery) {
  for (uint32_t dim : {16u, 100u, 384u}) {
    const auto codec = calibrated56(dim);
    const QamSlidingEngine& e = engine_of(*codec);
    for (const std::vector<float>& q : test::seeded_vectors(dim * 7, 5, dim)) {
      const QamSlidingQuery raw = *e.prepare_query(q);
      // The codec rotates q itself, and the rotated field goes to the engine, which must then skip
      // its own rotation.
      const QamSlidingQuery rotated = *e.prepare_rotated_query(codec->prepare_query_rotated(q)->rotated);
      EXPECT_EQ(raw.values, rotated.values) << dim;
      // Scales are compared as raw bits, so even a last-bit difference fails.
      EXPECT_EQ(std::bit_cast<uint32_t>(raw.scale), std::bit_cast<uint32_t>(rotated.scale)) << dim;
      const Bytes record = *codec->encode(q);
      // The checked distance on the raw query must equal the unchecked one on the rotated query
      // bit for bit, with the same inverse norm of 0.5 passed to both.
      EXPECT_EQ(std::bit_cast<uint32_t>(*e.asymmetric_distance_with_inv_norm(raw, record, 0.5f)),
                std::bit_cast<uint32_t>(e.distance_unchecked(rotated, record, 0.5f)))
          << dim;
    }
    // A rotated query must already hold exactly dim entries; two short is refused rather than
    // padded.
    const std::vector<float> short_query(dim - 2, 1.0f);
    EXPECT_EQ(e.prepare_rotated_query(short_query).error().kind(), ErrorKind::Format) << dim;
  }
}

TEST(QamSlidingEngine, QueryAndRecordRefusals) {
  const auto codec = calibrated56(16);
  const QamSlidingEngine& e = engine_of(*codec);
  const std::vector<float> q(16, 0.5f);
  std::vector<float> bad = q;
  // A single infinite entry makes the whole query be refused as non-finite.
  bad[5] = std::numeric_limits<float>::infinity();
  const QamSlidingQuery sq = *e.prepare_query(q);
  const Bytes record = *codec->encode(q);
  // Dropping the last byte leaves 127 bytes where the 16-dimension codec expects 128, which the
  // messages below spell out.
  const Bytes short_record(record.begin(), record.end() - 1);
  // Each case pairs the status a call returned with the exact error, kind and message, that it
  // must equal.
  const struct {
    Status got;
    Error want;
  } cases[] = {
      {e.prepare_query(std::vector<float>(17, 0.f)).error(),
       Error::format("QamSlidingEngine::prepare_query: dim mismatch (17 vs 16)")},
      {e.prepare_query(bad).error(), Error::format("QamSlidingEngine::prepare_query: non-finite input")},
      {e.asymmetric_distance_with_inv_norm(sq, short_record, 1).error(),
       Error::format("QamSlidingEngine::asymmetric_distance_with_inv_norm: base length mismatch (127 vs 128)")},
      {e.asymmetric_distance(sq, short_record).error(),
       Error::format("QamSlidingEngine::asymmetric_distance: base length mismatch (127 vs 128)")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.error(), c.want) << c.want.to_string();
}

TEST(QamSlidingEngine, ZeroQueryAndZeroInverseNormScoreZero) {
  const auto codec = calibrated56(16);
  const QamSlidingEngine& e = engine_of(*codec);
  // An all-zero query quantizes to all-zero int8 values, so every product and hence every distance
  // is zero.
  const QamSlidingQuery zero = *e.prepare_query(std::vector<float>(16, 0.0f));
  EXPECT_EQ(zero.values, std::vector<int8_t>(16, 0));
  const auto vs = test::seeded_vectors(4, 3, 16);
  const QamSlidingQuery q = *e.prepare_query(vs[0]);
  for (const auto& v : vs) {
    const Bytes record = *codec->encode(v);
    EXPECT_EQ(*e.asymmetric_distance(zero, record), 0.0f);
    // An inverse norm of 0 scales the result to zero even for a nonzero query.
    EXPECT_EQ(*e.asymmetric_distance_with_inv_norm(q, record, 0.0f), 0.0f);
  }
}

// A record scored against its own decoded vector gives about -|q|, against
// the negation about +|q|; at every dimension, the pairs past the last group
// of eight included (dim 8 has none whole, dim 20 two extra pairs).
TEST(QamSlidingEngine, SelfDistanceIsMinusTheQueryNormAtEveryDimension) {
  for (uint32_t dim : {8u, 16u, 20u, 100u, 768u}) {
    const auto codec = calibrated56(dim);
    const QamSlidingEngine& e = engine_of(*codec);
    for (const auto& v : test::seeded_vectors(dim * 7, 4, dim)) {
      const Bytes record = *codec->encode(v);
      // Scoring the codec's own reconstruction removes the record's quantization error from the
      // comparison.
      std::vector<float> b = *codec->decode_lossy(record);
      for (float& x : b) x *= 3.0f;  // |q| = 3
      std::vector<float> neg = b;
      for (float& x : neg) x = -x;
      // The 0.1 tolerance on a magnitude of 3 absorbs the int8 query rounding and the integer
      // table rounding.
      EXPECT_NEAR(*e.asymmetric_distance(*e.prepare_query(b), record), -3.0f, 0.1f) << dim;
      EXPECT_NEAR(*e.asymmetric_distance(*e.prepare_query(neg), record), 3.0f, 0.1f) << dim;
      EXPECT_GT(e.base_norm(record), 0.0f) << dim;
    }
  }
}

// The base norm is the norm of the decoded vector before renormalization.
TEST(QamSlidingEngine, BaseNormIsTheUnrenormalizedDecodedLength) {
  for (uint32_t dim : {8u, 20u, 100u}) {
    const auto sample = test::seeded_vectors(dim, 300, dim);
    // Calibrated with a trailing false, unlike calibrated56.
    const auto codec = *QamLloydMaxCodec::from_params(*calibrate_qam_params(dim, 5, 6, sample, false));
    const QamSlidingEngine& e = engine_of(*codec);
    for (const auto& v : test::seeded_vectors(dim + 3, 3, dim)) {
      const Bytes record = *codec->encode(v);
      const std::vector<float> decoded = *codec->decode_lossy(record);
      double n = 0;
      // The sum is taken in double so the reference carries less rounding than the float under
      // test; the tolerance is relative, 1e-4 of the norm.
      for (float x : decoded) n += double(x) * x;
      EXPECT_NEAR(e.base_norm(record), std::sqrt(n), 1e-4 * std::sqrt(n)) << dim;
    }
  }
}

TEST(QamSlidingEngine, QueryQuantizesToTheFullEightBitRange) {
  const auto codec = calibrated56(768);
  const QamSlidingEngine& e = engine_of(*codec);
  const QamSlidingQuery q = *e.prepare_query(test::seeded_vectors(1, 1, 768)[0]);
  ASSERT_EQ(q.values.size(), 768u);
  int peak = 0;
  for (int8_t v : q.values) {
    EXPECT_GE(v, -127);
    peak = std::max(peak, std::abs(int(v)));
  }
  // The largest entry lands exactly on 127 and nothing falls below -127, so the query uses a
  // symmetric int8 range.
  EXPECT_EQ(peak, 127);
  EXPECT_GT(q.scale, 0.0f);
}

}  // namespace
}  // namespace zorbet
