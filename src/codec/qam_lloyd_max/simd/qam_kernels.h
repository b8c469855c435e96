// The vector kernels of the QAM codec and its integer sliding engine, each
// with a scalar twin that gives identical bits:
// - pair radii: sqrt(x[2p]^2 + x[2p+1]^2) for the amplitude codes;
// - the amplitude codes themselves, from those radii over the pair scales;
// - the float distance: dot = sum u_p * fma(q[2p+1], s_p, q[2p] * c_p) and
//   S = sum u_p^2, with u_p = sigma[p] * level[a_p], in one fixed summation
//   order (below);
// - the sliding distance: the integer sum over pairs of
//   amplitude[a] * round((re * cosine[c] + im * sine[c]) / 128);
// - the base norm: sqrt of the sum, in pair order, of (sigma[p] * level[a])^2.
//
// The AVX2 kernels (with FMA) are picked at run time after a CPUID check;
// each kernel has its own KernelSwitch so that tests force either side. The
// sliding distance and the float distance of packed 5 + 6 codes also have
// AVX-512 kernels (byte and two-register permutes, bit-field extracts), run
// when the switch allows AVX-512 and the CPU has BW and VBMI; the other
// kernels run their AVX2 version there.
//
// Float distance summation order, shared by every implementation: two sets
// of eight lane accumulators A and B take pairs i + l and i + 8 + l of each
// run of sixteen; then one step of eight pairs into A; the sets are added
// lane by lane (A + B), folded to four lanes (l + (l + 4)); a step of four
// pairs into those; folded to two (l + (l + 2)) and to one (0 + 1); the
// remaining pairs are added one by one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/kernel_choice.h"

namespace zorbet::qam {

KernelSwitch& pair_radii_kernel_switch();
KernelSwitch& distance_kernel_switch();
KernelSwitch& sliding_dot_kernel_switch();
KernelSwitch& base_norm_kernel_switch();
KernelSwitch& amplitude_codes_kernel_switch();

// --- pair radii ---------------------------------------------------------
// out[p] = sqrt(x[2p] * x[2p] + x[2p+1] * x[2p+1]), single precision.
void pair_radii(const float* x, size_t pairs, float* out);
void pair_radii_scalar(const float* x, size_t pairs, float* out);
void pair_radii_avx2(const float* x, size_t pairs, float* out);

// --- amplitude codes ------------------------------------------------------
// codes[p] = the amplitude code of pair p's radius ratio a = pair_radius /
// sigma[p]: 0 unless a is finite, else the number of interior thresholds
// t[1] .. t[L-1] that are <= a (L = 2^amp_bits; `thresholds` holds t[0] ..
// t[L], non-decreasing, every interior one below 8 = t[L]), which is the
// top code L-1 from t[L] up and 0 at or below 0. Found by a branchless
// bisection, so a lane never waits on a mispredicted branch.
void amplitude_codes(const float* x, const float* sigma, size_t pairs, const float* thresholds, unsigned amp_bits,
                     uint32_t* codes);
void amplitude_codes_scalar(const float* x, const float* sigma, size_t pairs, const float* thresholds,
                            unsigned amp_bits, uint32_t* codes);
void amplitude_codes_avx2(const float* x, const float* sigma, size_t pairs, const float* thresholds, unsigned amp_bits,
                          uint32_t* codes);

// --- float distance -----------------------------------------------------
struct FloatDistanceTables {
  const float* sigma;    // num_pairs
  const float* levels;   // 2^amp_bits
  const float* cosines;  // 2^phase_bits
  const float* sines;
};

struct DotAndSquares {
  float dot = 0;
  float squares = 0;
};

// Codes must index the tables (they do when unpacked at their widths).
DotAndSquares qam_distance_kernel(const float* q, const uint32_t* amp_codes, const uint32_t* phase_codes, size_t pairs,
                                  const FloatDistanceTables& t);
DotAndSquares qam_distance_kernel_scalar(const float* q, const uint32_t* amp_codes, const uint32_t* phase_codes,
                                         size_t pairs, const FloatDistanceTables& t);
DotAndSquares qam_distance_kernel_avx2(const float* q, const uint32_t* amp_codes, const uint32_t* phase_codes,
                                       size_t pairs, const FloatDistanceTables& t);

// --- sliding engine (5-bit amplitudes, 6-bit phases) ---------------------
struct SlidingTables {
  int8_t amplitude[32];
  int8_t cosine[64];
  int8_t sine[64];
  // The same values laid out for lane lookups: amplitude as int32, and each
  // phase code's cosine in the low and sine in the high 16 bits (AVX2); the
  // amplitudes repeated to 64 bytes and the cosines and sines plus 64, all
  // within 1..127 and so usable as unsigned multiplicands (AVX-512).
  int32_t amplitude32[32];
  int32_t cos_sin32[64];
  uint8_t amplitude64[64];
  uint8_t cosine_biased[64];
  uint8_t sine_biased[64];
};

// Fills the lookup layouts from the i8 tables, which must hold amplitudes in
// 0..127 and cosines and sines in -63..63.
void widen_sliding_tables(SlidingTables& t);

// The record's two areas and the pair count.
struct SlidingRecord {
  const uint8_t* amp_area;
  size_t amp_len;
  const uint8_t* phase_area;
  size_t phase_len;
  size_t pairs;
};

// The float distance of a 5 + 6 record's packed codes: qam_distance_kernel
// of its unpacked codes, the same bits. The AVX2 kernel reads the codes
// straight from the areas; the scalar side unpacks them into `amp` and
// `phase` (r.pairs each) first.
DotAndSquares qam_distance_packed56(const float* q, const SlidingRecord& r, const FloatDistanceTables& t, uint32_t* amp,
                                    uint32_t* phase);
DotAndSquares qam_distance_packed56_avx2(const float* q, const SlidingRecord& r, const FloatDistanceTables& t);
// Needs AVX-512BW and VBMI besides F, VL and FMA; qam_distance_packed56
// checks.
DotAndSquares qam_distance_packed56_avx512(const float* q, const SlidingRecord& r, const FloatDistanceTables& t);
// The AVX2 packed kernel's steps after its runs of eight, from the eight
// lane sums A + B (`dot8`, `sq8`) of the pairs before `i`. Shared with the
// AVX-512 kernel.
DotAndSquares qam_distance_packed56_finish8(const float* q, const SlidingRecord& r, const float* dot8, const float* sq8,
                                            size_t i, const FloatDistanceTables& t);

// The integer accumulator of the sliding distance over every pair, the ones
// past the last whole group of eight included; `q` holds 2 * pairs values.
// Sums wrap modulo 2^32.
int32_t sliding_dot(const int8_t* q, const SlidingRecord& r, const SlidingTables& t);
int32_t sliding_dot_scalar(const int8_t* q, const SlidingRecord& r, const SlidingTables& t);
int32_t sliding_dot_avx2(const int8_t* q, const SlidingRecord& r, const SlidingTables& t);
// Needs AVX-512BW and VBMI besides F and VL; sliding_dot checks.
int32_t sliding_dot_avx512(const int8_t* q, const SlidingRecord& r, const SlidingTables& t);

// The decoded record's Euclidean norm from its amplitude codes alone.
float sliding_base_norm(const SlidingRecord& r, const float* sigma, const float* levels);
float sliding_base_norm_scalar(const SlidingRecord& r, const float* sigma, const float* levels);
float sliding_base_norm_avx2(const SlidingRecord& r, const float* sigma, const float* levels);

// The per-pair integer step, shared by every implementation: the rounded
// projection t of the query pair on the phase direction.
inline int32_t sliding_term(int32_t re, int32_t im, int32_t cosine, int32_t sine) {
  int32_t d = re * cosine + im * sine;
  d = d < -32768 ? -32768 : (d > 32767 ? 32767 : d);
  int32_t t = (d + 64) >> 7;
  return t < -128 ? -128 : (t > 127 ? 127 : t);
}

}  // namespace zorbet::qam
