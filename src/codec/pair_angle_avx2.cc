// The pair angle's 8-lane kernel: eight pairs deinterleaved from two loads,
// then lane by lane exactly the scalar twin's operations (no fused
// multiply-add), the doubtful lanes gathered from a mask.
#include "codec/pair_angle.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

namespace zorbet {

using namespace pair_angle_internal;

size_t pair_angle_steps_avx2(const float* xy, size_t pairs, const float* factors, size_t factor_stride, int32_t* steps,
                             uint32_t* doubtful) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 smallest = _mm256_set1_ps(kSmallest), largest = _mm256_set1_ps(kLargest);
  const __m256 half_pi = _mm256_set1_ps(kHalfPi), pi = _mm256_set1_ps(kPi);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 edge = _mm256_set1_ps(0.5f - kAngleMargin);
  size_t count = 0;
  size_t i = 0;
  // Only whole groups of eight pairs run here; a remainder of fewer than eight goes to the scalar
  // twin after the loop.
  for (; i + 8 <= pairs; i += 8) {
    // a holds pairs i..i+3 and b holds pairs i+4..i+7, each as x then y.
    const __m256 a = _mm256_loadu_ps(xy + 2 * i), b = _mm256_loadu_ps(xy + 2 * i + 8);
    // Pairs 0 1 4 5 | 2 3 6 7 after the shuffles; the 64-bit permute puts
    // them in order.
    const __m256 x = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
    // Mask 0xDD takes the odd floats, the y coordinates, in the same order as x.
    const __m256 y = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
    // Clearing the sign bit gives the absolute value, as fabs does.
    const __m256 ax = _mm256_andnot_ps(sign, x), ay = _mm256_andnot_ps(sign, y);
    const __m256 x_larger = _mm256_cmp_ps(ax, ay, _CMP_GT_OQ);
    // blendv takes its second operand where the mask is set, so mx is ax exactly where ax > ay,
    // matching the scalar ternaries.
    const __m256 mx = _mm256_blendv_ps(ay, ax, x_larger);
    const __m256 mn = _mm256_blendv_ps(ax, ay, x_larger);
    const __m256 covered =
        _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(ax, largest, _CMP_LE_OQ), _mm256_cmp_ps(ay, largest, _CMP_LE_OQ)),
                      _mm256_cmp_ps(mx, smallest, _CMP_GE_OQ));
    const __m256 t = _mm256_div_ps(mn, mx);
    const __m256 s = _mm256_mul_ps(t, t);
    __m256 p = _mm256_set1_ps(kAtan[7]);
    // A separate multiply and add, never fused, so each rounding matches the scalar Horner loop.
    for (int k = 6; k >= 0; --k) p = _mm256_add_ps(_mm256_mul_ps(p, s), _mm256_set1_ps(kAtan[k]));
    __m256 r = _mm256_mul_ps(p, t);
    r = _mm256_blendv_ps(r, _mm256_sub_ps(half_pi, r), _mm256_cmp_ps(ay, ax, _CMP_GT_OQ));
    r = _mm256_blendv_ps(r, _mm256_sub_ps(pi, r), _mm256_cmp_ps(x, zero, _CMP_LT_OQ));
    // XOR with y's sign bit negates r where y is negative or -0.0, matching signbit.
    r = _mm256_xor_ps(r, _mm256_and_ps(y, sign));
    // Stride 0 broadcasts the single factor; stride 1 reads eight consecutive factors.
    const __m256 f = factor_stride == 0 ? _mm256_set1_ps(factors[0]) : _mm256_loadu_ps(factors + i);
    const __m256 v = _mm256_mul_ps(r, f);
    // Rounds half to even, as nearbyint does under the default rounding mode.
    const __m256 n = _mm256_round_ps(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 d = _mm256_andnot_ps(sign, _mm256_sub_ps(v, n));
    // A NaN distance fails the ordered compare and leaves the lane unsettled.
    const __m256 settled = _mm256_and_ps(covered, _mm256_cmp_ps(d, edge, _CMP_LE_OQ));
    // n already holds an integer, so the conversion is exact; the all-ones or all-zeros mask
    // writes 0 for each doubtful lane, as the scalar twin does.
    const __m256i step = _mm256_and_si256(_mm256_cvtps_epi32(n), _mm256_castps_si256(settled));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(steps + i), step);
    // Bit k of the movemask is lane k's sign bit; inverting it and keeping the low eight bits
    // marks the doubtful lanes.
    unsigned open = ~static_cast<unsigned>(_mm256_movemask_ps(settled)) & 0xFFu;
    while (open != 0) {
      // The lowest set bit is taken first and cleared each turn, so the indices come out
      // ascending.
      doubtful[count++] = static_cast<uint32_t>(i + static_cast<size_t>(__builtin_ctz(open)));
      open &= open - 1;
    }
  }
  if (i < pairs) {
    const size_t tail = pair_angle_steps_scalar(xy + 2 * i, pairs - i, factors + i * factor_stride, factor_stride,
                                                steps + i, doubtful + count);
    // The scalar call numbers the tail from 0; adding i makes the indices absolute, and they still
    // follow the earlier groups in ascending order.
    for (size_t k = 0; k < tail; ++k) doubtful[count + k] += static_cast<uint32_t>(i);
    count += tail;
  }
  return count;
}

}  // namespace zorbet

#else

namespace zorbet {

size_t pair_angle_steps_avx2(const float* xy, size_t pairs, const float* factors, size_t factor_stride, int32_t* steps,
                             uint32_t* doubtful) {
  // Outside x86-64 GCC-compatible builds, the AVX2 entry point is the scalar twin.
  return pair_angle_steps_scalar(xy, pairs, factors, factor_stride, steps, doubtful);
}

}  // namespace zorbet

#endif
