// AVX2 bulk kernel for BLAKE3: eight inputs are compressed side by side, one
// 32-bit lane per input, so each vector holds the same state word of eight
// inputs. Built with -mavx2; only called after a CPUID check.
#include <immintrin.h>

#include "core/blake3_kernels.h"

namespace zorbet::blake3_internal {
namespace {

// One 32-bit word per input fits in each 256-bit vector.
constexpr size_t kLanes = 8;

#define ZB3_INLINE inline __attribute__((always_inline))

ZB3_INLINE __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
ZB3_INLINE __m256i xor3(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
ZB3_INLINE __m256i set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }

// Rotations by whole bytes are a byte shuffle; the others need two shifts.
ZB3_INLINE __m256i rot16(__m256i x) {
  // pshufb shuffles within each 128-bit half, so the 16-byte pattern appears twice. Within each
  // word, byte i takes source byte (i + 2) mod 4, which is a right rotation by 16.
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2,
                                                13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3,
                                                2));
}
ZB3_INLINE __m256i rot8(__m256i x) {
  // Byte i takes source byte (i + 1) mod 4, which is a right rotation by 8.
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1,
                                                12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2,
                                                1));
}
ZB3_INLINE __m256i rot12(__m256i x) {
  // A right rotation by 12 is a right shift by 12 ORed with a left shift by 20.
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
ZB3_INLINE __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

// One round: the four column mixes, then the four diagonal mixes, each
// written step by step across the four independent mixes so the CPU can
// overlap them.
template <size_t R>
ZB3_INLINE void round_fn(__m256i v[16], const __m256i m[16]) {
  // Row R of kSchedule picks the message words. The column mixes use w[0..7] and the diagonal
  // mixes use w[8..15], two words per mix.
  constexpr auto& w = kSchedule[R];
  // Columns.
  v[0] = add(add(v[0], v[4]), m[w[0]]);
  v[1] = add(add(v[1], v[5]), m[w[2]]);
  v[2] = add(add(v[2], v[6]), m[w[4]]);
  v[3] = add(add(v[3], v[7]), m[w[6]]);
  // Each mix is a += b + m; d = rot16(d ^ a); c += d; b = rot12(b ^ c), and then the same steps
  // again with the second word, rot8 and rot7.
  v[12] = rot16(xor3(v[12], v[0]));
  v[13] = rot16(xor3(v[13], v[1]));
  v[14] = rot16(xor3(v[14], v[2]));
  v[15] = rot16(xor3(v[15], v[3]));
  v[8] = add(v[8], v[12]);
  v[9] = add(v[9], v[13]);
  v[10] = add(v[10], v[14]);
  v[11] = add(v[11], v[15]);
  v[4] = rot12(xor3(v[4], v[8]));
  v[5] = rot12(xor3(v[5], v[9]));
  v[6] = rot12(xor3(v[6], v[10]));
  v[7] = rot12(xor3(v[7], v[11]));
  v[0] = add(add(v[0], v[4]), m[w[1]]);
  v[1] = add(add(v[1], v[5]), m[w[3]]);
  v[2] = add(add(v[2], v[6]), m[w[5]]);
  v[3] = add(add(v[3], v[7]), m[w[7]]);
  v[12] = rot8(xor3(v[12], v[0]));
  v[13] = rot8(xor3(v[13], v[1]));
  v[14] = rot8(xor3(v[14], v[2]));
  v[15] = rot8(xor3(v[15], v[3]));
  v[8] = add(v[8], v[12]);
  v[9] = add(v[9], v[13]);
  v[10] = add(v[10], v[14]);
  v[11] = add(v[11], v[15]);
  v[4] = rot7(xor3(v[4], v[8]));
  v[5] = rot7(xor3(v[5], v[9]));
  v[6] = rot7(xor3(v[6], v[10]));
  v[7] = rot7(xor3(v[7], v[11]));
  // Diagonals: (0,5,10,15) (1,6,11,12) (2,7,8,13) (3,4,9,14).
  v[0] = add(add(v[0], v[5]), m[w[8]]);
  v[1] = add(add(v[1], v[6]), m[w[10]]);
  v[2] = add(add(v[2], v[7]), m[w[12]]);
  v[3] = add(add(v[3], v[4]), m[w[14]]);
  v[15] = rot16(xor3(v[15], v[0]));
  v[12] = rot16(xor3(v[12], v[1]));
  v[13] = rot16(xor3(v[13], v[2]));
  v[14] = rot16(xor3(v[14], v[3]));
  v[10] = add(v[10], v[15]);
  v[11] = add(v[11], v[12]);
  v[8] = add(v[8], v[13]);
  v[9] = add(v[9], v[14]);
  v[5] = rot12(xor3(v[5], v[10]));
  v[6] = rot12(xor3(v[6], v[11]));
  v[7] = rot12(xor3(v[7], v[8]));
  v[4] = rot12(xor3(v[4], v[9]));
  v[0] = add(add(v[0], v[5]), m[w[9]]);
  v[1] = add(add(v[1], v[6]), m[w[11]]);
  v[2] = add(add(v[2], v[7]), m[w[13]]);
  v[3] = add(add(v[3], v[4]), m[w[15]]);
  v[15] = rot8(xor3(v[15], v[0]));
  v[12] = rot8(xor3(v[12], v[1]));
  v[13] = rot8(xor3(v[13], v[2]));
  v[14] = rot8(xor3(v[14], v[3]));
  v[10] = add(v[10], v[15]);
  v[11] = add(v[11], v[12]);
  v[8] = add(v[8], v[13]);
  v[9] = add(v[9], v[14]);
  v[5] = rot7(xor3(v[5], v[10]));
  v[6] = rot7(xor3(v[6], v[11]));
  v[7] = rot7(xor3(v[7], v[8]));
  v[4] = rot7(xor3(v[4], v[9]));
}

// Transposes an 8x8 matrix of 32-bit words held as eight row vectors.
ZB3_INLINE void transpose8(__m256i r[8]) {
  // unpacklo_epi32 interleaves within each half, so ab_lo holds r0[0], r1[0], r0[1], r1[1] |
  // r0[4], r1[4], r0[5], r1[5].
  const __m256i ab_lo = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i ab_hi = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i cd_lo = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i cd_hi = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i ef_lo = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i ef_hi = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i gh_lo = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i gh_hi = _mm256_unpackhi_epi32(r[6], r[7]);
  // Each 128-bit half now holds words {0,1} / {2,3} (low half) and
  // {4,5} / {6,7} (high half) of two rows.
  const __m256i abcd_0 = _mm256_unpacklo_epi64(ab_lo, cd_lo);
  // abcd_0 now holds word 0 of rows 0-3 in its low half and word 4 in its high half.
  const __m256i abcd_1 = _mm256_unpackhi_epi64(ab_lo, cd_lo);
  const __m256i abcd_2 = _mm256_unpacklo_epi64(ab_hi, cd_hi);
  const __m256i abcd_3 = _mm256_unpackhi_epi64(ab_hi, cd_hi);
  const __m256i efgh_0 = _mm256_unpacklo_epi64(ef_lo, gh_lo);
  const __m256i efgh_1 = _mm256_unpackhi_epi64(ef_lo, gh_lo);
  const __m256i efgh_2 = _mm256_unpacklo_epi64(ef_hi, gh_hi);
  const __m256i efgh_3 = _mm256_unpackhi_epi64(ef_hi, gh_hi);
  // 0x20 joins the two low halves and 0x31 the two high halves, so r[0] gets column 0 of all eight
  // rows and r[4] gets column 4.
  r[0] = _mm256_permute2x128_si256(abcd_0, efgh_0, 0x20);
  r[4] = _mm256_permute2x128_si256(abcd_0, efgh_0, 0x31);
  r[1] = _mm256_permute2x128_si256(abcd_1, efgh_1, 0x20);
  r[5] = _mm256_permute2x128_si256(abcd_1, efgh_1, 0x31);
  r[2] = _mm256_permute2x128_si256(abcd_2, efgh_2, 0x20);
  r[6] = _mm256_permute2x128_si256(abcd_2, efgh_2, 0x31);
  r[3] = _mm256_permute2x128_si256(abcd_3, efgh_3, 0x20);
  r[7] = _mm256_permute2x128_si256(abcd_3, efgh_3, 0x31);
}

// Loads block `offset` of all eight inputs as 16 word vectors.
ZB3_INLINE void load_message(const uint8_t* const in[kLanes], size_t offset, __m256i m[16]) {
  // Each 64-byte block is 16 words: m[i] takes words 0-7 of input i and m[i + 8] takes words 8-15.
  // After the two transposes, m[w] holds word w of every input.
  for (size_t i = 0; i < kLanes; ++i) {
    m[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + offset));
    m[i + 8] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + offset + 32));
  }
  transpose8(m);
  transpose8(m + 8);
}

// Hashes eight inputs; lanes past the caller's count hold valid dummy
// pointers and their results are dropped.
void hash8(const uint8_t* const in[kLanes], size_t blocks, uint64_t counter,
           bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
           __m256i h[8]) {
  // Every lane starts from the same chaining value, kIv.
  for (size_t i = 0; i < 8; ++i) h[i] = set1(kIv[i]);
  alignas(32) uint32_t lo[kLanes];
  alignas(32) uint32_t hi[kLanes];
  for (size_t i = 0; i < kLanes; ++i) {
    // With increment_counter set, lane i gets counter + i (for counter 5, lanes 5 to 12).
    // Otherwise every lane shares the same counter. Each is split into low and high 32-bit words.
    const uint64_t c = counter + (increment_counter ? i : 0);
    lo[i] = static_cast<uint32_t>(c);
    hi[i] = static_cast<uint32_t>(c >> 32);
  }
  const __m256i ctr_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i ctr_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  const __m256i block_len = set1(static_cast<uint32_t>(kBlockLen));
  for (size_t b = 0; b < blocks; ++b) {
    // The first block gets flags_start and the last gets flags_end, so a one-block input gets
    // both.
    uint32_t f = flags;
    if (b == 0) f |= flags_start;
    if (b + 1 == blocks) f |= flags_end;
    __m256i m[16];
    load_message(in, b * kBlockLen, m);
    // State layout: the chaining value, kIv[0..3], the counter's low and high words, the block
    // length, then the flags.
    __m256i v[16] = {h[0],      h[1],      h[2],      h[3],      h[4],   h[5],
                     h[6],      h[7],      set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]),
                     ctr_lo,    ctr_hi,    block_len, set1(f)};
    // Seven rounds, each with its own schedule row.
    round_fn<0>(v, m);
    round_fn<1>(v, m);
    round_fn<2>(v, m);
    round_fn<3>(v, m);
    round_fn<4>(v, m);
    round_fn<5>(v, m);
    round_fn<6>(v, m);
    // The next chaining value is the first half of the state XORed with the second half.
    for (size_t i = 0; i < 8; ++i) h[i] = xor3(v[i], v[i + 8]);
  }
}

}  // namespace

void hash_many_avx2(const uint8_t* const* inputs, size_t n, size_t blocks, uint64_t counter,
                    bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                    uint8_t* out) {
  while (n > 0) {
    if (n == 1) {
      // A lone input gains nothing from the vector lanes.
      hash_many_portable(inputs, 1, blocks, counter, increment_counter, flags, flags_start,
                         flags_end, out);
      return;
    }
    // A final short group fills its spare lanes with inputs[0], which is readable memory; those
    // results are never stored.
    const size_t lanes = n < kLanes ? n : kLanes;
    const uint8_t* in[kLanes];
    for (size_t i = 0; i < kLanes; ++i) in[i] = inputs[i < lanes ? i : 0];
    __m256i h[8];
    hash8(in, blocks, counter, increment_counter, flags, flags_start, flags_end, h);
    // Before the transpose, h[i] holds word i of all eight lanes.
    transpose8(h);  // now h[i] is the chaining value of input i
    for (size_t i = 0; i < lanes; ++i) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), h[i]);
    }
    inputs += lanes;
    n -= lanes;
    out += 32 * lanes;
    // Keeps counters consecutive across groups. With n = 9 and counter 0, the group covers
    // counters 0-7, and the last input goes to the portable path with counter 8.
    if (increment_counter) counter += lanes;
  }
}

}  // namespace zorbet::blake3_internal
