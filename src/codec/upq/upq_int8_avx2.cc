// AVX2 + FMA kernels of the UPQ int8 row and dot product. Every value goes
// through the scalar definition's operations in the same order (the sum of
// squares stays sequential), so the results equal the scalar twins'.
#include <immintrin.h>

#include <cmath>
#include <vector>

#include "codec/upq/upq_geometry.h"
#include "codec/upq/upq_int8_kernels.h"

namespace zorbet::upq_int8_internal {

namespace {

// Rounds half away from zero exactly: v - trunc(v) is exact in f32.
inline __m256 round_half_away(__m256 v) {
  // Truncate toward zero, then add one unit with v's sign when the dropped fraction is at least
  // 0.5. For v = -2.5: t = -2, frac = 0.5, step = 1.0 with the sign bit set gives -1.0, so the
  // result is -3. For v = -2.4, step is 0 and ORing in the sign gives -0.0, so the result is t.
  const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 sign = _mm256_and_ps(v, _mm256_set1_ps(-0.0f));
  const __m256 frac = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(v, t));
  const __m256 step = _mm256_and_ps(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ), _mm256_set1_ps(1.0f));
  return _mm256_add_ps(t, _mm256_or_ps(step, sign));
}

// Eight values times k, quantised to int32 lanes in [-127, 127]; NaN as 0.
inline __m256i quantize8(__m256 x, __m256 k) {
  const __m256 v = _mm256_mul_ps(x, k);
  __m256 r = round_half_away(v);
  // An ordered self-compare is false only for NaN, so this zeroes NaN lanes before the clamp. The
  // clamped value is a whole number, so the truncating conversion is exact.
  r = _mm256_and_ps(r, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
  r = _mm256_min_ps(_mm256_max_ps(r, _mm256_set1_ps(-127.0f)), _mm256_set1_ps(127.0f));
  return _mm256_cvttps_epi32(r);
}

}  // namespace

float int8_row_avx2(const UpqRowTables& t, const uint8_t* record, int8_t* out, size_t* bad_pair, uint32_t* bad_code) {
  const size_t pairs = t.num_pairs;
  const size_t dim = 2 * pairs;
  // Reused per thread so repeated calls do not allocate; it only grows.
  thread_local std::vector<float> scratch;
  if (scratch.size() < dim + 8) scratch.resize(dim + 8);
  float* x = scratch.data();
  float s = 0.0f;
  // Codes sit 11 bits apart, so lane l of a block starts at bit 11 * (p + l).
  const __m256i lane_bits = _mm256_setr_epi32(0, 11, 22, 33, 44, 55, 66, 77);
  const __m256i last_cell = _mm256_set1_epi32(static_cast<int>(t.cells) - 1);
  const __m256i code_mask = _mm256_set1_epi32(kUpqMaxCells - 1);
  alignas(32) float terms[8];
  size_t p = 0;
  for (; p + 8 <= pairs; p += 8) {
    const __m256i bit = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(11 * p)), lane_bits);
    // Gathers four bytes starting at byte bit >> 3 (scale 1 allows unaligned starts), then shifts
    // right by bit & 7 and masks. For pair 3: bit 33, byte 4, shift 1.
    const __m256i word = _mm256_i32gather_epi32(reinterpret_cast<const int*>(record), _mm256_srli_epi32(bit, 3), 1);
    const __m256i code =
        _mm256_and_si256(_mm256_srlv_epi32(word, _mm256_and_si256(bit, _mm256_set1_epi32(7))), code_mask);
    // The signed compare against cells - 1 only detects that some lane is bad. The scalar rescan
    // then reports the first bad pair in pair order, so the reported pair and code match the
    // scalar kernel's.
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(code, last_cell)) != 0) {
      for (size_t q = p; q < p + 8; ++q) {
        const uint32_t c = upq_load_code(record, q);
        if (c >= t.cells) {
          *bad_pair = q;
          *bad_code = c;
          return 0.0f;
        }
      }
    }
    // Points are stored as interleaved (x, y) floats, so code c reads floats 2c and 2c + 1.
    const __m256i xi = _mm256_add_epi32(code, code);
    const __m256 px = _mm256_i32gather_ps(t.points, xi, 4);
    const __m256 py = _mm256_i32gather_ps(t.points, _mm256_add_epi32(xi, _mm256_set1_epi32(1)), 4);
    const __m256 sg = _mm256_loadu_ps(t.sigma + p);
    const __m256 x0 = _mm256_mul_ps(sg, px);
    const __m256 x1 = _mm256_mul_ps(sg, py);
    // Each square is formed in the same fma(x0, x0, x1 * x1) shape as the tail, then added lane by
    // lane in pair order.
    _mm256_store_ps(terms, _mm256_fmadd_ps(x0, x0, _mm256_mul_ps(x1, x1)));
    for (int l = 0; l < 8; ++l) s = s + terms[l];
    // The unpacks work within 128-bit halves: lo holds pairs 0,1 | 4,5 and hi holds 2,3 | 6,7 as
    // x0,x1 couples. Joining the low halves gives pairs 0 to 3, and joining the high halves gives
    // 4 to 7.
    const __m256 lo = _mm256_unpacklo_ps(x0, x1);
    const __m256 hi = _mm256_unpackhi_ps(x0, x1);
    _mm256_storeu_ps(x + 2 * p, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(x + 2 * p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
  for (; p < pairs; ++p) {
    const uint32_t code = upq_load_code(record, p);
    if (code >= t.cells) {
      *bad_pair = p;
      *bad_code = code;
      return 0.0f;
    }
    const float x0 = t.sigma[p] * t.points[2 * size_t{code}];
    const float x1 = t.sigma[p] * t.points[2 * size_t{code} + 1];
    x[2 * p] = x0;
    x[2 * p + 1] = x1;
    s = s + std::fma(x0, x0, x1 * x1);
  }

  // An all-zero row has s = 0; the 1e-12 floor keeps inv finite (1e12), and the components stay 0.
  const float inv = 1.0f / std::fmax(std::sqrt(s), 1e-12f);
  const __m256 vinv = _mm256_set1_ps(inv);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 vm = _mm256_setzero_ps();
  size_t j = 0;
  for (; j + 8 <= dim; j += 8) {
    const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + j), vinv);
    _mm256_storeu_ps(x + j, v);
    // max_ps returns its second operand when either is NaN: NaNs are skipped.
    vm = _mm256_max_ps(_mm256_and_ps(v, abs_mask), vm);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, vm);
  // m starts at 0, and no lane of vm can be NaN, so the result is the largest finite magnitude.
  float m = 0.0f;
  for (const float l : lanes) {
    if (l > m) m = l;
  }
  for (; j < dim; ++j) {
    x[j] = x[j] * inv;
    const float a = std::fabs(x[j]);
    if (a > m) m = a;
  }

  // Maps the largest magnitude to 127. For m = 0.5, k = 254, so 0.5 quantises to 127 and the
  // returned scale is 1/254.
  const float k = 127.0f / std::fmax(m, 1e-12f);
  const __m256 vk = _mm256_set1_ps(k);
  // The two packs interleave 128-bit halves and leave dwords in the order a0-3, b0-3, c0-3, d0-3,
  // a4-7, b4-7, c4-7, d4-7. This permutation puts them back into element order. The packs never
  // saturate because every value is already within [-127, 127].
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  j = 0;
  for (; j + 32 <= dim; j += 32) {
    const __m256i a = quantize8(_mm256_loadu_ps(x + j), vk);
    const __m256i b = quantize8(_mm256_loadu_ps(x + j + 8), vk);
    const __m256i c = quantize8(_mm256_loadu_ps(x + j + 16), vk);
    const __m256i d = quantize8(_mm256_loadu_ps(x + j + 24), vk);
    const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), _mm256_permutevar8x32_epi32(packed, order));
  }
  // The tail uses quantize_one, which applies the same rounding, NaN and clamp rules as quantize8.
  for (; j < dim; ++j) out[j] = quantize_one(x[j] * k);
  return 1.0f / k;
}

// Sign-extends 32 bytes per step to int16. madd_epi16 adds each pair of products into int32; the
// largest pair, 2 * 128 * 128 = 32768, fits.
int32_t int8_dot_avx2(const int8_t* a, const int8_t* b, size_t n) {
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  size_t j = 0;
  for (; j + 32 <= n; j += 32) {
    const __m256i a0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j)));
    const __m256i b0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j)));
    const __m256i a1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j + 16)));
    const __m256i b1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j + 16)));
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(a0, b0));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(a1, b1));
  }
  const __m256i acc = _mm256_add_epi32(acc0, acc1);
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  // 0x4E swaps the 64-bit halves and 0xB1 swaps adjacent dwords, which leaves the total of all
  // four lanes in lane 0.
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
  // The unsigned sum wraps modulo 2^32 just as the vector adds do, so the result is defined for
  // every input.
  for (; j < n; ++j) sum += static_cast<uint32_t>(int32_t{a[j]} * int32_t{b[j]});
  return static_cast<int32_t>(sum);
}

// |b| (unsigned) times a with b's sign: exact while a holds no -128 (b may):
// each pair of products is at most 2 * 128 * 127 and fits the 16-bit
// multiply-add unsaturated.
int32_t int8_dot_avx2_query(const int8_t* a, const int8_t* b, size_t n) {
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  size_t j = 0;
  for (; j + 64 <= n; j += 64) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j + 32));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + j + 32));
    // abs of -128 is 0x80, which maddubs reads as an unsigned 128, so b may hold -128. sign_epi8
    // negates a where b is negative and zeroes it where b is zero.
    const __m256i p0 = _mm256_maddubs_epi16(_mm256_abs_epi8(b0), _mm256_sign_epi8(a0, b0));
    const __m256i p1 = _mm256_maddubs_epi16(_mm256_abs_epi8(b1), _mm256_sign_epi8(a1, b1));
    // Multiplying by ones widens the saturating int16 pair sums into int32.
    acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(p0, ones));
    acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(p1, ones));
  }
  const __m256i acc = _mm256_add_epi32(acc0, acc1);
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  uint32_t sum = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
  // Handles the n mod 64 bytes left over by the 64-byte loop.
  for (; j < n; ++j) sum += static_cast<uint32_t>(int32_t{a[j]} * int32_t{b[j]});
  return static_cast<int32_t>(sum);
}

}  // namespace zorbet::upq_int8_internal
