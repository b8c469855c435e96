// The rotation's 16-lane kernel: as the 8-lane one, with the stages of stride
// 1 to 8 inside each 16-value group. Blocks of 8 go to the 8-lane kernel.
// Bit-identical to the scalar twin for the same reason.

// GCC 12's AVX-512 intrinsics pass a deliberately self-initialised
// "undefined" vector as the unused merge source, which the uninitialised-use
// warnings flag once the intrinsics are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "codec/rotation_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

namespace zorbet::rotation_internal {

namespace {

template <__mmask16 kMask>
inline __m512 stage(__m512 v, __m512 swapped) {
  const __m512 sum = _mm512_add_ps(v, swapped);
  const __m512 diff = _mm512_sub_ps(swapped, v);
  return _mm512_mask_blend_ps(kMask, sum, diff);
}

inline __m512 stages_1_to_8(__m512 v) {
  v = stage<0xAAAA>(v, _mm512_permute_ps(v, 0xB1));
  v = stage<0xCCCC>(v, _mm512_permute_ps(v, 0x4E));
  v = stage<0xF0F0>(v, _mm512_shuffle_f32x4(v, v, 0xB1));
  return stage<0xFF00>(v, _mm512_shuffle_f32x4(v, v, 0x4E));
}

}  // namespace

void rotate_blocks_avx512(float* data, const float* signs, size_t len, size_t block, float scale, bool inverse) {
  if (block < 16) {
    rotate_blocks_avx2(data, signs, len, block, scale, inverse);
    return;
  }
  const __m512 s = _mm512_set1_ps(scale);
  for (size_t start = 0; start < len; start += block) {
    float* x = data + start;
    const float* sg = signs + start;
    for (size_t i = 0; i < block; i += 16) {
      __m512 v = _mm512_loadu_ps(x + i);
      if (!inverse) v = _mm512_mul_ps(v, _mm512_loadu_ps(sg + i));
      _mm512_storeu_ps(x + i, stages_1_to_8(v));
    }
    for (size_t h = 16; h < block; h <<= 1) {
      for (size_t run = 0; run < block; run += 2 * h) {
        for (size_t j = run; j < run + h; j += 16) {
          const __m512 a = _mm512_loadu_ps(x + j);
          const __m512 b = _mm512_loadu_ps(x + j + h);
          _mm512_storeu_ps(x + j, _mm512_add_ps(a, b));
          _mm512_storeu_ps(x + j + h, _mm512_sub_ps(a, b));
        }
      }
    }
    for (size_t i = 0; i < block; i += 16) {
      __m512 v = _mm512_mul_ps(_mm512_loadu_ps(x + i), s);
      if (inverse) v = _mm512_mul_ps(v, _mm512_loadu_ps(sg + i));
      _mm512_storeu_ps(x + i, v);
    }
  }
}

}  // namespace zorbet::rotation_internal

#endif
