// The eight-lane UPQ prepared distance: lane l carries record l's two sums
// through every pair in order, with the operations of the scalar twin (one
// fused multiply-add per term), so each lane's bits are the scalar ones.
#include "codec/upq/upq_batch_distance.h"

#if defined(__x86_64__) && defined(__GNUC__)

#include <immintrin.h>

#include <cstring>
#include <limits>
#include <vector>

#include "codec/upq/upq_geometry.h"

namespace zorbet::upq_batch_internal {

namespace {

constexpr size_t kLanes = 8;

// Codes of eight records, pair-major: codes[i * 8 + l] is pair i of lane l.
std::vector<uint16_t>& code_block() {
  thread_local std::vector<uint16_t> block;
  return block;
}

// Pair codes of one record into lane `l` of the block: whole groups of
// eight codes (88 bits, 11 bytes) from two overlapping 64-bit reads that
// stay inside the group, the rest one by one.
void unpack_lane(const uint8_t* r, size_t pairs, size_t l, uint16_t* codes) {
  size_t i = 0;
  for (; i + 8 <= pairs; i += 8) {
    const uint8_t* p = r + 11 * (i / 8);
    uint64_t lo, hi;
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, p + 3, 8);
    for (size_t k = 0; k < 5; ++k) codes[(i + k) * kLanes + l] = static_cast<uint16_t>((lo >> (11 * k)) & 0x7FF);
    for (size_t k = 5; k < 8; ++k) codes[(i + k) * kLanes + l] = static_cast<uint16_t>((hi >> (11 * k - 24)) & 0x7FF);
  }
  for (; i < pairs; ++i) codes[i * kLanes + l] = static_cast<uint16_t>(upq_load_code(r, i));
}

}  // namespace

void distances_avx2(const BatchTables& t, const ByteSpan* records, size_t n, float* out) {
  std::vector<uint16_t>& codes = code_block();
  if (codes.size() < t.pairs * kLanes) codes.resize(t.pairs * kLanes);
  const __m256i cells = _mm256_set1_epi32(static_cast<int>(t.cells));
  const double* cell_pairs = reinterpret_cast<const double*>(t.points);
  const __m256d every = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    bool short_record = false;
    for (size_t l = 0; l < kLanes; ++l) short_record = short_record || records[j + l].size() < t.record_len;
    if (short_record) {
      distances_scalar(t, records + j, kLanes, out + j);
      continue;
    }
    for (size_t l = 0; l < kLanes; ++l) unpack_lane(records[j + l].data(), t.pairs, l, codes.data());
    __m256 sq = _mm256_setzero_ps(), dot = _mm256_setzero_ps();
    __m256i bad = _mm256_setzero_si256();
    for (size_t i = 0; i < t.pairs; ++i) {
      const __m256i code =
          _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes.data() + i * kLanes)));
      // A code past the cells reads cell 0 instead; its lane is dropped below.
      const __m256i past = _mm256_cmpgt_epi32(code, _mm256_sub_epi32(cells, _mm256_set1_epi32(1)));
      bad = _mm256_or_si256(bad, past);
      // Each cell's (x, y) as one 64-bit element: two gathers of four, then
      // the halves deinterleaved back into lane order.
      const __m256i at = _mm256_andnot_si256(past, code);
      const __m256 g0 = _mm256_castpd_ps(
          _mm256_mask_i32gather_pd(_mm256_setzero_pd(), cell_pairs, _mm256_castsi256_si128(at), every, 8));
      const __m256 g1 = _mm256_castpd_ps(
          _mm256_mask_i32gather_pd(_mm256_setzero_pd(), cell_pairs, _mm256_extracti128_si256(at, 1), every, 8));
      const __m256 x = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(g0, g1, 0x88)), 0xD8));
      const __m256 y = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(g0, g1, 0xDD)), 0xD8));
      const __m256 s = _mm256_set1_ps(t.sigma[i]);
      const __m256 px = _mm256_mul_ps(s, x), py = _mm256_mul_ps(s, y);
      sq = _mm256_add_ps(sq, _mm256_fmadd_ps(px, px, _mm256_mul_ps(py, py)));
      dot = _mm256_add_ps(
          dot, _mm256_fmadd_ps(px, _mm256_set1_ps(t.q[2 * i]), _mm256_mul_ps(py, _mm256_set1_ps(t.q[2 * i + 1]))));
    }
    alignas(32) float sq_lanes[kLanes], dot_lanes[kLanes];
    alignas(32) int32_t bad_lanes[kLanes];
    _mm256_store_ps(sq_lanes, sq);
    _mm256_store_ps(dot_lanes, dot);
    _mm256_store_si256(reinterpret_cast<__m256i*>(bad_lanes), bad);
    for (size_t l = 0; l < kLanes; ++l) {
      out[j + l] =
          bad_lanes[l] != 0 ? std::numeric_limits<float>::infinity() : finish_distance(t, sq_lanes[l], dot_lanes[l]);
    }
  }
  if (j < n) distances_scalar(t, records + j, n - j, out + j);
}

}  // namespace zorbet::upq_batch_internal

#else

namespace zorbet::upq_batch_internal {

void distances_avx2(const BatchTables& t, const ByteSpan* records, size_t n, float* out) {
  distances_scalar(t, records, n, out);
}

}  // namespace zorbet::upq_batch_internal

#endif
