// AVX2 bulk kernel for BLAKE3: eight inputs are compressed side by side, one
// 32-bit lane per input, so each vector holds the same state word of eight
// inputs. Built with -mavx2; only called after a CPUID check.
#include <immintrin.h>

#include <array>

#include "base/blake3/blake3_kernels.h"

namespace zorbet::blake3_internal {
namespace {

constexpr size_t kLanes = 8;

#define ZB3_INLINE inline __attribute__((always_inline))

ZB3_INLINE __m256i set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }

// The rounds are written in assembly because both GCC and Clang spill state
// vectors in the middle of the mixing chains, which made the kernel about a
// fifth slower. Register plan: state words 0-10 in ymm0-10, words 12-15 in
// ymm11-14, ymm15 scratch for the shift-based rotations. Word 11 (a "c"
// word) lives in memory: its old value is needed only well after it was
// written, so the store and reload stay off the critical path.
#define ZB3_STR2(x) #x
#define ZB3_STR(x) ZB3_STR2(x)
#define ZB3_Y(r) "%%ymm" ZB3_STR(r)
#define ZB3_V11 "11*32(%[s])"

#define ZB3_ADDM(a, x) "vpaddd " ZB3_STR(x) "*32(%[m]), " ZB3_Y(a) ", " ZB3_Y(a) "\n\t"
#define ZB3_ADD(dst, src) "vpaddd " ZB3_Y(src) ", " ZB3_Y(dst) ", " ZB3_Y(dst) "\n\t"
#define ZB3_XOR(dst, src) "vpxor " ZB3_Y(src) ", " ZB3_Y(dst) ", " ZB3_Y(dst) "\n\t"
#define ZB3_SHUF(d, mask) "vpshufb " ZB3_STR(mask) "(%[k]), " ZB3_Y(d) ", " ZB3_Y(d) "\n\t"
// c += d for the word kept in memory; the new value is left in ymm15.
#define ZB3_ADD_V11(d) \
  "vpaddd " ZB3_V11 ", " ZB3_Y(d) ", %%ymm15\n\t" "vmovdqa %%ymm15, " ZB3_V11 "\n\t"
// Rotate right by sr (sl = 32 - sr) through ymm15.
#define ZB3_ROTR(b, sr, sl)                                  \
  "vpsrld $" ZB3_STR(sr) ", " ZB3_Y(b) ", %%ymm15\n\t"       \
  "vpslld $" ZB3_STR(sl) ", " ZB3_Y(b) ", " ZB3_Y(b) "\n\t"  \
  "vpor %%ymm15, " ZB3_Y(b) ", " ZB3_Y(b) "\n\t"

// Half of the mixing function on one (a, b, c, d) quad with message word x:
// a += m[x] + b; d = rotr(d ^ a); c += d; b = rotr(b ^ c).
#define ZB3_QUAD(a, b, c, d, x, mask, sr, sl)                                       \
  ZB3_ADDM(a, x) ZB3_ADD(a, b) ZB3_XOR(d, a) ZB3_SHUF(d, mask) ZB3_ADD(c, d)        \
  ZB3_XOR(b, c) ZB3_ROTR(b, sr, sl)
// The same for the quad whose c is state word 11, kept in memory.
#define ZB3_QUAD_V11(a, b, d, x, mask, sr, sl)                                      \
  ZB3_ADDM(a, x) ZB3_ADD(a, b) ZB3_XOR(d, a) ZB3_SHUF(d, mask) ZB3_ADD_V11(d)       \
  ZB3_XOR(b, 15) ZB3_ROTR(b, sr, sl)

// Columns (0,4,8,12) (1,5,9,13) (2,6,10,14) (3,7,11,15). The four quads are
// independent; the out-of-order core overlaps them, and issuing each quad
// whole measured slightly faster than interleaving them step by step.
#define ZB3_HALF_COLS(x0, x1, x2, x3, mask, sr, sl)                                 \
  ZB3_QUAD(0, 4, 8, 11, x0, mask, sr, sl) ZB3_QUAD(1, 5, 9, 12, x1, mask, sr, sl)   \
  ZB3_QUAD(2, 6, 10, 13, x2, mask, sr, sl) ZB3_QUAD_V11(3, 7, 14, x3, mask, sr, sl)

// Diagonals (0,5,10,15) (1,6,11,12) (2,7,8,13) (3,4,9,14).
#define ZB3_HALF_DIAGS(x0, x1, x2, x3, mask, sr, sl)                                \
  ZB3_QUAD(0, 5, 10, 14, x0, mask, sr, sl) ZB3_QUAD_V11(1, 6, 11, x1, mask, sr, sl) \
  ZB3_QUAD(2, 7, 8, 12, x2, mask, sr, sl) ZB3_QUAD(3, 4, 9, 13, x3, mask, sr, sl)

// Mask offsets: 0 rotates words by 16, 32 by 8.
#define ZB3_ROUND(w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15) \
  ZB3_HALF_COLS(w0, w2, w4, w6, 0, 12, 20)                                             \
  ZB3_HALF_COLS(w1, w3, w5, w7, 32, 7, 25)                                             \
  ZB3_HALF_DIAGS(w8, w10, w12, w14, 0, 12, 20)                                         \
  ZB3_HALF_DIAGS(w9, w11, w13, w15, 32, 7, 25)

// The message schedule spelled out for the assembler; checked against the
// one derived from the permutation below.
#define ZB3_SCHEDULE(X)                                   \
  X(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15) \
  X(2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8) \
  X(3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1) \
  X(10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6) \
  X(12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4) \
  X(9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7) \
  X(11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13)

#define ZB3_ROW(...) {{__VA_ARGS__}},
constexpr std::array<std::array<uint8_t, 16>, kRounds> kAsmSchedule = {{ZB3_SCHEDULE(ZB3_ROW)}};
static_assert(kAsmSchedule == kSchedule);

// Byte-shuffle masks: rotate each 32-bit word right by 16, then by 8.
alignas(32) constexpr uint8_t kRotMasks[64] = {
    2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
    2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
    1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
    1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
};

// Compresses message m into the state s (16 word vectors, aligned): runs
// the seven rounds and leaves the new chaining value in s[0..7].
ZB3_INLINE void compress(__m256i s[16], const __m256i m[16]) {
  asm volatile(
      "vmovdqa 0*32(%[s]), %%ymm0\n\t"
      "vmovdqa 1*32(%[s]), %%ymm1\n\t"
      "vmovdqa 2*32(%[s]), %%ymm2\n\t"
      "vmovdqa 3*32(%[s]), %%ymm3\n\t"
      "vmovdqa 4*32(%[s]), %%ymm4\n\t"
      "vmovdqa 5*32(%[s]), %%ymm5\n\t"
      "vmovdqa 6*32(%[s]), %%ymm6\n\t"
      "vmovdqa 7*32(%[s]), %%ymm7\n\t"
      "vmovdqa 8*32(%[s]), %%ymm8\n\t"
      "vmovdqa 9*32(%[s]), %%ymm9\n\t"
      "vmovdqa 10*32(%[s]), %%ymm10\n\t"
      "vmovdqa 12*32(%[s]), %%ymm11\n\t"
      "vmovdqa 13*32(%[s]), %%ymm12\n\t"
      "vmovdqa 14*32(%[s]), %%ymm13\n\t"
      "vmovdqa 15*32(%[s]), %%ymm14\n\t"
      ZB3_SCHEDULE(ZB3_ROUND)
      "vpxor %%ymm8, %%ymm0, %%ymm0\n\t"
      "vpxor %%ymm9, %%ymm1, %%ymm1\n\t"
      "vpxor %%ymm10, %%ymm2, %%ymm2\n\t"
      "vpxor " ZB3_V11 ", %%ymm3, %%ymm3\n\t"
      "vpxor %%ymm11, %%ymm4, %%ymm4\n\t"
      "vpxor %%ymm12, %%ymm5, %%ymm5\n\t"
      "vpxor %%ymm13, %%ymm6, %%ymm6\n\t"
      "vpxor %%ymm14, %%ymm7, %%ymm7\n\t"
      "vmovdqa %%ymm0, 0*32(%[s])\n\t"
      "vmovdqa %%ymm1, 1*32(%[s])\n\t"
      "vmovdqa %%ymm2, 2*32(%[s])\n\t"
      "vmovdqa %%ymm3, 3*32(%[s])\n\t"
      "vmovdqa %%ymm4, 4*32(%[s])\n\t"
      "vmovdqa %%ymm5, 5*32(%[s])\n\t"
      "vmovdqa %%ymm6, 6*32(%[s])\n\t"
      "vmovdqa %%ymm7, 7*32(%[s])\n\t"
      :
      : [s] "r"(s), [m] "r"(m), [k] "r"(kRotMasks)
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
}

// Transposes an 8x8 matrix of 32-bit words held as eight row vectors.
ZB3_INLINE void transpose8(__m256i r[8]) {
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
  const __m256i abcd_1 = _mm256_unpackhi_epi64(ab_lo, cd_lo);
  const __m256i abcd_2 = _mm256_unpacklo_epi64(ab_hi, cd_hi);
  const __m256i abcd_3 = _mm256_unpackhi_epi64(ab_hi, cd_hi);
  const __m256i efgh_0 = _mm256_unpacklo_epi64(ef_lo, gh_lo);
  const __m256i efgh_1 = _mm256_unpackhi_epi64(ef_lo, gh_lo);
  const __m256i efgh_2 = _mm256_unpacklo_epi64(ef_hi, gh_hi);
  const __m256i efgh_3 = _mm256_unpackhi_epi64(ef_hi, gh_hi);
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
  for (size_t i = 0; i < kLanes; ++i) {
    m[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + offset));
    m[i + 8] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i] + offset + 32));
  }
  transpose8(m);
  transpose8(m + 8);
}

// Hashes eight inputs; lanes past the caller's count hold valid dummy
// pointers and their results are dropped. Leaves the chaining values in
// s[0..7], one vector per word.
void hash8(const uint8_t* const in[kLanes], size_t blocks, uint64_t counter,
           bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
           __m256i s[16]) {
  for (size_t i = 0; i < 8; ++i) s[i] = set1(kIv[i]);
  alignas(32) uint32_t lo[kLanes];
  alignas(32) uint32_t hi[kLanes];
  for (size_t i = 0; i < kLanes; ++i) {
    const uint64_t c = counter + (increment_counter ? i : 0);
    lo[i] = static_cast<uint32_t>(c);
    hi[i] = static_cast<uint32_t>(c >> 32);
  }
  const __m256i ctr_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i ctr_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  const __m256i block_len = set1(static_cast<uint32_t>(kBlockLen));
  for (size_t b = 0; b < blocks; ++b) {
    uint32_t f = flags;
    if (b == 0) f |= flags_start;
    if (b + 1 == blocks) f |= flags_end;
    if (blocks > 1) {
      // Eight interleaved streams 1 KiB apart defeat the hardware
      // prefetcher, so fetch the same block of the next eight chunks (which
      // a bulk caller hashes next). Prefetching past the end of the input is
      // harmless; the address is formed as an integer to keep it legal C++.
      for (size_t i = 0; i < kLanes; ++i) {
        const uintptr_t ahead =
            reinterpret_cast<uintptr_t>(in[i]) + b * kBlockLen + kLanes * kChunkLen;
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
      }
    }
    alignas(32) __m256i m[16];
    load_message(in, b * kBlockLen, m);
    for (size_t i = 0; i < 4; ++i) s[8 + i] = set1(kIv[i]);
    s[12] = ctr_lo;
    s[13] = ctr_hi;
    s[14] = block_len;
    s[15] = set1(f);
    compress(s, m);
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
    const size_t lanes = n < kLanes ? n : kLanes;
    const uint8_t* in[kLanes];
    for (size_t i = 0; i < kLanes; ++i) in[i] = inputs[i < lanes ? i : 0];
    alignas(32) __m256i s[16];
    hash8(in, blocks, counter, increment_counter, flags, flags_start, flags_end, s);
    transpose8(s);  // now s[i] is the chaining value of input i
    for (size_t i = 0; i < lanes; ++i) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), s[i]);
    }
    inputs += lanes;
    n -= lanes;
    out += 32 * lanes;
    if (increment_counter) counter += lanes;
  }
}

}  // namespace zorbet::blake3_internal
