// AVX2 + FMA kernels of the QAM codec. Built with -mavx2 -mfma and called
// only after the CPUID check in qam_kernels.cc. Each follows its scalar twin
// element by element (and the float distance its summation order), so the
// bits agree; the only fused operation is the pair term fma(q1, s, q0 * c).
#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "codec/qam_lloyd_max/code_packing.h"
#include "codec/qam_lloyd_max/simd/qam_kernels.h"

namespace zorbet::qam {

namespace {

// Splits 8 interleaved pairs (16 floats) into their first and second values,
// in pair order.
inline void deinterleave8(const float* x, __m256& even, __m256& odd) {
  const __m256 a = _mm256_loadu_ps(x);
  const __m256 b = _mm256_loadu_ps(x + 8);
  // Within each 128-bit half: (a0 a2 b0 b2 | a4 a6 b4 b6); the 64-bit
  // permute puts the halves' middle quarters in pair order.
  const __m256 e = _mm256_shuffle_ps(a, b, 0x88);
  const __m256 o = _mm256_shuffle_ps(a, b, 0xDD);
  even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), 0xD8));
  odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), 0xD8));
}

struct Acc8 {
  __m256 dot = _mm256_setzero_ps();
  __m256 sq = _mm256_setzero_ps();
};

// Pairs i .. i + 7 with amplitude codes `ac` and phase codes `pc`.
inline void codes_step8(const float* q, __m256i ac, __m256i pc, size_t i, const FloatDistanceTables& t, Acc8& acc) {
  const __m256 u = _mm256_mul_ps(_mm256_loadu_ps(t.sigma + i), _mm256_i32gather_ps(t.levels, ac, 4));
  const __m256 c = _mm256_i32gather_ps(t.cosines, pc, 4);
  const __m256 s = _mm256_i32gather_ps(t.sines, pc, 4);
  __m256 q0, q1;
  deinterleave8(q + 2 * i, q0, q1);
  const __m256 term = _mm256_fmadd_ps(q1, s, _mm256_mul_ps(q0, c));
  acc.dot = _mm256_add_ps(acc.dot, _mm256_mul_ps(u, term));
  acc.sq = _mm256_add_ps(acc.sq, _mm256_mul_ps(u, u));
}

inline void distance_step8(const float* q, const uint32_t* amp, const uint32_t* phase, size_t i,
                           const FloatDistanceTables& t, Acc8& acc) {
  codes_step8(q, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(amp + i)),
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(phase + i)), i, t, acc);
}

inline float fold4(__m128 v) {
  const __m128 two = _mm_add_ps(v, _mm_movehl_ps(v, v));  // (0 + 2, 1 + 3)
  return _mm_cvtss_f32(_mm_add_ss(two, _mm_shuffle_ps(two, two, 0x55)));
}

}  // namespace

void pair_radii_avx2(const float* x, size_t pairs, float* out) {
  size_t p = 0;
  for (; p + 8 <= pairs; p += 8) {
    __m256 a, b;
    deinterleave8(x + 2 * p, a, b);
    const __m256 r = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b)));
    _mm256_storeu_ps(out + p, r);
  }
  if (p < pairs) pair_radii_scalar(x + 2 * p, pairs - p, out + p);
}

void amplitude_codes_avx2(const float* x, const float* sigma, size_t pairs, const float* thresholds, unsigned amp_bits,
                          uint32_t* codes) {
  const __m256 finite_limit = _mm256_set1_ps(3.4028234663852886e38f);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  size_t p = 0;
  for (; p + 8 <= pairs; p += 8) {
    __m256 re, im;
    deinterleave8(x + 2 * p, re, im);
    const __m256 r = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(re, re), _mm256_mul_ps(im, im)));
    const __m256 a = _mm256_div_ps(r, _mm256_loadu_ps(sigma + p));
    __m256i at = _mm256_setzero_si256();
    for (uint32_t step = 1u << (amp_bits - 1); step != 0; step >>= 1) {
      const __m256i next = _mm256_add_epi32(at, _mm256_set1_epi32(static_cast<int>(step)));
      const __m256 t = _mm256_i32gather_ps(thresholds, next, 4);
      at = _mm256_blendv_epi8(at, next, _mm256_castps_si256(_mm256_cmp_ps(t, a, _CMP_LE_OQ)));
    }
    const __m256 finite = _mm256_cmp_ps(_mm256_andnot_ps(sign, a), finite_limit, _CMP_LE_OQ);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes + p), _mm256_and_si256(at, _mm256_castps_si256(finite)));
  }
  if (p < pairs) amplitude_codes_scalar(x + 2 * p, sigma + p, pairs - p, thresholds, amp_bits, codes + p);
}

namespace {

// The float distance's steps after the runs of eight: fold A + B to four
// lanes, a step of four pairs, the fold to one, the pairs one by one.
// `amp` and `phase` hold the codes of pairs from `i` on.
DotAndSquares finish_distance(const float* q, const uint32_t* amp, const uint32_t* phase, size_t i, size_t pairs,
                              const FloatDistanceTables& t, const Acc8& a, const Acc8& b) {
  const __m256 dot8 = _mm256_add_ps(a.dot, b.dot);
  const __m256 sq8 = _mm256_add_ps(a.sq, b.sq);
  __m128 dot4 = _mm_add_ps(_mm256_castps256_ps128(dot8), _mm256_extractf128_ps(dot8, 1));
  __m128 sq4 = _mm_add_ps(_mm256_castps256_ps128(sq8), _mm256_extractf128_ps(sq8, 1));
  size_t k = 0;  // index into amp and phase
  if (i + 4 <= pairs) {
    const __m128i ac = _mm_loadu_si128(reinterpret_cast<const __m128i*>(amp));
    const __m128i pc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(phase));
    const __m128 u = _mm_mul_ps(_mm_loadu_ps(t.sigma + i), _mm_i32gather_ps(t.levels, ac, 4));
    const __m128 c = _mm_i32gather_ps(t.cosines, pc, 4);
    const __m128 s = _mm_i32gather_ps(t.sines, pc, 4);
    const __m128 lo = _mm_loadu_ps(q + 2 * i);
    const __m128 hi = _mm_loadu_ps(q + 2 * i + 4);
    const __m128 q0 = _mm_shuffle_ps(lo, hi, 0x88);
    const __m128 q1 = _mm_shuffle_ps(lo, hi, 0xDD);
    const __m128 term = _mm_fmadd_ps(q1, s, _mm_mul_ps(q0, c));
    dot4 = _mm_add_ps(dot4, _mm_mul_ps(u, term));
    sq4 = _mm_add_ps(sq4, _mm_mul_ps(u, u));
    i += 4;
    k += 4;
  }
  DotAndSquares r;
  r.dot = fold4(dot4);
  r.squares = fold4(sq4);
  for (; i < pairs; ++i, ++k) {
    const float u = t.sigma[i] * t.levels[amp[k]];
    const uint32_t c = phase[k];
    r.dot = r.dot + u * std::fma(q[2 * i + 1], t.sines[c], q[2 * i] * t.cosines[c]);
    r.squares = r.squares + u * u;
  }
  return r;
}

}  // namespace

DotAndSquares qam_distance_kernel_avx2(const float* q, const uint32_t* amp_codes, const uint32_t* phase_codes,
                                       size_t pairs, const FloatDistanceTables& t) {
  Acc8 a, b;
  size_t i = 0;
  for (; i + 16 <= pairs; i += 16) {
    distance_step8(q, amp_codes, phase_codes, i, t, a);
    distance_step8(q, amp_codes, phase_codes, i + 8, t, b);
  }
  if (i + 8 <= pairs) {
    distance_step8(q, amp_codes, phase_codes, i, t, a);
    i += 8;
  }
  return finish_distance(q, amp_codes + i, phase_codes + i, i, pairs, t, a, b);
}

namespace {

// Byte shuffles that give 32-bit lane k the two bytes holding code k of a
// group (5-bit codes start at bit 5k, 6-bit ones at 6k), and the shifts that
// bring the code down. Both 128-bit halves see the same 8-byte word.
// Functions, not globals: a global would run AVX2 code at load time.
inline __m256i amp_bytes() {
  return _mm256_setr_epi8(0, 1, -1, -1, 0, 1, -1, -1, 1, 2, -1, -1, 1, 2, -1, -1,  //
                          2, 3, -1, -1, 3, 4, -1, -1, 3, 4, -1, -1, 4, 5, -1, -1);
}
inline __m256i amp_shift() { return _mm256_setr_epi32(0, 5, 2, 7, 4, 1, 6, 3); }
inline __m256i phase_bytes() {
  return _mm256_setr_epi8(0, 1, -1, -1, 0, 1, -1, -1, 1, 2, -1, -1, 2, 3, -1, -1,  //
                          3, 4, -1, -1, 3, 4, -1, -1, 4, 5, -1, -1, 5, 6, -1, -1);
}
inline __m256i phase_shift() { return _mm256_setr_epi32(0, 6, 4, 2, 0, 6, 4, 2); }

inline __m256i group_codes(uint64_t word, __m256i bytes, __m256i shift, int mask) {
  const __m256i w = _mm256_set1_epi64x(static_cast<long long>(word));
  const __m256i two = _mm256_shuffle_epi8(w, bytes);
  return _mm256_and_si256(_mm256_srlv_epi32(two, shift), _mm256_set1_epi32(mask));
}

inline __m256i group_terms(const int8_t* q16, uint64_t amp_word, uint64_t phase_word, const SlidingTables& t) {
  const __m256i ac = group_codes(amp_word, amp_bytes(), amp_shift(), 31);
  const __m256i pc = group_codes(phase_word, phase_bytes(), phase_shift(), 63);
  const __m256i cs = _mm256_i32gather_epi32(t.cos_sin32, pc, 4);
  const __m256i amp = _mm256_i32gather_epi32(t.amplitude32, ac, 4);
  const __m256i q = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q16)));
  // re * cosine + im * sine per 32-bit lane, then the saturation, the
  // rounding shift and the clamp of the per-pair step.
  __m256i d = _mm256_madd_epi16(q, cs);
  d = _mm256_min_epi32(_mm256_max_epi32(d, _mm256_set1_epi32(-32768)), _mm256_set1_epi32(32767));
  __m256i tv = _mm256_srai_epi32(_mm256_add_epi32(d, _mm256_set1_epi32(64)), 7);
  tv = _mm256_min_epi32(_mm256_max_epi32(tv, _mm256_set1_epi32(-128)), _mm256_set1_epi32(127));
  // amplitude * t: both fit 16 bits and the amplitude's high half is zero.
  return _mm256_madd_epi16(amp, tv);
}

}  // namespace

int32_t sliding_dot_avx2(const int8_t* q, const SlidingRecord& r, const SlidingTables& t) {
  const size_t groups = r.pairs / 8;
  __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
  size_t g = 0;
  for (; g + 2 <= groups; g += 2) {
    even = _mm256_add_epi32(even, group_terms(q + 16 * g, load_word(r.amp_area, r.amp_len, 5 * g),
                                              load_word(r.phase_area, r.phase_len, 6 * g), t));
    odd = _mm256_add_epi32(odd, group_terms(q + 16 * (g + 1), load_word(r.amp_area, r.amp_len, 5 * (g + 1)),
                                            load_word(r.phase_area, r.phase_len, 6 * (g + 1)), t));
  }
  if (g < groups) {
    even = _mm256_add_epi32(even, group_terms(q + 16 * g, load_word(r.amp_area, r.amp_len, 5 * g),
                                              load_word(r.phase_area, r.phase_len, 6 * g), t));
    ++g;
  }
  const __m256i sum8 = _mm256_add_epi32(even, odd);
  __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(sum8), _mm256_extracti128_si256(sum8, 1));
  s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0x4E));
  s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0xB1));
  uint32_t acc = static_cast<uint32_t>(_mm_cvtsi128_si32(s4));
  // The pairs past the last whole group, one by one.
  const size_t first = groups * 8;
  if (first < r.pairs) {
    const uint64_t amp = load_word_bounded(r.amp_area, r.amp_len, 5 * groups);
    const uint64_t phase = load_word_bounded(r.phase_area, r.phase_len, 6 * groups);
    for (size_t k = 0; first + k < r.pairs; ++k) {
      const size_t p = first + k;
      const uint32_t a = static_cast<uint32_t>(amp >> (5 * k)) & 31;
      const uint32_t c = static_cast<uint32_t>(phase >> (6 * k)) & 63;
      acc += static_cast<uint32_t>(t.amplitude[a] * sliding_term(q[2 * p], q[2 * p + 1], t.cosine[c], t.sine[c]));
    }
  }
  return static_cast<int32_t>(acc);
}

float sliding_base_norm_avx2(const SlidingRecord& r, const float* sigma, const float* levels) {
  const size_t groups = r.pairs / 8;
  float sum = 0;
  alignas(32) float sq[8];
  for (size_t g = 0; g < groups; ++g) {
    const __m256i ac = group_codes(load_word(r.amp_area, r.amp_len, 5 * g), amp_bytes(), amp_shift(), 31);
    const __m256 u = _mm256_mul_ps(_mm256_loadu_ps(sigma + 8 * g), _mm256_i32gather_ps(levels, ac, 4));
    _mm256_store_ps(sq, _mm256_mul_ps(u, u));
    // The sum runs in pair order, as in the scalar twin.
    for (float v : sq) sum = sum + v;
  }
  if (groups * 8 < r.pairs) {
    const uint64_t amp = load_word_bounded(r.amp_area, r.amp_len, 5 * groups);
    for (size_t k = 0; groups * 8 + k < r.pairs; ++k) {
      const float u = sigma[groups * 8 + k] * levels[static_cast<uint32_t>(amp >> (5 * k)) & 31];
      sum = sum + u * u;
    }
  }
  return std::sqrt(sum);
}

namespace {

// finish_distance with the codes of the pairs from `i` on (fewer than eight)
// read from the packed 5 + 6 record.
DotAndSquares finish_packed56(const float* q, const SlidingRecord& r, size_t i, const FloatDistanceTables& t,
                              const Acc8& a, const Acc8& b) {
  uint32_t amp[8] = {}, phase[8] = {};
  const uint64_t amp_word = load_word_bounded(r.amp_area, r.amp_len, 5 * (i / 8));
  const uint64_t phase_word = load_word_bounded(r.phase_area, r.phase_len, 6 * (i / 8));
  for (size_t k = 0; i + k < r.pairs; ++k) {
    amp[k] = static_cast<uint32_t>(amp_word >> (5 * k)) & 31;
    phase[k] = static_cast<uint32_t>(phase_word >> (6 * k)) & 63;
  }
  return finish_distance(q, amp, phase, i, r.pairs, t, a, b);
}

}  // namespace

DotAndSquares qam_distance_packed56_avx2(const float* q, const SlidingRecord& r, const FloatDistanceTables& t) {
  const size_t pairs = r.pairs;
  auto step = [&](size_t g, Acc8& acc) {
    codes_step8(q, group_codes(load_word(r.amp_area, r.amp_len, 5 * g), amp_bytes(), amp_shift(), 31),
                group_codes(load_word(r.phase_area, r.phase_len, 6 * g), phase_bytes(), phase_shift(), 63), 8 * g, t,
                acc);
  };
  Acc8 a, b;
  size_t i = 0;
  for (; i + 16 <= pairs; i += 16) {
    step(i / 8, a);
    step(i / 8 + 1, b);
  }
  if (i + 8 <= pairs) {
    step(i / 8, a);
    i += 8;
  }
  return finish_packed56(q, r, i, t, a, b);
}

DotAndSquares qam_distance_packed56_finish8(const float* q, const SlidingRecord& r, const float* dot8, const float* sq8,
                                            size_t i, const FloatDistanceTables& t) {
  Acc8 a, b;
  a.dot = _mm256_loadu_ps(dot8);
  a.sq = _mm256_loadu_ps(sq8);
  return finish_packed56(q, r, i, t, a, b);
}

}  // namespace zorbet::qam
