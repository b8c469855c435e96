/*
 * Holds each QAM kernel's scalar and vector twins to bit-equal results on seeded and awkward
 * inputs. The kernels are pair radii, amplitude codes, float distance, the packed 5 + 6 distance,
 * and the int8 sliding dot and base norm. Amplitude codes are also checked against a plain count
 * of thresholds, and the sliding dot against a per-pair sum. Fixture builders make the float setup
 * and the int8 sliding records with their tables. Vector twins are skipped when the CPU lacks
 * them, while scalar definitions always run. The last tests pin sliding_term's rounding and the
 * bit layout of pack_codes and unpack_codes.
 */
#include "codec/qam_lloyd_max/simd/qam_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/bytes.h"
#include "codec/qam_lloyd_max/code_packing.h"
#include "codec/qam_lloyd_max/rayleigh_quantizer.h"
#include "support/seeded_vectors.h"

namespace zorbet::qam {
namespace {

// Compares bit patterns, so +0 and -0 count as different where a float compare would call them
// equal.
uint32_t bits_of(float v) { return std::bit_cast<uint32_t>(v); }

bool avx2() { return simd_kernel_available(SimdKernel::kAvx2); }
// The byte kernels need AVX-512 BW and VBMI on top of the switch's own AVX-512 check.
bool avx512_bytes() {
  return simd_kernel_available(SimdKernel::kAvx512) && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi");
}

// Float inputs with the awkward values every kernel must pass through
// unchanged: signed zeros, subnormals, large and tiny magnitudes.
std::vector<float> awkward_floats(uint64_t seed, size_t n) {
  test::SeededFloats rng(seed);
  const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), -1e-40f, 1e-38f, 3e18f, -7.5f, 1.0f};
  std::vector<float> v(n);
  // About one value in five comes from specials; the rest are gaussish draws.
  for (size_t i = 0; i < n; ++i) v[i] = (rng.next_u64() % 5 == 0) ? specials[rng.next_u64() % 8] : rng.gaussish();
  return v;
}

// Counts on, just below and just past multiples of 4, 8 and 16, plus 0 and 385, to reach each
// vector loop's tail.
const size_t kPairCounts[] = {0, 1, 3, 4, 7, 8, 10, 12, 15, 16, 17, 23, 24, 31, 50, 100, 384, 385};

TEST(QamKernels, PairRadiiTwinsAgreeBitForBit) {
  if (!avx2()) GTEST_SKIP() << "no AVX2";
  for (size_t pairs : kPairCounts) {
    const std::vector<float> x = awkward_floats(pairs + 1, 2 * pairs);
    std::vector<float> a(pairs), b(pairs);
    pair_radii_scalar(x.data(), pairs, a.data());
    pair_radii_avx2(x.data(), pairs, b.data());
    // The first differing pair stops the count, naming the count and the pair.
    for (size_t p = 0; p < pairs; ++p) ASSERT_EQ(bits_of(a[p]), bits_of(b[p])) << pairs << " pair " << p;
  }
}

// Radii on, and a rounding either side of, every threshold, and radii that
// overflow: the codes of both twins and of the bisection's definition.
TEST(QamKernels, AmplitudeCodesTwinsAgreeWithTheDefinition) {
  for (unsigned bits = 1; bits <= 8; ++bits) {
    // The quantizer is fitted fresh for each width, 1 to 8 bits.
    const AmplitudeQuantizer quant = fit_rayleigh_quantizer(static_cast<uint8_t>(bits));
    const std::vector<float>& t = quant.thresholds;
    const uint32_t levels = 1u << bits;
    std::vector<float> x = awkward_floats(bits, 2 * 200);
    for (float v : t) {
      // Each threshold and the floats just below and above it, paired with 0, so the radius is the
      // threshold's neighbour itself. These pairs fall after the first 200, where sigma is 1.
      for (float r : {std::nextafter(v, 0.0f), v, std::nextafter(v, 100.0f)}) {
        x.push_back(r);
        x.push_back(0.0f);
      }
    }
    // Pairs far beyond the top threshold. 1e20 and -1e30 square to infinity, so their ratio is
    // non-finite and, by the definition below, codes 0.
    for (float v : {1e20f, -1e30f, 9.0f, 8.0f}) {
      x.push_back(v);
      x.push_back(v);
    }
    const size_t pairs = x.size() / 2;
    std::vector<float> sigma(pairs, 1.0f);
    // Only the first 100 pairs get small scales, 0.01 to 1.0, so their ratios grow up to a
    // hundredfold.
    for (size_t p = 0; p < 100; ++p) sigma[p] = 0.01f * static_cast<float>(p + 1);
    // b starts at 99, so a pair the AVX2 twin skips cannot match a.
    std::vector<uint32_t> a(pairs), b(pairs, 99);
    amplitude_codes_scalar(x.data(), sigma.data(), pairs, t.data(), bits, a.data());
    for (size_t p = 0; p < pairs; ++p) {
      const float ratio = std::sqrt(x[2 * p] * x[2 * p] + x[2 * p + 1] * x[2 * p + 1]) / sigma[p];
      uint32_t want = 0;
      // A NaN, infinite or zero ratio codes 0.
      if (std::isfinite(ratio) && ratio > 0) {
        // The code counts the thresholds t[1] to t[levels - 1] at or below the ratio, so a ratio
        // exactly at t[1] gives code 1. t[0] is never compared.
        for (uint32_t j = 1; j < levels; ++j) want += t[j] <= ratio ? 1 : 0;
      }
      ASSERT_EQ(a[p], want) << bits << " bits, pair " << p << " ratio " << ratio;
    }
    // The scalar check above has already run; only the comparison with AVX2 needs the CPU.
    if (!avx2()) continue;
    amplitude_codes_avx2(x.data(), sigma.data(), pairs, t.data(), bits, b.data());
    EXPECT_EQ(a, b) << bits << " bits";
  }
}

// Holds a query, per-pair scales and codes with the tables they index. tables() returns pointers
// into these vectors, so the setup must outlive the tables and stay unchanged while they are used.
struct FloatSetup {
  std::vector<float> sigma, q;
  std::vector<uint32_t> amp, phase;
  AmplitudeQuantizer quant;
  PhaseTables phases;
  FloatDistanceTables tables() const {
    return {sigma.data(), quant.levels.data(), phases.cosines.data(), phases.sines.data()};
  }
};

// A query of awkward values, or with `ordinary` one of ordinary magnitudes
// only: the awkward ones (3e18 among them) swamp the other terms of a sum,
// so that a term added in another order shows only in an ordinary sum.
FloatSetup float_setup(uint64_t seed, size_t pairs, uint8_t amp_bits, uint8_t phase_bits, bool ordinary = false) {
  FloatSetup s;
  test::SeededFloats rng(seed);
  s.quant = fit_rayleigh_quantizer(amp_bits);
  s.phases = make_phase_tables(phase_bits);
  s.q = awkward_floats(seed, 2 * pairs);
  // The query is drawn from rng, apart from awkward_floats' own generator with the same seed.
  if (ordinary) {
    for (float& v : s.q) v = rng.gaussish();
  }
  for (size_t p = 0; p < pairs; ++p) {
    // Scales stay positive, at least 1e-3.
    s.sigma.push_back(std::fabs(rng.gaussish()) + 1e-3f);
    s.amp.push_back(static_cast<uint32_t>(rng.next_u64() % s.quant.levels.size()));
    s.phase.push_back(static_cast<uint32_t>(rng.next_u64() % s.phases.cosines.size()));
  }
  // The extremes of the code ranges.
  if (pairs > 0) {
    // Pair 0 takes the top amplitude code and the last pair the top phase code, so both tables are
    // read at their last entry.
    s.amp[0] = static_cast<uint32_t>(s.quant.levels.size() - 1);
    s.phase[pairs - 1] = static_cast<uint32_t>(s.phases.cosines.size() - 1);
  }
  return s;
}

TEST(QamKernels, FloatDistanceTwinsAgreeBitForBit) {
  if (!avx2()) GTEST_SKIP() << "no AVX2";
  for (bool ordinary : {false, true}) {
    for (size_t pairs : kPairCounts) {
      // Widths include the extremes 1 + 1 and 8 + 8 beside the 5 + 6 and 4 + 4 the codecs use.
      for (auto [ab, pb] : {std::pair<uint8_t, uint8_t>{5, 6}, {4, 4}, {8, 8}, {1, 1}}) {
        const FloatSetup s = float_setup(pairs * 31 + ab, pairs, ab, pb, ordinary);
        const DotAndSquares a = qam_distance_kernel_scalar(s.q.data(), s.amp.data(), s.phase.data(), pairs, s.tables());
        const DotAndSquares b = qam_distance_kernel_avx2(s.q.data(), s.amp.data(), s.phase.data(), pairs, s.tables());
        // Both sums must match to the bit, awkward and ordinary queries alike.
        ASSERT_EQ(bits_of(a.dot), bits_of(b.dot))
            << pairs << " pairs, " << int(ab) << "+" << int(pb) << (ordinary ? ", ordinary" : "");
        ASSERT_EQ(bits_of(a.squares), bits_of(b.squares))
            << pairs << " pairs, " << int(ab) << "+" << int(pb) << (ordinary ? ", ordinary" : "");
      }
    }
  }
}

// The float distance read from packed 5 + 6 codes equals the kernels over
// the unpacked codes at every pair count, at every kernel level, with areas
// cut tight (the last group's word runs past their end) and padded, for
// awkward and for ordinary queries.
TEST(QamKernels, PackedFloatDistanceEqualsTheUnpackedKernels) {
  // Each pair count runs twice: run / 2 picks the count, and odd runs use an ordinary query.
  for (size_t run = 0; run < 2 * std::size(kPairCounts); ++run) {
    const size_t pairs = kPairCounts[run / 2];
    const FloatSetup s = float_setup(pairs * 17 + 5, pairs, 5, 6, /*ordinary=*/run % 2 == 1);
    const DotAndSquares want = qam_distance_kernel_scalar(s.q.data(), s.amp.data(), s.phase.data(), pairs, s.tables());
    for (size_t pad : {0, 64}) {
      // Tight lengths are ceil(bits / 8): 3 pairs take 15 amplitude bits in 2 bytes and 18 phase
      // bits in 3.
      const size_t amp_len = (pairs * 5 + 7) / 8 + pad, phase_len = (pairs * 6 + 7) / 8 + pad;
      Bytes record(amp_len + phase_len, 0);
      pack_codes(s.amp.data(), pairs, 5, record.data());
      pack_codes(s.phase.data(), pairs, 6, record.data() + amp_len);
      // Amplitude area and length, phase area and length, then the pair count.
      const SlidingRecord r{record.data(), amp_len, record.data() + amp_len, phase_len, pairs};
      for (SimdKernel kind : {SimdKernel::kScalar, SimdKernel::kAvx2, SimdKernel::kAvx512}) {
        ScopedKernelForce force(distance_kernel_switch(), kind);
        // Kinds the CPU lacks are skipped; the force holds only within this iteration.
        if (!force.ok()) continue;
        // Scratch vectors of one slot per pair, into which qam_distance_packed56 can unpack the
        // codes.
        std::vector<uint32_t> amp(pairs), phase(pairs);
        const DotAndSquares got = qam_distance_packed56(s.q.data(), r, s.tables(), amp.data(), phase.data());
        EXPECT_EQ(bits_of(got.dot), bits_of(want.dot)) << pairs << " pairs, pad " << pad << ", kind " << int(kind);
        EXPECT_EQ(bits_of(got.squares), bits_of(want.squares))
            << pairs << " pairs, pad " << pad << ", kind " << int(kind);
      }
    }
  }
}

// Bound relative to the sum of absolute terms, so a dot that cancels toward 0 still gets a fair
// tolerance. sq_abs equals sq, since every u * u is non-negative.
TEST(QamKernels, FloatDistanceStaysNearADoubleReference) {
  for (size_t pairs : {8, 10, 50, 384, 1000}) {
    FloatSetup s = float_setup(pairs, pairs, 5, 6);
    test::SeededFloats rng(pairs + 7);
    for (float& v : s.q) v = rng.gaussish();  // ordinary magnitudes only
    // qam_distance_kernel is the run-time choice of kernel, not one named twin.
    const DotAndSquares k = qam_distance_kernel(s.q.data(), s.amp.data(), s.phase.data(), pairs, s.tables());
    double dot = 0, sq = 0, dot_abs = 0, sq_abs = 0;
    for (size_t p = 0; p < pairs; ++p) {
      // u is the pair's decoded amplitude: its scale times its level.
      const double u = double(s.sigma[p]) * s.quant.levels[s.amp[p]];
      const double term =
          u * (double(s.q[2 * p]) * s.phases.cosines[s.phase[p]] + double(s.q[2 * p + 1]) * s.phases.sines[s.phase[p]]);
      dot += term;
      dot_abs += std::fabs(term);
      sq += u * u;
      sq_abs += u * u;
    }
    EXPECT_LE(std::fabs(k.dot - dot), 1e-5 * dot_abs) << pairs;
    EXPECT_LE(std::fabs(k.squares - sq), 1e-5 * sq_abs) << pairs;
  }
}

// Tables as the sliding engine builds them for the 5 + 6 fit.
SlidingTables sliding_tables() {
  const AmplitudeQuantizer q = fit_rayleigh_quantizer(5);
  const PhaseTables p = make_phase_tables(6);
  SlidingTables t{};
  // The largest level maps to 127; the others scale in proportion.
  const float inv = 127.0f / q.levels.back();
  for (size_t k = 0; k < 32; ++k) t.amplitude[k] = static_cast<int8_t>(std::lround(q.levels[k] * inv));
  for (size_t k = 0; k < 64; ++k) {
    // Cosines and sines are scaled by 63, so a value of 1 becomes 63.
    t.cosine[k] = static_cast<int8_t>(std::lround(p.cosines[k] * 63));
    t.sine[k] = static_cast<int8_t>(std::lround(p.sines[k] * 63));
  }
  // Called only after every int8 entry is set.
  widen_sliding_tables(t);
  return t;
}

// A 5 + 6 record of `pairs` pairs with seeded codes, laid out as the codec
// lays it out (each area rounded up to 64 bytes).
struct SlidingSetup {
  Bytes record;
  size_t amp_len = 0, phase_len = 0, pairs = 0;
  std::vector<int8_t> q;
  // The view points into record, so the setup must outlive it.
  SlidingRecord view() const { return {record.data(), amp_len, record.data() + amp_len, phase_len, pairs}; }
};

SlidingSetup sliding_setup(uint64_t seed, size_t pairs, int extremes) {
  SlidingSetup s;
  s.pairs = pairs;
  // Rounded up to 64 bytes: 100 pairs take 500 amplitude bits, 63 bytes, so 64; and 600 phase
  // bits, 75 bytes, so 128.
  s.amp_len = ((pairs * 5 + 7) / 8 + 63) / 64 * 64;
  s.phase_len = ((pairs * 6 + 7) / 8 + 63) / 64 * 64;
  s.record.assign(s.amp_len + s.phase_len, 0);
  test::SeededFloats rng(seed);
  std::vector<uint32_t> amp(pairs), phase(pairs);
  for (size_t p = 0; p < pairs; ++p) {
    // With extremes set, every amplitude code is 31, the top code. Phase codes alternate, 63 for
    // even pairs and 0 for odd.
    amp[p] = extremes ? 31 : static_cast<uint32_t>(rng.next_u64() % 32);
    phase[p] = extremes ? 63 - static_cast<uint32_t>(p % 2) * 63 : static_cast<uint32_t>(rng.next_u64() % 64);
  }
  pack_codes(amp.data(), pairs, 5, s.record.data());
  pack_codes(phase.data(), pairs, 6, s.record.data() + s.amp_len);
  // extremes 1: the query bytes at +-127; 2: at -128, beyond what a prepared
  // query holds but still within the 16-bit steps.
  for (size_t i = 0; i < 2 * pairs; ++i) {
    if (extremes == 2) {
      s.q.push_back(-128);
    } else if (extremes == 1) {
      s.q.push_back(static_cast<int8_t>(i % 3 == 0 ? -127 : 127));
    } else {
      // Uniform over -127 to 127; -128 appears only with extremes 2.
      s.q.push_back(static_cast<int8_t>(static_cast<int>(rng.next_u64() % 255) - 127));
    }
  }
  return s;
}

// Counts around 64 and 128 and across groups of eight.
const size_t kSlidingPairs[] = {1, 4, 8, 10, 16, 24, 50, 63, 64, 65, 100, 102, 127, 128, 384, 385, 1000};

TEST(QamKernels, SlidingDotAndBaseNormTwinsAgreeBitForBit) {
  if (!avx2()) GTEST_SKIP() << "no AVX2";
  const SlidingTables t = sliding_tables();
  const AmplitudeQuantizer q = fit_rayleigh_quantizer(5);
  for (size_t pairs : kSlidingPairs) {
    for (int extremes : {0, 1, 2}) {
      const SlidingSetup s = sliding_setup(pairs * 3 + extremes, pairs, extremes);
      std::vector<float> sigma = awkward_floats(pairs, pairs);
      // Absolute awkward values, so scales include zero and subnormals.
      for (float& v : sigma) v = std::fabs(v);
      const int32_t want = sliding_dot_scalar(s.q.data(), s.view(), t);
      EXPECT_EQ(sliding_dot_avx2(s.q.data(), s.view(), t), want) << pairs << " pairs, extremes " << extremes;
      if (avx512_bytes()) {
        // The AVX-512 twin is checked only where the byte instructions exist.
        EXPECT_EQ(sliding_dot_avx512(s.q.data(), s.view(), t), want) << pairs << " pairs, extremes " << extremes;
      }
      // Both base norms must match to the bit.
      EXPECT_EQ(bits_of(sliding_base_norm_scalar(s.view(), sigma.data(), q.levels.data())),
                bits_of(sliding_base_norm_avx2(s.view(), sigma.data(), q.levels.data())))
          << pairs << " pairs, extremes " << extremes;
    }
  }
}

// Every pair counts, the ones past the last whole group of eight included,
// each with the per-pair integer step.
TEST(QamKernels, SlidingDotIsThePerPairSumOverEveryPair) {
  const SlidingTables t = sliding_tables();
  for (size_t pairs : kSlidingPairs) {
    const SlidingSetup s = sliding_setup(pairs, pairs, 0);
    std::vector<uint32_t> amp(pairs), phase(pairs);
    // Codes are unpacked independently of the kernel, to build the reference sum.
    unpack_codes(s.record.data(), s.amp_len, pairs, 5, amp.data());
    unpack_codes(s.record.data() + s.amp_len, s.phase_len, pairs, 6, phase.data());
    int64_t want = 0;
    for (size_t p = 0; p < pairs; ++p) {
      const int d = s.q[2 * p] * t.cosine[phase[p]] + s.q[2 * p + 1] * t.sine[phase[p]];
      // floor((d + 64) / 128) rounds halves upward: d = 64 gives 1 and d = -64 gives 0. The sum is
      // in int64, so no step can overflow it.
      want += t.amplitude[amp[p]] * static_cast<int>(std::floor((d + 64) / 128.0));
    }
    // The codes are seeded, with no extremes.
    EXPECT_EQ(sliding_dot(s.q.data(), s.view(), t), want) << pairs;
  }
}

TEST(QamKernels, SlidingTermRoundsHalvesUpwards) {
  // d = re * cos + im * sin; t = (d + 64) >> 7.
  const struct {
    int re, im, c, s, t;
  } cases[] = {
      {1, 0, 64, 0, 1},    // 64 / 128 = 0.5 rounds up
      {-1, 0, 64, 0, 0},   // -0.5 rounds up to 0
      {-1, 0, 65, 0, -1},  // -65 / 128 rounds to -1
      {127, 127, 63, 63, 125}, {-127, -127, 63, 63, -125}, {0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sliding_term(c.re, c.im, c.c, c.s), c.t) << c.re << "," << c.im;
}

TEST(CodePacking, CodesRoundTripAtEveryWidthAndTouchOnlyTheirBits) {
  for (unsigned w = 1; w <= 8; ++w) {
    for (size_t count : {1, 7, 8, 9, 100}) {
      std::vector<uint32_t> codes(count);
      // Codes (i * 37 + w) mod 2^w stay within the width and vary between neighbours.
      for (size_t i = 0; i < count; ++i) codes[i] = static_cast<uint32_t>((i * 37 + w) % (1u << w));
      const size_t used = (count * w + 7) / 8;
      // Eight spare zero bytes past the used ones must stay zero after packing.
      Bytes area(used + 8, 0);
      pack_codes(codes.data(), count, w, area.data());
      for (size_t b = used; b < area.size(); ++b) ASSERT_EQ(area[b], 0) << w << " " << count;
      std::vector<uint32_t> back(count);
      // Unpacking is given the whole area, spare bytes included.
      unpack_codes(area.data(), area.size(), count, w, back.data());
      EXPECT_EQ(back, codes) << w << " " << count;
    }
  }
  // Stream bit k is bit k mod 8 of byte k / 8: three 5-bit codes 1, 2, 31.
  Bytes area(2, 0);
  const uint32_t codes[] = {1, 2, 31};
  pack_codes(codes, 3, 5, area.data());
  // 1 fills bits 0 to 4 and 2 bits 5 to 9, so byte 0 is 1 + 64. 31 fills bits 10 to 14, so byte 1
  // is 31 << 2, which is 124.
  EXPECT_EQ(area, (Bytes{0x41, 0x7C}));
}

}  // namespace
}  // namespace zorbet::qam
