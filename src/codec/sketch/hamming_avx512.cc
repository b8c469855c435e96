// AVX-512 Hamming rows: VPOPCNTQ over eight words at a time, the last
// partial block through a masked load, so every row width takes the same
// path. The two sketch widths of real spaces, 384 and 768 bits, have kernels
// of their own: eight rows in flight, each row's word counts packed into a
// 16-bit field so that one reduction sums four rows, and the eight distances
// stored at once. No software prefetch: the rows are one forward stream,
// which the hardware prefetcher follows; prefetching ahead measured slower.
// Also the listing of rows under a cut, by compare and compress.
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

void rows_any_width(const uint64_t* matrix, size_t stride, const uint64_t* query, size_t words, size_t rows,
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

// Per-word bit counts of one row of W words (6 or 12): at most 128 a lane.
template <size_t W>
inline __m512i word_counts(const uint64_t* row, __m512i q0, __m512i q1) {
  if constexpr (W == 6) {
    return _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_maskz_loadu_epi64(0x3F, row), q0));
  } else {
    const __m512i a = _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_loadu_si512(row), q0));
    const __m512i b = _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_maskz_loadu_epi64(0x0F, row + 8), q1));
    return _mm512_add_epi64(a, b);
  }
}

// Four rows' counts, row r in bits [16r, 16r + 16) of every lane; a row's
// total (at most 768) still fits its field after the lanes are summed.
template <size_t W>
inline __m512i packed_counts(const uint64_t* row, size_t stride, __m512i q0, __m512i q1) {
  const __m512i c0 = word_counts<W>(row, q0, q1);
  const __m512i c1 = _mm512_slli_epi64(word_counts<W>(row + stride, q0, q1), 16);
  const __m512i c2 = _mm512_slli_epi64(word_counts<W>(row + 2 * stride, q0, q1), 32);
  const __m512i c3 = _mm512_slli_epi64(word_counts<W>(row + 3 * stride, q0, q1), 48);
  return _mm512_or_si512(_mm512_ternarylogic_epi64(c0, c1, c2, 0xFE), c3);
}

template <size_t W>
void rows_fixed_width(const uint64_t* matrix, size_t stride, const uint64_t* query, size_t rows, uint16_t* out) {
  const __m512i q0 = W == 6 ? _mm512_maskz_loadu_epi64(0x3F, query) : _mm512_loadu_si512(query);
  const __m512i q1 = W == 6 ? _mm512_setzero_si512() : _mm512_maskz_loadu_epi64(0x0F, query + 8);
  const __m512i pick = _mm512_setr_epi64(0, 4, 0, 4, 0, 4, 0, 4);
  size_t j = 0;
  for (; j + 8 <= rows; j += 8) {
    const uint64_t* row = matrix + j * stride;
    const __m512i p0 = packed_counts<W>(row, stride, q0, q1);
    const __m512i p1 = packed_counts<W>(row + 4 * stride, stride, q0, q1);
    // Lanes 0-3: rows 0-3's halves summed; lanes 4-7: rows 4-7's.
    const __m512i t = _mm512_add_epi64(_mm512_shuffle_i64x2(p0, p1, 0x44), _mm512_shuffle_i64x2(p0, p1, 0xEE));
    const __m512i u = _mm512_add_epi64(t, _mm512_permutex_epi64(t, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m512i v = _mm512_add_epi64(u, _mm512_permutex_epi64(u, _MM_SHUFFLE(2, 3, 0, 1)));
    // Lane 0 holds rows 0-3's four distances, lane 4 rows 4-7's.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm512_castsi512_si128(_mm512_permutexvar_epi64(pick, v)));
  }
  if (j < rows) rows_any_width(matrix + j * stride, stride, query, W, rows - j, out + j);
}

}  // namespace

// Sixteen rows a step: the compare gives a mask, the compress packs the
// listed rows' numbers to the front of a register stored whole; no branch a
// row.
size_t list_at_or_below_avx512(const uint16_t* d, size_t n, uint32_t first, uint16_t cut, uint16_t limit, uint32_t* out,
                               bool* past) {
  const __m256i c = _mm256_set1_epi16(static_cast<short>(cut));
  const __m256i l = _mm256_set1_epi16(static_cast<short>(limit));
  const __m512i step = _mm512_set1_epi32(16);
  __m512i rows = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(first)),
                                  _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
  size_t k = 0;
  __mmask16 over = 0;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    const __mmask16 m = _mm256_cmple_epu16_mask(v, c);
    over |= _mm256_cmpgt_epu16_mask(v, l);
    _mm512_storeu_si512(out + k, _mm512_maskz_compress_epi32(m, rows));
    k += static_cast<size_t>(__builtin_popcount(m));
    rows = _mm512_add_epi32(rows, step);
  }
  if (i < n) {
    const auto tail = static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m256i v = _mm256_maskz_loadu_epi16(tail, d + i);
    const __mmask16 m = _mm256_mask_cmple_epu16_mask(tail, v, c);
    over |= _mm256_mask_cmpgt_epu16_mask(tail, v, l);
    _mm512_storeu_si512(out + k, _mm512_maskz_compress_epi32(m, rows));
    k += static_cast<size_t>(__builtin_popcount(m));
  }
  if (over != 0) *past = true;
  return k;
}

void hamming_rows_avx512(const uint64_t* matrix, size_t stride, const uint64_t* query, size_t words, size_t rows,
                         uint16_t* out) {
  if (words == 6) return rows_fixed_width<6>(matrix, stride, query, rows, out);
  if (words == 12) return rows_fixed_width<12>(matrix, stride, query, rows, out);
  rows_any_width(matrix, stride, query, words, rows, out);
}

}  // namespace zorbet::hamming_internal
