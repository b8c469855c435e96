// The rotation's 8-lane kernel: the sign product and the stages of stride 1,
// 2 and 4 inside each 8-value group with lane shuffles, wider strides with
// 8-wide additions and subtractions, then the scaling. Each lane computes
// exactly the scalar expression (a + b for the lower, a - b for the upper
// element of a pair, operands in that order), so the bits match the scalar
// twin.
#include "codec/rotation_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

namespace zorbet::rotation_internal {

namespace {

// One butterfly stage inside each 8-lane group: `swapped` holds each lane's
// partner; lower lanes (mask bit 0) take lane + partner, upper lanes partner
// - lane.
template <int kMask>
inline __m256 stage(__m256 v, __m256 swapped) {
  const __m256 sum = _mm256_add_ps(v, swapped);
  const __m256 diff = _mm256_sub_ps(swapped, v);
  return _mm256_blend_ps(sum, diff, kMask);
}

inline __m256 stages_1_2_4(__m256 v) {
  v = stage<0xAA>(v, _mm256_permute_ps(v, 0xB1));
  v = stage<0xCC>(v, _mm256_permute_ps(v, 0x4E));
  return stage<0xF0>(v, _mm256_permute2f128_ps(v, v, 0x01));
}

}  // namespace

void rotate_blocks_avx2(float* data, const float* signs, size_t len, size_t block, float scale, bool inverse) {
  const __m256 s = _mm256_set1_ps(scale);
  for (size_t start = 0; start < len; start += block) {
    float* x = data + start;
    const float* sg = signs + start;
    for (size_t i = 0; i < block; i += 8) {
      __m256 v = _mm256_loadu_ps(x + i);
      if (!inverse) v = _mm256_mul_ps(v, _mm256_loadu_ps(sg + i));
      _mm256_storeu_ps(x + i, stages_1_2_4(v));
    }
    for (size_t h = 8; h < block; h <<= 1) {
      for (size_t run = 0; run < block; run += 2 * h) {
        for (size_t j = run; j < run + h; j += 8) {
          const __m256 a = _mm256_loadu_ps(x + j);
          const __m256 b = _mm256_loadu_ps(x + j + h);
          _mm256_storeu_ps(x + j, _mm256_add_ps(a, b));
          _mm256_storeu_ps(x + j + h, _mm256_sub_ps(a, b));
        }
      }
    }
    for (size_t i = 0; i < block; i += 8) {
      __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + i), s);
      if (inverse) v = _mm256_mul_ps(v, _mm256_loadu_ps(sg + i));
      _mm256_storeu_ps(x + i, v);
    }
  }
}

}  // namespace zorbet::rotation_internal

#endif
