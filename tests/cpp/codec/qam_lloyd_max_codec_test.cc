/*
 * Tests QamLloydMaxCodec end to end. Creation must refuse bad sizes and scales, and records must
 * have a 64-byte-aligned layout. Amplitude and phase codes are checked at thresholds, axes and
 * plus or minus pi, along with the sign sketch bits and the exact length and value refusals.
 * Prepared queries must be of the right kind: 5 + 6 gives a sliding query, other widths a float
 * one. Distances must match decoded records and the sliding path. Seeded records are pinned by
 * digest and must not change when any kernel is forced to its scalar twin. Concurrent first users
 * must get one shared engine, and stored parameters must rebuild the codec.
 */
#include "codec/qam_lloyd_max.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <tuple>
#include <vector>

#include "codec/build_codec.h"
#include "codec/qam_calibration.h"
#include "codec/qam_lloyd_max/code_packing.h"
#include "codec/qam_sliding.h"
#include "support/seeded_vectors.h"

namespace zorbet {
namespace {

// Uses num_pairs dim / 2, seed 42 and one scale for every pair. On failure it records a test
// failure and returns null.
std::shared_ptr<const QamLloydMaxCodec> make_codec(uint32_t dim, uint8_t amp_bits, uint8_t phase_bits,
                                                   uint32_t block_size, bool renormalize = true, float sigma = 1.0f) {
  auto c = QamLloydMaxCodec::create(dim, dim / 2, block_size, 42, amp_bits, phase_bits, renormalize,
                                    std::vector<float>(dim / 2, sigma));
  EXPECT_TRUE(c.ok()) << c.error().to_string();
  return c.ok() ? *c : nullptr;
}

// A codec calibrated on a seeded sample, as the engine would build one.
std::shared_ptr<const QamLloydMaxCodec> calibrated(uint32_t dim, uint8_t amp_bits, uint8_t phase_bits,
                                                   bool renormalize = true) {
  // Seeded by dim, 300 rows; 300 is above the 256 rows from which pairs stop pooling scales.
  const auto sample = test::seeded_vectors(dim, 300, dim);
  auto params = calibrate_qam_params(dim, amp_bits, phase_bits, sample, renormalize);
  EXPECT_TRUE(params.ok()) << params.error().to_string();
  auto c = QamLloydMaxCodec::from_params(*params);
  EXPECT_TRUE(c.ok()) << c.error().to_string();
  return *c;
}

// Both areas are unpacked; only the amplitude codes are returned.
std::vector<uint32_t> amp_codes(const QamLloydMaxCodec& c, const Bytes& record) {
  std::vector<uint32_t> a(c.num_pairs()), p(c.num_pairs());
  c.unpack_record(record, a, p);
  return a;
}
// Both areas are unpacked; only the phase codes are returned.
std::vector<uint32_t> phase_codes(const QamLloydMaxCodec& c, const Bytes& record) {
  std::vector<uint32_t> a(c.num_pairs()), p(c.num_pairs());
  c.unpack_record(record, a, p);
  return p;
}

// The input whose rotation (block size 1: signs only) is `rotated`.
std::vector<float> unrotate_signs(const QamLloydMaxCodec& c, std::vector<float> rotated) {
  // Only valid for codecs with block size 1, as the callers build with make_codec(2, ..., 1).
  for (size_t i = 0; i < rotated.size(); ++i) rotated[i] *= c.signs()[i];
  return rotated;
}

// num_pairs * 2 against dim is checked before the scale count, and each scale must be finite and
// above zero. The scale's value is printed as NaN, inf, 0 or -0.5.
TEST(QamLloydMaxCodec, ConstructionRefusals) {
  const struct {
    uint32_t dim, pairs;
    std::vector<float> sigma;
    const char* message;
  } cases[] = {
      {8, 3, {1, 1, 1}, "QamLloydMaxCodec: num_pairs (3) * 2 must equal dim (8)"},
      {8, 4, {1, 1, 1}, "QamLloydMaxCodec: sigma_per_pair length 3 must equal num_pairs 4"},
      {4,
       2,
       {1, std::numeric_limits<float>::quiet_NaN()},
       "QamLloydMaxCodec: sigma_per_pair[1] = NaN must be finite and positive"},
      {4,
       2,
       {std::numeric_limits<float>::infinity(), 1},
       "QamLloydMaxCodec: sigma_per_pair[0] = inf must be finite and positive"},
      {4, 2, {1, 0}, "QamLloydMaxCodec: sigma_per_pair[1] = 0 must be finite and positive"},
      {4, 2, {-0.5f, 1}, "QamLloydMaxCodec: sigma_per_pair[0] = -0.5 must be finite and positive"},
  };
  for (const auto& c : cases) {
    // Every case uses block size 2, seed 1 and 5 + 6 bits, so only dim, pairs and scales vary.
    auto r = QamLloydMaxCodec::create(c.dim, c.pairs, 2, 1, 5, 6, true, c.sigma);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error(), Error::format(c.message));
  }
  // Positive subnormal scales are accepted.
  EXPECT_TRUE(QamLloydMaxCodec::create(2, 1, 2, 1, 5, 6, true, {std::numeric_limits<float>::denorm_min()}).ok());
}

// Each area is ceil(bits / 8) rounded up to 64 bytes. For 768 at 5 + 6: 1920 bits make 240 bytes,
// so 256; 2304 bits make 288, so 320. For 100 at 8 + 8: 400 bits make 50 bytes, so 64.
TEST(QamLloydMaxCodec, RecordLayoutRoundsEachAreaToSixtyFourBytes) {
  const struct {
    uint32_t dim;
    uint8_t amp, phase;
    size_t amp_len, phase_len;
  } cases[] = {
      {768, 5, 6, 256, 320}, {768, 4, 4, 192, 192}, {1536, 5, 6, 512, 576},
      {16, 5, 6, 64, 64},    {2, 1, 1, 64, 64},     {100, 8, 8, 64, 64},
  };
  for (const auto& c : cases) {
    const auto codec = make_codec(c.dim, c.amp, c.phase, 2);
    EXPECT_EQ(codec->amp_area_len(), c.amp_len) << c.dim;
    EXPECT_EQ(codec->phase_area_offset(), c.amp_len) << c.dim;
    EXPECT_EQ(codec->phase_area_len(), c.phase_len) << c.dim;
    EXPECT_EQ(codec->record_len(), c.amp_len + c.phase_len) << c.dim;
    EXPECT_EQ(codec->family(), CodecFamily::QamLloydMax);
    EXPECT_EQ(codec->dim(), c.dim);
    // codec_as gives back the same object, not a copy.
    EXPECT_EQ(codec_as<QamLloydMaxCodec>(*codec), codec.get());
  }
}

TEST(QamLloydMaxCodec, ZeroVectorEncodesToZerosAndDecodesToANonZeroDirection) {
  for (bool renormalize : {true, false}) {
    const auto codec = make_codec(16, 5, 6, 16, renormalize);
    const Bytes record = *codec->encode(std::vector<float>(16, 0.0f));
    // A zero vector has every amplitude and phase code 0, so every byte is 0.
    EXPECT_EQ(record, Bytes(codec->record_len(), 0));
    const std::vector<float> back = *codec->decode_lossy(record);
    float norm = 0;
    for (float v : back) norm += v * v;
    if (renormalize) {
      EXPECT_NEAR(std::sqrt(norm), 1.0f, 1e-6f);
    } else {
      // Every pair decodes to (level[0] * sigma, 0) before the rotation.
      EXPECT_NEAR(std::sqrt(norm), codec->levels()[0] * std::sqrt(8.0f), 1e-5f);
    }
  }
}

TEST(QamLloydMaxCodec, AmplitudeCodesAtThresholdsAndBeyond) {
  // dim 2 with block size 1 is a single pair with scale 1, so its ratio is the radius itself.
  const auto codec = make_codec(2, 5, 6, 1, true, 1.0f);
  const std::vector<float>& t = codec->thresholds();
  const struct {
    float radius;
    uint32_t code;
  } cases[] = {
      {t[1], 1},                        // equal to an interior threshold: the upper cell
      {std::nextafter(t[1], 0.0f), 0},  // just below it
      {t[17], 17},
      {t[31], 31},
      {8.0f, 31},  // t[L] and beyond: the top code
      {1e18f, 31},
      {1e30f, 0},  // the radius overflows: an infinite ratio codes as 0
      {std::numeric_limits<float>::denorm_min(), 0},
  };
  for (const auto& c : cases) {
    // The pair (radius, 0) lies on the positive axis, so only the amplitude code varies.
    const Bytes record = *codec->encode(unrotate_signs(*codec, {c.radius, 0.0f}));
    EXPECT_EQ(amp_codes(*codec, record)[0], c.code) << c.radius;
  }
}

TEST(QamLloydMaxCodec, PhaseCodesOfTheAxesAndOfPlusAndMinusPi) {
  // 64 phase cells, so a quarter turn is 16 codes.
  const auto codec = make_codec(2, 5, 6, 1);
  const float nz = -0.0f;
  const struct {
    float re, im;
    uint32_t code;
  } cases[] = {
      {1, 0, 0}, {0, 1, 16}, {-1, 0, 32}, {-1, nz, 32}, {0, -1, 48}, {1, -1e-6f, 0}, {0.0f, 0.0f, 0},
  };
  for (const auto& c : cases) {
    const Bytes record = *codec->encode(unrotate_signs(*codec, {c.re, c.im}));
    EXPECT_EQ(phase_codes(*codec, record)[0], c.code) << c.re << "," << c.im;
  }
}

TEST(QamLloydMaxCodec, SignSketchBitsAtTheAxisCodes) {
  const auto codec = make_codec(8, 5, 6, 8);
  Bytes record(codec->record_len(), 0);
  const uint32_t phases[] = {0, 16, 32, 48};
  // Phase codes go straight into the phase area; the amplitude area stays zero.
  qam::pack_codes(phases, 4, 6, record.data() + codec->phase_area_offset());
  // Two bits per pair, so one 64-bit word holds 32 pairs.
  const std::vector<uint64_t> words = *codec->sign_sketch(record);
  ASSERT_EQ(words.size(), 1u);
  // Pair p owns bits 2p (cosine >= 0) and 2p+1 (sine >= 0): code 0 sets both,
  // code 16 only the sine bit (its cosine is -4.4e-8), code 32 neither (its
  // sine is -8.7e-8), code 48 only the cosine bit (+1.2e-8).
  EXPECT_EQ(words[0], 0b01'00'10'11u);

  // 50 pairs need 100 bits, so two words.
  const auto wide = make_codec(100, 5, 6, 4);
  Bytes all_zero_codes(wide->record_len(), 0);
  const std::vector<uint64_t> w = *wide->sign_sketch(all_zero_codes);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], ~uint64_t{0});
  // With every phase code 0, both bits of each pair are set: all of word 0, and bits 64 to 99, the
  // low 36 of word 1.
  EXPECT_EQ(w[1], (uint64_t{1} << 36) - 1);  // bits 100..127 stay zero
}

TEST(QamLloydMaxCodec, LengthAndValueRefusals) {
  // 8 pairs take 40 and 48 bits, each area rounded to 64 bytes, so records are 128 bytes.
  const auto codec = make_codec(16, 5, 6, 16);
  const std::vector<float> q(16, 0.5f);
  std::vector<float> nan_q = q;
  nan_q[3] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> inf_q = q;
  inf_q[0] = -std::numeric_limits<float>::infinity();
  const Bytes good = *codec->encode(q);
  const Bytes short_record(good.begin(), good.end() - 1);
  const std::vector<float> short_q(15, 0.5f);
  // Scratch of 8 fits the 8 pairs; a7 is one short.
  std::vector<uint32_t> a(8), p(8), a7(7);
  const struct {
    Status got;
    Error want;
  } cases[] = {
      {codec->encode(short_q).error(), Error::format("QamLloydMaxCodec::encode: dim mismatch (expected 16, got 15)")},
      {codec->encode(nan_q).error(), Error::format("QamLloydMaxCodec::encode: non-finite input")},
      {codec->encode(inf_q).error(), Error::format("QamLloydMaxCodec::encode: non-finite input")},
      {codec->decode_lossy(short_record).error(),
       Error::format("QamLloydMaxCodec::decode_lossy: base length mismatch (expected 128, got 127)")},
      {codec->sign_sketch(short_record).error(),
       Error::format("QamLloydMaxCodec::sign_sketch: base length mismatch (expected 128, got 127)")},
      {codec->prepare_query_rotated(short_q).error(),
       Error::format("QamLloydMaxCodec::prepare_query_rotated: dim mismatch (expected 16, got 15)")},
      {codec->prepare_query_rotated(nan_q).error(),
       Error::format("QamLloydMaxCodec::prepare_query_rotated: non-finite input")},
      {codec->asymmetric_distance(q, short_record, Metric::Cosine).error(),
       Error::format("QamLloydMaxCodec::asymmetric_distance_prepared_blob: base length mismatch (expected 128, got "
                     "127)")},
      {codec->asymmetric_distance(short_q, good, Metric::Cosine).error(),
       Error::format("QamLloydMaxCodec::prepare_query_rotated: dim mismatch (expected 16, got 15)")},
      {codec->asymmetric_distance_with_rotated_scratch(short_q, 1, good, Metric::Dot, a, p).error(),
       Error::format("QamLloydMaxCodec::asymmetric_distance_with_rotated: q_rot length mismatch (expected 16, got "
                     "15)")},
      {codec->asymmetric_distance_with_rotated_scratch(q, 1, short_record, Metric::Dot, a, p).error(),
       Error::format("QamLloydMaxCodec::asymmetric_distance_with_rotated: base length mismatch (expected 128, got "
                     "127)")},
      {codec->asymmetric_distance_with_rotated_scratch(q, 1, good, Metric::Dot, a7, p).error(),
       Error::format("QamLloydMaxCodec::asymmetric_distance_with_rotated_scratch: scratch length mismatch (expected "
                     "8, got amp=7 phase=8)")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.error(), c.want) << c.want.to_string();
}

// A PreparedQuery of no QAM kind, to hit the type check.
class ForeignQuery final : public PreparedQuery {};

TEST(QamLloydMaxCodec, PreparedContextsOfTheWrongKindAreIntegrityErrors) {
  const auto codec56 = make_codec(16, 5, 6, 16);
  const auto codec44 = make_codec(16, 4, 4, 16);
  const std::vector<float> q(16, 0.25f);
  const Bytes record = *codec56->encode(q);

  EXPECT_EQ(codec56->asymmetric_distance_prepared(ForeignQuery(), record, Metric::Dot).error(),
            Error::integrity("QamLloydMaxCodec: asymmetric_distance_prepared expects QamPreparedQuery ctx"));
  // A sliding query handed to a codec that never built its engine.
  const auto fresh = make_codec(16, 5, 6, 16);
  QamSlidingQuery sliding;
  sliding.values.assign(16, 1);
  EXPECT_EQ(fresh->asymmetric_distance_prepared(sliding, record, Metric::Dot).error(),
            Error::integrity("QamLloydMaxCodec::asymmetric_distance_prepared: sliding ctx without engine"));
  // 5 + 6 prepares a sliding query; other widths a rotated float one.
  auto p56 = *codec56->prepare_query(q);
  auto p44 = *codec44->prepare_query(q);
  EXPECT_NE(prepared_as<QamSlidingQuery>(*p56), nullptr);
  EXPECT_NE(prepared_as<QamPreparedQuery>(*p44), nullptr);
  // The sliding path gives its own length message, naming got before expected.
  EXPECT_EQ(codec56->asymmetric_distance_prepared(*p56, Bytes(record.begin(), record.end() - 1), Metric::Dot).error(),
            Error::format("QamSlidingEngine::asymmetric_distance: base length mismatch (127 vs 128)"));
}

TEST(QamLloydMaxCodec, NonSlidingCodecRefusesToBuildAnEngine) {
  const auto codec = make_codec(16, 4, 4, 16);
  auto e = codec->sliding_engine();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), Error::format("QamSlidingEngine requires amp_bits=5 and phase_bits=6 (got 4, 4)"));
  // A refused build leaves no engine behind.
  EXPECT_EQ(codec->sliding_engine_if_built(), nullptr);
}

// The float distance against the decoded record, per metric and with and
// without unit-length decodes.
TEST(QamLloydMaxCodec, FloatDistanceMatchesTheDecodedRecord) {
  for (bool renormalize : {true, false}) {
    // 3 + 7 adds widths outside both common pairs.
    for (auto [ab, pb] : {std::pair<uint8_t, uint8_t>{5, 6}, {4, 4}, {3, 7}}) {
      const auto codec = calibrated(100, ab, pb, renormalize);
      const auto vs = test::seeded_vectors(9, 6, 100);
      for (size_t i = 0; i + 1 < vs.size(); ++i) {
        const std::vector<float>& q = vs[i];
        const Bytes record = *codec->encode(vs[i + 1]);
        const std::vector<float> b = *codec->decode_lossy(record);
        double dot = 0, qq = 0, bb = 0;
        for (size_t j = 0; j < q.size(); ++j) {
          dot += double(q[j]) * b[j];
          qq += double(q[j]) * q[j];
          bb += double(b[j]) * b[j];
        }
        // Tolerance grows with the norms, since the L2 and Dot values scale with them.
        const double tol = 1e-4 * (std::sqrt(qq) * std::sqrt(bb) + qq + bb);
        EXPECT_NEAR(*codec->asymmetric_distance(q, record, Metric::Dot), -dot, tol);
        EXPECT_NEAR(*codec->asymmetric_distance(q, record, Metric::L2), qq + bb - 2 * dot, tol);
        // Cosine is scale-free, so its tolerance is absolute.
        EXPECT_NEAR(*codec->asymmetric_distance(q, record, Metric::Cosine), 1 - dot / std::sqrt(qq * bb), 1e-4);
        // Slot 9 with a float context computes the same distance as slot 7.
        if (ab != 5 || pb != 6) {
          const auto ctx = *codec->prepare_query(q);
          for (Metric m : {Metric::Cosine, Metric::Dot, Metric::L2}) {
            EXPECT_EQ(*codec->asymmetric_distance_prepared(*ctx, record, m), *codec->asymmetric_distance(q, record, m));
          }
        }
      }
    }
  }
}

TEST(QamLloydMaxCodec, ZeroQueryScoresCosineOneAndDotZero) {
  const auto codec = calibrated(16, 5, 6);
  const Bytes record = *codec->encode(test::seeded_vectors(3, 1, 16)[0]);
  const std::vector<float> zero(16, 0.0f);
  // A zero query gives exactly 1 for Cosine and 0 for Dot, not NaN.
  EXPECT_EQ(*codec->asymmetric_distance(zero, record, Metric::Cosine), 1.0f);
  EXPECT_EQ(*codec->asymmetric_distance(zero, record, Metric::Dot), 0.0f);
}

// The sliding path works on int8 values, so it only stays within 2% of the query norm of the float
// distance.
TEST(QamLloydMaxCodec, SlidingAndFloatDistancesAgreeClosely) {
  const auto codec = calibrated(768, 5, 6);
  const auto vs = test::seeded_vectors(5, 8, 768);
  const auto ctx = *codec->prepare_query(vs[0]);
  float qn = 0;
  for (float v : vs[0]) qn += v * v;
  qn = std::sqrt(qn);
  for (size_t i = 1; i < vs.size(); ++i) {
    const Bytes record = *codec->encode(vs[i]);
    const float f = *codec->asymmetric_distance(vs[0], record, Metric::Dot);
    const float s = *codec->asymmetric_distance_prepared(*ctx, record, Metric::Dot);
    EXPECT_NEAR(s, f, 0.02f * qn) << i;
  }
}

// Decoding then encoding and rebuilding from stored parameters give the same
// bytes; the digests catch libm or compiler drift in the tables and codes.
TEST(QamLloydMaxCodec, RecordsOfASeededSetArePinned) {
  const struct {
    uint32_t dim;
    uint8_t amp, phase;
    const char* digest;
  } cases[] = {
      {16, 5, 6, "a48d730d4d6f377eb4325903fbef530e1754fe3dd8639925e87bd0f27f3199e1"},
      {100, 5, 6, "eb3a10caa9d8dd817ca15ac4c3fc94aa0fe7fa1022e924710a902a71f9fd6e3a"},
      {768, 5, 6, "3c650ce53c66e685d16946084ce2674f5c30a2d4d6013f57adc4fc6a4af2167b"},
      {16, 4, 4, "70d5e46024f3793841e8e1f95ffa7d22a2bf0beb59c1aab6901d9aa800a2d1ae"},
      {100, 4, 4, "cb500bfad261b7355ec58a977866c6e52a288c22dad0d81e58f19f9a5a1040c3"},
      {768, 4, 4, "6bf3829b384a8f8064e5de6587302a7a86a7f2c36b97556c85d5d44aad2e1f15"},
  };
  for (const auto& c : cases) {
    const auto sample = test::seeded_vectors(c.dim, 300, c.dim);
    // Scales fitted to the rows as given, as when the digests were taken.
    QamLloydMaxParams params = *calibrate_qam_params(c.dim, c.amp, c.phase, sample, false);
    params.renormalize_at_decode = true;
    const auto codec = *QamLloydMaxCodec::from_params(params);
    // Parameters go through encode and decode, so any field that fails to round trip shows as
    // different bytes.
    const auto rebuilt = *QamLloydMaxCodec::from_params(*QamLloydMaxParams::decode(*params.encode()));
    Blake3Hasher h;
    for (const auto& v : test::seeded_vectors(1000 + c.dim, 20, c.dim)) {
      const Bytes record = *codec->encode(v);
      // The rebuilt codec must give the same bytes for every row before the digest is taken.
      ASSERT_EQ(*rebuilt->encode(v), record);
      h.update(record);
    }
    EXPECT_EQ(test::digest_hex(h.finalize()), c.digest) << c.dim << " " << int(c.amp) << "+" << int(c.phase);
  }
}

// Every kernel switch, forced to the scalar twin, gives the same records and
// distances as the run-time choice.
TEST(QamLloydMaxCodec, ScalarTwinsGiveTheSameRecordsAndDistances) {
  const auto codec = calibrated(100, 5, 6);
  const auto vs = test::seeded_vectors(77, 10, 100);
  // Each run encodes every row and takes its L2 distance to vs[0] twice: unprepared and through
  // the prepared context.
  auto run = [&] {
    std::vector<Bytes> records;
    std::vector<float> distances;
    const auto ctx = *codec->prepare_query(vs[0]);
    for (const auto& v : vs) {
      records.push_back(*codec->encode(v));
      distances.push_back(*codec->asymmetric_distance(vs[0], records.back(), Metric::L2));
      distances.push_back(*codec->asymmetric_distance_prepared(*ctx, records.back(), Metric::L2));
    }
    return std::make_pair(records, distances);
  };
  const auto fast = run();
  KernelSwitch* switches[] = {&qam::pair_radii_kernel_switch(), &qam::distance_kernel_switch(),
                              &qam::sliding_dot_kernel_switch(), &qam::base_norm_kernel_switch()};
  // One switch is forced at a time and released when force leaves scope, so each run differs from
  // fast in one kernel only.
  for (KernelSwitch* sw : switches) {
    ScopedKernelForce force(*sw, SimdKernel::kScalar);
    ASSERT_TRUE(force.ok());
    const auto slow = run();
    EXPECT_EQ(slow.first, fast.first);
    ASSERT_EQ(slow.second.size(), fast.second.size());
    for (size_t i = 0; i < slow.second.size(); ++i) {
      // Distances are compared by bit pattern, not within a tolerance.
      EXPECT_EQ(std::bit_cast<uint32_t>(slow.second[i]), std::bit_cast<uint32_t>(fast.second[i])) << i;
    }
  }
}

TEST(QamLloydMaxCodec, ConcurrentFirstUsersShareOneEngine) {
  const auto codec = make_codec(16, 5, 6, 16);
  std::vector<const QamSlidingEngine*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot, with i captured by value, so the vector needs no lock.
    threads.emplace_back([&, i] { seen[i] = *codec->sliding_engine(); });
  }
  for (auto& t : threads) t.join();
  // Every thread must get the one engine, the same one sliding_engine_if_built then reports.
  for (const QamSlidingEngine* e : seen) EXPECT_EQ(e, seen[0]);
  EXPECT_EQ(codec->sliding_engine_if_built(), seen[0]);
}

}  // namespace
}  // namespace zorbet

namespace zorbet {
namespace {

// Stored parameters, through their bytes and the factory the open uses,
// rebuild a codec that encodes byte-identical records.
TEST(QamLloydMaxCodec, FactoryRebuildsTheCodecFromStoredBytes) {
  for (auto [dim, ab, pb] : {std::tuple<uint32_t, uint8_t, uint8_t>{16, 5, 6}, {100, 4, 4}, {768, 5, 6}}) {
    const auto sample = test::seeded_vectors(dim, 20, dim);
    const QamLloydMaxParams params = *calibrate_qam_params(dim, ab, pb, sample);
    // Encoded as the general CodecParams, then decoded with the QAM family tag, as an open would
    // read them.
    const Bytes body = *CodecParams(params).encode();
    const CodecParams stored = *CodecParams::decode(CodecFamily::QamLloydMax, body);
    // The decoded QAM parameters must equal the fitted ones field for field.
    EXPECT_EQ(*stored.qam(), params);
    const std::shared_ptr<const VectorCodec> rebuilt = *build_codec_from_params(stored);
    const auto original = *QamLloydMaxCodec::from_params(params);
    ASSERT_NE(codec_as<QamLloydMaxCodec>(*rebuilt), nullptr);
    // Byte equality on every sample row, not a distance bound.
    for (const auto& v : sample) EXPECT_EQ(*rebuilt->encode(v), *original->encode(v)) << dim;
  }
}

}  // namespace
}  // namespace zorbet
