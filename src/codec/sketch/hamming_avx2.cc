// AVX2 Hamming rows: a 16-entry nibble table gives each byte's popcount,
// bytes are summed into 64-bit lanes with SAD, four 32-byte blocks per step
// (a byte holds at most 4 * 8), then single blocks, then 64-bit popcounts
// for the last words. Rows narrower than 20 words gain nothing from it and
// use the 64-bit popcount instruction alone; the widths of real spaces, 6
// and 12 words, with the query held in registers and four rows in flight.
#include <immintrin.h>

#include "codec/sketch/hamming_kernels.h"

namespace zorbet::hamming_internal {
namespace {

inline __m256i byte_popcounts(__m256i v, __m256i table, __m256i low_mask) {
  const __m256i lo = _mm256_and_si256(v, low_mask);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_mask);
  return _mm256_add_epi8(_mm256_shuffle_epi8(table, lo), _mm256_shuffle_epi8(table, hi));
}

inline __m256i xor_block(const uint64_t* row, const uint64_t* query) {
  return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query)));
}

uint64_t nibble_distance(const uint64_t* row, const uint64_t* query, size_t words) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                                         0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low_mask = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = zero;
  size_t w = 0;
  for (; w + 16 <= words; w += 16) {
    __m256i bytes = byte_popcounts(xor_block(row + w, query + w), table, low_mask);
    bytes = _mm256_add_epi8(bytes, byte_popcounts(xor_block(row + w + 4, query + w + 4), table, low_mask));
    bytes = _mm256_add_epi8(bytes, byte_popcounts(xor_block(row + w + 8, query + w + 8), table, low_mask));
    bytes = _mm256_add_epi8(bytes, byte_popcounts(xor_block(row + w + 12, query + w + 12), table, low_mask));
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(bytes, zero));
  }
  for (; w + 4 <= words; w += 4) {
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(byte_popcounts(xor_block(row + w, query + w), table, low_mask), zero));
  }
  uint64_t d =
      static_cast<uint64_t>(_mm256_extract_epi64(acc, 0)) + static_cast<uint64_t>(_mm256_extract_epi64(acc, 1)) +
      static_cast<uint64_t>(_mm256_extract_epi64(acc, 2)) + static_cast<uint64_t>(_mm256_extract_epi64(acc, 3));
  for (; w < words; ++w) d += static_cast<uint64_t>(_mm_popcnt_u64(row[w] ^ query[w]));
  return d;
}

uint64_t popcnt_distance(const uint64_t* row, const uint64_t* query, size_t words) {
  uint64_t d = 0;
  for (size_t w = 0; w < words; ++w) d += static_cast<uint64_t>(_mm_popcnt_u64(row[w] ^ query[w]));
  return d;
}

template <size_t W>
void rows_fixed_width(const uint64_t* matrix, size_t stride, const uint64_t* query, size_t rows, uint16_t* out) {
  uint64_t q[W];
  for (size_t w = 0; w < W; ++w) q[w] = query[w];
  size_t j = 0;
  for (; j + 4 <= rows; j += 4) {
    const uint64_t* row = matrix + j * stride;
    uint64_t d[4] = {0, 0, 0, 0};
    for (size_t w = 0; w < W; ++w) {
      for (size_t r = 0; r < 4; ++r) d[r] += static_cast<uint64_t>(_mm_popcnt_u64(row[r * stride + w] ^ q[w]));
    }
    for (size_t r = 0; r < 4; ++r) out[j + r] = static_cast<uint16_t>(d[r]);  // at most 768
  }
  for (; j < rows; ++j) out[j] = clamp_distance(popcnt_distance(matrix + j * stride, q, W));
}

// Bit i set when d[i] <= cut, for 32 distances: unsigned compares as
// min(d, cut) == d, packed to bytes (the pack interleaves the 128-bit
// halves, the permute puts them back in row order).
inline uint32_t at_or_below32(const uint16_t* d, __m256i cut) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 16));
  const __m256i ma = _mm256_cmpeq_epi16(_mm256_min_epu16(a, cut), a);
  const __m256i mb = _mm256_cmpeq_epi16(_mm256_min_epu16(b, cut), b);
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(ma, mb), 0xD8);
  return static_cast<uint32_t>(_mm256_movemask_epi8(packed));
}

}  // namespace

RunMasks run_masks_avx2(const uint16_t* d, size_t n, uint16_t cut, uint16_t limit) {
  if (n < 64) return run_masks_scalar(d, n, cut, limit);
  const __m256i c = _mm256_set1_epi16(static_cast<short>(cut));
  const __m256i l = _mm256_set1_epi16(static_cast<short>(limit));
  RunMasks m;
  m.at_or_below = uint64_t{at_or_below32(d, c)} | uint64_t{at_or_below32(d + 32, c)} << 32;
  m.past = ~(uint64_t{at_or_below32(d, l)} | uint64_t{at_or_below32(d + 32, l)} << 32);
  return m;
}

size_t list_at_or_below_avx2(const uint16_t* d, size_t n, uint32_t first, uint16_t cut, uint16_t limit, uint32_t* out,
                             bool* past) {
  size_t k = 0;
  bool over = false;
  for (size_t r = 0; r < n; r += 64) {
    const size_t len = n - r < 64 ? n - r : 64;
    const RunMasks m = run_masks_avx2(d + r, len, cut, limit);
    over = over || m.past != 0;
    for (uint64_t bits = m.at_or_below; bits != 0; bits &= bits - 1) {
      out[k++] = first + static_cast<uint32_t>(r) + static_cast<uint32_t>(__builtin_ctzll(bits));
    }
  }
  if (over) *past = true;
  return k;
}

void hamming_rows_avx2(const uint64_t* matrix, size_t stride, const uint64_t* query, size_t words, size_t rows,
                       uint16_t* out) {
  if (words == 6) return rows_fixed_width<6>(matrix, stride, query, rows, out);
  if (words == 12) return rows_fixed_width<12>(matrix, stride, query, rows, out);
  if (words >= kAvx2MinWords) {
    for (size_t j = 0; j < rows; ++j) out[j] = clamp_distance(nibble_distance(matrix + j * stride, query, words));
  } else {
    for (size_t j = 0; j < rows; ++j) out[j] = clamp_distance(popcnt_distance(matrix + j * stride, query, words));
  }
}

}  // namespace zorbet::hamming_internal
