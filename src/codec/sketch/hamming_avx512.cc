// AVX-512 Hamming rows: VPOPCNTQ over eight words at a time, the last
// partial block through a masked load, so every row width takes the same
// path.
#include <immintrin.h>

// GCC 12's AVX-512 headers fill the unused source of their extracts and
// casts with an undefined vector, which -Wmaybe-uninitialized reports once
// inlined here; nothing of ours is uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "codec/sketch/hamming_kernels.h"

namespace zorbet::hamming_internal {
namespace {

inline uint64_t lane_sum(__m512i v) {
  const __m256i q = _mm256_add_epi64(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(h)) + static_cast<uint64_t>(_mm_extract_epi64(h, 1));
}

}  // namespace

void hamming_rows_avx512(const uint64_t* matrix, size_t stride, const uint64_t* query, size_t words, size_t rows,
                         uint16_t* out) {
  const size_t full = words / 8 * 8;
  const __mmask8 tail = static_cast<__mmask8>((1u << (words - full)) - 1);
  const __m512i q_tail = _mm512_maskz_loadu_epi64(tail, query + full);
  for (size_t j = 0; j < rows; ++j) {
    const uint64_t* row = matrix + j * stride;
    __m512i acc = _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_maskz_loadu_epi64(tail, row + full), q_tail));
    for (size_t w = 0; w < full; w += 8) {
      const __m512i x = _mm512_xor_si512(_mm512_loadu_si512(row + w), _mm512_loadu_si512(query + w));
      acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(x));
    }
    out[j] = clamp_distance(lane_sum(acc));
  }
}

}  // namespace zorbet::hamming_internal
