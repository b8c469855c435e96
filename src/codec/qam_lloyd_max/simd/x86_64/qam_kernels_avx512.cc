// AVX-512 kernels of the QAM codec (F, VL, BW and VBMI; FMA for the float
// distance).
//
// The sliding distance: 64 pairs per step. Byte permutes spread the 5- and 6-byte code groups into 64-bit lanes,
// bit-field extracts pull out one code per byte, and 64-entry byte permutes
// look up the tables. Masked loads stop at the end of each area and of the
// query, so the pairs past the last whole group of eight come out of the same
// loop: a missing query value is 0 and scores 0. Integer results equal the
// scalar twin's.
//
// The float distance of packed 5 + 6 codes: sixteen pairs per step, lanes
// 0..7 holding accumulators A and lanes 8..15 accumulators B of the shared
// summation order, so each lane adds the same terms in the same order as the
// AVX2 kernel. Two-register permutes look the tables up instead of gathers.

// GCC 12's AVX-512 intrinsics pass a deliberately self-initialised
// "undefined" vector as the unused merge source, which the uninitialised-use
// warnings flag once the intrinsics are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "codec/qam_lloyd_max/code_packing.h"
#include "codec/qam_lloyd_max/simd/qam_kernels.h"

namespace zorbet::qam {

namespace {

// The bytes of `area` from `offset`, at most 64, zero past its end.
inline __m512i load_bounded(const uint8_t* area, size_t area_len, size_t offset) {
  if (offset >= area_len) return _mm512_setzero_si512();
  const size_t n = area_len - offset;
  const __mmask64 m = n >= 64 ? ~__mmask64{0} : ((__mmask64{1} << n) - 1);
  return _mm512_maskz_loadu_epi8(m, area + offset);
}

// Byte 8i + j of the result is byte width*i + j of the input: group i's
// bytes at the start of 64-bit lane i.
inline __m512i spread_index(int width) {
  alignas(64) uint8_t idx[64];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) idx[8 * i + j] = static_cast<uint8_t>(width * i + j);
  }
  return _mm512_load_si512(idx);
}

// Byte 8i + k extracts the 8 bits from bit width*k of lane i.
inline __m512i shift_control(int width) {
  alignas(64) uint8_t ctl[64];
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 8; ++k) ctl[8 * i + k] = static_cast<uint8_t>(width * k);
  }
  return _mm512_load_si512(ctl);
}

// Puts pair 8l + j at byte 16l + j and pair 32 + 8l + j at byte 16l + 8 + j,
// so that interleaving the low and high halves of each 128-bit lane gives
// pairs 0..31, then 32..63, in query order.
inline __m512i unpack_order() {
  alignas(64) uint8_t idx[64];
  for (int l = 0; l < 4; ++l) {
    for (int j = 0; j < 8; ++j) {
      idx[16 * l + j] = static_cast<uint8_t>(8 * l + j);
      idx[16 * l + 8 + j] = static_cast<uint8_t>(32 + 8 * l + j);
    }
  }
  return _mm512_load_si512(idx);
}

}  // namespace

int32_t sliding_dot_avx512(const int8_t* q, const SlidingRecord& r, const SlidingTables& t) {
  const __m512i amp_spread = spread_index(5), phase_spread = spread_index(6);
  const __m512i amp_ctl = shift_control(5), phase_ctl = shift_control(6);
  const __m512i order = unpack_order();
  const __m512i amp_table = _mm512_loadu_si512(t.amplitude64);
  const __m512i cos_table = _mm512_loadu_si512(t.cosine_biased);
  const __m512i sin_table = _mm512_loadu_si512(t.sine_biased);
  const __m512i mask5 = _mm512_set1_epi8(31), mask6 = _mm512_set1_epi8(63);
  const __m512i bias = _mm512_set1_epi8(64);
  const __m512i round = _mm512_set1_epi16(64);
  const __m512i lo = _mm512_set1_epi16(-128), hi = _mm512_set1_epi16(127);
  const uint8_t* qb = reinterpret_cast<const uint8_t*>(q);
  const size_t q_len = 2 * r.pairs;
  __m512i acc_a = _mm512_setzero_si512(), acc_b = _mm512_setzero_si512();
  for (size_t s = 0; 64 * s < r.pairs; ++s) {
    const __m512i amp_bytes = _mm512_permutexvar_epi8(amp_spread, load_bounded(r.amp_area, r.amp_len, 40 * s));
    const __m512i phase_bytes = _mm512_permutexvar_epi8(phase_spread, load_bounded(r.phase_area, r.phase_len, 48 * s));
    const __m512i amp_codes = _mm512_and_si512(_mm512_multishift_epi64_epi8(amp_ctl, amp_bytes), mask5);
    const __m512i phase_codes = _mm512_and_si512(_mm512_multishift_epi64_epi8(phase_ctl, phase_bytes), mask6);
    const __m512i ordered = _mm512_permutexvar_epi8(order, phase_codes);
    const __m512i c = _mm512_permutexvar_epi8(ordered, cos_table);
    const __m512i sn = _mm512_permutexvar_epi8(ordered, sin_table);
    // (cosine + 64, sine + 64) per pair, in query order: pairs 0..31, 32..63.
    const __m512i cs_a = _mm512_unpacklo_epi8(c, sn);
    const __m512i cs_b = _mm512_unpackhi_epi8(c, sn);
    const __m512i q_a = load_bounded(qb, q_len, 128 * s);
    const __m512i q_b = load_bounded(qb, q_len, 128 * s + 64);
    // re * cos + im * sin = (re * (cos + 64) + im * (sin + 64)) - 64 * (re + im),
    // exact in 16 bits; then the rounding shift and the clamp.
    __m512i d_a = _mm512_sub_epi16(_mm512_maddubs_epi16(cs_a, q_a), _mm512_maddubs_epi16(bias, q_a));
    __m512i d_b = _mm512_sub_epi16(_mm512_maddubs_epi16(cs_b, q_b), _mm512_maddubs_epi16(bias, q_b));
    d_a = _mm512_min_epi16(_mm512_max_epi16(_mm512_srai_epi16(_mm512_add_epi16(d_a, round), 7), lo), hi);
    d_b = _mm512_min_epi16(_mm512_max_epi16(_mm512_srai_epi16(_mm512_add_epi16(d_b, round), 7), lo), hi);
    const __m512i amp = _mm512_permutexvar_epi8(amp_codes, amp_table);
    const __m512i amp_a = _mm512_cvtepu8_epi16(_mm512_castsi512_si256(amp));
    const __m512i amp_b = _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(amp, 1));
    acc_a = _mm512_add_epi32(acc_a, _mm512_madd_epi16(amp_a, d_a));
    acc_b = _mm512_add_epi32(acc_b, _mm512_madd_epi16(amp_b, d_b));
  }
  return _mm512_reduce_add_epi32(_mm512_add_epi32(acc_a, acc_b));
}

namespace {

// The 32-bit codes of pairs 8g .. 8g + 15 of an area of `width`-bit codes
// (5 or 6): qwords 0..3 hold the 64-bit word of group g, 4..7 that of group
// g + 1, and each 32-bit lane takes its code from the word's bits.
inline __m512i codes16(uint64_t first, uint64_t second, __m512i ctl, int mask) {
  const __m512i words = _mm512_inserti64x4(_mm512_set1_epi64(static_cast<long long>(first)),
                                           _mm256_set1_epi64x(static_cast<long long>(second)), 1);
  return _mm512_and_si512(_mm512_multishift_epi64_epi8(ctl, words), _mm512_set1_epi32(mask));
}

// Byte 0 of 32-bit lane k of qword m takes bits from width * (k % 8) on, k =
// 2m or 2m + 1 (mod 8).
inline __m512i code_control(int width) {
  alignas(64) uint8_t ctl[64] = {};
  for (int lane = 0; lane < 16; ++lane) ctl[4 * lane] = static_cast<uint8_t>(width * (lane % 8));
  return _mm512_load_si512(ctl);
}

// The 64-entry table `t` looked up at the low six bits of each lane.
struct Table64 {
  __m512 a, b, c, d;
  explicit Table64(const float* t)
      : a(_mm512_loadu_ps(t)), b(_mm512_loadu_ps(t + 16)), c(_mm512_loadu_ps(t + 32)), d(_mm512_loadu_ps(t + 48)) {}
  __m512 at(__m512i idx) const {
    const __mmask16 high = _mm512_test_epi32_mask(idx, _mm512_set1_epi32(32));
    return _mm512_mask_blend_ps(high, _mm512_permutex2var_ps(a, idx, b), _mm512_permutex2var_ps(c, idx, d));
  }
};

}  // namespace

DotAndSquares qam_distance_packed56_avx512(const float* q, const SlidingRecord& r, const FloatDistanceTables& t) {
  const size_t pairs = r.pairs;
  const __m512i amp_ctl = code_control(5), phase_ctl = code_control(6);
  const __m512 levels_lo = _mm512_loadu_ps(t.levels), levels_hi = _mm512_loadu_ps(t.levels + 16);
  const Table64 cosines(t.cosines), sines(t.sines);
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
  __m512 dot = _mm512_setzero_ps(), sq = _mm512_setzero_ps();
  // Pairs i .. i + 15, of which the lanes in `lanes` count; the loads stop
  // at the last of them.
  auto step = [&](size_t i, __mmask16 lanes) {
    const size_t g = i / 8;
    const __m512i ac =
        codes16(load_word(r.amp_area, r.amp_len, 5 * g), load_word(r.amp_area, r.amp_len, 5 * g + 5), amp_ctl, 31);
    const __m512i pc = codes16(load_word(r.phase_area, r.phase_len, 6 * g),
                               load_word(r.phase_area, r.phase_len, 6 * g + 6), phase_ctl, 63);
    const __m512 u =
        _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, t.sigma + i), _mm512_permutex2var_ps(levels_lo, ac, levels_hi));
    const __m512 c = cosines.at(pc);
    const __m512 s = sines.at(pc);
    // Pairs i .. i + 7 are always there; i + 8 .. i + 15 only in a full step.
    const __m512 x = _mm512_loadu_ps(q + 2 * i);
    const __m512 y = _mm512_maskz_loadu_ps(lanes == 0xFFFF ? 0xFFFF : 0, q + 2 * i + 16);
    const __m512 q0 = _mm512_permutex2var_ps(x, even, y);
    const __m512 q1 = _mm512_permutex2var_ps(x, odd, y);
    const __m512 term = _mm512_fmadd_ps(q1, s, _mm512_mul_ps(q0, c));
    dot = _mm512_mask_add_ps(dot, lanes, dot, _mm512_mul_ps(u, term));
    sq = _mm512_mask_add_ps(sq, lanes, sq, _mm512_mul_ps(u, u));
  };
  size_t i = 0;
  for (; i + 16 <= pairs; i += 16) step(i, 0xFFFF);
  if (i + 8 <= pairs) {
    step(i, 0x00FF);
    i += 8;
  }
  // A + B, then the steps the AVX2 kernel takes after its runs of eight.
  alignas(32) float dot8[8], sq8[8];
  _mm256_store_ps(dot8, _mm256_add_ps(_mm512_castps512_ps256(dot),
                                      _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(dot), 1))));
  _mm256_store_ps(sq8, _mm256_add_ps(_mm512_castps512_ps256(sq),
                                     _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(sq), 1))));
  return qam_distance_packed56_finish8(q, r, dot8, sq8, i, t);
}

}  // namespace zorbet::qam
