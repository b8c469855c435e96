// AVX-512 bulk kernel for BLAKE3: sixteen inputs are compressed side by side,
// one 32-bit lane of a zmm register per input, so each vector holds the same
// state word of sixteen inputs. Built with -mavx512f -mavx512vl; only called
// after a CPUID check.
//
// With 32 vector registers the sixteen state vectors never leave registers,
// and the rotations are single instructions, so plain intrinsics compile to
// tight code here (unlike the AVX2 kernel, which needed hand-written rounds).
#include <immintrin.h>

#include <utility>

// GCC 12's AVX-512 intrinsics pass a deliberately self-initialised
// "undefined" vector as the unused merge source, which the uninitialised-use
// warnings flag once the intrinsics are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "base/blake3/blake3_kernels.h"

namespace zorbet::blake3_internal {
namespace {

constexpr size_t kLanes = 16;

#define ZB3_INLINE inline __attribute__((always_inline))

ZB3_INLINE __m512i set1(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
ZB3_INLINE __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }

// Half of the mixing function on one (a, b, c, d) quad with message word x:
// a += x + b; d = rotr(d ^ a); c += d; b = rotr(b ^ c).
template <int RotD, int RotB>
ZB3_INLINE void half_mix(__m512i& a, __m512i& b, __m512i& c, __m512i& d, __m512i x) {
  a = add(add(a, x), b);
  d = _mm512_ror_epi32(_mm512_xor_si512(d, a), RotD);
  c = add(c, d);
  b = _mm512_ror_epi32(_mm512_xor_si512(b, c), RotB);
}

template <size_t R>
ZB3_INLINE void round16(__m512i v[16], const __m512i m[16]) {
  constexpr const auto& w = kSchedule[R];
  // Columns (0,4,8,12) (1,5,9,13) (2,6,10,14) (3,7,11,15).
  half_mix<16, 12>(v[0], v[4], v[8], v[12], m[w[0]]);
  half_mix<16, 12>(v[1], v[5], v[9], v[13], m[w[2]]);
  half_mix<16, 12>(v[2], v[6], v[10], v[14], m[w[4]]);
  half_mix<16, 12>(v[3], v[7], v[11], v[15], m[w[6]]);
  half_mix<8, 7>(v[0], v[4], v[8], v[12], m[w[1]]);
  half_mix<8, 7>(v[1], v[5], v[9], v[13], m[w[3]]);
  half_mix<8, 7>(v[2], v[6], v[10], v[14], m[w[5]]);
  half_mix<8, 7>(v[3], v[7], v[11], v[15], m[w[7]]);
  // Diagonals (0,5,10,15) (1,6,11,12) (2,7,8,13) (3,4,9,14).
  half_mix<16, 12>(v[0], v[5], v[10], v[15], m[w[8]]);
  half_mix<16, 12>(v[1], v[6], v[11], v[12], m[w[10]]);
  half_mix<16, 12>(v[2], v[7], v[8], v[13], m[w[12]]);
  half_mix<16, 12>(v[3], v[4], v[9], v[14], m[w[14]]);
  half_mix<8, 7>(v[0], v[5], v[10], v[15], m[w[9]]);
  half_mix<8, 7>(v[1], v[6], v[11], v[12], m[w[11]]);
  half_mix<8, 7>(v[2], v[7], v[8], v[13], m[w[13]]);
  half_mix<8, 7>(v[3], v[4], v[9], v[14], m[w[15]]);
}

template <size_t... R>
ZB3_INLINE void rounds16(__m512i v[16], const __m512i m[16], std::index_sequence<R...>) {
  (round16<R>(v, m), ...);
}

// Transposes a 16x16 matrix of 32-bit words held as sixteen row vectors.
ZB3_INLINE void transpose16(__m512i r[16]) {
  // Within each 128-bit lane k, t[g][j] ends up holding word 4k+j of rows
  // 4g .. 4g+3.
  __m512i t[4][4];
  for (size_t g = 0; g < 4; ++g) {
    const __m512i ab_lo = _mm512_unpacklo_epi32(r[4 * g], r[4 * g + 1]);
    const __m512i ab_hi = _mm512_unpackhi_epi32(r[4 * g], r[4 * g + 1]);
    const __m512i cd_lo = _mm512_unpacklo_epi32(r[4 * g + 2], r[4 * g + 3]);
    const __m512i cd_hi = _mm512_unpackhi_epi32(r[4 * g + 2], r[4 * g + 3]);
    t[g][0] = _mm512_unpacklo_epi64(ab_lo, cd_lo);
    t[g][1] = _mm512_unpackhi_epi64(ab_lo, cd_lo);
    t[g][2] = _mm512_unpacklo_epi64(ab_hi, cd_hi);
    t[g][3] = _mm512_unpackhi_epi64(ab_hi, cd_hi);
  }
  // Gather lane k of t[0..3][j] into one vector: word 4k+j of all rows.
  for (size_t j = 0; j < 4; ++j) {
    const __m512i u0 = _mm512_shuffle_i32x4(t[0][j], t[1][j], 0x44);  // lanes 0,1 | 0,1
    const __m512i u1 = _mm512_shuffle_i32x4(t[0][j], t[1][j], 0xEE);  // lanes 2,3 | 2,3
    const __m512i v0 = _mm512_shuffle_i32x4(t[2][j], t[3][j], 0x44);
    const __m512i v1 = _mm512_shuffle_i32x4(t[2][j], t[3][j], 0xEE);
    r[j] = _mm512_shuffle_i32x4(u0, v0, 0x88);       // lanes 0,2 | 0,2
    r[4 + j] = _mm512_shuffle_i32x4(u0, v0, 0xDD);   // lanes 1,3 | 1,3
    r[8 + j] = _mm512_shuffle_i32x4(u1, v1, 0x88);
    r[12 + j] = _mm512_shuffle_i32x4(u1, v1, 0xDD);
  }
}

// Loads block `offset` of all sixteen inputs as 16 word vectors.
ZB3_INLINE void load_message(const uint8_t* const in[kLanes], size_t offset, __m512i m[16]) {
  for (size_t i = 0; i < kLanes; ++i) m[i] = _mm512_loadu_si512(in[i] + offset);
  transpose16(m);
}

// Writes the chaining values held one word per vector (h[0..7], lane i =
// input i) as `lanes` consecutive 32-byte values.
ZB3_INLINE void store_cvs(const __m512i h[8], size_t lanes, uint8_t* out) {
  // As in transpose16, but with eight rows: t[g][j] lane k holds words
  // 4g .. 4g+3 of input 4k+j.
  __m512i t[2][4];
  for (size_t g = 0; g < 2; ++g) {
    const __m512i ab_lo = _mm512_unpacklo_epi32(h[4 * g], h[4 * g + 1]);
    const __m512i ab_hi = _mm512_unpackhi_epi32(h[4 * g], h[4 * g + 1]);
    const __m512i cd_lo = _mm512_unpacklo_epi32(h[4 * g + 2], h[4 * g + 3]);
    const __m512i cd_hi = _mm512_unpackhi_epi32(h[4 * g + 2], h[4 * g + 3]);
    t[g][0] = _mm512_unpacklo_epi64(ab_lo, cd_lo);
    t[g][1] = _mm512_unpackhi_epi64(ab_lo, cd_lo);
    t[g][2] = _mm512_unpacklo_epi64(ab_hi, cd_hi);
    t[g][3] = _mm512_unpackhi_epi64(ab_hi, cd_hi);
  }
  // Pair lane k of t[0][j] with lane k of t[1][j]: qwords {0,1} then {8,9}
  // give input j, {2,3} then {10,11} input 4+j, and so on.
  const __m512i pick_lo = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
  const __m512i pick_hi = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
  for (size_t j = 0; j < 4; ++j) {
    const __m512i lo = _mm512_permutex2var_epi64(t[0][j], pick_lo, t[1][j]);  // inputs j, 4+j
    const __m512i hi = _mm512_permutex2var_epi64(t[0][j], pick_hi, t[1][j]);  // 8+j, 12+j
    const __m256i cv[4] = {_mm512_castsi512_si256(lo), _mm512_extracti64x4_epi64(lo, 1),
                           _mm512_castsi512_si256(hi), _mm512_extracti64x4_epi64(hi, 1)};
    for (size_t q = 0; q < 4; ++q) {
      const size_t input = 4 * q + j;
      if (input < lanes) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * input), cv[q]);
      }
    }
  }
}

// Hashes sixteen inputs; lanes past `lanes` hold valid dummy pointers and
// their results are not stored.
void hash16(const uint8_t* const in[kLanes], size_t lanes, size_t blocks, uint64_t counter,
            bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
            uint8_t* out) {
  __m512i h[8];
  for (size_t i = 0; i < 8; ++i) h[i] = set1(kIv[i]);
  const __m512i base_lo = set1(static_cast<uint32_t>(counter));
  const __m512i step = increment_counter
                           ? _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
                           : _mm512_setzero_si512();
  const __m512i ctr_lo = add(base_lo, step);
  // Lanes whose low word wrapped carry into the high word.
  const __mmask16 carry = _mm512_cmplt_epu32_mask(ctr_lo, base_lo);
  const __m512i base_hi = set1(static_cast<uint32_t>(counter >> 32));
  const __m512i ctr_hi = _mm512_mask_add_epi32(base_hi, carry, base_hi, set1(1));
  const __m512i block_len = set1(static_cast<uint32_t>(kBlockLen));
  for (size_t b = 0; b < blocks; ++b) {
    uint32_t f = flags;
    if (b == 0) f |= flags_start;
    if (b + 1 == blocks) f |= flags_end;
    if (blocks > 1) {
      // Sixteen interleaved streams 1 KiB apart defeat the hardware
      // prefetcher, so fetch the same block of the next sixteen chunks
      // (which a bulk caller hashes next). Prefetching past the end of the
      // input is harmless; the address is formed as an integer to keep it
      // legal C++.
      for (size_t i = 0; i < kLanes; ++i) {
        const uintptr_t ahead =
            reinterpret_cast<uintptr_t>(in[i]) + b * kBlockLen + kLanes * kChunkLen;
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
      }
    }
    __m512i m[16];
    load_message(in, b * kBlockLen, m);
    __m512i v[16];
    for (size_t i = 0; i < 8; ++i) v[i] = h[i];
    for (size_t i = 0; i < 4; ++i) v[8 + i] = set1(kIv[i]);
    v[12] = ctr_lo;
    v[13] = ctr_hi;
    v[14] = block_len;
    v[15] = set1(f);
    rounds16(v, m, std::make_index_sequence<kRounds>());
    for (size_t i = 0; i < 8; ++i) h[i] = _mm512_xor_si512(v[i], v[i + 8]);
  }
  store_cvs(h, lanes, out);
}

}  // namespace

void hash_many_avx512(const uint8_t* const* inputs, size_t n, size_t blocks, uint64_t counter,
                      bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out) {
  while (n > 0) {
    if (n <= kLanes / 2) {
      // Half the lanes or fewer: the eight-lane kernel does the same work in
      // half the width (every CPU with AVX-512 has AVX2).
      hash_many_avx2(inputs, n, blocks, counter, increment_counter, flags, flags_start,
                     flags_end, out);
      return;
    }
    const size_t lanes = n < kLanes ? n : kLanes;
    const uint8_t* in[kLanes];
    for (size_t i = 0; i < kLanes; ++i) in[i] = inputs[i < lanes ? i : 0];
    hash16(in, lanes, blocks, counter, increment_counter, flags, flags_start, flags_end, out);
    inputs += lanes;
    n -= lanes;
    out += 32 * lanes;
    if (increment_counter) counter += lanes;
  }
}

}  // namespace zorbet::blake3_internal
