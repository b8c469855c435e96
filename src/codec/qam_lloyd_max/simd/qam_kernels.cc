// Scalar twins and the run-time choice. Nothing here may use SIMD
// extensions: the AVX2 kernels live in x86_64/qam_kernels_avx2.cc and run
// only when the switch (CPUID-checked) picks them.
#include "codec/qam_lloyd_max/simd/qam_kernels.h"

#include <cmath>

#include "base/cpu_features.h"
#include "codec/qam_lloyd_max/code_packing.h"

namespace zorbet::qam {

namespace {

// Any kind other than scalar counts here, so for these kernels an AVX-512 choice runs the AVX2
// variant.
bool use_simd(const KernelSwitch& sw) { return sw.current() != SimdKernel::kScalar; }

// The AVX-512 variants need both byte-level extensions, checked on each dispatch in addition to
// the switch.
bool cpu_has_avx512_bytes() { return cpu_features().avx512bw && cpu_features().avx512vbmi; }

// One pair's float term, exactly as every kernel computes it.
inline float pair_term(const float* q, size_t p, float c, float s) { return std::fma(q[2 * p + 1], s, q[2 * p] * c); }

}  // namespace

// Function-local statics, initialised once on first call even under concurrency; one switch per
// kernel family lets each family be chosen independently.
KernelSwitch& pair_radii_kernel_switch() {
  static KernelSwitch sw;
  return sw;
}
KernelSwitch& distance_kernel_switch() {
  static KernelSwitch sw;
  return sw;
}
KernelSwitch& sliding_dot_kernel_switch() {
  static KernelSwitch sw;
  return sw;
}
KernelSwitch& base_norm_kernel_switch() {
  static KernelSwitch sw;
  return sw;
}
KernelSwitch& amplitude_codes_kernel_switch() {
  static KernelSwitch sw;
  return sw;
}

void pair_radii_scalar(const float* x, size_t pairs, float* out) {
  for (size_t p = 0; p < pairs; ++p) {
    const float a = x[2 * p], b = x[2 * p + 1];
    out[p] = std::sqrt(a * a + b * b);
  }
}

// The binary search finds the largest index with thresholds[at] <= a, reading only thresholds
// 1..L-1. With amp_bits = 2 and t2 <= a < t3, step 2 gives at = 2 and step 1 fails, so the code is
// 2. Radii beyond t[L-1] get L-1. A NaN radius fails every comparison, and any non-finite radius
// is forced to code 0.
void amplitude_codes_scalar(const float* x, const float* sigma, size_t pairs, const float* thresholds,
                            unsigned amp_bits, uint32_t* codes) {
  for (size_t p = 0; p < pairs; ++p) {
    const float re = x[2 * p], im = x[2 * p + 1];
    const float a = std::sqrt(re * re + im * im) / sigma[p];
    uint32_t at = 0;
    for (uint32_t step = 1u << (amp_bits - 1); step != 0; step >>= 1) {
      if (thresholds[at + step] <= a) at += step;
    }
    codes[p] = std::isfinite(a) ? at : 0;
  }
}

// The summation order follows the vector kernels' layout. Two banks of 8 lanes cover blocks of 16
// pairs, then one 8 block, a fold to 4 lanes, one 4 block, a fold to a scalar and a serial tail.
// For 23 pairs: one 16 block (i = 16), no 8 block, the fold, a 4 block (i = 20), then pairs 20 to
// 22 one by one.
DotAndSquares qam_distance_kernel_scalar(const float* q, const uint32_t* amp_codes, const uint32_t* phase_codes,
                                         size_t pairs, const FloatDistanceTables& t) {
  float dot_a[8] = {}, sq_a[8] = {}, dot_b[8] = {}, sq_b[8] = {};
  auto step = [&](size_t p, float& dot, float& sq) {
    const float u = t.sigma[p] * t.levels[amp_codes[p]];
    const uint32_t c = phase_codes[p];
    dot = dot + u * pair_term(q, p, t.cosines[c], t.sines[c]);
    sq = sq + u * u;
  };
  size_t i = 0;
  for (; i + 16 <= pairs; i += 16) {
    for (size_t l = 0; l < 8; ++l) step(i + l, dot_a[l], sq_a[l]);
    for (size_t l = 0; l < 8; ++l) step(i + 8 + l, dot_b[l], sq_b[l]);
  }
  if (i + 8 <= pairs) {
    for (size_t l = 0; l < 8; ++l) step(i + l, dot_a[l], sq_a[l]);
    i += 8;
  }
  float dot4[4], sq4[4];
  for (size_t l = 0; l < 4; ++l) {
    dot4[l] = (dot_a[l] + dot_b[l]) + (dot_a[l + 4] + dot_b[l + 4]);
    sq4[l] = (sq_a[l] + sq_b[l]) + (sq_a[l + 4] + sq_b[l + 4]);
  }
  if (i + 4 <= pairs) {
    for (size_t l = 0; l < 4; ++l) step(i + l, dot4[l], sq4[l]);
    i += 4;
  }
  DotAndSquares r;
  r.dot = (dot4[0] + dot4[2]) + (dot4[1] + dot4[3]);
  r.squares = (sq4[0] + sq4[2]) + (sq4[1] + sq4[3]);
  for (; i < pairs; ++i) step(i, r.dot, r.squares);
  return r;
}

// Derived copies for the vector kernels. cos_sin32 packs each cosine's 16 bits low and sine's
// high. amplitude64 repeats the 32 amplitudes twice, so 64-entry lookups work on 5-bit codes. The
// biased tables hold cosine and sine plus 64 as bytes.
void widen_sliding_tables(SlidingTables& t) {
  for (size_t k = 0; k < 32; ++k) t.amplitude32[k] = t.amplitude[k];
  for (size_t k = 0; k < 64; ++k) {
    const uint32_t lo = static_cast<uint16_t>(static_cast<int16_t>(t.cosine[k]));
    const uint32_t hi = static_cast<uint16_t>(static_cast<int16_t>(t.sine[k]));
    t.cos_sin32[k] = static_cast<int32_t>(lo | (hi << 16));
    t.amplitude64[k] = static_cast<uint8_t>(t.amplitude[k % 32]);
    t.cosine_biased[k] = static_cast<uint8_t>(t.cosine[k] + 64);
    t.sine_biased[k] = static_cast<uint8_t>(t.sine[k] + 64);
  }
}

// Eight 5-bit codes fill 40 bits and eight 6-bit codes fill 48, so group g's codes start at byte
// 5g and byte 6g respectively. For pair 17 (g = 2, k = 1), the amplitude word is read from byte 10
// and the code is bits 5..9. Accumulating in uint32 makes any overflow wrap with defined behaviour
// before the cast back.
int32_t sliding_dot_scalar(const int8_t* q, const SlidingRecord& r, const SlidingTables& t) {
  uint32_t acc = 0;
  for (size_t g = 0; g * 8 < r.pairs; ++g) {
    const uint64_t amp = load_word_bounded(r.amp_area, r.amp_len, 5 * g);
    const uint64_t phase = load_word_bounded(r.phase_area, r.phase_len, 6 * g);
    for (size_t k = 0; k < 8 && g * 8 + k < r.pairs; ++k) {
      const size_t p = g * 8 + k;
      const uint32_t a = static_cast<uint32_t>(amp >> (5 * k)) & 31;
      const uint32_t c = static_cast<uint32_t>(phase >> (6 * k)) & 63;
      const int32_t term = sliding_term(q[2 * p], q[2 * p + 1], t.cosine[c], t.sine[c]);
      acc += static_cast<uint32_t>(t.amplitude[a] * term);
    }
  }
  return static_cast<int32_t>(acc);
}

// The root of the sum of (sigma[p] * level)^2, read from the amplitude area only; phases do not
// change a pair's length.
float sliding_base_norm_scalar(const SlidingRecord& r, const float* sigma, const float* levels) {
  float sum = 0;
  for (size_t g = 0; g * 8 < r.pairs; ++g) {
    const uint64_t amp = load_word_bounded(r.amp_area, r.amp_len, 5 * g);
    for (size_t k = 0; k < 8 && g * 8 + k < r.pairs; ++k) {
      const size_t p = g * 8 + k;
      const float u = sigma[p] * levels[static_cast<uint32_t>(amp >> (5 * k)) & 31];
      sum = sum + u * u;
    }
  }
  return std::sqrt(sum);
}

// The dispatchers below pick by their switch's current kind on each call.
void pair_radii(const float* x, size_t pairs, float* out) {
  if (use_simd(pair_radii_kernel_switch())) return pair_radii_avx2(x, pairs, out);
  pair_radii_scalar(x, pairs, out);
}

void amplitude_codes(const float* x, const float* sigma, size_t pairs, const float* thresholds, unsigned amp_bits,
                     uint32_t* codes) {
  if (use_simd(amplitude_codes_kernel_switch()))
    return amplitude_codes_avx2(x, sigma, pairs, thresholds, amp_bits, codes);
  amplitude_codes_scalar(x, sigma, pairs, thresholds, amp_bits, codes);
}

DotAndSquares qam_distance_kernel(const float* q, const uint32_t* amp_codes, const uint32_t* phase_codes, size_t pairs,
                                  const FloatDistanceTables& t) {
  if (use_simd(distance_kernel_switch())) return qam_distance_kernel_avx2(q, amp_codes, phase_codes, pairs, t);
  return qam_distance_kernel_scalar(q, amp_codes, phase_codes, pairs, t);
}

// Only the scalar path unpacks, into the caller's amp and phase buffers of r.pairs values each;
// the vector variants read the packed areas directly and leave the buffers untouched.
DotAndSquares qam_distance_packed56(const float* q, const SlidingRecord& r, const FloatDistanceTables& t, uint32_t* amp,
                                    uint32_t* phase) {
  const SimdKernel kind = distance_kernel_switch().current();
  if (kind == SimdKernel::kAvx512 && cpu_has_avx512_bytes()) return qam_distance_packed56_avx512(q, r, t);
  if (kind != SimdKernel::kScalar) return qam_distance_packed56_avx2(q, r, t);
  unpack_codes(r.amp_area, r.amp_len, r.pairs, 5, amp);
  unpack_codes(r.phase_area, r.phase_len, r.pairs, 6, phase);
  return qam_distance_kernel_scalar(q, amp, phase, r.pairs, t);
}

// Same choice as the packed distance: AVX-512 only with the CPU extensions, otherwise AVX2 for any
// non-scalar kind.
int32_t sliding_dot(const int8_t* q, const SlidingRecord& r, const SlidingTables& t) {
  const SimdKernel kind = sliding_dot_kernel_switch().current();
  if (kind == SimdKernel::kAvx512 && cpu_has_avx512_bytes()) return sliding_dot_avx512(q, r, t);
  if (kind != SimdKernel::kScalar) return sliding_dot_avx2(q, r, t);
  return sliding_dot_scalar(q, r, t);
}

float sliding_base_norm(const SlidingRecord& r, const float* sigma, const float* levels) {
  if (use_simd(base_norm_kernel_switch())) return sliding_base_norm_avx2(r, sigma, levels);
  return sliding_base_norm_scalar(r, sigma, levels);
}

}  // namespace zorbet::qam
