// AVX-512 VNNI kernel of the UPQ int8 dot product. vpdpbusd multiplies
// unsigned by signed bytes, so the query is shifted to q + 128 and 128 times
// the row's sum taken off again: sum (q + 128) b - sum 128 b = sum q b,
// exactly, in wrapping 32-bit lanes as the scalar twin sums.
#include <immintrin.h>

#include "codec/upq/upq_int8_kernels.h"

namespace zorbet::upq_int8_internal {

int32_t int8_dot_avx512(const int8_t* a, const int8_t* b, size_t n) {
  const __m512i bias = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i acc = _mm512_setzero_si512();
  __m512i corr = _mm512_setzero_si512();
  size_t j = 0;
  for (; j + 64 <= n; j += 64) {
    const __m512i qa = _mm512_xor_si512(_mm512_loadu_si512(a + j), bias);
    const __m512i rb = _mm512_loadu_si512(b + j);
    acc = _mm512_dpbusd_epi32(acc, qa, rb);
    corr = _mm512_dpbusd_epi32(corr, bias, rb);
  }
  if (j < n) {
    // Lanes past n load as 0 on both sides and add nothing.
    const __mmask64 m = _cvtu64_mask64((~uint64_t{0}) >> (64 - (n - j)));
    const __m512i qa = _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, a + j), bias);
    const __m512i rb = _mm512_maskz_loadu_epi8(m, b + j);
    acc = _mm512_dpbusd_epi32(acc, qa, rb);
    corr = _mm512_dpbusd_epi32(corr, bias, rb);
  }
  alignas(64) uint32_t lanes[16];
  _mm512_store_si512(lanes, _mm512_sub_epi32(acc, corr));
  uint32_t sum = 0;
  for (const uint32_t l : lanes) sum += l;
  return static_cast<int32_t>(sum);
}

}  // namespace zorbet::upq_int8_internal
